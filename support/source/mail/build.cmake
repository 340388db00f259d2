# mail/ - mail over the store: sessions, message conversion and the settings of outgoing mail.
#
# The mail intake worker runs under the background workers' supervisor.
if(TARGET hv_mail AND TARGET hv_workers)
  get_target_property(_hv_mail_type hv_mail TYPE)
  if(_hv_mail_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(hv_mail INTERFACE hv_workers)
  else()
    target_link_libraries(hv_mail PUBLIC hv_workers)
  endif()
endif()

# Mail transport: libetpan speaks IMAP, POP3 and SMTP, GMime builds messages,
# OpenSSL carries TLS (already linked through core). None of their types
# appear in the mail headers, so they stay private to hv_mail.
if(TARGET hv_mail AND NOT _hv_mail_type STREQUAL "INTERFACE_LIBRARY")
  # The runtime package only (libetpan20): see mail/hv_etpan.h for why.
  find_library(HV_LIBETPAN_LIBRARY NAMES etpan libetpan.so.20 REQUIRED)
  pkg_check_modules(HV_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
  target_link_libraries(hv_mail PRIVATE ${HV_LIBETPAN_LIBRARY} PkgConfig::HV_GMIME)
  # Received text: ICU detects undeclared charsets; PCRE2 runs the self-test's
  # regular expressions over message-sized text.
  pkg_check_modules(HV_MAIL_INTAKE REQUIRED IMPORTED_TARGET icu-uc icu-i18n libpcre2-8)
  target_link_libraries(hv_mail PRIVATE PkgConfig::HV_MAIL_INTAKE)
endif()
