# agent/ - directory sign-in binds through web/hv_directory_bind (libldap, linked by hv_web).
# The article draft builds its prompt with the search side's prompt builder.
target_link_libraries(hv_agent PUBLIC hv_search)
