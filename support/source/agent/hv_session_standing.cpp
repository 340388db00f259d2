// hv_session_standing.cpp - ending the sessions of an agent who was
// deactivated or whose password changed.
#include "agent/hv_session_standing.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/hv_config_cache.h"
#include "db/hv_param_list.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"

namespace {

// -1 read failure; otherwise *out filled (found 0 when there is no row).
int ReadAgentStanding(SupportStore* store, uint64_t sid, AgentStanding* out)
{
    // No store counts as a read failure, which AgentSessionStands answers by keeping the session.
    if (!store) return -1;
    ScopedTextBuffer sql("SELECT sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
                         "displayorder, sflags, authsource FROM helvn_s_solver WHERE sid = ?;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, (int64_t)sid)) return -1;
    SolverRowList rows;
    InitRowList(&rows);
    int32_t n = SelectRowsWithRetry<SolverRow>(store->GetConnection(), sql.get(), params.get(), &rows);
    int result = -1;
    if (n >= 0) {
        SolverRowNode* row = rows.first;
        *out = AgentStanding{};
        // A query that returns no row is still a good read: found stays 0, so Stands answers false
        // and the session ends. Only -1 keeps it.
        result = 0;
        // A password value that reports Failed() counts as a read failure, since a stamp made from
        // it could look like a changed password and end the agent's sessions.
        if (n > 0 && row && row->password.Failed()) {
            result = -1;
        } else if (n > 0 && row) {
            out->found = 1;
            out->active = row->isnotactive == 0 ? 1 : 0;
            out->passwordStamp = PasswordStamp(row->password.CStr());
        }
    }
    FreeSolverRowList(&rows);
    return result;
}

// While a session changes its own password the row may hold the old or the new value, so either
// stamp passes. A pending stamp of 0 means no change is under way and is not compared.
bool Stands(const AgentStanding& standing, const AgentSession& session)
{
    return standing.found && standing.active &&
           (standing.passwordStamp == session.passwordStamp ||
            (session.pendingPasswordStamp && standing.passwordStamp == session.pendingPasswordStamp));
}

// Called under the controller lock. An unknown id does nothing. The expire callback is handed the
// node, so it must run before Remove.
void EndStoredSession(CWGUIModelViewControllerHV_Solver* controller, const char* id)
{
    SessionNode* node = controller->sessions.tree.FindOrAdd(id, false, nullptr);
    if (!node) return;
    if (node->data && controller->sessions.expire) controller->sessions.expire(&controller->sessions, node);
    controller->sessions.tree.Remove(id);
}

}  // namespace

// A null pointer gives the same stamp as an empty value.
uint64_t PasswordStamp(const char* stored)
{
    // FNV-1a over the stored value; an empty value still gives the offset basis.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char* p = (const unsigned char*)(stored ? stored : ""); *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Takes the controller lock twice and leaves it free during the database read, so a slow query
// does not hold up other requests. The caller must not hold the lock already.
bool AgentSessionStands(CWGUIModelViewControllerHV_Solver* controller, const AgentSession& copy)
{
    uint64_t now = LocalFileTimeNow();
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        AgentStanding& known = controller->agentStanding[copy.agentId];
        // A checkedAt of 0 means the row was never read. An age of 15,000,000 units (1.5 seconds)
        // is fresh, while exactly 20,000,000 (2 seconds) is not.
        bool fresh = known.checkedAt && now >= known.checkedAt && now - known.checkedAt < kAgentStandingMaxAge;
        if (fresh && Stands(known, copy)) return true;
        // One request reads the row for all; the others go on with what was
        // last read until it comes. Only a fresh read ends a session.
        if (!fresh) known.checkedAt = now;
    }
    AgentStanding read;
    // The time of the check was moved before the read, so after a failure the requests that match
    // the old standing leave the database alone for two seconds.
    if (ReadAgentStanding(controller->store, copy.agentId, &read) < 0) return true;
    read.checkedAt = LocalFileTimeNow();
    std::lock_guard<std::mutex> hold(controller->lock);
    controller->agentStanding[copy.agentId] = read;
    // The stored record decides: a password change this session is making
    // right now has set its pending stamp there.
    SessionNode* node = controller->sessions.tree.FindOrAdd(copy.sessionId, false, nullptr);
    AgentSession* stored = node ? static_cast<AgentSession*>(node->data) : nullptr;
    // Another request may have ended the session while the lock was free.
    if (!stored) return false;
    if (Stands(read, *stored)) return true;
    EndStoredSession(controller, copy.sessionId);
    return false;
}

// Lets checks in the next two seconds pass without a query. A session holding an older stamp fails
// the match and goes on to read the row.
void NoteAgentStandingLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, bool active,
                             uint64_t passwordStamp)
{
    AgentStanding standing;
    standing.checkedAt = LocalFileTimeNow();
    standing.found = 1;
    standing.active = active ? 1 : 0;
    standing.passwordStamp = passwordStamp;
    controller->agentStanding[agentId] = standing;
}

void EndAgentSessionsLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* keepId)
{
    // The ids are copied first because EndStoredSession removes entries from the map this loop
    // walks.
    std::vector<std::string> ids;
    for (const auto& entry : controller->sessions.tree.byId) {
        const AgentSession* session = static_cast<const AgentSession*>(entry.second->data);
        if (session && session->agentId == agentId && (!keepId || entry.first != keepId)) ids.push_back(entry.first);
    }
    for (const std::string& id : ids) EndStoredSession(controller, id.c_str());
}
