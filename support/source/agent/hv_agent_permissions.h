// hv_agent_permissions.h - what a signed-in agent may see and do, decided from
// the department permission rows the store keeps cached. Pure reads of the
// store's lists: no database, no lock, no allocation.
//
// An agent with no active permission row is unrestricted; every department test
// answers true for him, except the knowledge-base editor, which needs a row.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;

int AgentHasNoPermissionRows(SupportStore* store, uint64_t agentId);
// The agent's first active row for the department, or none.
const PermissionsRow* FindAgentDeptPermission(SupportStore* store, uint64_t agentId, uint32_t deptId);
int CanViewTicket(SupportStore* store, const QueryRow* ticket, uint64_t agentId);
int CanViewDept(SupportStore* store, uint32_t deptId, uint64_t agentId);
// The event's own department decides; with view-only-assigned, its ticket in tickets.
int CanViewTicketEvent(SupportStore* store, const QueryEventRow* event, uint64_t agentId, const QueryRowList* tickets);
// The same answer with the event's ticket already found (none when it is not among
// the loaded tickets): for callers that index their tickets.
int CanViewTicketEventOf(SupportStore* store, const QueryEventRow* event, uint64_t agentId, const QueryRow* ticket);
int AllowAssign(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowChangeStatus(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowChangePriority(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowEscalate(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowChangeDept(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowMerge(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowSplit(SupportStore* store, uint32_t deptId, uint64_t agentId);
int AllowLink(SupportStore* store, uint32_t deptId, uint64_t agentId);
// Department 0: every active department (at least one) must allow it.
int AllowPublishPredefined(SupportStore* store, uint32_t deptId, uint64_t agentId);
// AllowPublishPredefined for a department that is listed and active (0: all).
int CanShareReplyWithDept(SupportStore* store, uint64_t agentId, uint32_t deptId);
int IsActiveAgent(SupportStore* store, uint64_t agentId);
int CanUseKbEditor(SupportStore* store, uint64_t agentId);
