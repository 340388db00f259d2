# The run-sequence tests fetch pages from the running helvnd with libcurl.
find_package(CURL REQUIRED)
if(TARGET app_run_sequence)
  target_link_libraries(app_run_sequence PRIVATE CURL::libcurl)
endif()
# The indexer and index-loss runs seed the SQLite file directly, read the
# index after and talk to the running service with libcurl.
foreach(target app_search_indexer_run app_search_index_loss_run)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE SQLite::SQLite3 CURL::libcurl)
  endif()
endforeach()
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
# Two services on one database talk to the first one's API with libcurl and
# read the SQLite file directly.
if(TARGET app_two_services_one_database)
  target_link_libraries(app_two_services_one_database PRIVATE CURL::libcurl SQLite::SQLite3)
endif()
