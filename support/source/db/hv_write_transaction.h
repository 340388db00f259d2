// hv_write_transaction.h - a transaction on one connection during which the
// thread's statements neither repeat nor re-check: a statement repeated after
// a rollback on the server would commit half of the work, so every failure
// inside ends in one rollback and the caller's whole unit counts as not done.
#pragma once

#include <stdint.h>

class CDBU;

struct WriteTransaction {
    CDBU* db = nullptr;
    int32_t savedNoRetry = 0;
    int open = 0;
    // DBFailureClass of a commit that failed: after a lost connection (1) the
    // commit may have taken effect, and only the stored rows can tell.
    int32_t commitFailureClass = 0;
};

// Begins the transaction and sets the thread's no-retry flag. 0 open, -1 not
// (nothing to undo).
int BeginWriteTransaction(CDBU* db, WriteTransaction* tx);
// As BeginWriteTransaction, with a BEGIN that fails tried once more, as a
// statement is after a lost connection (a conflict after the retry jitter,
// except on SQLite, whose busy time-out has already waited). 0 open, -1 not.
int BeginWriteTransactionOrAgain(CDBU* db, WriteTransaction* tx);
// Commits; a failed commit rolls back. 0 committed, -1 rolled back. The
// flag is restored either way.
int CommitWriteTransaction(WriteTransaction* tx);
// Rolls back an open transaction and restores the flag; harmless when closed.
void RollbackWriteTransaction(WriteTransaction* tx);
