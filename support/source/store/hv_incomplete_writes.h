// hv_incomplete_writes.h - the start-up repair of what an interrupted ticket
// creation or file store leaves behind (a crash, a kill, a full disk whose
// clean-up failed too).  It runs once, on the service's main store, before the
// web interface and the workers start, and only while the service holds its
// claim on the database (store/hv_database_claim.h), so nothing else writes
// meanwhile.
#pragma once

#include <cstdint>

class SupportStore;

// Settles, each named in one AUDIT line (what it could not read, each in one
// WARN line, is left for the next start):
//   * a ticket whose creation did not finish (still without its number, or
//     still flagged as being created) and that has no first message: removed
//     with every row of it;
//   * such a ticket with its first message: finished - its created event is
//     recorded (with its deliveries, in one transaction) at the ticket's own
//     time when it is missing, and the flag ends;
//   * an attachment without a digest whose blocks do not add up to its size:
//     removed with its blocks;
//   * blocks whose attachment row is gone: removed.
// The number of things settled; -1 when a scan failed (the database layer
// logged it; what could be settled was).
int32_t RepairIncompleteWrites(SupportStore* store);
