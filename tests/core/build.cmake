# The configuration file tests make the default certificate with the web front
# end's real certificate maker.
if(TARGET core_config_file)
  target_link_libraries(core_config_file PRIVATE hv_web)
endif()
