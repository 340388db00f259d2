# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
endif()
# The webhook delivery suite uses the fault seam, which calls into hv_db.
if(TARGET workers_webhook_delivery)
  target_link_libraries(workers_webhook_delivery PRIVATE hv_testsupport_lib hv_db)
endif()
