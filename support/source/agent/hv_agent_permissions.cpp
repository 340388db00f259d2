// hv_agent_permissions.cpp - the permission tests over the cached rows.
#include "agent/hv_agent_permissions.h"

#include "db/hv_support_store.h"

namespace {

// Answers permission questions by walking the store's cached rows on each call, so a changed row
// counts from the next question on. Most department tests pass a column pointer to one shared
// helper; tickets, events and publishing add rules of their own. Inactive rows are treated as
// absent throughout. The functions take no lock, and the row pointers they use belong to the
// store's list, so the caller must keep that list from changing meanwhile.
typedef int32_t PermissionsRow::*PermissionColumn;

bool IsAgentRow(const PermissionsRowNode* row, uint64_t agentId)
{
    return row->isnotactive == 0 && row->sid == agentId;
}

// Department 0 and an agent without rows get 1 before any column is read. Once he has a row
// anywhere, a department without a row for him gives 0.
int AllowByColumn(SupportStore* store, uint32_t deptId, uint64_t agentId, PermissionColumn column)
{
    if (deptId == 0 || AgentHasNoPermissionRows(store, agentId)) return 1;
    const PermissionsRow* row = FindAgentDeptPermission(store, agentId, deptId);
    return row && row->*column ? 1 : 0;
}

bool CanPublishIn(SupportStore* store, uint32_t deptId, uint64_t agentId)
{
    const PermissionsRow* row = FindAgentDeptPermission(store, agentId, deptId);
    return row && row->allowview && row->publishpredef;
}

}  // namespace

// An agent whose rows are all inactive gets 1 as well, so switching off his last active row lifts
// his limits.
int AgentHasNoPermissionRows(SupportStore* store, uint64_t agentId)
{
    for (PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if (IsAgentRow(p, agentId)) return 0;
    return 1;
}

const PermissionsRow* FindAgentDeptPermission(SupportStore* store, uint64_t agentId, uint32_t deptId)
{
    for (PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if (IsAgentRow(p, agentId) && p->deptid == deptId) return p;
    return nullptr;
}

int CanViewTicket(SupportStore* store, const QueryRow* ticket, uint64_t agentId)
{
    if (!ticket) return 0;
    // A ticket outside any department is seen by its assignee alone, even when the agent is
    // otherwise unrestricted. The test for 0 keeps agent id 0 from matching an unassigned ticket.
    if (ticket->deptid == 0) return ticket->sid != 0 && ticket->sid == agentId ? 1 : 0;
    if (AgentHasNoPermissionRows(store, agentId)) return 1;
    const PermissionsRow* row = FindAgentDeptPermission(store, agentId, ticket->deptid);
    if (!row || !row->allowview) return 0;
    if (row->viewonlyassigned) return ticket->sid == agentId ? 1 : 0;
    return 1;
}

int CanViewDept(SupportStore* store, uint32_t deptId, uint64_t agentId)
{
    return AllowByColumn(store, deptId, agentId, &PermissionsRow::allowview);
}

namespace {

// 1 or 0 when the event's department decides, -1 when its ticket's assignee does.
int EventDeptAnswer(SupportStore* store, const QueryEventRow* event, uint64_t agentId)
{
    // This comes before the test for no rows, so an unrestricted agent too must be the assignee
    // when the event has no department.
    if (event->deptid == 0) return -1;
    if (AgentHasNoPermissionRows(store, agentId)) return 1;
    const PermissionsRow* row = FindAgentDeptPermission(store, agentId, event->deptid);
    if (!row || !row->allowview) return 0;
    return row->viewonlyassigned ? -1 : 1;
}

}  // namespace

int CanViewTicketEvent(SupportStore* store, const QueryEventRow* event, uint64_t agentId, const QueryRowList* tickets)
{
    if (!event) return 0;
    int answer = EventDeptAnswer(store, event, agentId);
    if (answer >= 0) return answer;
    // The first ticket with the event's qid decides. A missing list or a ticket not in it refuses.
    for (const QueryRowNode* t = tickets ? tickets->first : nullptr; t; t = t->next)
        if (t->qid == event->qid) return t->sid != 0 && t->sid == agentId ? 1 : 0;
    return 0;
}

int CanViewTicketEventOf(SupportStore* store, const QueryEventRow* event, uint64_t agentId, const QueryRow* ticket)
{
    if (!event) return 0;
    int answer = EventDeptAnswer(store, event, agentId);
    if (answer >= 0) return answer;
    return ticket && ticket->sid != 0 && ticket->sid == agentId ? 1 : 0;
}

int AllowAssign(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::allowassign);
}
int AllowChangeStatus(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::changestatus);
}
int AllowChangePriority(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::changepriority);
}
int AllowEscalate(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::allowescalation);
}
int AllowChangeDept(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::changedept);
}
int AllowMerge(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::domerge);
}
int AllowSplit(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::dosplit);
}
int AllowLink(SupportStore* s, uint32_t d, uint64_t a)
{
    return AllowByColumn(s, d, a, &PermissionsRow::dolink);
}

int AllowPublishPredefined(SupportStore* store, uint32_t deptId, uint64_t agentId)
{
    if (AgentHasNoPermissionRows(store, agentId)) return 1;
    if (deptId != 0) return CanPublishIn(store, deptId, agentId) ? 1 : 0;
    // Counts the active departments that passed; the first refusal ends the loop. With two active
    // departments that both allow it and one inactive, checked is 2 and the answer 1; with no
    // active department it stays 0 and the answer is 0.
    int checked = 0;
    for (DeptRowNode* d = store->deptList.first; d; d = d->next) {
        if (d->isnotactive != 0) continue;
        if (!CanPublishIn(store, d->deptid, agentId)) return 0;
        ++checked;
    }
    return checked > 0 ? 1 : 0;
}

int CanShareReplyWithDept(SupportStore* store, uint64_t agentId, uint32_t deptId)
{
    if (deptId != 0) {
        // The department is looked up first because an agent without rows would otherwise get 1
        // even for an unlisted or inactive one.
        const DeptRowNode* d = store->deptList.first;
        while (d && d->deptid != deptId) d = d->next;
        if (!d || d->isnotactive != 0) return 0;
    }
    return AllowPublishPredefined(store, deptId, agentId);
}

int IsActiveAgent(SupportStore* store, uint64_t agentId)
{
    // Id 0 stands for no agent here, so it is refused before the list is searched.
    if (agentId == 0) return 0;
    for (SolverRowNode* a = store->solverList.first; a; a = a->next)
        if (a->sid == agentId && a->isnotactive == 0) return 1;
    return 0;
}

// One active row with any of the three rights is enough, whatever its department. An agent without
// rows gets 0, since the loop finds nothing.
int CanUseKbEditor(SupportStore* store, uint64_t agentId)
{
    for (PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if (IsAgentRow(p, agentId) && (p->addkb || p->editkb || p->publishkb)) return 1;
    return 0;
}
