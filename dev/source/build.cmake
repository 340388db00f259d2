# dev/source: code that the service and the control panel both compile (the
# certificate and key conversion, the check of the portal's page template). Sources are the folder's *.cpp; includes name the
# folder from the checkout's top ("dev/source/hv_cert_reader.h").
file(GLOB HV_DEV_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dev/source/*.cpp)
add_library(hv_dev STATIC ${HV_DEV_SOURCES})
target_include_directories(hv_dev PUBLIC ${HV_INCLUDE_ROOTS})
target_link_libraries(hv_dev PUBLIC hv_core OpenSSL::Crypto)
target_link_libraries(hv_all INTERFACE hv_dev)
