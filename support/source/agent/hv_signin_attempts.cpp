// hv_signin_attempts.cpp - counting, locking and clearing sign-in attempts.
#include "agent/hv_signin_attempts.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <mutex>
#include <string>

#include "agent/hv_agent_signin.h"
#include "agent/hv_agent_text.h"
#include "web/hv_page_controllers.h"

namespace {

int CountUtf8Characters(const char* text)
{
    int n = 0;
    for (; *text; ++text)
        if (((unsigned char)*text & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

void BuildSignInKey(char out[192], const char* typedName, const char* address)
{
    size_t n = 0;
    for (; typedName && typedName[n] && n < 191; ++n) out[n] = (char)tolower((unsigned char)typedName[n]);
    if (n < 191) out[n++] = '|';
    for (size_t i = 0; address && address[i] && n < 191; ++i) out[n++] = address[i];
    out[n] = 0;
}

bool CountSignInAttempt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address)
{
    return CountSignInAttemptAt(controller, typedName, address, (int64_t)time(nullptr));
}

bool CountSignInAttemptAt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address,
                          int64_t now)
{
    char key[192];
    BuildSignInKey(key, typedName, address);
    bool locked = false;
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        SignInThrottleSlot* slot = nullptr;
        SignInThrottleSlot* freeSlot = nullptr;
        // A full table gives up its oldest unlocked slot; a locked one goes
        // only when every slot is locked, and then the one whose lock ends
        // first, so that a flood of made-up names cannot lift a lock.
        SignInThrottleSlot* oldestUnlocked = nullptr;
        SignInThrottleSlot* soonestUnlocked = nullptr;
        for (SignInThrottleSlot& s : controller->throttle) {
            if (s.key[0] == 0) {
                if (!freeSlot) freeSlot = &s;
                continue;
            }
            if (strcmp(s.key, key) == 0) {
                slot = &s;
                break;
            }
            if (s.lockedUntil <= now) {
                if (!oldestUnlocked || s.windowStart < oldestUnlocked->windowStart) oldestUnlocked = &s;
            } else if (!soonestUnlocked || s.lockedUntil < soonestUnlocked->lockedUntil) {
                soonestUnlocked = &s;
            }
        }
        if (slot && slot->lockedUntil > now) return false;
        if (!slot) {
            slot = freeSlot ? freeSlot : oldestUnlocked ? oldestUnlocked : soonestUnlocked;
            memcpy(slot->key, key, sizeof slot->key);
            slot->count = 0;
            slot->windowStart = now;
            slot->lockedUntil = 0;
        }
        if (now - slot->windowStart > HV_SIGNIN_WINDOW_SECONDS) {
            slot->windowStart = now;
            slot->count = 0;
        }
        slot->count++;
        if (slot->count >= HV_SIGNIN_LOCK_COUNT) {
            locked = slot->lockedUntil <= now;
            slot->lockedUntil = now + HV_SIGNIN_WINDOW_SECONDS;
        }
    }
    if (locked) {
        char who[400];
        DescribeTypedName(controller, typedName, who, sizeof who);
        WriteAuditLine("login lockout", who, "too many failed sign-in attempts");
    }
    return true;
}

void ClearSignInAttempts(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address)
{
    char key[192];
    BuildSignInKey(key, typedName, address);
    std::lock_guard<std::mutex> hold(controller->lock);
    for (SignInThrottleSlot& s : controller->throttle) {
        if (s.key[0] && strcmp(s.key, key) == 0) {
            s.key[0] = 0;
            s.count = 0;
            s.lockedUntil = 0;
        }
    }
}

void DescribeTypedName(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, char* out, size_t size)
{
    std::string login;
    int how = FindAgentLoginForName(controller, typedName, &login);
    if (how == 1)
        snprintf(out, size, "%.319s", login.c_str());
    else if (how == 2)
        snprintf(out, size, "%.319s (typed as its directory name)", login.c_str());
    else
        snprintf(out, size, "an unknown name (%d characters)", CountUtf8Characters(typedName ? typedName : ""));
}
