// test_mssql_scripted_dblib.h - a scripted stand-in for db-lib, installed
// through the back end's db-lib table, for tests that need a SQL Server
// connection where none can run.
//
// It records what the back end sends (login fields, server name, command
// texts, RPC parameters copied at dbrpcsend) and answers each statement with a
// scripted Response: the dbsqlok result, errors and server messages raised
// through the installed handlers while the statement runs, and result sets
// whose column values are stored in db-lib's own binary forms.  Type
// conversions (dbconvert) and library start go to the real db-lib.
#pragma once

#include <sybdb.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/mssql/hv_dblib_seam.h"

namespace hvtest {

// One cell of a scripted row. NULL is kept apart from empty bytes because dbdata answers them
// differently: a null pointer for NULL, a valid pointer with length 0 for an empty value.
struct FakeValue {
    int type = SYBINT4;
    bool null = false;
    std::string bytes;  // db-lib's binary form of the value

    // Copies the integer in the machine's own byte order, the form in which db-lib hands over
    // fixed-size numbers.
    static FakeValue Int8(int64_t v) { return Raw(SYBINT8, &v, 8); }
    static FakeValue Int4(int32_t v) { return Raw(SYBINT4, &v, 4); }
    static FakeValue Text(const std::string& s)
    {
        FakeValue f;
        f.type = SYBVARCHAR;
        f.bytes = s;
        return f;
    }
    static FakeValue Binary(const std::string& s)
    {
        FakeValue f;
        f.type = SYBVARBINARY;
        f.bytes = s;
        return f;
    }
    // Keeps the column type, so dbcoltype still names it for a NULL cell.
    static FakeValue Null(int type)
    {
        FakeValue f;
        f.type = type;
        f.null = true;
        return f;
    }
    // A NUMERIC(38,0) made by db-lib itself from its decimal text.
    static FakeValue Numeric(const char* decimal)
    {
        DBNUMERIC n = {};
        // db-lib takes the target precision and scale from this structure; 38 and 0 leave room for
        // integers of up to 38 digits.
        DBTYPEINFO info = {};
        info.precision = 38;
        info.scale = 0;
        DBINT len =
            dbconvert_ps(nullptr, SYBCHAR, reinterpret_cast<const BYTE*>(decimal), static_cast<DBINT>(strlen(decimal)),
                         SYBNUMERIC, reinterpret_cast<BYTE*>(&n), sizeof n, &info);
        FakeValue f;
        f.type = SYBNUMERIC;
        // A failed conversion returns a negative length and leaves bytes empty, which a test can
        // check before it relies on the value.
        f.bytes.assign(reinterpret_cast<const char*>(&n), len > 0 ? sizeof n : 0);
        return f;
    }
    static FakeValue Raw(int type, const void* p, size_t n)
    {
        FakeValue f;
        f.type = type;
        f.bytes.assign(static_cast<const char*>(p), n);
        return f;
    }
};

using FakeRow = std::vector<FakeValue>;

// One result set as dbresults steps onto it. columns is what dbnumcols reports and is not tied to
// the width of the rows, so a script can describe a set that has columns but no rows.
struct FakeResultSet {
    int columns = 0;
    std::vector<FakeRow> rows;
    DBINT count = -1;  // dbcount after the rows
};

// One error or message for the installed handlers. The constructor covers the usual fields; the
// operating system error, server name and line keep their defaults unless set afterwards.
struct FakeRaise {
    FakeRaise() = default;
    FakeRaise(bool isMessage, int code, int sev, std::string what)
        : message(isMessage), number(code), severity(sev), text(std::move(what))
    {
    }
    bool message = false;  // server message (else db-lib error)
    int number = 0;
    int severity = 0;
    std::string text;
    int oserr = 0;
    std::string ostext;
    std::string server;
    int line = 0;
};

// The whole course of one statement: what is raised, what dbsqlok answers and which result sets
// follow. As it stands by default, it succeeds with no result set at all.
struct FakeResponse {
    RETCODE ok = SUCCEED;                // answer of dbsqlok
    std::vector<FakeRaise> raise;        // raised while dbsqlok runs
    bool deadAfter = false;              // the connection dies with this statement
    std::vector<FakeResultSet> results;  // after dbsqlok
    // Counted from 0 over the dbresults calls of this statement: with 1, the first call works and
    // the second fails. The default of -1 never matches.
    RETCODE resultsFailAt = -1;          // index of a dbresults call that answers FAIL
    bool hasRetStat = true;
    DBINT retStatus = 0;
};

// A negative dataLen stands for a fixed-size type, whose size then comes from FixedSize. bytes
// stays empty until dbrpcsend copies the value.
struct FakeRpcParam {
    int type;
    DBINT maxLen;
    DBINT dataLen;
    std::string bytes;
};

struct FakeSent {
    std::string text;  // command text, or the RPC name
    bool rpc = false;
    std::vector<FakeRpcParam> params;
};

// The state behind the DBPROCESS pointer that the back end holds. resultIndex and rowIndex start
// at -1 because dbresults and dbnextrow step forward before anything is read.
struct FakeProc {
    void* userData = nullptr;
    bool dead = false;
    bool closed = false;
    std::string cmd;
    std::vector<FakeRpcParam> pendingRpc;
    // Bare pointers, matched by index with pendingRpc; the values still belong to the caller.
    std::vector<const BYTE*> pendingValues;
    FakeResponse current;
    int resultIndex = -1;
    int rowIndex = -1;
    int resultsCalls = 0;
};

struct FakeLogin {
    std::map<int, std::string> names;
    int version = 0;
};

// One per test; installs itself and restores the real table when it goes.
class ScriptedDblib {
public:
    ScriptedDblib()
    {
        // Set before the table is installed, because the table's functions find their state
        // through it. The back end is given the address of calls_, so this object must outlive
        // every connection that uses it.
        instance_ = this;
        calls_ = Table();
        SetDblibApiForTesting(&calls_);
    }
    ~ScriptedDblib()
    {
        // Passing null puts the real db-lib table back before instance_ is cleared, so no
        // installed function can meet a null instance.
        SetDblibApiForTesting(nullptr);
        instance_ = nullptr;
    }
    ScriptedDblib(const ScriptedDblib&) = delete;
    ScriptedDblib& operator=(const ScriptedDblib&) = delete;

    // Answers of the next statements, in order; when none is queued the
    // responder (if set) or an empty successful result answers.
    std::deque<FakeResponse> queue;
    // Called with the text of each statement that finds the queue empty. Whatever it captures has
    // to live as long as statements are run.
    std::function<FakeResponse(const std::string& text)> responder;
    bool openFails = false;
    // Makes dbsqlexec fail, which leaves statements sent by dbsqlsend or dbrpcsend unaffected.
    bool settingsFail = false;

    // Filled by dbsqlsend and dbrpcsend only; batches run through dbsqlexec are not recorded.
    std::vector<FakeSent> sent;
    std::vector<std::string> servers;  // dbopen server names
    // Points into logins_, so it can still be read after the back end has freed the login.
    FakeLogin* lastLogin = nullptr;
    int loginTime = -1;
    int queryTime = -1;
    int cancels = 0;
    // A closed process stays in this list, so a test can check its closed flag afterwards.
    std::vector<std::unique_ptr<FakeProc>> procs;

    FakeProc* Proc(void* p) { return reinterpret_cast<FakeProc*>(p); }
    static ScriptedDblib* Get() { return instance_; }

    // Statement texts sent (command texts and the RPC statement parameter).
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        // An RPC's first parameter is taken as its statement; one without parameters gives the
        // procedure name instead.
        for (const auto& s : sent) out.push_back(s.rpc && !s.params.empty() ? s.params[0].bytes : s.text);
        return out;
    }

private:
    // db-lib's calls carry no context pointer and the table holds plain function pointers, so its
    // lambdas cannot capture and reach the object through this. Only one instance may therefore
    // exist at a time.
    static inline ScriptedDblib* instance_ = nullptr;
    static inline EHANDLEFUNC errHandler_ = nullptr;
    static inline MHANDLEFUNC msgHandler_ = nullptr;
    DblibCalls calls_;
    std::vector<std::unique_ptr<FakeLogin>> logins_;

    // The back end treats DBPROCESS as opaque, so a FakeProc can travel under that type. Such a
    // pointer must never reach the real library.
    static DBPROCESS* D(FakeProc* p) { return reinterpret_cast<DBPROCESS*>(p); }
    static FakeProc* P(DBPROCESS* d) { return reinterpret_cast<FakeProc*>(d); }

    // The queue goes first, then the responder, then an empty successful result. A queued response
    // is copied before pop_front destroys it.
    FakeResponse Next(const std::string& text)
    {
        if (!queue.empty()) {
            FakeResponse r = queue.front();
            queue.pop_front();
            return r;
        }
        if (responder) return responder(text);
        FakeResponse r;
        r.results.push_back(FakeResultSet{0, {}, 0});
        return r;
    }

    // The handler types take writable char pointers, so each text is copied into a NUL-terminated
    // buffer that lasts for the call. p may be null, as when dbopen fails and no process exists
    // yet. Without a matching handler nothing happens.
    static void Raise(FakeProc* p, const FakeRaise& e)
    {
        std::vector<char> text(e.text.begin(), e.text.end());
        text.push_back('\0');
        std::vector<char> os(e.ostext.begin(), e.ostext.end());
        os.push_back('\0');
        std::vector<char> server(e.server.begin(), e.server.end());
        server.push_back('\0');
        char empty[1] = {0};
        if (e.message) {
            if (msgHandler_) msgHandler_(D(p), e.number, 1, e.severity, text.data(), server.data(), empty, e.line);
        } else if (errHandler_) {
            errHandler_(D(p), e.severity, e.number, e.oserr, text.data(), os.data());
        }
    }

    // Puts the new response in place and rewinds all positions before raising, so a handler never
    // meets leftovers of the previous statement. The process is marked dead only after the raises,
    // so dbdead still answers no while the handlers run.
    static RETCODE RunStatement(FakeProc* p, const std::string& text)
    {
        ScriptedDblib* self = instance_;
        p->current = self->Next(text);
        p->resultIndex = -1;
        p->rowIndex = -1;
        p->resultsCalls = 0;
        for (const auto& e : p->current.raise) Raise(p, e);
        if (p->current.deadAfter) p->dead = true;
        return p->current.ok;
    }

    static DblibCalls Table()
    {
        // Starts as a copy of the real table; entries not replaced below go on calling db-lib
        // itself.
        DblibCalls t = *RealDblibCalls();
        // Does nothing, so the real library stays up for the conversions that still depend on it.
        t.dbexit = [] {};
        t.dberrhandle = [](EHANDLEFUNC h) {
            EHANDLEFUNC old = errHandler_;
            errHandler_ = h;
            dberrhandle(h);  // conversion errors of the real dbconvert reach it too
            return old;
        };
        // Unlike the error handler, this one is not passed on to the real library; the messages
        // come from Raise alone.
        t.dbmsghandle = [](MHANDLEFUNC h) {
            MHANDLEFUNC old = msgHandler_;
            msgHandler_ = h;
            return old;
        };
        t.dblogin = []() -> LOGINREC* {
            instance_->logins_.push_back(std::make_unique<FakeLogin>());
            instance_->lastLogin = instance_->logins_.back().get();
            return reinterpret_cast<LOGINREC*>(instance_->lastLogin);
        };
        // Frees nothing: logins_ owns the record and tests may still inspect it.
        t.dbloginfree = [](LOGINREC*) {};
        t.dbsetlname = [](LOGINREC* l, const char* v, int which) -> RETCODE {
            // A null value is recorded as an empty string, since std::string cannot be built from
            // a null pointer.
            reinterpret_cast<FakeLogin*>(l)->names[which] = v ? v : "";
            return SUCCEED;
        };
        t.dbsetlversion = [](LOGINREC* l, BYTE v) -> RETCODE {
            reinterpret_cast<FakeLogin*>(l)->version = v;
            return SUCCEED;
        };
        t.dbsetlogintime = [](int s) -> RETCODE {
            instance_->loginTime = s;
            return SUCCEED;
        };
        t.dbsettime = [](int s) -> RETCODE {
            instance_->queryTime = s;
            return SUCCEED;
        };
        t.dbopenServer = [](LOGINREC*, const char* server) -> DBPROCESS* {
            // Recorded before the failure check, so a test sees the server name even when the open
            // is refused.
            instance_->servers.push_back(server);
            if (instance_->openFails) {
                FakeRaise e{false, 20009, 9, "Unable to connect: Adaptive Server is unavailable or does not exist"};
                // There is no process to report on yet, so the handler receives a null DBPROCESS,
                // which it has to cope with.
                if (errHandler_) Raise(nullptr, e);
                return nullptr;
            }
            instance_->procs.push_back(std::make_unique<FakeProc>());
            return D(instance_->procs.back().get());
        };
        // Only marks the process; the object lives on in procs.
        t.dbclose = [](DBPROCESS* d) { P(d)->closed = true; };
        t.dbdead = [](DBPROCESS* d) -> DBBOOL { return P(d)->dead ? 1 : 0; };
        t.dbsetuserdata = [](DBPROCESS* d, BYTE* v) { P(d)->userData = v; };
        t.dbgetuserdata = [](DBPROCESS* d) -> BYTE* { return static_cast<BYTE*>(P(d)->userData); };
        t.dbsetopt = [](DBPROCESS*, int, const char*, int) -> RETCODE { return SUCCEED; };
        t.dbfreebuf = [](DBPROCESS* d) { P(d)->cmd.clear(); };
        t.dbcmd = [](DBPROCESS* d, const char* c) -> RETCODE {
            // Appends, as db-lib does, so a command can be built from several pieces until
            // dbfreebuf clears it.
            P(d)->cmd += c;
            return SUCCEED;
        };
        // Answers with one empty result set without touching the queue or the responder, so
        // batches run this way do not use up the responses a test lined up.
        t.dbsqlexec = [](DBPROCESS* d) -> RETCODE {
            FakeProc* p = P(d);
            p->current = FakeResponse{};
            p->current.results.push_back(FakeResultSet{0, {}, 0});
            p->resultIndex = -1;
            p->resultsCalls = 0;
            return instance_->settingsFail ? FAIL : SUCCEED;
        };
        t.dbsqlsend = [](DBPROCESS* d) -> RETCODE {
            // Recorded before the dead check, so an attempt on a dead connection also shows up in
            // sent.
            instance_->sent.push_back(FakeSent{P(d)->cmd, false, {}});
            return P(d)->dead ? FAIL : SUCCEED;
        };
        // The scripted response is fetched here, not at the send, and is chosen by the last
        // recorded text. Each send therefore needs exactly one dbsqlok after it.
        t.dbsqlok = [](DBPROCESS* d) -> RETCODE {
            return RunStatement(P(d), instance_->sent.empty() ? std::string() : instance_->Texts().back());
        };
        t.dbresults = [](DBPROCESS* d) -> RETCODE {
            FakeProc* p = P(d);
            // The call counter moves even when the call fails, but resultIndex does not, so a
            // further call would go on with the set that was held back.
            if (p->resultsCalls++ == p->current.resultsFailAt) return FAIL;
            p->resultIndex++;
            p->rowIndex = -1;
            return p->resultIndex < static_cast<int>(p->current.results.size()) ? SUCCEED : NO_MORE_RESULTS;
        };
        t.dbnextrow = [](DBPROCESS* d) -> STATUS {
            FakeProc* p = P(d);
            if (p->resultIndex < 0 || p->resultIndex >= static_cast<int>(p->current.results.size()))
                return NO_MORE_ROWS;
            p->rowIndex++;
            return p->rowIndex < static_cast<int>(p->current.results[p->resultIndex].rows.size()) ? REG_ROW
                                                                                                  : NO_MORE_ROWS;
        };
        t.dbcancel = [](DBPROCESS* d) -> RETCODE {
            instance_->cancels++;
            // With the sets gone, the next dbresults answers NO_MORE_RESULTS, and dbdata finds no
            // cell.
            P(d)->current.results.clear();
            return SUCCEED;
        };
        t.dbcount = [](DBPROCESS* d) -> DBINT {
            FakeProc* p = P(d);
            if (p->resultIndex < 0 || p->resultIndex >= static_cast<int>(p->current.results.size())) return -1;
            return p->current.results[p->resultIndex].count;
        };
        t.dbhasretstat = [](DBPROCESS* d) -> DBBOOL { return P(d)->current.hasRetStat ? 1 : 0; };
        t.dbretstatus = [](DBPROCESS* d) -> DBINT { return P(d)->current.retStatus; };
        t.dbnumcols = [](DBPROCESS* d) -> int {
            FakeProc* p = P(d);
            if (p->resultIndex < 0 || p->resultIndex >= static_cast<int>(p->current.results.size())) return 0;
            return p->current.results[p->resultIndex].columns;
        };
        t.dbdata = [](DBPROCESS* d, int c) -> BYTE* {
            const FakeValue* v = Cell(P(d), c);
            // The cast only meets db-lib's signature. The pointer goes straight into the current
            // response, so it is valid until the next statement or a dbcancel; readers must copy
            // before then.
            return v && !v->null ? reinterpret_cast<BYTE*>(const_cast<char*>(v->bytes.data())) : nullptr;
        };
        t.dbdatlen = [](DBPROCESS* d, int c) -> DBINT {
            const FakeValue* v = Cell(P(d), c);
            return v && !v->null ? static_cast<DBINT>(v->bytes.size()) : 0;
        };
        t.dbcoltype = [](DBPROCESS* d, int c) -> int {
            const FakeValue* v = Cell(P(d), c);
            // The type is taken from the cell of the current row, so it is -1 until dbnextrow has
            // reached one.
            return v ? v->type : -1;
        };
        t.dbconvert = [](DBPROCESS*, int st, const BYTE* s, DBINT sl, int dt, BYTE* dest, DBINT dl) -> DBINT {
            // The process is replaced by null because the real library would read a FakeProc as
            // its own structure.
            return dbconvert(nullptr, st, s, sl, dt, dest, dl);
        };
        t.dbrpcinit = [](DBPROCESS* d, const char* name, DBSMALLINT options) -> RETCODE {
            FakeProc* p = P(d);
            p->pendingRpc.clear();
            p->pendingValues.clear();
            // A reset drops the collected parameters but leaves the command name alone.
            if (!(options & DBRPCRESET)) p->cmd = name;
            return SUCCEED;
        };
        t.dbrpcparam = [](DBPROCESS* d, const char*, BYTE, int type, DBINT maxLen, DBINT dataLen,
                          BYTE* value) -> RETCODE {
            FakeProc* p = P(d);
            p->pendingRpc.push_back(FakeRpcParam{type, maxLen, dataLen, {}});
            // Keeps the address only; the bytes are fetched when dbrpcsend runs.
            p->pendingValues.push_back(value);
            return SUCCEED;
        };
        t.dbrpcsend = [](DBPROCESS* d) -> RETCODE {
            // Values are read only now, as db-lib does: they must still be alive.
            FakeProc* p = P(d);
            FakeSent s{p->cmd, true, p->pendingRpc};
            for (size_t i = 0; i < s.params.size(); ++i) {
                FakeRpcParam& prm = s.params[i];
                // A BIGINT passed with a dataLen of -1 is read as 8 bytes, while a text with
                // dataLen 5 is read as 5. A null value pointer leaves bytes empty whatever the
                // length says.
                size_t n = prm.dataLen >= 0 ? static_cast<size_t>(prm.dataLen) : FixedSize(prm.type);
                if (p->pendingValues[i]) prm.bytes.assign(reinterpret_cast<const char*>(p->pendingValues[i]), n);
            }
            instance_->sent.push_back(s);
            return p->dead ? FAIL : SUCCEED;
        };
        return t;
    }

    // Any other type gives 0, so a negative length with it copies nothing.
    static size_t FixedSize(int type) { return type == SYBINT8 ? 8 : type == SYBINT4 ? 4 : 0; }

    // Finds the current cell, or null when no set or row is current or the column is out of range.
    // Columns count from 1 as in db-lib, so column 1 is row[0]. The limit is the row's own width,
    // not the columns value of the set.
    static const FakeValue* Cell(FakeProc* p, int column)
    {
        if (p->resultIndex < 0 || p->resultIndex >= static_cast<int>(p->current.results.size())) return nullptr;
        const FakeResultSet& rs = p->current.results[p->resultIndex];
        if (p->rowIndex < 0 || p->rowIndex >= static_cast<int>(rs.rows.size())) return nullptr;
        const FakeRow& row = rs.rows[p->rowIndex];
        if (column < 1 || column > static_cast<int>(row.size())) return nullptr;
        return &row[column - 1];
    }
};

// A response with one result set of rows (columns taken from the first row).
inline FakeResponse RowsResponse(const std::vector<FakeRow>& rows, int columns = -1)
{
    FakeResponse r;
    FakeResultSet rs;
    // An explicit count wins, which is how an empty set can still report columns; otherwise an
    // empty row list gives 0.
    rs.columns = columns >= 0 ? columns : (rows.empty() ? 0 : static_cast<int>(rows[0].size()));
    rs.rows = rows;
    rs.count = static_cast<DBINT>(rows.size());
    r.results.push_back(rs);
    return r;
}

// A response of one statement that changed `count` rows.
inline FakeResponse CountResponse(DBINT count)
{
    FakeResponse r;
    // Zero columns and no rows mark a statement that returns no data, leaving dbcount as its only
    // outcome.
    r.results.push_back(FakeResultSet{0, {}, count});
    return r;
}

// A failing statement that raises one error or message.
inline FakeResponse FailResponse(const FakeRaise& raise)
{
    FakeResponse r;
    // dbsqlok answers FAIL after the raise has reached the handler, and no result sets follow.
    r.ok = FAIL;
    r.raise.push_back(raise);
    return r;
}

}  // namespace hvtest
