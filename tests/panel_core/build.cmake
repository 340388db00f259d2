# The configuration save tests use the fault seam of tests/support, which calls
# into hv_db: name hv_db again after the support library so the static link resolves it.
if(TARGET panel_core_config_save)
  target_link_libraries(panel_core_config_save PRIVATE hv_testsupport_lib hv_db)
endif()
