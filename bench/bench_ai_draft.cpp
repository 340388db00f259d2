// Page 42 (AI reply draft with grounding) through the agent gate of an
// in-process web server on SQLite, over 20,000 tickets of 5 messages and
// 5,000 articles in real index folders, the hook a loopback receiver that
// answers at once; against CallHookEndpoint alone with the page's own prompt
// (same size) in the same run. p50 and p95 in ms are reported as counters.
// The knowledge-file sections are not part of the run: their index is not
// opened by this build, so the page's passage step finds nothing.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_ai_grounding.h"
#include "agent/hv_session_standing.h"
#include "bench/hv_bench_http_receiver.h"
#include "bench/hv_bench_search_corpus.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "outbound/hv_ai_hook_call.h"
#include "platform/hv_clock.h"
#include "search/hv_index_repository.h"
#include "search/hv_kb_index.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"
#include "search/hv_ticket_prompt.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"
#include "web/hv_web_server.h"

namespace {

// The agent of the bench session: the gate ends a session whose agent has no row.
const char kBenchAgentSql[] =
    "INSERT OR IGNORE INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
    "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '', 1, 0, 0)";

const int kTickets = 20000;
const int kMessagesPerTicket = 5;
const int kArticles = 5000;
// Sent as the User-Agent by the page benchmark and written into the session's fingerprint, so both
// must use this one string.
const char kAgent[] = "bench-browser/1";

// Everything the benchmarks share, built once by TheDraft and kept until the process ends. The
// store holds a pointer to the service and the controller one to the store, so they live and stay
// together here. The benchmarks must check ok before using the rest.
struct Draft {
    hvtest::DbuTestFolder folder;
    std::string data;
    SupportStore store;
    SearchService service;
    hvbench::HttpReceiver receiver;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    WebServer web;
    int port = 0;
    std::string cookie, error;
    bool ok = false;
};

// Takes the log lines and discards them, so that logging does not mix with the benchmark's output.
int DropLine(const char*)
{
    return 1;
}

std::string Words(hvbench::ZipfWords* words, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? " " : "") + words->Draw();
    return out;
}

bool Exec(sqlite3* raw, const std::string& sql)
{
    return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes tickets, messages and articles to the database and the same texts to the two index
// folders, so that a search hit leads to a row that exists. The first failure turns ok false,
// which ends the loops and skips the COMMIT; the caller's close then rolls the rows back.
bool Fill(Draft* d, sqlite3* raw, uint32_t resolved)
{
    hvbench::ZipfWords words(20000, 7);
    // The tables are emptied first because the rows below bring their own ids, starting at 1. The
    // BEGIN at the end puts all the inserts into one transaction.
    Exec(raw, "DELETE FROM helvn_s_query; DELETE FROM helvn_s_message; DELETE FROM helvn_s_kbarticle; DELETE FROM "
              "helvn_s_aihook; BEGIN");
    sqlite3_stmt* ticket = nullptr;
    sqlite3_stmt* message = nullptr;
    sqlite3_stmt* article = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                       "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                       "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, "
                       "openchid, qflags, mergedto) VALUES (?, ?, 1, 0, ?, 1, 1, ?, 0, 0, 0, 0, 1, 0, 0, '', '', '', "
                       "0, 0, '', 1, 0, 0, 0)",
                       -1, &ticket, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, email, "
                       "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES "
                       "(?, ?, ?, ?, 0, 'Ann', 'Lee', 'a@b.c', 1, 0, 0, 'S', 1, '', ?, 0, 0)",
                       -1, &message, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, "
                       "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                       "needsupdate) VALUES (?, 1, 1, 1, 1, ?, '', '', ?, 0, 0, 0, 0, 0, 0, 0)",
                       -1, &article, nullptr);
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    std::string ticketFolder = d->data + "/" HV_TICKET_INDEX_FOLDER, kbFolder = d->data + "/" HV_KB_INDEX_FOLDER;
    if (env.Create(ticketFolder.c_str(), &error) != 0) return false;
    bool ok = true;
    for (int q = 1; ok && q <= kTickets; q++) {
        std::string tag = "HV-" + std::to_string(q), subject = Words(&words, 5);
        sqlite3_bind_int64(ticket, 1, q);
        // SQLITE_TRANSIENT makes SQLite take its own copy. A binding outlives the reset, while the
        // string is gone at the end of this pass.
        sqlite3_bind_text(ticket, 2, tag.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ticket, 3, subject.c_str(), -1, SQLITE_TRANSIENT);
        // Every fifth ticket gets status 1 and the others the resolved status, so 16,000 of the
        // 20,000 are resolved.
        sqlite3_bind_int(ticket, 4, q % 5 ? (int)resolved : 1);
        ok = sqlite3_step(ticket) == SQLITE_DONE;
        sqlite3_reset(ticket);
        for (int k = 0; ok && k < kMessagesPerTicket; k++) {
            // Numbers the messages without gaps: ticket 1 has 1 to 5, ticket 2 starts at (2 - 1) *
            // 5 + 0 + 1 = 6, and the last one is 100,000.
            int64_t mid = (int64_t)(q - 1) * kMessagesPerTicket + k + 1;
            // Types alternate from 100, so a ticket has three messages of type 100 and two of type
            // 200.
            int type = k % 2 ? 200 : 100;
            std::string text = Words(&words, 60);
            sqlite3_bind_int64(message, 1, mid);
            sqlite3_bind_int64(message, 2, q);
            sqlite3_bind_int64(message, 3, 1700000000 + mid);
            sqlite3_bind_int(message, 4, type);
            sqlite3_bind_text(message, 5, text.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(message) == SQLITE_DONE;
            sqlite3_reset(message);
            // The document number is built from the same type and mid as the row just inserted,
            // which is what ties an index entry to its message.
            IndexMetadataPair pairs[] = {
                {"docno", TicketDocno(type, (uint64_t)mid)}, {"qid", std::to_string(q)}, {"deptid", "1"}};
            SearchEngineError one;
            ok = ok && AddIndexText(&env, text, pairs, 3, &one) == 0;
        }
    }
    ok = ok && env.Close(&error) == 0;
    // Collects the articles in memory while they are inserted, since the article index is built
    // from a row list.
    KBArticleRowList rows;
    for (int i = 1; ok && i <= kArticles; i++) {
        std::string title = Words(&words, 6), content = Words(&words, 400);
        sqlite3_bind_int64(article, 1, i);
        sqlite3_bind_text(article, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(article, 3, content.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(article) == SQLITE_DONE;
        sqlite3_reset(article);
        KBArticleRowNode* row = AppendKBArticleRow(&rows);
        row->kbid = (uint64_t)i;
        row->title.Assign(title.data(), (int32_t)title.size());
        row->content.Assign(content.data(), (int32_t)content.size());
    }
    // Reached on failure too. Finalizing here also lets the caller's sqlite3_close succeed.
    sqlite3_finalize(ticket);
    sqlite3_finalize(message);
    sqlite3_finalize(article);
    ok = ok && Exec(raw, "COMMIT");
    SearchIndexEnvironment kb;
    ConfigureTicketIndexEnvironment(&kb, HV_INDEX_MEMORY_BYTES);
    int failed = 0;
    // An index is created and closed in the folder first, and BuildKBIndexFromDB then works on
    // that folder. Any count other than 5,000 fails the set-up, so no benchmark runs on a partly
    // filled index.
    ok = ok && kb.Create(kbFolder.c_str(), &error) == 0 && kb.Close(&error) == 0 &&
         BuildKBIndexFromDB(kbFolder.c_str(), rows, &failed) == kArticles;
    FreeKBArticleRowList(&rows);
    return ok;
}

// Builds the shared set-up on the first call and returns the same pointer afterwards. After a
// failure the pointer is still not null, only ok is false, and call_once does not try again.
Draft* TheDraft()
{
    static Draft* draft = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        Draft* d = new Draft;
        draft = d;
        SetLogSink(&DropLine);
        d->data = d->folder.File("data");
        mkdir(d->data.c_str(), 0700);
        // Names the folder under which Fill creates both indexes, and is set before the store and
        // the search service are prepared.
        setenv("HELVN_APPDATA", d->data.c_str(), 1);
        std::string path = d->folder.File("helvn.db");
        d->store.Open(DBBackEndSQLite);
        // The order matters: the schema needs the connection, the configuration needs the schema,
        // and the hook row inserted below needs the address of a receiver already started.
        d->ok = d->store.connection && d->store.connection->Connect(path.c_str()) == 0 &&
                d->store.CreateSchema(nullptr, nullptr) == 0 && d->store.LoadConfiguration() == 0 &&
                d->receiver.Start("");
        uint32_t resolved = 0;
        // Takes the first status with code 600 from the loaded configuration. If there is none,
        // resolved stays 0 and the set-up fails.
        for (const StatusRowNode* s = d->store.statusList.first; s; s = s->next)
            if (s->code == 600 && !resolved) resolved = s->statusid;
        sqlite3* raw = nullptr;
        // Rows are written over a second connection, with the hook last because it carries the
        // receiver's address. Each step runs only if those before it succeeded.
        d->ok = d->ok && resolved && sqlite3_open(path.c_str(), &raw) == SQLITE_OK && Fill(d, raw, resolved) &&
                Exec(raw, "INSERT INTO helvn_s_aihook (hookid, adddate, isnotactive, displayorder, name, hooktype, "
                          "endpoint, authheader, instructions, providertype, model, apikey, groundctx, productbrief) "
                          "VALUES (1, 1000, 0, 1, 'Hook', 1, '" +
                              d->receiver.Url("/draft") +
                              "', '', 'Be brief.', 0, '', '', 1, 'We support printers and scanners.')") &&
                Exec(raw, kBenchAgentSql);
        // Closed before ok is tested, so a failed set-up does not keep the file open. With a
        // transaction still open, closing undoes it.
        sqlite3_close(raw);
        if (!d->ok) return;
        InitSearchService(&d->service);
        // Both indexes are already complete on disk, so their states are set to ready by hand,
        // after InitSearchService has run.
        d->service.ticketIndexState.exchange(kSearchIndexReady);
        d->service.kbIndexState.exchange(kSearchIndexReady);
        d->store.searchService = &d->service;
        InstallAgentWorkspace(false);
        d->controller.reset(new CWGUIModelViewControllerHV_Solver(&d->store, nullptr, 43200, 0));
        char id[41];
        d->controller->sessions.Create(id);
        AgentSession* session = static_cast<AgentSession*>(d->controller->sessions.Find(id));
        snprintf(session->sessionId, sizeof session->sessionId, "%s", id);
        // User agent and client address joined without a separator, here
        // "bench-browser/1127.0.0.1". Requests have to come from the loopback address with the
        // same User-Agent.
        snprintf(session->fingerprint, sizeof session->fingerprint, "%s127.0.0.1", kAgent);
        snprintf(session->loginName, sizeof session->loginName, "ann@x.org");
        session->agentId = 1;
        session->startTime = LocalFileTimeNow();
        session->passwordStamp = PasswordStamp("");  // the seeded agent's stored password
        // A complete header line, which libcurl sends as it stands.
        d->cookie = std::string("Cookie: helvn_ses=") + id;
        d->port = hvtest::FreeLoopbackPort();
        d->web.Init();
        d->web.AddListeningPort("127.0.0.1", d->port, 0);
        d->web.Start();
        d->web.RegisterHandler("/agent", DispatchToController, d->controller.get());
    });
    return draft;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning less than the size
// received would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

void Report(benchmark::State& state, const std::vector<double>& ms)
{
    state.counters["p50_ms"] = hvbench::Percentile(ms, 50);
    state.counters["p95_ms"] = hvbench::Percentile(ms, 95);
}

// Posts the form as a browser would and times each request from outside, so connecting, the gate,
// the grounding, the hook call and the answer are all included.
void BM_Page42DraftWithGrounding(benchmark::State& state)
{
    Draft* d = TheDraft();
    if (!d->ok) return state.SkipWithError("the tickets, articles or indexes could not be prepared");
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(d->port) + "/agent/42", body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    // Keeps a proxy set in the environment from being used for the loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Closes the connection after each request, so every measured time includes a new connect.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_slist* headers = curl_slist_append(nullptr, d->cookie.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::vector<double> ms;
    int q = 0;
    size_t grounded = 0;
    for (auto _ : state) {
        // Steps through the tickets in jumps: 1, 7920, 15839, then 3758 after wrapping at 20,000.
        // As 7919 and 20,000 have no common factor, no ticket repeats until all have been used.
        std::string form = "qid=" + std::to_string(1 + (q++ * 7919) % kTickets) + "&hookid=1&src=1";
        // The COPY variant is needed because form is destroyed at the end of each pass, while the
        // handle keeps its post data.
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form.c_str());
        body.clear();
        auto start = std::chrono::steady_clock::now();
        curl_easy_perform(curl);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The 14 characters are the two status lines with their newlines. Any other start ends the
        // run with the first 120 bytes of the answer, so that errors are not timed as drafts.
        if (body.compare(0, 14, "OMDRAFT-OK\nok\n") != 0) {
            state.SkipWithError(("not a draft: " + body.substr(0, 120)).c_str());
            break;
        }
        grounded += body.find("grounding=on") != std::string::npos;
    }
    Report(state, ms);
    // The share of drafts whose answer reports grounding, from 0 to 1. A low value means the times
    // cover less search work than intended.
    state.counters["grounded"] = ms.empty() ? 0 : (double)grounded / (double)ms.size();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_Page42DraftWithGrounding)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hook called alone with the prompt the page builds for one ticket.
void BM_CallHookEndpointAlone(benchmark::State& state)
{
    Draft* d = TheDraft();
    if (!d->ok) return state.SkipWithError("the tickets, articles or indexes could not be prepared");
    AIHookRow hook;
    ClearAIHookRow(&hook);
    QueryRow ticket;
    ClearQueryRow(&ticket);
    MessageRowList messages;
    TextBuffer context{}, sources{}, prompt{}, answer{}, message{}, instructions{};
    // An empty message list is accepted here; only a negative result counts as a failed read.
    if (d->store.ReadAIHookById(1, &hook) != 1 || d->store.FindTicketById(1, &ticket) != 1 ||
        d->store.ListTicketMessages(1, &messages) < 0)
        return state.SkipWithError("the ticket could not be read");
    // Everything up to the prompt is built once, before the timed loop. The context must come
    // first, because the instructions depend on whether it is empty and the prompt takes in both.
    RetrieveGroundingContext(&context, &d->store, 1, &ticket, &messages, &sources);
    instructions.Assign(hook.instructions.data, hook.instructions.length);
    ApplyDraftInstructions(&instructions, 1, nullptr, &hook.productbrief, context.length > 0);
    BuildTicketPrompt(&prompt, &d->store, &ticket, &messages, instructions.CStr(), nullptr, context.CStr());
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Only a result of 1 is timed as a success. Otherwise the text in message becomes the
        // reported error.
        if (CallHookEndpoint(&hook, &prompt, &answer, &message, 0) != 1) {
            state.SkipWithError(message.CStr());
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    Report(state, ms);
    // Reported so that the time can be read against the amount of text sent.
    state.counters["prompt_bytes"] = prompt.length;
    // The buffers and row strings are released by hand, and only after the loop, since each call
    // reads the hook and the prompt again.
    for (TextBuffer* t : {&context, &sources, &prompt, &answer, &message, &instructions}) t->Release();
    FreeAIHookRowStrings(&hook);
    FreeQueryRowStrings(&ticket);
    FreeMessageRowList(&messages);
}
BENCHMARK(BM_CallHookEndpointAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the page's time goes: the grounding step alone, and its two searches.
void BM_GroundingParts(benchmark::State& state)
{
    Draft* d = TheDraft();
    if (!d->ok) return state.SkipWithError("the tickets, articles or indexes could not be prepared");
    std::vector<double> all, tickets, kb;
    int q = 0;
    // The time printed for an iteration also includes the ticket reads and both repeated searches,
    // so the three p95 counters are the figures to compare.
    for (auto _ : state) {
        // The same walk over the tickets as in the page benchmark, which keeps the number within
        // the seeded 1 to 20,000.
        uint64_t qid = 1 + (uint64_t)(q++ * 7919) % kTickets;
        QueryRow ticket;
        ClearQueryRow(&ticket);
        MessageRowList messages;
        d->store.FindTicketById(qid, &ticket);
        d->store.ListTicketMessages(qid, &messages);
        // The search text is the subject and up to 400 bytes of the first message; substr takes a
        // shorter text whole. messages.first is set because every seeded ticket has five messages.
        std::string query(ticket.subject.CStr());
        query += " " + std::string(messages.first->textcontent.CStr()).substr(0, 400);
        TextBuffer context{}, sources{};
        all.push_back(hvbench::MillisecondsOf(
            [&] { RetrieveGroundingContext(&context, &d->store, 1, &ticket, &messages, &sources); }));
        SearchHitList hits;
        // Both searches run again on their own after the full grounding step, so their times are
        // measured separately and are not parts cut out of it.
        tickets.push_back(hvbench::MillisecondsOf([&] { SearchTickets(&d->service, query.c_str(), 48, &hits); }));
        kb.push_back(hvbench::MillisecondsOf([&] { SearchKB(&d->service, query.c_str(), 1, 5, &hits); }));
        context.Release();
        sources.Release();
        FreeQueryRowStrings(&ticket);
        FreeMessageRowList(&messages);
    }
    state.counters["grounding_p95_ms"] = hvbench::Percentile(all, 95);
    state.counters["tickets_p95_ms"] = hvbench::Percentile(tickets, 95);
    state.counters["kb_p95_ms"] = hvbench::Percentile(kb, 95);
}
BENCHMARK(BM_GroundingParts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
