// hv_ticket_change_commit.h - one change of stored tickets committed in one
// transaction with its ticket event (event row, webhook deliveries, agent
// notification), so that a crash, a kill or a lost connection leaves the
// change and its event whole or not at all: a half-done merge or a status
// change without its event could neither be repaired at the next start nor
// be done again.
//
// The caller takes the connection's sequence lock first (the transaction then
// holds the connection itself until its end, as the mail intake does).
#pragma once

#include <cstdint>
#include <functional>

#include "db/hv_row_types.h"

class SupportStore;

// What the change records, and who made it. ticket points at the caller's row,
// brought to the state after the change by the attempt.
struct TicketChangeEvent {
    int32_t code;
    const QueryRow* ticket;
    int64_t time;
    uint64_t agentId;
    const char* agentFirstName;
    const char* agentLastName;
    const char* agentEmail;
    uint64_t actingAgentId;
};

// Names of the test builds' kill points: after the event (before the commit)
// and after the commit.
struct TicketChangeKillPoints {
    const char* recorded;
    const char* committed;
};

// An attempt's answers besides its own refusals (0, 2, 3 ...).
inline constexpr int32_t kTicketChangeWritten = 1;  // the rows are written: record the event and commit
inline constexpr int32_t kTicketChangeFailed = -1;  // a statement failed: roll back
inline constexpr int32_t kTicketChangeSkipped =
    10;  // first of the codes a caller may use to roll back and try otherwise

// Runs attempt inside a write transaction (the thread's statements are then
// neither repeated nor re-checked), records the event and commits. An
// attempt that failed on a lost connection or a conflict, or a commit that
// did not take, is rolled back and run once more from its reads, unless the
// thread's no-retry flag is set; a commit whose connection was lost is
// settled by this change's own event row (the id its insert was given),
// which must carry the values this change set: a later change of the same
// code by another request does not hide it. 1 committed (its AUDIT ticket line
// written), -1 failed (nothing stored), else the attempt's own answer
// (rolled back).
int32_t CommitTicketChange(SupportStore* store, const TicketChangeEvent& event, const TicketChangeKillPoints& points,
                           const std::function<int32_t()>& attempt);
