# GUI tests run headless frames; the gallery draws for real under Xvfb.
foreach(t gui_themed_widgets gui_themed_modal gui_message_box gui_list_view gui_panel_font)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_gui_widgets)
  endif()
endforeach()

# The gallery draws a real window under its own Xvfb; `ctest -R gui_gallery`
# runs it and names the PNG it keeps in the build tree.
add_executable(gui_gallery ${CMAKE_CURRENT_LIST_DIR}/gui_gallery.cpp)
target_link_libraries(gui_gallery PRIVATE hv_gui_widgets hv_testsupport GTest::gtest_main Threads::Threads)
set_target_properties(gui_gallery PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME gui_gallery COMMAND gui_gallery)
set_tests_properties(gui_gallery PROPERTIES TIMEOUT 120)
