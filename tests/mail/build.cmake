# Mail tests read messages back with GMime and speak to the test servers.
pkg_check_modules(HV_TEST_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
foreach(t mail_mail_sender)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE PkgConfig::HV_TEST_GMIME)
  endif()
endforeach()
