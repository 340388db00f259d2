// hv_write_all.h - writing a whole block to a file descriptor. write() may take
// a block in parts or be interrupted by a signal; the log, the configuration
// file, the key file, the unit file and the certificate all need every byte.
#pragma once
#include <stddef.h>
#include <sys/types.h>

// Writes count bytes to fd, continuing after partial writes and signals. The
// bytes written: count, fewer when the file took no more, -1 when it took none
// of a non-empty block. Async-signal-safe.
ssize_t WriteAllBytes(int fd, const void* bytes, size_t count);
