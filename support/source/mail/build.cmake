# mail/ - mail over the store: sessions, message conversion and the settings of outgoing mail.
#
# The mail intake worker runs under the background workers' supervisor.
if(TARGET hv_mail AND TARGET hv_workers)
  get_target_property(_hv_mail_type hv_mail TYPE)
  if(_hv_mail_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(hv_mail INTERFACE hv_workers)
  else()
    target_link_libraries(hv_mail PUBLIC hv_workers)
  endif()
endif()
