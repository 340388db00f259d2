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

# Embedded web resources: resources/ (templates, scripts, styles, pictures) and the
# two web font packages, pinned by resources/fonts/npm/package-lock.json and
# installed by scripts/setup. Only the listed font faces enter the program.
set(HV_FONT_PACKAGES ${CMAKE_SOURCE_DIR}/resources/fonts/npm/node_modules)
if(NOT EXISTS ${HV_FONT_PACKAGES}/@fontsource/public-sans/files OR
   NOT EXISTS ${HV_FONT_PACKAGES}/@fontsource/merriweather/files)
  find_program(HV_NPM npm)
  if(HV_NPM)
    message(STATUS "Installing the pinned web fonts (npm ci in resources/fonts/npm)")
    execute_process(COMMAND ${HV_NPM} ci --ignore-scripts --no-audit --no-fund
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/resources/fonts/npm RESULT_VARIABLE _hv_npm_result)
  endif()
  if(NOT EXISTS ${HV_FONT_PACKAGES}/@fontsource/public-sans/files)
    message(WARNING "The web fonts are not installed (run scripts/setup): helvnd will refuse to start")
  endif()
endif()
if(TARGET hv_web)
  enable_language(ASM)
  file(GLOB_RECURSE HV_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/pages/*
       ${CMAKE_SOURCE_DIR}/resources/assets/*)
  file(GLOB HV_FONT_FILES ${HV_FONT_PACKAGES}/@fontsource/public-sans/files/*latin-*-normal.woff*
       ${HV_FONT_PACKAGES}/@fontsource/merriweather/files/*latin-*-normal.woff*)
  set(_hv_gen ${CMAKE_BINARY_DIR}/generated/web)
  add_custom_command(
    OUTPUT ${_hv_gen}/hv_embedded_resources.S ${_hv_gen}/hv_embedded_table.cpp
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/resources -DFONTS=${HV_FONT_PACKAGES} -DOUT=${_hv_gen}
            -P ${CMAKE_SOURCE_DIR}/cmake/HvEmbedResources.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/HvEmbedResources.cmake ${HV_RESOURCE_FILES} ${HV_FONT_FILES}
    COMMENT "Embedding the web resources")
  set_source_files_properties(${_hv_gen}/hv_embedded_resources.S PROPERTIES
    OBJECT_DEPENDS "${HV_RESOURCE_FILES};${HV_FONT_FILES}")
  target_sources(hv_web PRIVATE ${_hv_gen}/hv_embedded_resources.S ${_hv_gen}/hv_embedded_table.cpp)
endif()

# The directory bind (web/hv_directory_bind) uses the system's LDAP client
# (libldap-dev); the service's sign-in and the control panel's test share it.
if(TARGET hv_web)
  find_library(HV_LDAP_LIBRARY ldap REQUIRED)
  find_library(HV_LBER_LIBRARY lber REQUIRED)
  target_link_libraries(hv_web ${_hv_web_scope} ${HV_LDAP_LIBRARY} ${HV_LBER_LIBRARY})
endif()
