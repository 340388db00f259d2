# Programs that read through the store on the fault seam name hv_db again after
# the support library so the static link resolves it.
foreach(target search_ticket_index_start search_kb_index search_ticket_feed_reads search_ticket_feed search_search_indexer search_kb_resync search_knowledge_index)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE hv_testsupport_lib hv_db)
  endif()
endforeach()
