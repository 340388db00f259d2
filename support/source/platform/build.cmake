# platform/ - the Linux layer under everything else.

# Builds with the test suites carry the kill points (hv_kill_point.h) that the
# crash tests end the process at, and the limits a test may lower
# (hv_test_setting.h).
if(HV_TESTS)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/support/source/platform/hv_kill_point.cpp
                              PROPERTIES COMPILE_DEFINITIONS HV_TEST_KILL_POINTS=1)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/support/source/platform/hv_test_setting.cpp
                              PROPERTIES COMPILE_DEFINITIONS HV_TEST_SETTINGS=1)
endif()
