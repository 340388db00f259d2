# The agent tests talk to a running helvnd with libcurl and seed its SQLite database.
find_package(CURL REQUIRED)
foreach(t agent_agent_sessions agent_signin_guard agent_directory_signin agent_ticket_workspace_browser agent_report_pages agent_report_browser agent_mail_screening agent_mail_screening_browser agent_mail_screening_service agent_predefined_replies agent_ticket_reply agent_session_browser
          agent_message_pictures_browser)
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
if(TARGET agent_ticket_reply)
  pkg_check_modules(HV_TEST_GMIME_AGENT REQUIRED IMPORTED_TARGET gmime-3.0)
  target_link_libraries(agent_ticket_reply PRIVATE PkgConfig::HV_TEST_GMIME_AGENT)
endif()
# The grounding suite reads through a store on SQLite with the fault seam's fixture.
if(TARGET agent_ai_grounding)
  target_link_libraries(agent_ai_grounding PRIVATE hv_testsupport_lib hv_db)
endif()
# The AI page tests seed SQLite and talk to helvnd and a fake provider.
if(TARGET agent_ai_pages)
  target_link_libraries(agent_ai_pages PRIVATE CURL::libcurl SQLite::SQLite3)
endif()
# The change-crash runs seed helvnd's database through a store of their own.
if(TARGET agent_ticket_change_crash)
  target_link_libraries(agent_ticket_change_crash PRIVATE CURL::libcurl SQLite::SQLite3)
endif()
# The chat console tests, and the reachability walk, drive the visitor's side through a store of their own.
foreach(t agent_chat_console agent_chat_console_races agent_chat_browser agent_workspace_reach)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl SQLite::SQLite3)
  endif()
endforeach()
# The in-process race suite uses the fault seam, which calls into hv_db.
if(TARGET agent_chat_console_races)
  target_link_libraries(agent_chat_console_races PRIVATE hv_testsupport_lib hv_db)
endif()
# The dashboard's cases build the page in-process on both back ends, with the fault seam.
if(TARGET agent_dashboard_cases)
  target_link_libraries(agent_dashboard_cases PRIVATE hv_testsupport_lib hv_db)
endif()
# The screening page against the mail worker's sweep on a private Dovecot.
if(TARGET agent_mail_screening_sweep)
  target_link_libraries(agent_mail_screening_sweep PRIVATE hv_workers CURL::libcurl SQLite::SQLite3)
endif()
# The mail screening suite also renders the page over the fault seam.
if(TARGET agent_mail_screening)
  target_link_libraries(agent_mail_screening PRIVATE hv_testsupport_lib hv_db)
endif()
# The agent download over HTTPS: a libcurl sign-in, OpenSSL readers, a SQLite seed.
if(TARGET agent_attachment_download_streaming)
  target_link_libraries(agent_attachment_download_streaming PRIVATE CURL::libcurl SQLite::SQLite3 OpenSSL::SSL
                        OpenSSL::Crypto)
endif()
