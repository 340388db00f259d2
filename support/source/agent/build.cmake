# agent/ - directory sign-in binds through web/hv_directory_bind (libldap, linked by hv_web).
# The article draft builds its prompt with the search side's prompt builder.
target_link_libraries(hv_agent PUBLIC hv_search)
# The knowledge-base views print 64-bit ids through printf formats the compiler
# checks: a format that no longer fits its value stops the build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/hv_kb_views.cpp PROPERTIES COMPILE_OPTIONS -Werror=format)
