# The helpers' test reads back the service's self-signed default certificate.
if(TARGET dev_cert_helpers)
  target_link_libraries(dev_cert_helpers PRIVATE hv_web)
endif()
