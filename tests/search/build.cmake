# libFuzzer programs for the search text steps and the mark reader (clang only:
# configure a build with -DCMAKE_CXX_COMPILER=clang++). The search sources they
# exercise are compiled into them so that coverage guides the fuzzing.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET hv_search)
  set(_hv_fuzz_sources
    ${CMAKE_SOURCE_DIR}/support/source/search/hv_search_text.cpp
    ${CMAKE_SOURCE_DIR}/support/source/search/hv_mark_files.cpp
    ${CMAKE_SOURCE_DIR}/support/source/search/hv_atomic_write.cpp)
  foreach(f fuzz_search_text fuzz_mark_file)
    add_executable(${f} ${CMAKE_CURRENT_LIST_DIR}/fuzz/${f}.cpp ${_hv_fuzz_sources})
    target_compile_options(${f} PRIVATE -fsanitize=fuzzer)
    target_link_options(${f} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${f} PRIVATE ${HV_INCLUDE_ROOTS})
    target_link_libraries(${f} PRIVATE hv_platform PkgConfig::HV_UTF8PROC)
    set_target_properties(${f} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endif()
