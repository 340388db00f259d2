// hv_write_transaction.cpp - transactions with the thread's no-retry flag set.
#include "db/hv_write_transaction.h"

#include <chrono>
#include <thread>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"

int BeginWriteTransaction(CDBU* db, WriteTransaction* tx)
{
    // An already open tx is refused because a second begin would save the flag as 1, and the
    // caller's original value would be lost.
    if (!db || !tx || tx->open) return -1;
    if (db->BeginTransaction() != 0) return -1;
    tx->db = db;
    tx->open = 1;
    DBThreadState* state = GetDBThreadState();
    tx->savedNoRetry = state->noRetry;
    state->noRetry = 1;
    return 0;
}

int BeginWriteTransactionOrAgain(CDBU* db, WriteTransaction* tx)
{
    if (BeginWriteTransaction(db, tx) == 0) return 0;
    // The first call also returns -1 for bad arguments, which no second try can cure, so they
    // leave here before db is used.
    if (!db || !tx || tx->open) return -1;
    if (ClassifyDBFailure(db) == DBFailureTransient && db->GetBackEndType() != DBBackEndSQLite)
        std::this_thread::sleep_for(std::chrono::milliseconds(DBRetryJitterMs()));
    return BeginWriteTransaction(db, tx);
}

int CommitWriteTransaction(WriteTransaction* tx)
{
    if (!tx || !tx->open) return -1;
    if (tx->db->CommitTransaction() == 0) {
        tx->open = 0;
        GetDBThreadState()->noRetry = tx->savedNoRetry;
        return 0;
    }
    // Classified before the rollback, which runs on the same connection and could replace the
    // error being read.
    tx->commitFailureClass = ClassifyDBFailure(tx->db);
    // tx->open is still 1 here, so this call does the full rollback and restores the flag.
    RollbackWriteTransaction(tx);
    return -1;
}

void RollbackWriteTransaction(WriteTransaction* tx)
{
    if (!tx || !tx->open) return;
    tx->db->RollbackTransaction();
    // Closing tx makes a later commit or rollback return early, so the saved flag is restored just
    // once.
    tx->open = 0;
    GetDBThreadState()->noRetry = tx->savedNoRetry;
}
