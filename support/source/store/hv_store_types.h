// hv_store_types.h - the ticket store: every read and write of tickets,
// requesters, messages, attachments, events and delivery queues, as operations
// of the calling thread's SupportStore (declared in the "ticket store" section
// of db/hv_support_store.h) and the free functions of this folder's headers.
// This header holds the codes and text limits all of them share.
//
// Result convention of the store: an operation on one thing answers 1 done,
// 0 not found or refused, -1 a statement failed; one that creates a row answers
// its new id, 0 on failure.  Races are settled by updates that carry the
// expected old value; a transaction is opened only around a write that must be
// whole across a crash and that no start-up repair could finish (an agent's
// reply, an event with the deliveries it queues).
#pragma once

#include <cstdint>

// Why a creating or replying operation failed.
enum StoreFailureReason : int32_t {
    StoreFailureNone = 0,
    StoreFailureLost = 1,          // lost connection, not retried or failed again
    StoreFailureTransient = 2,     // transient conflict, also after its retry
    StoreFailureOther = 3,         // anything else (missing input, no new id, refused)
    StoreFailureValueTooLong = 4,  // a value longer than its column
    StoreFailureFilesMissing = 5,  // not every attachment was stored and all were required
    StoreFailureUnsettled = 6,     // lost during an insert and whether the row exists is unknown
};

// Byte limits of stored texts (cut at a UTF-8 character boundary).
inline constexpr int32_t kStoreNameLimit = 624;
inline constexpr int32_t kStoreSubjectLimit = 1248;
inline constexpr int32_t kStoreFileNameLimit = 1248;
