// hv_syslog.h - the service's event log on Linux: syslog with the ident
// "HelvaneSupportService", one error entry per text.
#pragma once

#define HV_EVENT_LOG_IDENT "HelvaneSupportService"

// Writes one error entry; the text is passed as data, never as a format.
void WriteServiceEventLog(const char* text);
