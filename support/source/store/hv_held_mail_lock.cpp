// hv_held_mail_lock.cpp - the process-wide held-mail lock.
#include "store/hv_held_mail_lock.h"

std::mutex& HeldMailLock()
{
    static std::mutex lock;
    return lock;
}
