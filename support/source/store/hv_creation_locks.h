// hv_creation_locks.h - the locks a caller takes before a transaction of its
// own in which a ticket is created on a connection that other request
// threads share: the connection's sequence lock first, then RequesterLock,
// the order in which every creation and every transaction takes them (a
// plain creation waits for the sequence lock before it takes RequesterLock,
// so it never holds RequesterLock while it waits for the connection).
#pragma once

#include <mutex>

#include "db/hv_dbu.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"

struct TicketCreationLocks {
    explicit TicketCreationLocks(CDBU* connection) : sequence(connection), requester(RequesterLock()) {}
    SequenceLockGuard sequence;
    std::lock_guard<std::recursive_mutex> requester;
};
