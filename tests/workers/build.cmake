# The worker tests also start the mail intake worker.
if(TARGET workers_worker_supervisor AND TARGET hv_mail)
  target_link_libraries(workers_worker_supervisor PRIVATE hv_mail)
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
