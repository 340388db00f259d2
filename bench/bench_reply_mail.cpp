// SendReplyMail to the test SMTP sink against the mail library sending the
// same rendered message bare, in the same run: both open a connection per
// message, as a reply does. items_per_second is messages per second; the goal
// is 80 % of the bare rate. The sink runs on its own 127.0.0.N, stopped by PID.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/hv_reply_mail.h"
#include "bench/hv_bench_store.h"
#include "mail/hv_etpan.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_stream.h"

// The benchmark programs do not link the test support library.
#include "tests/support/hv_shell_process.cpp"
#include "tests/support/hv_smtp_sink.cpp"

namespace {

// Starts the sink on the first call and shares it between both benchmarks. A failed start is
// remembered in ok, so later calls return null at once and do not try again. There is no lock;
// both benchmarks run on one thread.
hvtest::SmtpSink* TheSink()
{
    static std::unique_ptr<hvtest::SmtpSink> sink;
    static bool ok = false;
    if (!sink) {
        sink.reset(new hvtest::SmtpSink());
        std::string error;
        ok = sink->Start(hvtest::SmtpSink::kPlain, "", "", "", &error);
    }
    return ok ? sink.get() : nullptr;
}

// Points the mail channel of department 1, the department of Ticket(), at the sink. The
// configuration is loaded after the update, since otherwise the store could go on with the values
// it had read before.
bool Prepare(hvbench::StoreFixture* f)
{
    hvtest::SmtpSink* sink = TheSink();
    if (!sink) return false;
    std::string sql = "UPDATE helvn_s_channel_email SET issend = 1, sendmethod = 0, sendaddr = '" + sink->Address() +
                      "', sendport = " + std::to_string(sink->Port()) +
                      ", sendemail = 'help@example.org', senduser = '' WHERE deptid = 1;";
    return f->store.connection->Update(sql.c_str(), (int32_t)sql.size(), nullptr, nullptr) >= 0 &&
           f->store.LoadConfiguration() >= 0;
}

// The greeting has 8 bytes and the sentence 41, so the loop stops after 73 sentences at 3001
// bytes, nearly all of it one line without a break.
std::string Text()
{
    std::string text = "Hello,\n\n";
    while (text.size() < 3000) text += "the printer on the third floor is fixed; ";
    return text;
}

// A row in memory only. The caller owns its strings and releases them with FreeRowFieldStrings.
QueryRow Ticket()
{
    QueryRow t = {};
    t.qid = 1;
    t.deptid = 1;
    t.aid = 101;
    t.subject.AppendCStr("The printer on the third floor");
    t.qtag.AppendCStr("ABC-00001-261213");
    return t;
}

void BM_SendReplyMail(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, &Prepare);
    if (!f) return state.SkipWithError("store or sink not ready");
    QueryRow ticket = Ticket();
    TextBuffer text = {};
    text.AppendCStr(Text().c_str());
    // Raised with each send, so that no two replies carry the same message number.
    uint64_t mid = 1;
    for (auto _ : state)
        if (SendReplyMail(&f->store, &ticket, mid++, &text, nullptr, "req@example.org", nullptr, nullptr) != 1)
            return state.SkipWithError("send failed");
    text.Release();
    FreeRowFieldStrings(TableDescOf<QueryRow>(), &ticket);
    state.SetItemsProcessed(state.iterations());
}

// Renders the message once before the loop, so the timed part is only the connection and the SMTP
// dialogue.
void BM_BareLibrarySend(benchmark::State& state)
{
    hvtest::SmtpSink* sink = TheSink();
    if (!sink) return state.SkipWithError("sink not ready");
    MailSender builder;
    builder.Init();
    std::string text = Text();
    TextBuffer data = {};
    // Subject, addresses and text repeat what Ticket(), Text() and Prepare() give the other
    // benchmark, so change them together. The chain stops at the first step that fails.
    if (builder.BeginMessage("Re: The printer on the third floor [ABC-00001-261213]") != 0 ||
        builder.SetFrom("Support Center", "help@example.org") != 0 || builder.AddTo("req@example.org") != 0 ||
        builder.SetMessageId("hv.1.1.1765000000@example.org") != 0 ||
        builder.SetTextBody(MailText(text.data(), text.size())) != 0 || builder.RenderMessageData(&data) != 0)
        return state.SkipWithError("render failed");
    for (auto _ : state) {
        mailsmtp* smtp = mailsmtp_new(0, nullptr);
        MailStreamTarget target;
        target.host = sink->Address().c_str();
        target.port = sink->Port();
        mailstream* stream = nullptr;
        // The && chain keeps the order SMTP demands: connect, EHLO, sender, recipient, DATA,
        // content. A failed step skips the rest.
        bool ok =
            OpenMailStream(target, false, &stream) == 0 && mailsmtp_connect(smtp, stream) == MAILSMTP_NO_ERROR &&
            mailesmtp_ehlo(smtp) == MAILSMTP_NO_ERROR && mailsmtp_mail(smtp, "help@example.org") == MAILSMTP_NO_ERROR &&
            mailsmtp_rcpt(smtp, "req@example.org") == MAILSMTP_NO_ERROR && mailsmtp_data(smtp) == MAILSMTP_NO_ERROR &&
            mailsmtp_data_message(smtp, data.CStr(), static_cast<size_t>(data.length)) == MAILSMTP_NO_ERROR;
        // Runs after success and failure alike, so each message opens and ends its own session.
        mailsmtp_quit(smtp);
        mailsmtp_free(smtp);
        if (!ok) {
            // SkipWithError does not leave a range-for loop by itself, hence the break; the buffer
            // is still released below.
            state.SkipWithError("bare send failed");
            break;
        }
    }
    data.Release();
    state.SetItemsProcessed(state.iterations());
}

// Both ways send the same fixed number of messages. Real time is measured because the waiting for
// the sink would not show up in CPU time.
BENCHMARK(BM_SendReplyMail)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_BareLibrarySend)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
