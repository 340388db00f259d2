// The chat console's poll against raw SQLite reading the same rows, same run:
// a whole 200-message chat (visitor turns, replies, notes, 20 messages with a
// file) rendered for its agent, against stepping the session, the messages and
// their attachment rows with prepared statements. Then the two-sided latency:
// 50 chats at once over the web server, each agent polling every 3,000 ms as
// the console does while its visitor writes; from the visitor's send until the
// agent's poll returns the message (p50, p95, max).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_chat_console.h"
#include "bench/hv_bench_http.h"
#include "bench/hv_bench_store.h"
#include "core/hv_password.h"
#include "store/hv_store_statements.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

// Measures the agent's chat poll at two levels. The first pair of benchmarks seeds one 200-message
// chat with fixed times and compares RenderAgentChatPoll with stepping the same rows directly. The
// last one builds its own store with 50 agents and 50 claimed chats, starts a web server on it,
// signs each agent in, and runs a polling thread and a writing thread per chat. Those threads
// record send times and poll cursors, which are matched only after all of them have been joined.
// All its times come from one steady clock, so they can be subtracted across threads.
const int64_t kNow = 1765600000;
// The chat session row and its messages are tied together by this ticket number alone.
const uint64_t kChatQid = 1;

// Builds one INSERT with the text in both content and textcontent. The text is placed between
// single quotes as it stands, so callers must pass text without a single quote.
std::string MessageSql(uint64_t qid, int64_t adddate, int type, const std::string& text, int files)
{
    return "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, "
           "langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES (" +
           std::to_string(qid) + ", " + std::to_string(adddate) + ", " + std::to_string(type) +
           ", 1, 'Ann', 'Lee', 'ann@x.org', 3, 0, 0, '', 1, '" + text + "', '" + text + "', " + std::to_string(files) +
           ", 0);";
}

// Runs a script of statements on the store's SQLite file (the store's own
// statement runner takes one statement at a time).
bool RunScript(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    // sqlite3_exec stops at the first statement that fails. The script's BEGIN is then still open,
    // and closing the connection rolls it back, so a failed seed leaves no rows behind.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool Prepare(hvbench::StoreFixture* f)
{
    std::string sql = "BEGIN;";
    // The chat is claimed by agent 1, in whose name BM_ChatPoll200 polls, and is found again by
    // its token 'tok'.
    sql += "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
           "visname, visemail, botturnat) VALUES (" +
           std::to_string(kNow) + ", " + std::to_string(kNow) + ", 'tok', 7, " + std::to_string(kChatQid) +
           ", 0, 1, 1, 'Vera', 'vera@x.org', 0);";
    for (int i = 0; i < 200; i++) {
        // Of each ten messages, the last is type 300, the other odd ones are type 200 and the even
        // ones type 100, which makes 20, 80 and 100 of them in all.
        int type = i % 10 == 9 ? 300 : (i % 2 ? 200 : 100);
        // Messages 4, 14, 24 and so on announce one file, which gives 20 attachments.
        int files = i % 10 == 4 ? 1 : 0;
        sql += MessageSql(kChatQid, kNow + i, type,
                          "Message " + std::to_string(i) +
                              ": the parcel <b>left</b> the depot & should arrive "
                              "tomorrow morning, please keep the receipt at hand.",
                          files);
        // MAX(mid) is the message inserted just before, so this insert has to follow its own
        // message directly in the script.
        if (files)
            sql +=
                "INSERT INTO helvn_s_attachment (mid, qid, adddate, filename, filesize, filetype, contentid, sha256, "
                "blobid, attrole) VALUES ((SELECT MAX(mid) FROM helvn_s_message), " +
                std::to_string(kChatQid) + ", 0, 'receipt " + std::to_string(i) +
                ".pdf', 48211, 'application/pdf', '', '', 0, 0);";
    }
    sql += "COMMIT;";
    return RunScript(f->path, sql) && f->store.LoadConfiguration() == 0;
}

// Asks the store for the id the database gave the seeded chat, and returns 0 unless the lookup
// reports 1. The id is copied out before the row's strings are freed, which happens on both
// outcomes.
uint64_t ChatSessId(hvbench::StoreFixture* f)
{
    ChatSessionRow row;
    ClearChatSessionRow(&row);
    uint64_t id = f->store.FindChatSessionByToken("tok", &row) == 1 ? row.sessid : 0;
    FreeChatSessionRowStrings(&row);
    return id;
}

void BM_ChatPoll200(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    uint64_t sessid = ChatSessId(f);
    int64_t bytes = 0;
    for (auto _ : state) {
        TextBuffer out = {};
        // The cursor 0 asks for the chat from its first message, matching the "mid > 0" of the raw
        // reads.
        if (!RenderAgentChatPoll(&f->store, 1, sessid, 0, &out)) state.SkipWithError("poll");
        bytes = out.Length();
        // The buffer is made and released within the iteration, so its allocation is part of the
        // measured poll.
        out.Release();
    }
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_ChatPoll200)->Unit(benchmark::kMicrosecond);

// Reads the session, then its messages, then the attachments of each message that has some, and
// builds no output. The difference from BM_ChatPoll200 is what the poll costs beyond fetching
// rows.
void BM_RawPollReads200(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    uint64_t sessid = ChatSessId(f);
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    sqlite3_stmt *session = nullptr, *messages = nullptr, *files = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT sessid, adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, visname, "
                       "visemail, botturnat FROM helvn_s_chatsession WHERE sessid = ?;",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                       "subject, format, content, textcontent, attachcount, overflowmid FROM helvn_s_message WHERE "
                       "qid = ? AND mid > ? ORDER BY mid ASC;",
                       -1, &messages, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT attachid, mid, qid, adddate, filename, filesize, filetype, contentid, sha256, blobid, "
                       "attrole FROM helvn_s_attachment WHERE mid = ? ORDER BY attachid ASC;",
                       -1, &files, nullptr);
    int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(session, 1, (sqlite3_int64)sessid);
        while (sqlite3_step(session) == SQLITE_ROW)
            for (int c = 0; c < 12; c++) benchmark::DoNotOptimize(sqlite3_column_text(session, c));
        sqlite3_reset(session);
        sqlite3_bind_int64(messages, 1, (sqlite3_int64)kChatQid);
        sqlite3_bind_int64(messages, 2, 0);
        while (sqlite3_step(messages) == SQLITE_ROW) {
            for (int c = 0; c < 17; c++) benchmark::DoNotOptimize(sqlite3_column_text(messages, c));
            rows++;
            // Column 15 is attachcount. Testing it first means 20 attachment lookups per pass
            // instead of 200.
            if (sqlite3_column_int(messages, 15) > 0) {
                sqlite3_bind_int64(files, 1, sqlite3_column_int64(messages, 0));
                while (sqlite3_step(files) == SQLITE_ROW)
                    for (int c = 0; c < 11; c++) benchmark::DoNotOptimize(sqlite3_column_text(files, c));
                // Reset here, inside the message loop, so that the next message with a file can
                // bind its own mid.
                sqlite3_reset(files);
            }
        }
        sqlite3_reset(messages);
    }
    for (sqlite3_stmt* s : {session, messages, files}) sqlite3_finalize(s);
    sqlite3_close(db);
    // Should come to 200, which shows that the whole chat was read in each pass.
    state.counters["messages"] = (double)rows / (double)state.iterations();
}
BENCHMARK(BM_RawPollReads200)->Unit(benchmark::kMicrosecond);

// ---- 50 two-sided chats at once ----

double NowMs()
{
    // A steady clock does not jump when the system time is set, so differences between two
    // readings stay valid.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sends one form post over a connection that the server is asked to close afterwards. The cookie
// is a whole name=value pair, and an empty one leaves the header out, as the sign-in needs.
std::string Post(int port, const std::string& path, const std::string& cookie, const std::string& body)
{
    std::string request = "POST " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                          (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n" + body;
    return hvbench::HttpExchange(port, request);
}

void BM_TwoSidedLatency50(benchmark::State& state)
{
    const int kChats = 50, kTurns = 4;
    hvbench::StoreFixture f;
    f.store.Open(DBBackEndSQLite);
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hv_bench_chat_XXXXXX";
    if (!mkdtemp(pattern)) return state.SkipWithError("folder");
    f.folder = pattern;
    f.path = f.folder + "/helvn.db";
    if (f.store.connection->Connect(f.path.c_str()) != 0 || f.store.CreateSchema(nullptr, nullptr) != 0)
        return state.SkipWithError("store");
    char digest[81];
    // The 9 is the length of the password. It is hashed once and all 50 agents share the digest.
    HashPasswordTo("secret123", 9, digest);
    std::string sql = "BEGIN;";
    // Real time here, not kNow, because the visitor threads stamp their messages with the current
    // time as well.
    int64_t now = time(nullptr);
    for (int a = 1; a <= kChats; a++) {
        sql += "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
               "password, displayorder, sflags, authsource) VALUES (" +
               std::to_string(a) + ", 0, 0, 'Agent', '" + std::to_string(a) + "', '', 'a" + std::to_string(a) +
               "@x.org', '$hvs1$" + digest + "', " + std::to_string(a) + ", 0, 0);";
        // Agent a owns chat a on ticket 1000 + a. No sessid is given, yet the polls below use a as
        // the sessid, so the chats must go into an empty table in this order.
        sql += "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
               "visname, visemail, botturnat) VALUES (" +
               std::to_string(now) + ", " + std::to_string(now) + ", 'tok" + std::to_string(a) + "', 7, " +
               std::to_string(1000 + a) + ", 0, " + std::to_string(a) + ", 1, 'Visitor', '', 0);";
    }
    sql += "COMMIT;";
    if (!RunScript(f.path, sql) || f.store.LoadConfiguration() != 0) return state.SkipWithError("seed");
    InstallAgentWorkspace(false);
    CWGUIModelViewControllerHV_Solver controller(&f.store, nullptr, 43200, 0);
    WebServer server;
    server.Init();
    int port = hvtest::FreeLoopbackPort();
    server.AddListeningPort("", port, 0);
    if (server.Start() != 0) return state.SkipWithError("server");
    server.RegisterHandler("/agent", DispatchToController, &controller);
    // Indexed by agent number from 1, so slot 0 stays unused, as in the vectors below.
    std::vector<std::string> cookies(kChats + 1);
    for (int a = 1; a <= kChats; a++) {
        std::string r = Post(port, "/agent/27", "", "user=a" + std::to_string(a) + "%40x.org&pass=secret123");
        size_t at = r.find("helvn_ses=");
        if (at == std::string::npos) return state.SkipWithError("sign-in");
        // Keeps the pair up to the semicolon: "helvn_ses=abc; Path=/" becomes "helvn_ses=abc",
        // ready for the Cookie header.
        cookies[a] = r.substr(at, r.find(';', at) - at);
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        // Per chat: when each visitor turn was sent, and each poll's answer time and cursor.
        std::vector<std::vector<std::pair<uint64_t, double>>> sent(kChats + 1), polls(kChats + 1);
        // Counts the visitors still writing, and tells the consoles when they may stop.
        std::atomic<int> writing{kChats};
        std::vector<std::thread> threads;
        for (int a = 1; a <= kChats; a++) {
            threads.emplace_back([&, a] {  // the agent's console: a poll every 3,000 ms, one in flight
                std::string cursor = "0";
                double next = NowMs();
                for (;;) {
                    // Read before the poll, not after it: once it is 0 all messages are stored, so
                    // the poll that follows can still fetch the final ones. Checking afterwards
                    // could miss a message written between the poll and the check.
                    bool last = writing.load() == 0;
                    std::string r = Post(port, "/agent/46", cookies[a],
                                         "act=poll&sessid=" + std::to_string(a) + "&since=" + cursor);
                    double at = NowMs();
                    size_t body = r.find("\r\n\r\nCHAT-OK\n");
                    if (body != std::string::npos) {
                        // The marker found is 12 characters long, 4 for the blank line and 8 for
                        // "CHAT-OK" and its newline. The cursor runs from there to the first bar:
                        // in "CHAT-OK\n57|" the bar is at body + 14, so 14 - 12 = 2 characters
                        // give "57". After a failed poll the old cursor is kept and asked for
                        // again.
                        cursor = r.substr(body + 12, r.find('|', body) - body - 12);
                        // Only this thread touches polls[a], and only the visitor's thread touches
                        // sent[a], so neither needs a lock.
                        polls[a].emplace_back(std::stoull(cursor), at);
                    }
                    if (last) break;
                    // The next time is counted from the schedule, not from the answer: after a
                    // poll of 40 ms the thread sleeps 2,960 ms. A poll that overran its slot is
                    // followed by the next one at once.
                    next += 3000;
                    double wait = next - NowMs();
                    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
                }
            });
            threads.emplace_back([&, a] {  // the visitor: a turn every 1 to 4 s
                // Seeding with the chat number gives each visitor the same sequence of pauses in
                // every run.
                std::mt19937 random((unsigned)a);
                for (int t = 0; t < kTurns; t++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 3000));
                    ScopedTextBuffer text(("Turn " + std::to_string(t)).c_str());
                    // Taken before the lock, so waiting for it and storing the message count
                    // towards the latency.
                    double at = NowMs();
                    uint64_t mid = 0;
                    {
                        // Held over both the insert and the stamp, which use the connection of the
                        // store that the web server is working on too.
                        SequenceLockGuard sequence(f.store.connection);
                        mid = f.store.InsertTicketMessage(1000 + a, 100, 7, "Visitor", "", "", text.get(), 0, 0,
                                                          time(nullptr));
                        if (mid) f.store.StampChatTurn(1000 + a, 100, 7, time(nullptr));
                    }
                    // A mid of 0 means that nothing was stored, so the turn is not counted as
                    // sent.
                    if (mid) sent[a].emplace_back(mid, at);
                }
                writing--;
            });
        }
        for (std::thread& t : threads) t.join();
        int count = 0;
        for (int a = 1; a <= kChats; a++)
            for (const auto& s : sent[a]) {
                count++;
                // Polls are in time order, so the first cursor that reached the mid marks the
                // delivery. With mid 57 sent at 1,000 ms and polls (40, 500 ms) and (61, 3,500
                // ms), the latency is 2,500 ms. A message no poll reached counts as sent but not
                // as delivered.
                for (const auto& p : polls[a])
                    if (p.first >= s.first) {
                        latencies.push_back(p.second - s.second);
                        break;
                    }
            }
        state.counters["sent"] = count;
        state.counters["delivered"] = (double)latencies.size();
    }
    server.Stop();
    server.Release();
    std::sort(latencies.begin(), latencies.end());
    // Has to come before pct is used, since size() - 1 would wrap around on an empty vector.
    if (latencies.empty()) return state.SkipWithError("nothing delivered");
    // Picks from the sorted list by position: with 200 latencies, p50 is element 100. The min
    // keeps the index inside the list.
    auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, (size_t)(p * latencies.size()))]; };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p95_ms"] = pct(0.95);
    state.counters["max_ms"] = latencies.back();
}
// One iteration already takes several seconds and yields up to 200 latencies. Real time is used
// because the main thread mostly waits in join and uses little CPU.
BENCHMARK(BM_TwoSidedLatency50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
