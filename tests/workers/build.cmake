# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
endif()
# The webhook delivery suite uses the fault seam, which calls into hv_db.
if(TARGET workers_webhook_delivery)
  target_link_libraries(workers_webhook_delivery PRIVATE hv_testsupport_lib hv_db)
endif()
# The agent progress suite uses the fault seam and the report fixture rows.
if(TARGET workers_agent_progress_worker)
  target_link_libraries(workers_agent_progress_worker PRIVATE hv_testsupport_lib hv_db)
endif()
