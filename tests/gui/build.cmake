# GUI tests run headless frames; the gallery draws for real under Xvfb.
foreach(t gui_themed_widgets)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE hv_gui_widgets)
  endif()
endforeach()
