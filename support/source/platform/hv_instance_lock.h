// hv_instance_lock.h - one running service per data folder: an exclusive,
// non-blocking flock on a lock file that is held for the life of the process
// (the kernel releases it when the process ends, however it ends).
#pragma once

#define HV_INSTANCE_LOCK_FILE "helvnd.lock"

// Opens (creating it 0600 when missing) and locks path. 0 held (*fdOut keeps
// the lock open), 1 another process holds it, -1 the file could not be opened
// or locked (errno tells why; *fdOut is -1).
int TakeInstanceLock(const char* path, int* fdOut);
