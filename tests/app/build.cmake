# The run-sequence tests fetch pages from the running helvnd with libcurl.
find_package(CURL REQUIRED)
if(TARGET app_run_sequence)
  target_link_libraries(app_run_sequence PRIVATE CURL::libcurl)
endif()
