// A COMMIT whose answer is lost while the server is still at it, on a MariaDB
// server of this program's own: the store's connection runs through a relay
// whose client side the test cuts while the server's side stays open, and a
// held BACKUP STAGE makes every COMMIT wait, so the server is still at the
// COMMIT when the store learns it lost the connection. The store must settle
// against the final state: a requester's reply stored once, an agent's reply
// answered as what stood, a change answered as saved when it stood, an
// earlier change of the same second never taken for the lost one, nor a
// newer change of another request hiding the one that stood, and a session
// that outlives the wait left as "may have been stored".
#include <gtest/gtest.h>
#include <mysql.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "db/mysql/hv_mysql_backend.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_updates.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_tcp_relay.h"
#include "tests/support/hv_ticket_input.h"

namespace {

using Clock = std::chrono::steady_clock;
// Deadlines for a loaded two-core machine; met events end the waits early.
constexpr std::chrono::seconds kEventDeadline(120);

// A root session of the test's server over its socket, kept open: the
// backup stage lasts as long as the session that took it.
class AdminSession {
public:
    explicit AdminSession(const std::string& socket)
    {
        handle_ = mysql_init(nullptr);
        if (handle_ && !mysql_real_connect(handle_, "localhost", "root", nullptr, nullptr, 0, socket.c_str(), 0)) {
            error_ = mysql_error(handle_);
            mysql_close(handle_);
            handle_ = nullptr;
        }
    }
    ~AdminSession()
    {
        if (handle_) mysql_close(handle_);
    }
    bool Ok() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }

    bool Exec(const std::string& sql)
    {
        if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(handle_);
            return false;
        }
        if (MYSQL_RES* r = mysql_store_result(handle_)) mysql_free_result(r);
        return true;
    }
    void Quiet(const std::string& sql)
    {
        if (mysql_real_query(handle_, sql.data(), sql.size()) == 0)
            if (MYSQL_RES* r = mysql_store_result(handle_)) mysql_free_result(r);
    }
    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        std::vector<std::vector<std::string>> rows;
        if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(handle_);
            return rows;
        }
        MYSQL_RES* r = mysql_store_result(handle_);
        if (!r) return rows;
        const unsigned columns = mysql_num_fields(r);
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            std::vector<std::string> out;
            for (unsigned c = 0; c < columns; ++c) out.push_back(row[c] ? row[c] : "NULL");
            rows.push_back(out);
        }
        mysql_free_result(r);
        return rows;
    }
    std::string Value(const std::string& sql)
    {
        auto rows = Query(sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }
    long long Number(const std::string& sql) { return std::stoll("0" + Value(sql)); }

private:
    MYSQL* handle_ = nullptr;
    std::string error_;
};

// The store's log lines while a test runs.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
int KeepLine(const char* text)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(text ? text : "");
    return 1;
}
bool Logged(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + kEventDeadline;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A call of the store on a thread of its own: it waits on the held commit.
// A test that stops early unblocks it before the thread is joined.
class Pending {
public:
    Pending(std::function<int64_t()> call, std::function<void()> unblock) : unblock_(std::move(unblock))
    {
        thread_ = std::thread([this, call] {
            result_ = call();
            done_ = true;
        });
    }
    ~Pending()
    {
        if (!thread_.joinable()) return;
        if (!done_) unblock_();
        thread_.join();
    }
    bool Done() const { return done_; }
    int64_t Join()
    {
        thread_.join();
        return result_;
    }

private:
    std::function<void()> unblock_;
    std::atomic<bool> done_{false};
    int64_t result_ = 0;
    std::thread thread_;
};

class LostCommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        admin_.reset(new AdminSession(server_.Folder() + "/mysqld.sock"));
        ASSERT_TRUE(admin_->Ok()) << admin_->Error();
        relay_.reset(new hvtest::TcpRelay("127.0.0.1", server_.Settings().port));
        ASSERT_TRUE(relay_->Start(&error)) << error;

        store_.Open(DBBackEndMySQL);
        CDBU* db = store_.connection;
        ASSERT_NE(db, nullptr);
        const hvtest::MariaDbSettings& s = server_.Settings();
        db->port = relay_->Port();
        ASSERT_TRUE(CopyServerAddress(db->userName, s.user.c_str()) &&
                    CopyServerAddress(db->password, s.password.c_str()) &&
                    CopyServerAddress(db->databaseName, s.database.c_str()));
        ASSERT_EQ(0, db->Connect("127.0.0.1")) << db->lastErrorText;
        ASSERT_EQ(0, store_.CreateSchema(nullptr, nullptr));
        ASSERT_EQ(0, store_.LoadConfiguration());
        // Every event reaches a webhook (an address that answers nothing).
        ASSERT_TRUE(Sql("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) "
                        "VALUES (1, 0, 'Ops', 'http://127.0.0.1:9/hook', '', 127, 0)"));
        NewTicket();
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        SetLogSink(&KeepLine);
    }
    void NewTicket()
    {
        hvtest::TicketInput in;
        qid_ = store_.CreateTicket(in.Get());
        ASSERT_NE(0u, qid_);
        deptid_ = in.request.deptid;
    }
    void TearDown() override
    {
        SetLogSink(nullptr);
        SetMySQLOldSessionWaitMs(HV_MYSQL_OLD_SESSION_WAIT_MS);
        if (HasFailure()) {
            // What the store said on its way: the loss, the reopen, the look.
            std::lock_guard<std::mutex> guard(g_linesLock);
            for (const std::string& line : g_lines) printf("store: %s\n", line.c_str());
        }

        if (admin_ && admin_->Ok()) admin_->Quiet("BACKUP STAGE END");  // when a test stopped early
        store_.Close();
        relay_.reset();
        admin_.reset();
    }

    bool Sql(const std::string& sql) { return admin_->Exec("USE hvtest") && admin_->Exec(sql); }
    long long Count(const std::string& table, const std::string& where)
    {
        return admin_->Number("SELECT COUNT(*) FROM hvtest." + table + " WHERE qid = " + std::to_string(qid_) +
                              " AND " + where);
    }
    std::string TicketColumn(const std::string& column)
    {
        return admin_->Value("SELECT " + column + " FROM hvtest.helvn_s_query WHERE qid = " + std::to_string(qid_));
    }

    // The id of the session whose COMMIT waits for the backup stage, once one does.
    std::string WaitingCommit(const std::string& other = "")
    {
        std::string id;
        WaitFor([&] {
            id = admin_->Value("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'COMMIT%' AND STATE "
                               "LIKE 'Waiting for backup lock%'" +
                               (other.empty() ? std::string() : " AND ID <> " + other));
            return !id.empty();
        });
        return id;
    }
    // Once the store has looked or runs again: the session that sent the
    // COMMIT has gone, or another of the store's statements waits (for the
    // backup stage or for a row the held COMMIT still locks), or the call
    // has ended.
    bool WaitForLookOrRerun(const std::string& held, const Pending& call)
    {
        return WaitFor([&] {
            return call.Done() ||
                   admin_->Number("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + held) == 0 ||
                   admin_->Number("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> " + held +
                                  " AND STATE LIKE 'Waiting for backup lock%'") > 0 ||
                   admin_->Number("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = "
                                  "'LOCK WAIT'") > 0;
        });
    }
    // Cuts the answer of the COMMIT that waits in session `held`. The server
    // ends that COMMIT either after the store has reconnected (the store must
    // not look before the session has ended) or before (the store's new
    // connection is held by the relay until the COMMIT has been kept).
    void LoseAnswer(const std::string& held, const Pending& call, bool keptFirst)
    {
        if (!keptFirst) {
            relay_->CutClientSides();
            EXPECT_TRUE(WaitForLookOrRerun(held, call));
            ReleaseCommits();
            EXPECT_TRUE(HeldCommitEnded(held)) << "the held COMMIT never ended";
            return;
        }
        relay_->HoldNew(true);
        relay_->CutClientSides();
        EXPECT_TRUE(WaitFor([&] { return relay_->Held() > 0; })) << "the store never reconnected";
        ReleaseCommits();
        EXPECT_TRUE(WaitFor([&] {
            return admin_->Value("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + held) == "Sleep";
        })) << "the held COMMIT never ended";
        relay_->HoldNew(false);
    }
    // Once the commits are let go, the held COMMIT goes on in the server
    // whether or not its client is still there: what it does is final only
    // when its session has ended or sleeps, and nothing is counted before.
    bool HeldCommitEnded(const std::string& held)
    {
        return WaitFor([&] {
            const std::string command =
                admin_->Value("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + held);
            return command.empty() || command == "Sleep";
        });
    }
    // Holds every COMMIT from now on; writes go on.
    void HoldCommits() { ASSERT_TRUE(admin_->Exec("BACKUP STAGE START") && admin_->Exec("BACKUP STAGE BLOCK_COMMIT")); }
    void ReleaseCommits() { ASSERT_TRUE(admin_->Exec("BACKUP STAGE END")); }

    // A call started with every COMMIT held, and the session its COMMIT
    // waits in (empty when it never did).
    std::unique_ptr<Pending> StartHeld(std::function<int64_t()> call, std::string* session)
    {
        HoldCommits();
        std::unique_ptr<Pending> pending(new Pending(std::move(call), [this] { admin_->Quiet("BACKUP STAGE END"); }));
        *session = WaitingCommit();
        return pending;
    }
    int64_t Reply(QueryRow* ticket)
    {
        ScopedTextBuffer text("Still broken"), plain("Still broken");
        ReplyOutcome outcome = {};
        return static_cast<int64_t>(store_.AddRequesterReply(ticket, ticket->aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                             plain.get(), 1, nullptr, nullptr, &outcome));
    }
    int32_t SetStatus(uint32_t statusid)
    {
        return store_.SetTicketStatus(qid_, statusid, deptid_, 5, "Bo", "Ek", "bo@x.org");
    }

    hvtest::MariaDbServer server_;
    std::unique_ptr<AdminSession> admin_;
    std::unique_ptr<hvtest::TcpRelay> relay_;
    SupportStore store_;
    uint64_t qid_ = 0;
    uint32_t deptid_ = 0;
};

// A requester's reply to a closed ticket: the message, the reopening, events
// 200 and 400 and their webhook rows, all in one COMMIT whose answer is cut
// off while the server still holds it.
TEST_F(LostCommit, RequesterReplyIsStoredOnce)
{
    for (bool keptFirst : {false, true}) {
        SCOPED_TRACE(keptFirst ? "the COMMIT kept before the store looks" : "the COMMIT waits when the store looks");
        if (keptFirst) NewTicket();
        ASSERT_TRUE(Sql("UPDATE helvn_s_query SET statusid = " + std::to_string(store_.FindStatusIdByCode(800)) +
                        " WHERE qid = " + std::to_string(qid_)));
        QueryRow ticket;
        ClearQueryRow(&ticket);
        ASSERT_EQ(1, store_.ReadTicketById(qid_, &ticket));
        std::string held;
        auto reply = StartHeld([&] { return Reply(&ticket); }, &held);
        ASSERT_FALSE(held.empty()) << "the reply's COMMIT never waited";
        LoseAnswer(held, *reply, keptFirst);
        EXPECT_NE(0, reply->Join());
        EXPECT_EQ(std::to_string(store_.FindStatusIdByCode(900)), std::to_string(ticket.statusid));
        FreeQueryRowStrings(&ticket);

        EXPECT_EQ(1, Count("helvn_s_message", "msgtype = 100 AND textcontent = 'Still broken'"));
        EXPECT_EQ(1, Count("helvn_s_queryevent", "eventcode = 200"));
        EXPECT_EQ(1, Count("helvn_s_queryevent", "eventcode = 400"));
        EXPECT_EQ(1, Count("helvn_s_webhookdelivery", "eventcode = 200"));
        EXPECT_EQ(1, Count("helvn_s_webhookdelivery", "eventcode = 400"));
        EXPECT_EQ(std::to_string(store_.FindStatusIdByCode(900)), TicketColumn("statusid"));
        EXPECT_EQ("1", TicketColumn("reopencount"));
    }
}

// An agent's reply is not run again: its answer must agree with what stood,
// stored once when the COMMIT was kept, not at all when it was not.
TEST_F(LostCommit, AgentReplyAnswerAgreesWithWhatStood)
{
    for (bool keptFirst : {false, true}) {
        SCOPED_TRACE(keptFirst ? "the COMMIT kept before the store looks" : "the COMMIT waits when the store looks");
        if (keptFirst) NewTicket();
        QueryRow ticket;
        ClearQueryRow(&ticket);
        ASSERT_EQ(1, store_.ReadTicketById(qid_, &ticket));
        std::string held;
        auto reply = StartHeld(
            [&] {
                ScopedTextBuffer text("<p>Done</p>"), plain("Done");
                return static_cast<int64_t>(store_.AddAgentReply(&ticket, 5, "Bo", "Ek", "bo@x.org", text.get(),
                                                                 plain.get(), 0, 0, nullptr, nullptr, nullptr));
            },
            &held);
        ASSERT_FALSE(held.empty()) << "the reply's COMMIT never waited";
        LoseAnswer(held, *reply, keptFirst);
        const int64_t mid = reply->Join();
        FreeQueryRowStrings(&ticket);
        const long long stored = Count("helvn_s_message", "msgtype = 200");
        EXPECT_EQ(mid != 0 ? 1 : 0, stored);
        EXPECT_EQ(stored, Count("helvn_s_queryevent", "eventcode = 300"));
        if (keptFirst) EXPECT_NE(0, mid);
    }
}

// The lost session outlives the reopen's wait (cut to nothing here): the
// look is not made, the reply is not run again, and the AUDIT line says it
// may have been stored; the new connection serves the next statement.
TEST_F(LostCommit, OldSessionThatOutlivesTheWaitLeavesTheReplyUnsettled)
{
    SetMySQLOldSessionWaitMs(0);
    QueryRow ticket;
    ClearQueryRow(&ticket);
    ASSERT_EQ(1, store_.ReadTicketById(qid_, &ticket));
    std::string held;
    auto reply = StartHeld([&] { return Reply(&ticket); }, &held);
    ASSERT_FALSE(held.empty()) << "the reply's COMMIT never waited";
    relay_->CutClientSides();
    EXPECT_EQ(0, reply->Join());
    ReleaseCommits();
    EXPECT_TRUE(HeldCommitEnded(held)) << "the held COMMIT never ended";
    FreeQueryRowStrings(&ticket);
    EXPECT_TRUE(Logged("AUDIT ticket " + std::to_string(qid_) +
                       ": a requester reply may have been stored - the commit's answer was lost and the check failed"));
    // Whole or absent, and never twice.
    const long long messages = Count("helvn_s_message", "msgtype = 100 AND textcontent = 'Still broken'");
    EXPECT_LE(messages, 1);
    EXPECT_EQ(messages, Count("helvn_s_queryevent", "eventcode = 200"));
    ClearQueryRow(&ticket);
    EXPECT_EQ(1, store_.ReadTicketById(qid_, &ticket)) << store_.connection->lastErrorText;
    FreeQueryRowStrings(&ticket);
}

// A status change whose COMMIT answer is cut off: answered as saved, one
// event, never "already set".
TEST_F(LostCommit, TicketChangeThatStandsIsAnsweredAsSaved)
{
    const uint32_t hold = store_.FindStatusIdByCode(400);
    for (bool keptFirst : {false, true}) {
        SCOPED_TRACE(keptFirst ? "the COMMIT kept before the store looks" : "the COMMIT waits when the store looks");
        if (keptFirst) NewTicket();
        std::string held;
        auto change = StartHeld([&] { return static_cast<int64_t>(SetStatus(hold)); }, &held);
        ASSERT_FALSE(held.empty()) << "the change's COMMIT never waited";
        LoseAnswer(held, *change, keptFirst);
        EXPECT_EQ(1, change->Join());
        EXPECT_EQ(std::to_string(hold), TicketColumn("statusid"));
        EXPECT_EQ(1, Count("helvn_s_queryevent", "eventcode = 400"));
        EXPECT_EQ(1, Count("helvn_s_webhookdelivery", "eventcode = 400"));
    }
}

// A to B, then B to A in the same second, the second change's session
// killed while its COMMIT waits: it never stands, and the first change's
// event (same code, ticket, agent and second) must not pass for it. The
// answer agrees with what is stored.
TEST_F(LostCommit, EarlierChangeOfTheSameSecondIsNotTakenForTheLostOne)
{
    const uint32_t a = static_cast<uint32_t>(std::stoul(TicketColumn("statusid")));
    const uint32_t b = store_.FindStatusIdByCode(400);
    ASSERT_NE(a, b);
    // A loaded machine may put the two changes in different seconds, which
    // tries nothing: then once more on a new ticket.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
        if (attempt > 0) NewTicket();
        // Early in a second, so that both changes fall in it.
        WaitFor([] {
            timeval now;
            gettimeofday(&now, nullptr);
            return now.tv_usec < 200000;
        });
        ASSERT_EQ(1, SetStatus(b));
        std::string held;
        auto change = StartHeld([&] { return static_cast<int64_t>(SetStatus(a)); }, &held);
        ASSERT_FALSE(held.empty()) << "the change's COMMIT never waited";
        admin_->Query("KILL " + held);
        EXPECT_TRUE(WaitForLookOrRerun(held, *change));
        ReleaseCommits();
        const int64_t answer = change->Join();

        const auto events =
            admin_->Query("SELECT status, adddate FROM hvtest.helvn_s_queryevent WHERE qid = " + std::to_string(qid_) +
                          " AND eventcode = 400 ORDER BY qeid");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::to_string(b), events[0][0]);
        if (answer == 1) {
            EXPECT_EQ(std::to_string(a), TicketColumn("statusid"));
            ASSERT_EQ(2u, events.size());
            EXPECT_EQ(std::to_string(a), events[1][0]);
            sameSecond = events[0][1] == events[1][1];
        } else {
            EXPECT_EQ(std::to_string(b), TicketColumn("statusid"));
            EXPECT_EQ(1u, events.size());
            sameSecond = true;  // the second change's time is its own: nothing to compare
        }
    }
    EXPECT_TRUE(sameSecond) << "the two changes never fell in one second";
}

// The change's COMMIT stands but its answer is cut off; the store is held
// before its look (a test point) while another request, on a connection of
// its own, changes the same ticket's status (an event of the same code). The
// look must find the change's own event: answered once, no second event of
// it, and the newer change kept.
TEST_F(LostCommit, ANewerChangeBeforeTheLookDoesNotHideTheOneThatStood)
{
    const uint32_t hold = store_.FindStatusIdByCode(400), progress = store_.FindStatusIdByCode(300);
    hvtest::DbuTestFolder points;
    const std::string heldFile = points.Path() + "/change-commit-lost.held";
    const std::string goFile = points.Path() + "/change-commit-lost.go";
    struct Armed {
        explicit Armed(const std::string& dir)
        {
            setenv("HV_TEST_POINT_DIR", dir.c_str(), 1);
            setenv("HV_TEST_HOLD_AT", "change-commit-lost", 1);
        }
        ~Armed()
        {
            unsetenv("HV_TEST_HOLD_AT");
            unsetenv("HV_TEST_POINT_DIR");
        }
    } armed(points.Path());
    std::string session;
    HoldCommits();
    std::unique_ptr<Pending> change(new Pending([&] { return static_cast<int64_t>(SetStatus(hold)); },
                                                [&] {
                                                    std::ofstream(goFile) << "go";
                                                    admin_->Quiet("BACKUP STAGE END");
                                                }));
    session = WaitingCommit();
    ASSERT_FALSE(session.empty()) << "the change's COMMIT never waited";
    relay_->CutClientSides();
    EXPECT_TRUE(WaitFor([&] { return access(heldFile.c_str(), F_OK) == 0; })) << "the store never reached its look";
    ReleaseCommits();
    EXPECT_TRUE(WaitFor([&] {
        const std::string command =
            admin_->Value("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + session);
        return command.empty() || command == "Sleep";
    })) << "the held COMMIT never ended";
    ASSERT_EQ(std::to_string(hold), TicketColumn("statusid")) << "the change did not stand";

    // Another request's change, straight to the server.
    SupportStore other;
    other.Open(DBBackEndMySQL);
    const hvtest::MariaDbSettings& s = server_.Settings();
    other.connection->port = s.port;
    ASSERT_TRUE(CopyServerAddress(other.connection->userName, s.user.c_str()) &&
                CopyServerAddress(other.connection->password, s.password.c_str()) &&
                CopyServerAddress(other.connection->databaseName, s.database.c_str()));
    ASSERT_EQ(0, other.connection->Connect("127.0.0.1")) << other.connection->lastErrorText;
    ASSERT_EQ(0, other.LoadConfiguration());
    EXPECT_EQ(1, other.SetTicketStatus(qid_, progress, deptid_, 9, "Cy", "Ek", "cy@x.org"));
    other.Close();

    std::ofstream(goFile) << "go";
    EXPECT_EQ(1, change->Join());
    EXPECT_EQ(std::to_string(progress), TicketColumn("statusid"));
    const auto events =
        admin_->Query("SELECT status FROM hvtest.helvn_s_queryevent WHERE qid = " + std::to_string(qid_) +
                      " AND eventcode = 400 ORDER BY qeid");
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::to_string(hold), events[0][0]);
    EXPECT_EQ(std::to_string(progress), events[1][0]);
}

}  // namespace
