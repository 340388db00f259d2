// hv_mail_test_log.h - collects the WARN lines the mail code writes through
// the installed service log, for tests that count them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/hv_log.h"
#include "mail/hv_mail_warnings.h"

namespace hvtest {

class MailLogCapture {
public:
    MailLogCapture()
    {
        log_.callback = [](const char* text, int level, int, void* user) {
            auto* self = static_cast<MailLogCapture*>(user);
            std::lock_guard<std::mutex> guard(self->mu_);
            if (level == kLogWarn) self->warnings_.push_back(text);
        };
        log_.user = this;
        InstallServiceLog(&log_);
        ResetMailWarnings();
    }
    ~MailLogCapture() { InstallServiceLog(nullptr); }

    std::vector<std::string> Warnings()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return warnings_;
    }
    // WARN lines holding the text.
    int Count(const std::string& text)
    {
        int n = 0;
        for (const auto& w : Warnings()) n += w.find(text) != std::string::npos;
        return n;
    }

private:
    ServiceLog log_;
    std::mutex mu_;
    std::vector<std::string> warnings_;
};

}  // namespace hvtest
