# The crash tests use the crash handler library directly and need the sender
# built beside helvnd.
foreach(src ${tests})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "^test_" "" stem ${stem})
  target_link_libraries(crash_${stem} PRIVATE hv_crashrpt)
  # The dump format of the sender, which the tests read back.
  target_include_directories(crash_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/crashrpt/faultpost)
  if(TARGET faultpost)
    add_dependencies(crash_${stem} faultpost)
  endif()
endforeach()
