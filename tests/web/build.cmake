# Web tests fetch pages with libcurl.
find_package(CURL REQUIRED)
foreach(t web_web_server web_connection_flood)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl)
  endif()
endforeach()
# The REST API suite serves the fault-seam store of tests/support, which calls
# into hv_db: name hv_db again after the support library so the static link resolves it.
if(TARGET web_api_resources)
  target_link_libraries(web_api_resources PRIVATE hv_testsupport_lib hv_db)
endif()
# The slow-client floods: libcurl probes, OpenSSL attackers and readers.
if(TARGET web_slow_clients)
  target_link_libraries(web_slow_clients PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
endif()
if(TARGET web_request_arrival)
  target_link_libraries(web_request_arrival PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
