# GUI tests run headless frames; the gallery draws for real under Xvfb.
foreach(t gui_themed_widgets gui_themed_modal gui_message_box gui_list_view gui_panel_font)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_gui_widgets)
  endif()
endforeach()
