# The control panel's widget library: theme, themed widgets, message box, list
# view, embedded fonts, the test probe and the headless and screenshot helpers.
# Built on Debian's Dear ImGui 1.86 (its GLFW and OpenGL3 backends live in
# libimgui.a); the widgets reach into imgui_internal.h, so the version is exact.
pkg_check_modules(HV_IMGUI REQUIRED IMPORTED_TARGET imgui=1.86)
pkg_check_modules(HV_STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(HV_GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
if(NOT EXISTS /usr/include/imgui/imgui_internal.h OR NOT EXISTS /usr/include/imgui/backends/imgui_impl_glfw.h)
  message(FATAL_ERROR "libimgui-dev lacks imgui_internal.h or its GLFW backend header: install libimgui-dev 1.86")
endif()

# The three faces are compiled into the program, taken from Debian's font packages.
set(HV_PANEL_FONTS
    OTFONT_REGULAR /usr/share/fonts/opentype/inter/Inter-Regular.otf fonts-inter
    OTFONT_BOLD /usr/share/fonts/opentype/inter/Inter-Bold.otf fonts-inter
    OTFONT_MONO /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf fonts-dejavu-core)
set(hv_font_args "")
set(hv_font_files "")
while(HV_PANEL_FONTS)
  list(POP_FRONT HV_PANEL_FONTS res file pkg)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "Font ${file} for ${res} is missing: install the Debian package ${pkg}")
  endif()
  list(APPEND hv_font_args "${res}=${file}")
  list(APPEND hv_font_files ${file})
endwhile()
set(hv_font_cpp ${CMAKE_BINARY_DIR}/generated/hv_panel_font_data.cpp)
string(REPLACE ";" "|" hv_font_list "${hv_font_args}")
add_custom_command(
  OUTPUT ${hv_font_cpp}
  COMMAND ${CMAKE_COMMAND} "-DFONTS=${hv_font_list}" -DOUT=${hv_font_cpp}
          -P ${CMAKE_SOURCE_DIR}/support/source/guisource/hv_embed_fonts.cmake
  DEPENDS ${hv_font_files} ${CMAKE_SOURCE_DIR}/support/source/guisource/hv_embed_fonts.cmake
  COMMENT "Embedding the control panel's fonts"
  VERBATIM)

file(GLOB hv_gui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/source/guisource/hv_*.cpp)
add_library(hv_gui_widgets STATIC ${hv_gui_sources} ${hv_font_cpp})
target_include_directories(hv_gui_widgets PUBLIC ${HV_INCLUDE_ROOTS})
target_link_libraries(hv_gui_widgets PUBLIC hv_platform PkgConfig::HV_IMGUI PkgConfig::HV_STB PkgConfig::HV_GLFW
                      OpenGL::GL)
# The GUI tests (tests/gui) link the widget library through this name.
add_library(hv_gui ALIAS hv_gui_widgets)

function(hv_gui_link_bench)
  if(TARGET bench_list_view)
    target_link_libraries(bench_list_view PRIVATE hv_gui_widgets)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hv_gui_link_bench)
include(${CMAKE_SOURCE_DIR}/support/source/guisource/panelcore/build.cmake)

# guisource/panel/ - the panel's windowed layer (style, main window, frame);
# guisource/program/ - helvngui's entry. Tests link hv_panel and drive it headless.
file(GLOB hv_panel_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/source/guisource/panel/hv_*.cpp)
add_library(hv_panel STATIC ${hv_panel_sources})
target_link_libraries(hv_panel PUBLIC hv_gui_widgets hv_panel_core)
target_compile_definitions(hv_panel PRIVATE HV_PANEL_VERSION="${PROJECT_VERSION}")
add_executable(helvngui ${CMAKE_SOURCE_DIR}/support/source/guisource/program/hv_panel_main.cpp)
target_link_libraries(helvngui PRIVATE hv_panel hv_crashrpt)
set_target_properties(helvngui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
function(hv_panel_link_bench)
  foreach(b bench_panel_frame bench_panel_idle)
    if(TARGET ${b})
      target_link_libraries(${b} PRIVATE hv_panel)
      add_dependencies(${b} helvngui)
      target_compile_definitions(${b} PRIVATE HELVNGUI_PATH="$<TARGET_FILE:helvngui>")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hv_panel_link_bench)
