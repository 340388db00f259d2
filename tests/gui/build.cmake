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
set_tests_properties(gui_gallery PROPERTIES TIMEOUT 600 LABELS release)

# The panel harness: a panel session driven frame by frame, headless or drawn
# under Xvfb, with scripted input and picker answers. The panel's tests and
# the script runner link it.
add_library(hv_panel_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/hv_panel_harness.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/hv_panel_script.cpp)
target_link_libraries(hv_panel_harness PUBLIC hv_panel hv_testsupport)
foreach(t gui_panel_shell gui_panel_helpers gui_panel_startup gui_general_settings gui_support_settings
          gui_web_interface_page gui_integrations_tab gui_panel_layout gui_imgui_picker)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_panel_harness)
    add_dependencies(${t} helvnd helvngui)
  endif()
endforeach()

# Every script in scripts/ runs twice: headless, and drawn in a real window
# under Xvfb (its screenshots are kept in the build tree's panel-shots/).
add_executable(panel_script_runner ${CMAKE_CURRENT_LIST_DIR}/panel_script_runner.cpp)
target_link_libraries(panel_script_runner PRIVATE hv_panel_harness)
add_dependencies(panel_script_runner helvnd)
set_target_properties(panel_script_runner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
file(GLOB hv_panel_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scripts/*.panel)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/panel-shots)
foreach(script ${hv_panel_scripts})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME gui_script.${name}.headless COMMAND panel_script_runner ${script})
  add_test(NAME gui_script.${name}.xvfb
           COMMAND panel_script_runner ${script} --window --out ${CMAKE_BINARY_DIR}/panel-shots)
  set_tests_properties(gui_script.${name}.headless gui_script.${name}.xvfb PROPERTIES TIMEOUT 900 LABELS release)
endforeach()

# The department editor: the sealing is wrapped so a test can make it fail.
if(TARGET gui_department_editor)
  target_link_libraries(gui_department_editor PRIVATE hv_panel_harness)
  target_link_options(gui_department_editor PRIVATE -Wl,--wrap=_Z10SealSecretP10TextBuffer)
endif()

# The SLA editor checks what the service's SLA calendar reads from a saved
# file; the SLA pages run in the panel harness.
if(TARGET gui_sla_editor)
  target_link_libraries(gui_sla_editor PRIVATE hv_panel_core hv_workers)
endif()
if(TARGET gui_sla_pages)
  target_link_libraries(gui_sla_pages PRIVATE hv_panel_harness)
  add_dependencies(gui_sla_pages helvnd)
endif()
# The department mail tabs and tests: the panel, the harness's window for the
# kept screenshots, and the test mail servers.
if(TARGET gui_department_mail)
  target_link_libraries(gui_department_mail PRIVATE hv_panel_harness)
  add_dependencies(gui_department_mail helvnd)
endif()

# The agent pages: the editors without a window (their random source can be
# made to fail), the directory sign-in test against slapd, and the pages in
# the panel harness.
if(TARGET gui_agent_editor)
  target_link_libraries(gui_agent_editor PRIVATE hv_panel)
  target_link_options(gui_agent_editor PRIVATE -Wl,--wrap=RAND_bytes)
endif()
if(TARGET gui_directory_signin_test)
  target_link_libraries(gui_directory_signin_test PRIVATE hv_panel_core)
endif()
if(TARGET gui_agent_pages)
  target_link_libraries(gui_agent_pages PRIVATE hv_panel_harness)
  add_dependencies(gui_agent_pages helvnd)
endif()
# The branding editor's model runs without a window; the Customization page
# runs in the panel harness.
if(TARGET gui_branding_editor)
  target_link_libraries(gui_branding_editor PRIVATE hv_panel_core)
endif()
if(TARGET gui_customization_page)
  target_link_libraries(gui_customization_page PRIVATE hv_panel_harness)
  add_dependencies(gui_customization_page helvnd)
endif()
# The Integrations tab's editors without a window: the sealing and the random
# source can each be made to fail.
if(TARGET gui_integration_editors)
  target_link_libraries(gui_integration_editors PRIVATE hv_panel_core hv_testsupport)
  target_link_options(gui_integration_editors PRIVATE -Wl,--wrap=_Z10SealSecretP10TextBuffer -Wl,--wrap=RAND_bytes)
endif()
# The Integrations tab saves, then runs helvnd on what it saved.
if(TARGET gui_integrations_tab)
  # Another X client reads the clipboard the token was copied to.
  target_link_libraries(gui_integrations_tab PRIVATE X11 SQLite::SQLite3)
endif()
# The AI connection editor, its requests and the brief: the sealing is wrapped
# so a test can make it fail.
if(TARGET gui_ai_connection)
  target_link_libraries(gui_ai_connection PRIVATE hv_panel_core)
  target_link_options(gui_ai_connection PRIVATE -Wl,--wrap=_Z10SealSecretP10TextBuffer)
endif()
# The AI Assistant page runs in the panel harness.
if(TARGET gui_ai_providers_page)
  target_link_libraries(gui_ai_providers_page PRIVATE hv_panel_harness)
  add_dependencies(gui_ai_providers_page helvnd)
endif()
# Quick Start: the model on SQLite files, the private MariaDB and the fault
# seam (named again after the support library), and the wizard in the harness.
if(TARGET gui_quick_start)
  target_link_libraries(gui_quick_start PRIVATE hv_panel_harness hv_testsupport_lib hv_db CURL::libcurl)
  add_dependencies(gui_quick_start helvnd)
  # The sealing and the password hash are wrapped so a test can make them fail.
  target_link_options(gui_quick_start PRIVATE -Wl,--wrap=_Z10SealSecretP10TextBuffer
                      -Wl,--wrap=_Z14HashPasswordToPKviPc)
endif()
# The README's first start: the panel under Xvfb walks Quick Start on a data
# folder prepared by the scripts, against the real helvnd.
if(TARGET gui_readme_first_start)
  target_link_libraries(gui_readme_first_start PRIVATE hv_panel_harness)
  add_dependencies(gui_readme_first_start helvnd helvngui)
endif()
# The built-in picker in the real panel's window, driven by xdotool; the test
# reads the screen and sends the close request through Xlib.
if(TARGET gui_panel_picker_window)
  add_dependencies(gui_panel_picker_window helvngui)
  target_compile_definitions(gui_panel_picker_window PRIVATE HELVNGUI_PATH="$<TARGET_FILE:helvngui>")
  target_link_libraries(gui_panel_picker_window PRIVATE X11)
endif()
