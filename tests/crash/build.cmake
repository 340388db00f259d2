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

# werhost's tests: a program that installs the real handler and crashes, and a
# stand-in sender that sets the crash event, exits or sleeps.
add_executable(crash_werhost_program ${CMAKE_CURRENT_LIST_DIR}/hv_werhost_test_program.cpp)
target_include_directories(crash_werhost_program PRIVATE ${HV_INCLUDE_ROOTS})
target_link_libraries(crash_werhost_program PRIVATE hv_crashrpt Threads::Threads)
add_executable(crash_faultpost_stub ${CMAKE_CURRENT_LIST_DIR}/hv_faultpost_stub.cpp)
target_link_libraries(crash_faultpost_stub PRIVATE Threads::Threads rt)
set_target_properties(crash_werhost_program crash_faultpost_stub PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
foreach(t crash_werhost crash_werbridge)
  if(TARGET ${t})
    add_dependencies(${t} werhost werbridge crash_werhost_program crash_faultpost_stub)
  endif()
endforeach()

# The key-dump test: a program that reads a private key, uses it and crashes.
add_executable(crash_key_program ${CMAKE_CURRENT_LIST_DIR}/hv_key_crash_program.cpp)
target_include_directories(crash_key_program PRIVATE ${HV_INCLUDE_ROOTS})
target_link_libraries(crash_key_program PRIVATE hv_crashrpt hv_core OpenSSL::Crypto Threads::Threads)
set_target_properties(crash_key_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET crash_crash_key)
  target_link_libraries(crash_crash_key PRIVATE OpenSSL::Crypto)
  add_dependencies(crash_crash_key crash_key_program faultpost)
endif()
