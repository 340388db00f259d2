// hv_sla_state.h - the guarded writes of a ticket's SLA state row that the
// SLA worker runs on a connection it names (the store's own wrappers are
// SupportStore members), and the breach-stamp columns.
//
// A guarded write carries the value it expects, so a repeated or concurrent
// first-set, arm or breach stamp changes nothing the second time.  After a
// lost connection the row is read back to learn whether the write took
// effect.  Results: 1 this write took effect, 0 the guard did not match (or
// no row), -1 a statement or the read-back failed.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"

// Selects a breach-stamp column.
enum SlaBreachKind : int32_t {
    SlaBreachFirstResponse = 1,  // firstrespbreach
    SlaBreachResolution = 2,     // resolvebreach
    SlaBreachNextResponse = 3,   // nextrespbreach
    SlaBreachStatusUpdate = 4,   // statrespbreach
};

// The column of a kind, or null for any other value.
const char* SlaBreachColumn(int32_t kind);

// The row by id on this connection: 1, 0 none, -1 failed.
int32_t ReadSlaStateRowById(CDBU* connection, uint64_t slastateid, SLAStateRow* out);

// params: (response time, last-calculation time, state id).
int32_t UpdateSlaFirstResponseAtIfUnset(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t responseTime);
// params: (resolved time, last-calculation time, state id).
int32_t UpdateSlaResolvedAtIfUnset(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t resolvedTime);
// params: (armed value, due time, last-calculation time, state id).
int32_t ArmSlaNextResponseIfDisarmed(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t armed,
                                     int64_t due);
// The stamp takes value while it differs from it; an unknown kind gives -1
// without a statement.
int32_t RecordSlaBreachStamp(CDBU* connection, int32_t kind, uint64_t slastateid, int64_t value, int64_t lastcalc);

// The statement texts of the two worker reads for a back end (SQL Server
// takes TOP, the others LIMIT); out is replaced.
void BuildEventsAfterIdSelect(TextBuffer* out, int32_t backEnd, int32_t maxRows);
void BuildFirstAgentReplySelect(TextBuffer* out, int32_t backEnd);
