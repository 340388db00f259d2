// hv_mail_warnings.cpp - once-per-run WARN lines of the mail transport.
#include "mail/hv_mail_warnings.h"

#include <mutex>
#include <set>
#include <string>

#include "core/hv_log.h"

namespace {

std::mutex g_lock;
std::set<std::string>* g_keys = nullptr;  // never freed: lines may be written while the process ends

}  // namespace

int WarnMailOnce(const char* key, const char* text)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_keys) g_keys = new std::set<std::string>();
        if (!g_keys->insert(key ? key : "").second) return 0;
    }
    LogAtLevel(kLogWarn, text);
    return 1;
}

void ResetMailWarnings()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_keys) g_keys->clear();
}
