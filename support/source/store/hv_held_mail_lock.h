// hv_held_mail_lock.h - the one process-wide lock over held-mail decisions:
// the mail worker holds it around its held-mail handling (store, replace,
// expire, threading records) and the mail screening page around an approval
// or re-hold; discards run without it.  Taken before the connection's
// sequence lock, never inside it.
#pragma once

#include <mutex>

// Made on first use (safe when two threads make that first call together),
// released at process exit.
std::mutex& HeldMailLock();
