# Store programs use the fault seam of tests/support, which calls into hv_db:
# name hv_db again after the support library so the static link resolves it.
file(GLOB HV_STORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.cpp)
foreach(src ${HV_STORE_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "^test_" "store_" target ${stem})
  target_link_libraries(${target} PRIVATE hv_testsupport_lib hv_db)
endforeach()
# The updates suite links the search library for the search service whose
# indexer wake event the store sets.
target_link_libraries(store_ticket_updates PRIVATE hv_search)
target_link_libraries(store_kb_replies PRIVATE hv_search)
