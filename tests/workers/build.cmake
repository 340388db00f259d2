# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
endif()
