# web/ - the web core over the store: the web server and its settings, page controllers and
# routing, page resources, the form guard, certificates and outbound TLS.
#
# Web front end wiring: civetweb, and the private libssl compatibility library
# that civetweb 1.15 loads at run time (see web/compat/hv_ssl_compat.c).
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)

add_library(hv_sslcompat SHARED ${CMAKE_SOURCE_DIR}/support/source/web/compat/hv_ssl_compat.c)
target_link_libraries(hv_sslcompat PRIVATE OpenSSL::SSL)
# Named libssl.so, unversioned, in <build>/hvssl: programs in <build>, <build>/tests
# and <build>/bench find it first through their DT_RPATH.
set_target_properties(hv_sslcompat PROPERTIES
  OUTPUT_NAME ssl
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/hvssl
  NO_SONAME OFF)

if(TARGET hv_web)
  get_target_property(_hv_web_type hv_web TYPE)
  if(_hv_web_type STREQUAL "INTERFACE_LIBRARY")
    set(_hv_web_scope INTERFACE)
  else()
    set(_hv_web_scope PUBLIC)
  endif()
  target_include_directories(hv_web ${_hv_web_scope} ${CIVETWEB_INCLUDE_DIR})
  target_link_libraries(hv_web ${_hv_web_scope} ${CIVETWEB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ${CMAKE_DL_LIBS})
  # DT_RPATH (not RUNPATH): it is consulted for civetweb's own dlopen of "libssl.so".
  # Programs of the build tree (tests, benchmarks) find the build's folder by its
  # absolute path; helvnd adds $ORIGIN/hvssl itself (app/build.cmake), since
  # CMake cannot pass "$ORIGIN" through interface link options unmangled.
  target_link_options(hv_web INTERFACE
    "-Wl,--disable-new-dtags,-rpath,${CMAKE_BINARY_DIR}/hvssl")
  add_dependencies(hv_web hv_sslcompat)
endif()
