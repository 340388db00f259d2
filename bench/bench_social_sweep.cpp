// bench_social_sweep.cpp - the social sweep on SQLite against a loopback HTTPS
// page speaking like the X API (reached through the outbound connect-to map):
// a sweep storing 100 new DMs of 100 conversations against store-level
// CreateTicket of the same texts, and a sweep of a page already seen against
// a bare libcurl GET of the same page, in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/hv_bench_http_receiver.h"
#include "bench/hv_bench_store.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_outbound_route.h"
#include "outbound/hv_outbound_tls.h"
#include "outbound/hv_social_http.h"
#include "store/hv_ticket_create.h"
#include "workers/hv_social_worker.h"

namespace {

// Each benchmark starts with Fixture(), which sets up outbound HTTP, starts the one HTTPS listener
// and opens a store holding a social channel. Page() builds the JSON that the listener then
// serves, and the sweep reads it back through the production HTTP path. Listener, certificate path
// and environment variables are shared by the whole process, so each benchmark that makes requests
// sets its own body first. Message ids decide whether a page counts as new, so their ranges must
// be kept apart.
constexpr int kDms = 100;
const char kPath[] =
    "/2/dm_events?event_types=MessageCreate&dm_event.fields=id,text,created_at,sender_id,dm_conversation_id&max_"
    "results=100";

std::string g_certFile;

// The static initialiser runs on the first call; later calls return the same receiver. The
// certificate carries the name api.x.com because clients still ask for that host, though they
// connect to loopback.
hvbench::HttpReceiver& Api()
{
    static hvbench::HttpReceiver r;
    static bool started = [] {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char folder[] = "/tmp/hv_bench_social_XXXXXX";
        if (!mkdtemp(folder)) return false;
        g_certFile = std::string(folder) + "/api.pem";
        if (!r.Start(g_certFile, "DNS:api.x.com")) return false;
        setenv(HV_OUTBOUND_CA_FILE_ENV, g_certFile.c_str(), 1);
        std::string map = "api.x.com:443:127.0.0.1:" + std::to_string(r.Port());
        setenv(HV_OUTBOUND_CONNECT_TO_ENV, map.c_str(), 1);
        return true;
    }();
    (void)started;
    return r;
}

// The text holds no quote or backslash, so Page can paste it into JSON without escaping. Its
// length is 267 characters plus the digits of i, thus 268 for 7 and 270 for 100.
std::string Text(int i)
{
    return "Hello, my order " + std::to_string(i) + " has not arrived yet. Could you check where it is? " +
           std::string(200, 'x');
}

// 100 DMs in 100 conversations, newest first, ids from base + 1 to base + 100.
std::string Page(long long base)
{
    std::string out = "{\"data\":[";
    // Counting down puts the highest id first: base 1700000000000001000 gives ids ending in 1100
    // down to 1001. The comma is left out after the last element, where i is 1.
    for (int i = kDms; i >= 1; i--) {
        std::string n = std::to_string(base + i);
        out += "{\"id\":\"" + n + "\",\"event_type\":\"MessageCreate\",\"text\":\"" + Text(i) +
               "\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"sender_id\":\"s" + n +
               "\",\"dm_conversation_id\":\"c" + n + "\"}" + (i > 1 ? "," : "");
    }
    return out + "],\"meta\":{\"result_count\":100}}";
}

bool Prepare(hvbench::StoreFixture* f)
{
    // The token is sealed in place, then copied to a string before Release gives up the buffer.
    TextBuffer token{};
    token.AppendCStr("bench-token");
    SealSecret(&token);
    std::string sealed = token.CStr();
    token.Release();
    CDBU* db = f->store.connection;
    // The department goes in first, because the channel's subselect takes the highest deptid.
    return hvbench::Exec(db, "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, "
                             "deptflags) VALUES (1, 0, 'Social', '', 0, 0)") &&
           hvbench::Exec(db, "INSERT INTO helvn_s_socialchannel (adddate, isnotactive, displayorder, chantype, name, "
                             "accountid, accesstoken, accesssecret, extraconfig, pollintervalsecs, deptid) VALUES (1, "
                             "0, 0, 1, 'x', '9000', '" +
                                 sealed + "', '', '', 1, (SELECT MAX(deptid) FROM helvn_s_dept))");
}

hvbench::StoreFixture* Fixture()
{
    InitOutboundHttp();
    Api();
    return hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
}

// Clearing the time of the last poll lets a sweep poll again at once, without waiting for the
// channel's interval of one second.
void MakeDue(hvbench::StoreFixture* f)
{
    hvbench::Exec(f->store.connection, "UPDATE helvn_s_socialpollstate SET lastpolled = 0");
}

void BM_SweepStoringNewDms(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    // The library may call this function several times while it settles the iteration count. A
    // static base keeps rising across those calls, and steps of 1000 keep pages of 100 ids from
    // overlapping.
    static long long base = 1700000000000000000LL;
    for (auto _ : state) {
        state.PauseTiming();
        base += 1000;
        Api().SetBody(Page(base));
        MakeDue(f);
        state.ResumeTiming();
        if (SweepSocialChannels(nullptr, &f->store) != kDms) return state.SkipWithError("not every DM was stored");
    }
    state.SetItemsProcessed(state.iterations() * kDms);
}

void BM_CreateTicketSameTexts(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    static long long round = 0;
    TextBuffer first{}, last{}, empty{}, subject{}, tag{}, text{}, login{};
    subject.AppendCStr("Social message");
    for (auto _ : state) {
        round++;
        for (int i = 1; i <= kDms; i++) {
            std::string sender = "s" + std::to_string(round) + "-" + std::to_string(i);
            // AppendCStr adds to what is there, so the reused buffers are emptied before each new
            // value.
            first.Free();
            first.AppendCStr(sender.c_str());
            login.Free();
            login.AppendCStr(("social." + sender + "@x.invalid").c_str());
            text.Free();
            text.AppendCStr(Text(i).c_str());
            uint64_t mid = 0;
            StoreOutcome outcome = {};
            NewTicketRequest request = {};
            request.deptid = 1;
            request.firstname = &first;
            request.lastname = &last;
            request.loginemail = &login;
            request.phone = &empty;
            request.address = &empty;
            request.subject = &subject;
            request.plaintext = &text;
            request.outtag = &tag;
            request.channeltype = 4;
            request.format = 1;
            request.outfirstmid = &mid;
            request.outcome = &outcome;
            if (f->store.CreateTicket(&request) == 0) return state.SkipWithError("CreateTicket failed");
        }
    }
    for (TextBuffer* t : {&first, &last, &empty, &subject, &tag, &text, &login}) t->Release();
    state.SetItemsProcessed(state.iterations() * kDms);
}

void BM_SweepOfASeenPage(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    // This base lies below the 17... ids of the storing benchmark, so the page is old even if that
    // one ran first on the same store.
    Api().SetBody(Page(1600000000000000000LL));
    MakeDue(f);
    // The result is ignored because both 100 stored and 0 stored are fine here; the timed sweeps
    // must then return 0.
    SweepSocialChannels(nullptr, &f->store);  // stores them, or finds them below the cursor
    for (auto _ : state) {
        state.PauseTiming();
        MakeDue(f);
        state.ResumeTiming();
        if (SweepSocialChannels(nullptr, &f->store) != 0) return state.SkipWithError("stored again");
    }
}

// The request alone, as the poller makes it.
void BM_SocialHttpGetAlone(benchmark::State& state)
{
    // Called for its side effects: the listener and the environment must be in place, while the
    // store is not used.
    Fixture();
    Api().SetBody(Page(1600000000000000000LL));
    TextBuffer header{}, answer{}, error{};
    header.AppendCStr("Authorization: Bearer bench-token");
    for (auto _ : state)
        if (SocialHttpGet(kXApiHost, kPath, &header, &answer, &error, nullptr) != 200)
            return state.SkipWithError("get failed");
    for (TextBuffer* t : {&header, &answer, &error}) t->Release();
}

// libcurl passes data without a terminator, so the length is given. Returning any other number
// than was received makes the transfer fail.
size_t Keep(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareLibcurlGet(benchmark::State& state)
{
    Fixture();
    Api().SetBody(Page(1600000000000000000LL));
    std::string map = "api.x.com:443:127.0.0.1:" + std::to_string(Api().Port());
    for (auto _ : state) {
        // A fresh handle for each pass means that connecting and the TLS handshake are part of the
        // time, as no connection is left to reuse.
        CURL* curl = curl_easy_init();
        curl_slist* to = curl_slist_append(nullptr, map.c_str());
        curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
        headers = curl_slist_append(headers, "Accept: application/json");
        std::string body;
        // libcurl copies string options, so the temporary URL may go at once. The two lists are
        // not copied and must live until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_URL, (std::string("https://api.x.com") + kPath).c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, to);
        curl_easy_setopt(curl, CURLOPT_CAINFO, g_certFile.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(to);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // An HTTP error status alone leaves rc at CURLE_OK, so the size is tested too. A real page
        // has over 26,000 bytes of message text.
        if (rc != CURLE_OK || body.size() < 1000) return state.SkipWithError("curl failed");
    }
}

BENCHMARK(BM_SweepStoringNewDms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateTicketSameTexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepOfASeenPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocialHttpGetAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibcurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
