// hv_creation_locks.h - the locks a caller takes before a transaction of its
// own in which a ticket is created on a connection that other request
// threads share: RequesterLock first, then the connection's sequence lock.
// The transaction holds the connection until its end, and the creation takes
// RequesterLock inside it; taken there first, a creator that already holds
// RequesterLock and waits for the connection would never let go.
#pragma once

#include <mutex>

#include "db/hv_dbu.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"

struct TicketCreationLocks {
    explicit TicketCreationLocks(CDBU* connection) : requester(RequesterLock()), sequence(connection) {}
    std::lock_guard<std::recursive_mutex> requester;
    SequenceLockGuard sequence;
};
