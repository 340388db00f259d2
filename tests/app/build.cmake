# The run-sequence tests fetch pages from the running helvnd with libcurl.
find_package(CURL REQUIRED)
if(TARGET app_run_sequence)
  target_link_libraries(app_run_sequence PRIVATE CURL::libcurl)
endif()
# The indexer run seeds the SQLite file directly, reads the index after and
# talks to the running service with libcurl.
if(TARGET app_search_indexer_run)
  target_link_libraries(app_search_indexer_run PRIVATE SQLite::SQLite3 CURL::libcurl)
endif()
# The knowledge-folder run reads the register rows from the SQLite file.
if(TARGET app_knowledge_folder_run)
  target_link_libraries(app_knowledge_folder_run PRIVATE SQLite::SQLite3)
endif()
# The crash table and the full-disk run talk to helvnd with libcurl and read
# the SQLite file directly.
foreach(t app_write_crash_repair app_full_disk_files)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE CURL::libcurl SQLite::SQLite3)
  endif()
endforeach()
