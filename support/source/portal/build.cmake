# portal/ - the chat assistant searches the knowledge base and calls the AI hook.
target_link_libraries(hv_portal PUBLIC hv_search hv_outbound)
