# outbound/ - outgoing HTTP(S) POST over libcurl, AI hook calls and provider
# formats, hook commands. It sits on core and the row types only, so the
# control panel can link it as it is.
find_package(CURL REQUIRED)
target_link_libraries(hv_outbound PUBLIC CURL::libcurl)
