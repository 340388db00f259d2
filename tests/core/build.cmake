# The configuration file tests make the default certificate with the web front
# end's real certificate maker.
if(TARGET core_config_file)
  target_link_libraries(core_config_file PRIVATE hv_web)
endif()
# The build check learns whether this is the sanitizer build.
if(TARGET core_build_sanity AND HV_SANITIZE)
  target_compile_definitions(core_build_sanity PRIVATE HV_SANITIZE_BUILD=1)
endif()
