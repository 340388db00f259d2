/*
 * hv_openssl_ready.h - the one-time OpenSSL set-up of the certificate code and
 * the process-wide OpenSSL lock. This folder (dev/source) holds the certificate
 * and key conversion that the service and the control panel both compile.
 */
#pragma once

#include <mutex>

/* Registers ciphers, digests and error texts once and loads the "legacy"
   provider next to "default" (old PKCS#12 and PVK files use RC2, RC4 and DES).
   Any thread may call it; later calls re-register when the tables were cleaned
   up. Returns 1 when AES-256-CBC and SHA256 can be found afterwards. */
int EnsureOpenSslReady(void);

/* The lock that serialises OpenSSL's process-wide set-up. */
std::mutex& OpenSslLock(void);

/* Loads (1) or unloads (0) the legacy provider; for tests that show how a file
   needing it is refused without it. Returns 1 when the provider is in the state asked. */
int SetLegacyProviderLoaded(int loaded);
