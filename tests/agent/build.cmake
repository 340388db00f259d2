# The agent tests talk to a running helvnd with libcurl and seed its SQLite database.
find_package(CURL REQUIRED)
foreach(t agent_agent_sessions agent_directory_signin agent_report_pages agent_report_browser agent_mail_screening agent_mail_screening_browser agent_predefined_replies)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl SQLite::SQLite3)
  endif()
endforeach()
if(TARGET agent_ticket_pages)
  target_link_libraries(agent_ticket_pages PRIVATE CURL::libcurl SQLite::SQLite3)
endif()
# The knowledge-base page tests seed SQLite and talk to helvnd and a fake provider.
if(TARGET agent_kb_pages)
  target_link_libraries(agent_kb_pages PRIVATE CURL::libcurl SQLite::SQLite3)
endif()
