// hv_registry_file.h - the small key file that stands in for the machine's
// registry: /etc/helvane/registry.ini, or the file HELVN_REGISTRY names.
//
//   [Software\Helvane\Support]
//   AppDataPath=/srv/helvane
//   Other:expand=...      (a value of expandable-string type)
//
// Key and value names are matched without regard to case. A value without a
// type suffix is a plain string. Writes replace the file through a temporary
// file (fsync, rename), mode 0644.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define HV_REG_KEY_SUPPORT     "Software\\Helvane\\Support"
#define HV_REG_KEY_RUNSERVICES "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices"

enum RegistryValueType {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegDword = 4,
};

enum RegistryResult {
    kRegOk = 0,
    kRegNotFound = 1,  // no file, key or value
    kRegMoreData = 2,  // the value (with its NUL) does not fit the buffer
    kRegError = -1,
};

// The key file path; 0, or -1 when it does not fit.
int GetRegistryFilePath(char* out, size_t outSize);

// Reads a value into out as bytes with a terminating NUL, the way a registry
// query does: bytesRead counts the NUL. kRegMoreData when the value and its
// NUL need more than outSize bytes (nothing usable is written then).
int RegistryReadValue(const char* key, const char* name, char* out, size_t outSize, uint32_t* type, size_t* bytesRead);

// Writes a plain string value; 0 written, -1 failed. Values holding a line
// break are refused.
int RegistryWriteString(const char* key, const char* name, const char* value);

// Deletes a value: 0 deleted, kRegNotFound when it was not there, -1 failed.
int RegistryDeleteValue(const char* key, const char* name);
