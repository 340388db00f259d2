# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
endif()
# The webhook delivery suite uses the fault seam, which calls into hv_db.
if(TARGET workers_webhook_delivery)
  target_link_libraries(workers_webhook_delivery PRIVATE hv_testsupport_lib hv_db)
endif()
# The mail sweep tests read the store with sqlite3 directly.
if(TARGET workers_mail_sweep)
  target_link_libraries(workers_mail_sweep PRIVATE hv_mail SQLite::SQLite3)
endif()
# The SLA and notification worker suites run the store on the fault seam.
foreach(t workers_sla_worker workers_notify_worker workers_sla_notify_helvnd)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_testsupport_lib hv_db)
  endif()
endforeach()
# The notification suite reads the received mail back with GMime.
if(TARGET workers_notify_worker)
  pkg_check_modules(HV_WORKERS_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
  target_link_libraries(workers_notify_worker PRIVATE PkgConfig::HV_WORKERS_GMIME hv_mail)
endif()
# The agent progress suite uses the fault seam and the report fixture rows.
if(TARGET workers_agent_progress_worker)
  target_link_libraries(workers_agent_progress_worker PRIVATE hv_testsupport_lib hv_db)
endif()
# The social worker suite runs the store on the fault seam.
if(TARGET workers_social_worker)
  target_link_libraries(workers_social_worker PRIVATE hv_testsupport_lib hv_db)
endif()
