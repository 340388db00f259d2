# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
endif()
# The SLA and notification worker suites run the store on the fault seam.
foreach(t workers_sla_worker workers_notify_worker)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_testsupport_lib hv_db)
  endif()
endforeach()
