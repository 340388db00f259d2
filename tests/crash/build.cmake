# The crash tests use the crash handler library directly and need the sender
# built beside helvnd.
foreach(src ${tests})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "^test_" "" stem ${stem})
  target_link_libraries(crash_${stem} PRIVATE hv_crashrpt)
  if(TARGET faultpost)
    add_dependencies(crash_${stem} faultpost)
  endif()
endforeach()
