// hv_syslog.cpp - event log entries through syslog.
#include "platform/hv_syslog.h"

#include <syslog.h>

void WriteServiceEventLog(const char* text)
{
    if (!text) return;
    openlog(HV_EVENT_LOG_IDENT, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text);
    closelog();
}
