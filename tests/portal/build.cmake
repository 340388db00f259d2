# The portal tests fetch pages from an in-process web server with libcurl.
find_package(CURL REQUIRED)
foreach(t portal_portal_controller portal_portal_pages portal_portal_browser portal_support_form portal_visitor_chat portal_visitor_chat_browser)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl)
  endif()
endforeach()
