// hv_fault_backend.cpp - the forwarding DBBackendOps of the fault seam.
#include "tests/support/hv_fault_backend.h"

#include <cstring>

namespace hvtest {

namespace {

// Puts a changed copy of a back end's function table in front of the linked one and decides for
// each statement whether it runs, fails or both. The Fw functions are plain function pointers
// without an object, so they reach the seam through g_current. Insert, update, delete and select
// go through Run, which applies the rules; connection and table creation calls are forwarded
// directly. The seam must outlive the connections that use its table, because the Fw functions use
// g_current without checking it.
FaultBackend* g_current = nullptr;

const char kLostText[] = "mysql: the connection to the database server was lost; it is reopened before the next "
                         "statement";

bool KindMatches(FaultKind rule, FaultKind statement)
{
    return rule == FaultKind::Any || rule == statement;
}

// An empty prefix matches any text, but a null statement matches nothing, not even the empty
// prefix.
bool StartsWith(const char* sql, const std::string& prefix)
{
    return sql && strncmp(sql, prefix.c_str(), prefix.size()) == 0;
}

// The codes a real server of the type reports.
int32_t LostCode(int32_t backEnd)
{
    // 2013 is the MySQL client's code for a connection lost during a query.
    return backEnd == DBBackEndSQLite ? 10 /* SQLITE_IOERR */ : 2013;
}
int32_t ConflictCode(int32_t backEnd)
{
    // 1213 is the MySQL server's deadlock code, which fits the text Run reports for Transient.
    return backEnd == DBBackEndSQLite ? 5 /* SQLITE_BUSY */ : 1213;
}

int FwConnect(CDBU* c, const char* target)
{
    return FaultBackend::Current()->Linked()->Connect(c, target);
}
int FwDisconnect(CDBU* c)
{
    return FaultBackend::Current()->Linked()->Disconnect(c);
}
void FwClose(CDBU* c)
{
    if (auto f = FaultBackend::Current()->Linked()->CloseForShutdown) f(c);
}
int FwReopen(CDBU* c)
{
    auto f = FaultBackend::Current()->Linked()->ReopenIfNeeded;
    // This entry is optional in the linked table; when it is absent, 0 is returned.
    return f ? f(c) : 0;
}
int FwLibraryStart(CDBU* c)
{
    auto f = FaultBackend::Current()->Linked()->LibraryStart;
    return f ? f(c) : 0;
}
int FwCreate(CDBU* c, const char* createSql, int32_t createLength, const char* existsSql, int32_t existsLength)
{
    return FaultBackend::Current()->Linked()->CreateTableIfMissing(c, createSql, createLength, existsSql, existsLength);
}
int FwInsert(CDBU* c, const char* sql, int32_t len, ParamList* p, int64_t* id)
{
    FaultBackend* f = FaultBackend::Current();
    // Capturing by reference works here and in the three functions below because Run calls the
    // lambda before it returns.
    return f->Run(FaultKind::Insert, c, sql, [&] { return f->Linked()->Insert(c, sql, len, p, id); });
}
int FwUpdate(CDBU* c, const char* sql, int32_t len, ParamList* p, int64_t* id)
{
    FaultBackend* f = FaultBackend::Current();
    return f->Run(FaultKind::Update, c, sql, [&] { return f->Linked()->Update(c, sql, len, p, id); });
}
int FwDelete(CDBU* c, const char* sql, int32_t len, ParamList* p)
{
    FaultBackend* f = FaultBackend::Current();
    return f->Run(FaultKind::Delete, c, sql, [&] { return f->Linked()->Delete(c, sql, len, p); });
}
int FwSelect(CDBU* c, const char* sql, int32_t len, ParamList* p, querypostrowcopyfunc cb, void* ctx)
{
    FaultBackend* f = FaultBackend::Current();
    return f->Run(FaultKind::Select, c, sql, [&] { return f->Linked()->Select(c, sql, len, p, cb, ctx); });
}

}  // namespace

FaultBackend::FaultBackend(int32_t backEnd) : backEnd_(backEnd)
{
    // Removes an earlier override first, so the lookup below gets the linked table and not the
    // copy of another seam.
    OverrideDBBackend(backEnd, nullptr);
    linked_ = FindDBBackend(backEnd);
    // Begins as a full copy, so entries that are not replaced below keep the linked behaviour.
    ops_ = linked_ ? *linked_ : DBBackendOps{};
    if (linked_) {
        // The library start/end pair stays the linked one's: it is process-wide.
        ops_.LibraryStart = linked_->LibraryStart ? &FwLibraryStart : nullptr;
        ops_.Connect = &FwConnect;
        ops_.Disconnect = &FwDisconnect;
        // An entry that is null in the linked table stays null, so code that tests for it sees no
        // difference.
        ops_.CloseForShutdown = linked_->CloseForShutdown ? &FwClose : nullptr;
        ops_.ReopenIfNeeded = linked_->ReopenIfNeeded ? &FwReopen : nullptr;
        ops_.CreateTableIfMissing = &FwCreate;
        ops_.Insert = &FwInsert;
        ops_.Update = &FwUpdate;
        ops_.Delete = &FwDelete;
        ops_.Select = &FwSelect;
    }
    // Set before the table is installed, so a call through the table already finds its seam.
    g_current = this;
    if (linked_) OverrideDBBackend(backEnd, &ops_);
}

FaultBackend::~FaultBackend()
{
    OverrideDBBackend(backEnd_, nullptr);
    // Destroying an older seam must not clear the pointer of a newer one.
    if (g_current == this) g_current = nullptr;
}

FaultBackend* FaultBackend::Current()
{
    return g_current;
}

void FaultBackend::Target(CDBU* connection)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    target_ = connection;
}

void FaultBackend::Add(FaultRule rule)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Lets a rule object that was used before start counting again from its first match.
    rule.seen = 0;
    rules_.push_back(std::move(rule));
}

// target_ stays set, so a fixture can aim the seam first and then discard what was counted during
// setup.
void FaultBackend::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    rules_.clear();
    statements_.clear();
    fired_ = 0;
}

int FaultBackend::Count(FaultKind kind, const std::string& sqlPrefix) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    int n = 0;
    for (const auto& s : statements_)
        if (KindMatches(kind, s.first) && StartsWith(s.second.c_str(), sqlPrefix)) n++;
    return n;
}

int FaultBackend::Fired() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return fired_;
}

int FaultBackend::Run(FaultKind kind, CDBU* connection, const char* sql, const std::function<int()>& forward)
{
    FaultRule* chosen = nullptr;
    std::function<void()> callback;
    FaultAction action;
    int32_t code;
    // Statements pass through outside the lock: one thread waiting in the
    // database (a busy SQLite lock) must not hold up another's statements.
    bool passThrough = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Statements issued from a callback go straight through and are not counted, so a callback
        // can write to the database without setting off further rules. Connections other than the
        // target are treated the same.
        if (inCallback_ || (target_ && connection != target_)) {
            passThrough = true;
        } else {
            statements_.emplace_back(kind, sql ? sql : "");
            for (FaultRule& rule : rules_) {
                if (!KindMatches(rule.kind, kind) || !StartsWith(sql, rule.sqlPrefix)) continue;
                // Each matching rule counts the statement, even when an earlier rule has already
                // been chosen, so occurrence numbers do not depend on other rules.
                int n = ++rule.seen;
                // The first rule in the order added wins. With occurrence 2 and times 3 it fires
                // for n = 2, 3 and 4; with times 0 it fires from 2 onwards.
                if (!chosen && n >= rule.occurrence && (rule.times == 0 || n < rule.occurrence + rule.times))
                    chosen = &rule;
            }
            passThrough = !chosen;
            if (chosen) {
                fired_++;
                // Copied while the lock is held, because chosen points into rules_ and a later Add
                // or Clear could leave it dangling.
                callback = chosen->callback;
                action = chosen->action;
                code = chosen->driverCode;
            }
        }
    }
    if (passThrough) return forward();
    switch (action) {
    case FaultAction::CallbackFirst:
        if (callback) {
            inCallback_ = true;
            callback();
            inCallback_ = false;
        }
        return forward();
    case FaultAction::RunThenLose: {
        int result = forward();
        // Nothing was stored in this case, so claiming a loss after success would mislead the
        // test.
        if (result < 0) return result;  // failed for real: report that
        if (code == 0) code = LostCode(backEnd_);
        connection->SetLastFailure(code, kLostText);
        // The last two arguments tell the cases apart: 0, 1 goes with a lost connection, 1, 0 with
        // a transient conflict and 0, 0 with a plain driver code.
        SetDBThreadFailure(connection, code, 0, 1);
        return -1;
    }
    case FaultAction::LoseUnrun:
        if (code == 0) code = LostCode(backEnd_);
        connection->SetLastFailure(code, kLostText);
        SetDBThreadFailure(connection, code, 0, 1);
        return -1;
    // The statement does not run, so a caller that retries starts from unchanged data.
    case FaultAction::Transient:
        if (code == 0) code = ConflictCode(backEnd_);
        connection->SetLastFailure(code, "Deadlock found when trying to get lock");
        SetDBThreadFailure(connection, code, 1, 0);
        return -1;
    case FaultAction::DriverCode:
        connection->SetLastFailure(code, "injected failure");
        SetDBThreadFailure(connection, code, 0, 0);
        return -1;
    }
    return forward();
}

}  // namespace hvtest
