# The outbound tests build hook rows (row types of hv_db).
foreach(t outbound_http_post outbound_ai_hook_call outbound_hook_command)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_db)
  endif()
endforeach()
