# app/ - the program's top: process entry and command line, service shell and status, run sequence,
# database start. It sits on every other folder; nothing includes it.
#
# helvnd finds the private libssl compatibility library (web/compat) beside
# itself, in hvssl/, through its DT_RPATH; civetweb's dlopen of "libssl.so"
# consults it. (The build-tree rpath comes from hv_web's link options.)
if(TARGET helvnd)
  set_property(TARGET helvnd APPEND_STRING PROPERTY LINK_FLAGS " -Wl,--disable-new-dtags,-rpath,'$ORIGIN/hvssl'")
  if(TARGET hv_sslcompat)
    add_dependencies(helvnd hv_sslcompat)
  endif()
endif()
