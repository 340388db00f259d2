# Web tests fetch pages with libcurl.
find_package(CURL REQUIRED)
foreach(t web_web_server)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl)
  endif()
endforeach()
