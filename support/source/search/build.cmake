# The search engine (Xapian) and the Unicode tables of text folding (utf8proc).
pkg_check_modules(HV_XAPIAN REQUIRED IMPORTED_TARGET xapian-core)
pkg_check_modules(HV_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
if(TARGET hv_search)
  target_link_libraries(hv_search PUBLIC PkgConfig::HV_XAPIAN PkgConfig::HV_UTF8PROC)
endif()
# The folder scan reads knowledge files (HTML through mail/), and mail/ links
# the workers, which link search: one more pass over that cycle lets a static
# link resolve what the knowledge reader needs.
if(TARGET hv_search)
  set_property(TARGET hv_search PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
endif()
