# The form parser's corpus is replayed by the normal test build; with clang at
# hand the libFuzzer target is built too and run for a bounded time as a test.
if(TARGET fuzz_form_parser_corpus)
  target_sources(fuzz_form_parser_corpus PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz_form_parser.cpp)
  target_link_libraries(fuzz_form_parser_corpus PRIVATE hv_web)
endif()

option(HV_FUZZ "Build the libFuzzer targets with clang and run them for a bounded time" ON)
set(HV_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")
find_program(HV_CLANGXX NAMES clang++ clang++-14)
if(HV_FUZZ AND HV_CLANGXX)
  set(_src ${CMAKE_SOURCE_DIR}/support/source)
  set(_fuzz_sources
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_form_parser.cpp
    ${_src}/web/hv_form_parser.cpp ${_src}/web/hv_web_request.cpp ${_src}/web/hv_http_text.cpp
    ${_src}/core/hv_chunk_buffer.cpp ${_src}/core/hv_text_buffer.cpp ${_src}/core/hv_text_convert.cpp)
  file(GLOB _fuzz_headers ${_src}/web/hv_form_parser.h ${_src}/web/hv_web_request.h ${_src}/core/*.h)
  set(_fuzz_bin ${CMAKE_BINARY_DIR}/fuzz/fuzz_form_parser)
  add_custom_command(
    OUTPUT ${_fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${HV_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${_src} -I${CMAKE_SOURCE_DIR} ${_fuzz_sources} -lcivetweb -o ${_fuzz_bin}
    DEPENDS ${_fuzz_sources} ${_fuzz_headers}
    COMMENT "Building the form parser fuzz target with clang")
  add_custom_target(fuzz_form_parser ALL DEPENDS ${_fuzz_bin})
  add_test(NAME fuzz.form_parser_bounded
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${_fuzz_bin} -DCORPUS=${CMAKE_CURRENT_LIST_DIR}/corpus/form_parser
                   -DWORK=${CMAKE_BINARY_DIR}/fuzz/form_parser -DSECONDS=${HV_FUZZ_SECONDS}
                   -P ${CMAKE_CURRENT_LIST_DIR}/run_fuzzer.cmake)
  set_tests_properties(fuzz.form_parser_bounded PROPERTIES TIMEOUT 300)
endif()
