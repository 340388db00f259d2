# The portal tests fetch pages from an in-process web server with libcurl.
find_package(CURL REQUIRED)
foreach(t portal_portal_controller portal_portal_pages portal_portal_browser portal_support_form portal_visitor_chat
        portal_visitor_chat_browser portal_portal_kb portal_portal_rating portal_portal_my_requests
        portal_portal_walks)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl)
  endif()
endforeach()
# The status page suite runs on the fault seam and both back ends.
if(TARGET portal_status_check)
  target_link_libraries(portal_status_check PRIVATE CURL::libcurl hv_testsupport_lib hv_db)
endif()
# The rating page runs its store on the fault seam, which calls into hv_db.
if(TARGET portal_portal_rating)
  target_link_libraries(portal_portal_rating PRIVATE hv_testsupport_lib hv_db)
endif()
