// hv_mail_warnings.h - WARN lines of the mail transport that are written once
// per key and run (a refused certificate per host, a clear-text login per
// protocol, host and user), so a sweep every minute does not flood the log.
#pragma once

// Writes text at WARN through the service log unless a line with the same key
// was written before in this process. 1 written, 0 suppressed.
int WarnMailOnce(const char* key, const char* text);

// Forgets the keys (tests that count lines start from none).
void ResetMailWarnings();
