// hv_sd_notify.h - service status reports to systemd: one datagram per
// report to the socket named by NOTIFY_SOCKET (a path, or '@' for the
// abstract namespace). No libsystemd is needed for these few lines.
#pragma once

// 1 when a notify socket is configured for this process.
int SdNotifyAvailable(void);
// Sends the state text (e.g. "READY=1\nSTATUS=Running"); 0 sent, 1 not.
int SdNotify(const char* state);
