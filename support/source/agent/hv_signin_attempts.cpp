// hv_signin_attempts.cpp - counting, locking and clearing sign-in attempts.
#include "agent/hv_signin_attempts.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "agent/hv_agent_desks.h"
#include "agent/hv_agent_signin.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_signin_audit.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"

namespace {

// The agent whose login is the typed name (case ignored), 0 when none.
// Called under the controller lock, which guards the cached agent list.
uint64_t AgentIdOfLogin(CWGUIModelViewControllerHV_Solver* controller, const char* typedName)
{
    if (!controller->store || !typedName || !*typedName) return 0;
    for (SolverRowNode* a = controller->store->solverList.first; a; a = a->next)
        if (strcasecmp(a->loginemail.CStr(), typedName) == 0) return a->sid;
    return 0;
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
    return CountSignInAttemptAt(controller, typedName, address, SignInSecondsNow());
}

bool CountSignInAttemptAt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address,
                          int64_t now)
{
    char key[192];
    BuildSignInKey(key, typedName, address);
    bool keyLocked = false, accountLocked = false;
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        SignInThrottleSlot* slot = nullptr;
        SignInThrottleSlot* freeSlot = nullptr;
        SignInThrottleSlot* oldestUnlocked = nullptr;
        for (SignInThrottleSlot& s : controller->throttle) {
            if (s.key[0] == 0) {
                if (!freeSlot) freeSlot = &s;
                continue;
            }
            if (strcmp(s.key, key) == 0) {
                slot = &s;
                break;
            }
            if (s.lockedUntil <= now && (!oldestUnlocked || s.windowStart < oldestUnlocked->windowStart))
                oldestUnlocked = &s;
        }
        if (slot && slot->lockedUntil > now) return false;
        uint64_t agentId = AgentIdOfLogin(controller, typedName);
        AccountSignInCount* account = nullptr;
        if (agentId) {
            account = &controller->accountAttempts[agentId];
            if (account->lockedUntil > now) {
                if (!IsAgentDeskLocked(controller, agentId, address, now)) return false;
                account = nullptr;  // checked by its pair alone while the lock lasts
            }
        }
        if (!slot) {
            // A full table gives up its oldest unlocked slot. A locked slot is
            // never given up, so that no flood of other names lifts a lock: a
            // table full of locks grows, and past its bound the attempt goes on
            // uncounted by pair (the agent's own count still holds).
            if (!freeSlot && !oldestUnlocked && controller->throttle.size() < HV_SIGNIN_THROTTLE_SLOTS_MAX) {
                controller->throttle.push_back(SignInThrottleSlot{});
                freeSlot = &controller->throttle.back();
            }
            slot = freeSlot ? freeSlot : oldestUnlocked;
            if (slot) {
                memcpy(slot->key, key, sizeof slot->key);
                slot->count = 0;
                slot->windowStart = now;
                slot->lockedUntil = 0;
            }
        }
        if (slot) {
            if (now - slot->windowStart > HV_SIGNIN_WINDOW_SECONDS) {
                slot->windowStart = now;
                slot->count = 0;
            }
            slot->count++;
            if (slot->count >= HV_SIGNIN_LOCK_COUNT) {
                keyLocked = slot->lockedUntil <= now;
                slot->lockedUntil = now + HV_SIGNIN_WINDOW_SECONDS;
            }
        }
        if (account) {
            if (account->count == 0 || now - account->windowStart > HV_SIGNIN_WINDOW_SECONDS) {
                account->windowStart = now;
                account->count = 0;
            }
            // The lock ends at a fixed time: attempts while it lasts are
            // refused above and never make it longer.
            if (++account->count >= HV_SIGNIN_ACCOUNT_LOCK_COUNT) {
                accountLocked = true;
                account->count = 0;
                account->lockedUntil = now + HV_SIGNIN_ACCOUNT_LOCK_SECONDS;
            }
        }
    }
    if (keyLocked || accountLocked) {
        char who[400];
        std::string login;
        DescribeTypedName(controller, typedName, who, sizeof who, &login);
        const char* pairText = "too many failed sign-in attempts";
        if (keyLocked && login.empty()) WriteSignInFailureLine("login lockout", who, pairText, nullptr, now);
        if (keyLocked && !login.empty()) WriteAgentLockoutLine(who, pairText, login.c_str(), now);
        if (accountLocked)
            WriteAgentLockoutLine(
                who, "too many failed sign-in attempts from all addresses - sign-in refused for 15 minutes",
                login.c_str(), now);
    }
    return true;
}

void ClearSignInAttempts(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address)
{
    ClearSignInAttemptsAt(controller, typedName, address, SignInSecondsNow());
}

void ClearSignInAttemptsAt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address,
                           int64_t now)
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
    uint64_t agentId = AgentIdOfLogin(controller, typedName);
    if (!agentId) return;
    // A sign-in from the agent's own desk leaves the lock on everyone else.
    auto account = controller->accountAttempts.find(agentId);
    if (account != controller->accountAttempts.end() && account->second.lockedUntil <= now)
        controller->accountAttempts.erase(account);
    NoteAgentDeskLocked(controller, agentId, address, now);
}
