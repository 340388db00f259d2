// hv_directory_bind.h - one simple bind against the organisation's directory
// over LDAP: the check of a directory agent's password.
#pragma once

#include <stdint.h>

struct DirectoryBindSettings {
    const char* host;
    int32_t port;    // 0 or less: 636 with TLS, 389 without
    int32_t useTls;  // ldaps with the server certificate verified
};

enum {
    HV_DIRECTORY_WAIT_SECONDS = 15,
};

// 0 when the directory accepted the name and password; otherwise 1 with the
// reason in *message (a fixed text).
int BindDirectoryUser(const DirectoryBindSettings& settings, const char* bindName, const char* password,
                      const char** message);
// Sets the connect and answer wait (seconds); tests shorten it.
void SetDirectoryWaitSeconds(int seconds);
