# The agent tests talk to a running helvnd with libcurl and seed its SQLite database.
find_package(CURL REQUIRED)
foreach(t agent_agent_sessions agent_directory_signin agent_report_pages agent_report_browser agent_mail_screening agent_mail_screening_browser)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl SQLite::SQLite3)
  endif()
endforeach()
