# Fuzz targets. Each tests/fuzz/fuzz_<name>.cpp defines LLVMFuzzerTestOneInput
# and names the libraries it needs on a line "// links: hv_x hv_y".
# The normal test build replays the kept corpus tests/fuzz/corpus/<name>/
# through the target (ctest fuzz.<name>.replay). A build with HV_FUZZ (clang)
# makes each a libFuzzer program instead, run for HV_FUZZ_SECONDS from a
# working copy of the corpus (ctest fuzz.<name>.run, scripts/fuzz); inputs it
# finds that fail stay in the build folder to be added to the kept corpus.
set(HV_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs in a fuzz build")
file(GLOB HV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
foreach(src ${HV_FUZZ_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${stem})
  file(STRINGS ${src} links_line REGEX "^// links:")
  string(REGEX REPLACE "^// links:[ ]*" "" links "${links_line}")
  separate_arguments(links)
  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(HV_FUZZ)
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE ${links})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(work ${CMAKE_BINARY_DIR}/fuzz/corpus-${name})
    add_test(NAME fuzz.${name}.run
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     $<TARGET_FILE:fuzz_${name}> -max_total_time=${HV_FUZZ_SECONDS} -timeout=60 -rss_limit_mb=2048
                     -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${work} ${corpus}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    file(MAKE_DIRECTORY ${work})
  else()
    add_executable(fuzz_replay_${name} ${src} ${CMAKE_CURRENT_LIST_DIR}/hv_fuzz_replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${links})
    set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME fuzz.${name}.replay COMMAND fuzz_replay_${name} ${corpus})
    set_tests_properties(fuzz.${name}.replay PROPERTIES LABELS release)
  endif()
endforeach()
