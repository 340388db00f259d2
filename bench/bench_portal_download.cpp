// bench_portal_download.cpp - the requester's tokened download through the whole
// request chain (adapter, portal gate, token check, the store's attachment reads
// and block decoding, the download writer) of a 20 MB attachment on SQLite, and
// the agent's download (page 57, with a signed-in agent's context) of the same
// file, against raw SQLite reading and Base64-decoding the same blocks, same
// run; then four 25 MB downloads at once through each, with the process's peak
// resident set before and after (the growth is what the four downloads held at
// most).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/hv_attachment_download.h"
#include "bench/hv_bench_portal.h"
#include "core/hv_text_convert.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

constexpr size_t k20MB = 20u * 1000u * 1000u;
constexpr size_t k25MB = 25u * 1000u * 1000u;

// Page 57 as the agent controller calls it for a signed-in agent (agent 1 has
// no permission rows, so sees every ticket).
int AnswerAgentDownload(WebRequest* request, void* user)
{
    static AgentSession session = [] {
        AgentSession s;
        s.Init();
        s.agentId = 1;
        return s;
    }();
    request->context = {kSurfaceAgent, &session, nullptr, static_cast<SupportStore*>(user)};
    HandleAgentAttachmentDownload(57, request);
    return 1;
}

struct Downloads {
    hvbench::BenchPortal portal;
    WebServer agentWeb;
    int agentPort = hvtest::FreeLoopbackPort();
    uint64_t qid = 0, small = 0, large = 0;
    bool ok = false;

    Downloads()
    {
        if (!portal.ok) return;
        agentWeb.Init();
        agentWeb.AddListeningPort("", agentPort, 0);
        if (agentWeb.Start() != 0) return;
        agentWeb.RegisterHandler("/", AnswerAgentDownload, &portal.store->store);
        AttachmentPartList parts = {};
        AddFile(&parts, "report.bin", k20MB, 'a');
        AddFile(&parts, "archive.bin", k25MB, 'b');
        std::string tag;
        qid = portal.CreateTicket(1, nullptr, &parts, &tag);
        FreeAttachmentPartList(&parts);
        AttachmentRowList rows = {};
        SupportStore& s = portal.store->store;
        MessageRowList messages = {};
        if (qid && s.ListTicketMessages(qid, &messages) > 0 &&
            s.ListMessageAttachments(messages.first->mid, &rows) == 2) {
            small = rows.first->attachid;
            large = rows.first->next->attachid;
            ok = true;
        }
        FreeMessageRowList(&messages);
        FreeAttachmentRowList(&rows);
    }
    static void AddFile(AttachmentPartList* parts, const char* name, size_t size, char seed)
    {
        AttachmentPartNode* p = AppendAttachmentPart(parts);
        AssignCStringToBuffer(&p->filename, name);
        AssignCStringToBuffer(&p->contenttype, "application/octet-stream");
        std::string bytes(size, seed);
        for (size_t i = 0; i < size; i += 4093) bytes[i] = (char)(i * 31);
        p->content.Assign(bytes.data(), (int32_t)bytes.size());
    }
    ~Downloads()
    {
        agentWeb.Stop();
        agentWeb.Release();
    }
    std::string AgentRequest(uint64_t attachid)
    {
        return "GET /agent/57?qid=" + std::to_string(qid) + "&attid=" + std::to_string(attachid) +
               " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    std::string Request(uint64_t attachid)
    {
        char token[HV_PORTAL_TOKEN_LENGTH + 1] = "";
        IssueAttachmentToken(portal.portal, qid, token);
        return "GET /?oid=16&attdl=" + std::to_string(attachid) + "&atok=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
};

Downloads& TheDownloads()
{
    static Downloads d;
    return d;
}

// One 20 MB download through the portal's tokened link (false) or page 57 (true).
void BM_Download20MB(benchmark::State& state, bool agent)
{
    Downloads& d = TheDownloads();
    if (!d.ok) {
        state.SkipWithError("attachment not stored");
        return;
    }
    std::string request = agent ? d.AgentRequest(d.small) : d.Request(d.small), head;
    int port = agent ? d.agentPort : d.portal.port;
    for (auto _ : state) {
        size_t n = hvbench::CountingExchange(port, request, &head);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 || n < k20MB) state.SkipWithError("download refused");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * k20MB));
}

void BM_TokenedDownload20MB(benchmark::State& state)
{
    BM_Download20MB(state, false);
}

void BM_AgentDownload20MB(benchmark::State& state)
{
    BM_Download20MB(state, true);
}

// The same blocks straight from SQLite, each decoded from Base64 into one buffer.
void BM_RawSqliteBlocksDecoded20MB(benchmark::State& state)
{
    Downloads& d = TheDownloads();
    sqlite3* db = nullptr;
    if (!d.ok || sqlite3_open_v2(d.portal.store->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("no raw handle");
        return;
    }
    const char* sql = "SELECT attachblock FROM helvn_s_attachmentblock WHERE attachid = ? ORDER BY sequence";
    std::vector<char> out(k20MB + 65536), block;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, (sqlite3_int64)d.small);
        size_t total = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            int n = sqlite3_column_bytes(st, 0);
            block.assign((const char*)sqlite3_column_blob(st, 0), (const char*)sqlite3_column_blob(st, 0) + n);
            block.push_back(0);
            int32_t m = Base64DecodeInPlace(block.data(), n);
            if (total + (size_t)m <= out.size()) memcpy(out.data() + total, block.data(), (size_t)m);
            total += (size_t)m;
        }
        sqlite3_finalize(st);
        if (total != k20MB) state.SkipWithError("block bytes do not add up");
        benchmark::DoNotOptimize(out.data());
    }
    sqlite3_close(db);
    state.SetBytesProcessed((int64_t)(state.iterations() * k20MB));
}

// The store's own read of the same attachment, without the web side (where the time goes).
void BM_StoreReadAttachment20MB(benchmark::State& state)
{
    Downloads& d = TheDownloads();
    if (!d.ok) {
        state.SkipWithError("attachment not stored");
        return;
    }
    for (auto _ : state) {
        AttachmentRow row = {};
        TextBuffer bytes = {};
        if (d.portal.store->store.ReadAttachmentContent(d.small, &row, &bytes) != 1 || bytes.Length() != (int32_t)k20MB)
            state.SkipWithError("read failed");
        bytes.Release();
        FreeAttachmentRowStrings(&row);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * k20MB));
}

// Four 25 MB downloads at once through the tokened link or page 57; peak
// resident set before and after, in MB.
void BM_FourConcurrentDownloads25MB(benchmark::State& state, bool agent)
{
    Downloads& d = TheDownloads();
    if (!d.ok) {
        state.SkipWithError("attachment not stored");
        return;
    }
    // The peak is measured from the resident set just before the downloads, not
    // from the store's earlier peak (the attachments' writes).
    bool reset = hvbench::ResetPeakRss();
    long before = reset ? hvbench::CurrentRssKb() : hvbench::PeakRssKb();
    for (auto _ : state) {
        std::vector<std::thread> clients;
        std::vector<size_t> sizes(4, 0);
        for (int i = 0; i < 4; ++i) {
            std::string request = agent ? d.AgentRequest(d.large) : d.Request(d.large);
            int port = agent ? d.agentPort : d.portal.port;
            clients.emplace_back([&sizes, i, port, request] {
                std::string head;
                sizes[(size_t)i] = hvbench::CountingExchange(port, request, &head);
            });
        }
        for (std::thread& t : clients) t.join();
        for (size_t n : sizes)
            if (n < k25MB) state.SkipWithError("a download fell short");
    }
    long after = hvbench::PeakRssKb();
    state.counters["peak_reset"] = reset ? 1 : 0;
    state.counters["peak_rss_before_MB"] = (double)before / 1024.0;
    state.counters["peak_rss_after_MB"] = (double)after / 1024.0;
    state.counters["peak_growth_file_copies"] = (double)(after - before) * 1024.0 / (double)k25MB;
    state.SetBytesProcessed((int64_t)(state.iterations() * 4 * k25MB));
}

void BM_FourConcurrent25MB(benchmark::State& state)
{
    BM_FourConcurrentDownloads25MB(state, false);
}

void BM_AgentFourConcurrent25MB(benchmark::State& state)
{
    BM_FourConcurrentDownloads25MB(state, true);
}

BENCHMARK(BM_TokenedDownload20MB)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentDownload20MB)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawSqliteBlocksDecoded20MB)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StoreReadAttachment20MB)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FourConcurrent25MB)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgentFourConcurrent25MB)->UseRealTime()->Iterations(3);

}  // namespace
