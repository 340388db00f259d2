# guisource/panelcore/ - the control panel's code that needs no window: service
# control, certificate requests. It links the service's libraries and the
# certificate library instead of copying them; the widget library and the
# program sit beside and above it.
file(GLOB hv_panel_core_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/source/guisource/panelcore/hv_*.cpp)
add_library(hv_panel_core STATIC ${hv_panel_core_sources})
target_include_directories(hv_panel_core PUBLIC ${HV_INCLUDE_ROOTS})
target_link_libraries(hv_panel_core PUBLIC hv_store hv_mail hv_web hv_dev OpenSSL::Crypto)
