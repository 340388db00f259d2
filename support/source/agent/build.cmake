# agent/ - directory sign-in uses the system's LDAP client (libldap-dev).
find_library(HV_LDAP_LIBRARY ldap REQUIRED)
find_library(HV_LBER_LIBRARY lber REQUIRED)
target_link_libraries(hv_agent PUBLIC ${HV_LDAP_LIBRARY} ${HV_LBER_LIBRARY})
# The article draft builds its prompt with the search side's prompt builder.
target_link_libraries(hv_agent PUBLIC hv_search)
