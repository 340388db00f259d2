// MailSender against the test SMTP sink: 200 agent-reply-shaped messages
// (text, HTML, two inline pictures, non-ASCII subject and name, threading
// headers) built, rendered and sent over one connection, beside the mail
// library sending the same pre-rendered bytes over one connection, in the same
// run. items_per_second is messages per second; the sender should reach 70 %
// of the bare loop. The sink runs on its own 127.0.0.N and is stopped by PID.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "mail/hv_etpan.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_stream.h"

// The benchmark programs do not link the test support library; the sink
// helper is compiled in here.
#include "tests/support/hv_shell_process.cpp"
#include "tests/support/hv_smtp_sink.cpp"

namespace {

const int kMessages = 200;

// Starts the SMTP sink on construction. A failed start does not throw here: ok stays false and
// error keeps the reason, which both benchmarks report when they skip.
struct Sink {
    hvtest::SmtpSink sink;
    std::string error;
    bool ok = false;
    Sink() { ok = sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error); }
};

Sink* TheSink()
{
    // The first caller starts the sink and both benchmarks share it; it is destroyed at normal
    // program exit.
    static std::unique_ptr<Sink> s(new Sink());
    return s.get();
}

std::string Picture(char variant)
{
    // The explicit length 8 takes exactly the PNG signature. What follows is 4000 equal bytes, so
    // the part has 4008 bytes and is not a picture that could be decoded.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.append(4000, variant);
    return png;
}

void Configure(MailSender* m, Sink* s)
{
    m->Init();
    m->SetHost(s->sink.Address().c_str());
    m->SetPort(s->sink.Port());
    // Matches the sink, which is started with kPlain.
    m->SetSecurity(0);
    m->SetUser(s->sink.User().c_str());
    m->SetPassword(s->sink.Password().c_str());
}

int BuildReply(MailSender* m, int i)
{
    // Static, so the two pictures are made on the first call only and do not add to the cost of
    // each message.
    static const std::string a = Picture('a'), b = Picture('b');
    // The start is 21 bytes in UTF-8 and the phrase 41, so 146 rounds bring the body to 6007 bytes
    // before the image tags are added.
    std::string html = "<p>Hello Åsa,</p><p>";
    while (html.size() < 6000) html += "the printer on the third floor is fixed; ";
    // These two ids must equal the ones given to AddInlinePart below, there without "cid:", or the
    // HTML would refer to parts the message does not have.
    html += "</p><img src=\"cid:hvi.0123456789abcdef01234567@helvn.local\">"
            "<img src=\"cid:hvi.fedcba9876543210fedcba98@helvn.local\">";
    // Same filling as above: 15 bytes of greeting and 73 phrases make 3008 bytes.
    std::string text = "Hello Åsa,\r\n\r\n";
    while (text.size() < 3000) text += "the printer on the third floor is fixed; ";
    TextBuffer subject = {}, id = {};
    FormatReplySubject("Drucker im dritten Stock – kaputt", "HV-1234-ABCD", &subject);
    FormatReplyMessageId(1234, static_cast<uint64_t>(i), time(nullptr), "support@help.example.test", &id);
    // The single | makes each call run even if another one failed. The result is 0 only when all
    // of them returned 0; otherwise it is a mix of bits and good only for a test against 0.
    int rc = m->BeginMessage(subject) | m->SetFrom("Åsa Öberg", "support@help.example.test") | m->SetMessageId(id) |
             m->SetInReplyTo("orig.42@requester.example.test") | m->AddReference("orig.42@requester.example.test") |
             m->AddTo("requester@example.test") | m->AddCc("colleague@example.test") |
             m->SetTextBody(MailText(text.data(), text.size())) | m->SetHtmlBody(MailText(html.data(), html.size())) |
             m->AddInlinePart("a.png", "hvi.0123456789abcdef01234567@helvn.local", "image/png", a.data(), a.size()) |
             m->AddInlinePart("b.png", "hvi.fedcba9876543210fedcba98@helvn.local", "image/png", b.data(), b.size());
    subject.Release();
    id.Release();
    return rc;
}

void BM_MailSenderReplies(benchmark::State& state)
{
    Sink* s = TheSink();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    // Each iteration uses a new sender and a new connection, so connecting and logging in are
    // measured too, spread over 200 messages.
    for (auto _ : state) {
        MailSender m;
        Configure(&m, s);
        if (m.Connect() != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        for (int i = 0; i < kMessages; i++) {
            // Building and sending are both timed, for each message anew; the bare loop below does
            // neither the building nor the rendering.
            if (BuildReply(&m, i) != 0 || m.Send() != 0) {
                state.SkipWithError("send failed");
                return;
            }
        }
        m.Disconnect();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_BareLibraryPrerendered(benchmark::State& state)
{
    Sink* s = TheSink();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    // Init is enough here: this sender only renders and never connects, so Configure is not
    // needed.
    MailSender builder;
    builder.Init();
    TextBuffer data = {};
    // Message 0 is rendered once, before the timed loop, and the same bytes are then sent 200
    // times per iteration.
    if (BuildReply(&builder, 0) != 0 || builder.RenderMessageData(&data) != 0) {
        state.SkipWithError("render failed");
        return;
    }
    for (auto _ : state) {
        mailsmtp* smtp = mailsmtp_new(0, nullptr);
        MailStreamTarget target;
        target.host = s->sink.Address().c_str();
        target.port = s->sink.Port();
        mailstream* stream = nullptr;
        // The steps follow the SMTP order of connection, EHLO and login, and || stops at the first
        // failure. The user is passed twice, as login name and as authentication name.
        if (OpenMailStream(target, false, &stream) != 0 || mailsmtp_connect(smtp, stream) != MAILSMTP_NO_ERROR ||
            mailesmtp_ehlo(smtp) != MAILSMTP_NO_ERROR ||
            mailesmtp_auth_sasl(smtp, "PLAIN", target.host, nullptr, nullptr, s->sink.User().c_str(),
                                s->sink.User().c_str(), s->sink.Password().c_str(), nullptr) != MAILSMTP_NO_ERROR) {
            mailsmtp_free(smtp);
            state.SkipWithError("bare connect failed");
            break;
        }
        for (int i = 0; i < kMessages; i++) {
            // Each message needs the full sequence of sender, recipients, DATA and content. The
            // two recipients are the To and Cc addresses of BuildReply, so both benchmarks send to
            // the same number of addresses.
            if (mailsmtp_mail(smtp, "support@help.example.test") != MAILSMTP_NO_ERROR ||
                mailsmtp_rcpt(smtp, "requester@example.test") != MAILSMTP_NO_ERROR ||
                mailsmtp_rcpt(smtp, "colleague@example.test") != MAILSMTP_NO_ERROR ||
                mailsmtp_data(smtp) != MAILSMTP_NO_ERROR ||
                mailsmtp_data_message(smtp, data.CStr(), static_cast<size_t>(data.length)) != MAILSMTP_NO_ERROR) {
                state.SkipWithError("bare send failed");
                // Leaves only the message loop; the quit and free calls below still run for this
                // session.
                break;
            }
        }
        mailsmtp_quit(smtp);
        mailsmtp_free(smtp);
    }
    data.Release();
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// Wall-clock time is used because much of the work is waiting for the sink, which runs as its own
// process and does not show in this one's CPU time. Three iterations make 600 messages.
BENCHMARK(BM_MailSenderReplies)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareLibraryPrerendered)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
