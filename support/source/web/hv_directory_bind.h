// hv_directory_bind.h - one simple bind against the organisation's directory
// over LDAP, shared by the service's sign-in of directory agents and the
// control panel's sign-in test: the logon-name rule, the checks made before
// any traffic, and the bind with its reasons.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DirectoryBindSettings {
    const char* host;
    int32_t port;    // 0 or less: 636 with TLS, 389 without
    int32_t useTls;  // ldaps with the server certificate verified
};

enum {
    HV_DIRECTORY_WAIT_SECONDS = 15,
    HV_DIRECTORY_LOGON_SIZE = 600,      // logon name buffer: at most 599 characters
    HV_DIRECTORY_MAX_LOGON_CHARS = 512  // a longer logon name is refused
};

// 0 when the directory accepted the name and password; otherwise 1 with the
// reason in *message (a fixed text). A host that is not a plain DNS name,
// IPv4 address or bracketed IPv6 address is not reached at all ("could not
// reach the directory").
int BindDirectoryUser(const DirectoryBindSettings& settings, const char* bindName, const char* password,
                      const char** message);
// Sets the connect and answer wait (seconds); tests shorten it.
void SetDirectoryWaitSeconds(int seconds);

// True for a DNS name, an IPv4 address or an IPv6 address in brackets: the
// host must not be able to add another server, a path or a user to the URI.
bool IsDirectoryHostName(const char* host);

// The logon name of an account: unchanged when it holds "@"; else, with a
// suffix, the account, "@" unless the suffix begins with one, and the suffix;
// else the account alone. Cut to size - 1 bytes.
void FormDirectoryLogonName(const char* account, const char* suffix, char* out, size_t size);

// The whole check of a typed logon name and password: an empty host, an empty,
// overlong (over 512 characters) or control-character logon name and an empty
// password are refused before any traffic; then the bind. 0 accepted; 1 with
// the reason in *message.
int CheckDirectorySignIn(const DirectoryBindSettings& settings, const char* logonName, const char* password,
                         const char** message);
