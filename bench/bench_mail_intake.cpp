// bench_mail_intake.cpp - received mail through parse, converter input and content
// build (new tickets, and replies with their priors) over the self-test fixtures,
// next to one store-mode rich sanitizer pass over the same HTML bodies; and the
// generated 9 MiB HTML message and a typical fixture on their own.
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_ticket_content.h"
#include "platform/hv_files.h"

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One test message: raw holds the complete mail, priors the texts of earlier messages for a reply,
// and kind selects the build in Intake. html is an output: Fixtures() fills it through a first
// Intake run, and it stays empty when there is no HTML body or when parsing or the input step
// fails.
struct Fixture {
    std::string name;
    std::string raw;
    std::vector<std::string> priors;
    int kind;
    std::string html;  // the decoded HTML body, for the baseline
};

// Parse, input and build once; the HTML body is kept when asked.
int Intake(const Fixture& f, std::string* html)
{
    // The message lives on the heap and goes back through FreeFetchedMessage on both the good and
    // the failed path. rc stays -1 unless parsing and the input step both succeed and the build
    // sets it.
    FetchedMessage* msg = new FetchedMessage();
    msg->raw.Assign(f.raw.data(), static_cast<int32_t>(f.raw.size()));
    int rc = -1;
    if (ParseFetchedMessage(msg) == 0) {
        hvmail_input in;
        hvmail_result result;
        // Both structures are initialised before the input step can fail, because the two free
        // calls below run whether or not it succeeded.
        hvmail_input_init(&in);
        hvmail_result_init(&result);
        if (hvmail_input_from_recv(msg, &in) >= 0) {
            for (const std::string& p : f.priors) {
                TextItemNode* item = AppendTextItem(&in.priors);
                item->text.Assign(p.data(), static_cast<int32_t>(p.size()));
                item->code = 1;
            }
            // The build gets only in.view, so the view is synced after the last prior has been
            // appended. A prior added after this call would need another sync.
            hvmail_input_sync_view(&in);
            rc = hvmail_build_ticket_content(&in.view, f.kind, &result);
            // The copy has to happen before hvmail_input_free. It does not depend on rc, so the
            // HTML is kept even when the build fails.
            if (html) html->assign(in.html.CStr(), static_cast<size_t>(in.html.Length()));
        }
        hvmail_input_free(&in);
        hvmail_result_free(&result);
    }
    FreeFetchedMessage(msg);
    return rc;
}

std::string Html9mb()
{
    std::string para = "<p>Measurement report line with <b>some</b> text in it for the ticket.</p>\r\n";
    std::string out = "From: Requester <req@example.com>\r\nSubject: Big HTML\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
    // A paragraph is 76 bytes, so 9437184 / 76 gives 124173 rounds and 9437148 bytes of
    // paragraphs, just under 9 MiB before the headers and closing tags.
    for (size_t n = 0; n < 9u * 1048576u / para.size(); n++) out += para;
    return out + "</body></html>\r\n";
}

const std::vector<Fixture>& Fixtures()
{
    // The lambda runs once, on the first call, and later calls return the same vector. The
    // benchmarks call Fixtures() before their timed loops, so file reading and the first Intake
    // runs stay out of the measurement.
    static std::vector<Fixture> all = [] {
        std::vector<Fixture> v;
        std::string dir = std::string(HV_SOURCE_DIR) + "/tests/mailcheck/";
        std::vector<std::string> names;
        // If the folder cannot be opened, names stays empty and so does the fixture list;
        // BM_IntakeTypicalFixture then reports a missing fixture.
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // "plain.eml" has 9 characters and is stored as "plain". A file called just ".eml"
                // fails the length test and is skipped.
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(n.substr(0, n.size() - 4));
            }
            closedir(d);
        }
        // readdir promises no order; sorting gives each run the same sequence of messages.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            Fixture f;
            f.name = n;
            ReadWholeFile((dir + n + ".eml").c_str(), 209715200, &f.raw);
            // The name decides the kind: "reply_quoted" is built as a reply, "plain" as a new
            // ticket.
            f.kind = n.compare(0, 6, "reply_") == 0 ? HVMAIL_REPLY : HVMAIL_NEWTICKET;
            for (int i = 1; i <= 12; i++) {
                std::string p;
                // The first prior is "name.prior" without a number, then come "name.prior2" up to
                // "name.prior12". The first one that cannot be read ends the search, so a gap in
                // the numbers hides the later files.
                if (ReadWholeFile((dir + n + ".prior" + (i > 1 ? std::to_string(i) : "")).c_str(), 1048576, &p) != 0)
                    break;
                f.priors.push_back(p);
            }
            Intake(f, &f.html);
            v.push_back(f);
        }
        return v;
    }();
    return all;
}

// All fixtures; bytes are the messages' bytes.
void BM_IntakeAllFixtures(benchmark::State& state)
{
    int64_t bytes = 0;
    for (const Fixture& f : Fixtures()) bytes += static_cast<int64_t>(f.raw.size());
    for (auto _ : state)
        for (const Fixture& f : Fixtures()) benchmark::DoNotOptimize(Intake(f, nullptr));
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["messages"] = static_cast<double>(Fixtures().size());
}
BENCHMARK(BM_IntakeAllFixtures)->Unit(benchmark::kMillisecond);

// The fixtures with an HTML body, measured against their HTML bytes, so that the
// rate compares with the sanitizer pass below.
void BM_IntakeHtmlFixtures(benchmark::State& state)
{
    int64_t bytes = 0;
    for (const Fixture& f : Fixtures()) bytes += static_cast<int64_t>(f.html.size());
    for (auto _ : state)
        for (const Fixture& f : Fixtures())
            if (!f.html.empty()) benchmark::DoNotOptimize(Intake(f, nullptr));
    // The rate counts decoded HTML bytes although Intake works on the whole raw message, headers
    // and transfer encoding included.
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_IntakeHtmlFixtures)->Unit(benchmark::kMillisecond);

void BM_SanitizerPassSameHtml(benchmark::State& state)
{
    int64_t bytes = 0;
    for (const Fixture& f : Fixtures()) bytes += static_cast<int64_t>(f.html.size());
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    // The 1 selects store mode; the display pass in bench_mail_pictures.cpp gives 2 here.
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    for (auto _ : state)
        for (const Fixture& f : Fixtures())
            if (!f.html.empty())
                benchmark::DoNotOptimize(
                    hvmail_sanitize_html(&out, f.html.data(), static_cast<int64_t>(f.html.size()), &opts, nullptr));
    out.Release();
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SanitizerPassSameHtml)->Unit(benchmark::kMillisecond);

void BM_IntakeHtml9mb(benchmark::State& state)
{
    // Built once before the timed loop. priors stays empty, so this is a new ticket without
    // history.
    Fixture f;
    f.name = "html_9mb";
    f.raw = Html9mb();
    f.kind = HVMAIL_NEWTICKET;
    for (auto _ : state) benchmark::DoNotOptimize(Intake(f, nullptr));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.raw.size()));
}
BENCHMARK(BM_IntakeHtml9mb)->Unit(benchmark::kMillisecond);

void BM_IntakeTypicalFixture(benchmark::State& state)
{
    // The benchmark argument is an index into this array, so a further Arg below needs a further
    // name here.
    const char* names[] = {"plain", "alternative", "reply_quoted"};
    const Fixture* f = nullptr;
    for (const Fixture& x : Fixtures())
        if (x.name == names[state.range(0)]) f = &x;
    if (!f) {
        state.SkipWithError("fixture missing");
        return;
    }
    state.SetLabel(f->name);
    for (auto _ : state) benchmark::DoNotOptimize(Intake(*f, nullptr));
}
BENCHMARK(BM_IntakeTypicalFixture)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
