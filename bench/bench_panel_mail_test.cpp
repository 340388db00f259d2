// The control panel's mail tests against a private Dovecot (IMAP over SSL,
// certificate of a test CA) and SMTP sink, each beside the mail library's own
// calls doing the same work over fresh connections, in the same run:
// - 200 mailbox tests against 200 bare connect, TLS, LOGIN and LOGOUT cycles;
// - 200 sending tests against 200 bare sends of one pre-rendered message.
// items_per_second is tests (or cycles) per second; each test should reach
// 80 % of its bare loop. The servers run on their own 127.0.0.N, stopped by PID.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "guisource/panelcore/hv_panel_model.h"
#include "mail/hv_etpan.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_stream.h"

// The benchmark programs do not link the test support library; the server
// helpers are compiled in here (the CA first: the database helper's own
// RunProgram must not be in sight of it).
// clang-format off
#include "tests/support/hv_test_ca.cpp"
#include "tests/support/hv_dovecot_server.cpp"
#include "tests/support/hv_mariadb_server.cpp"
#include "tests/support/hv_shell_process.cpp"
#include "tests/support/hv_smtp_sink.cpp"
// clang-format on

namespace {

const int kRounds = 200;

struct Servers {
    std::string folder;
    hvtest::TestCa ca;
    hvtest::DovecotServer dovecot;
    hvtest::SmtpSink sink;
    std::string error;
    bool ok = false;
    Servers()
    {
        char pattern[] = "/tmp/hv_bench_mailtest_XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder = pattern;
        const std::string address = hvtest::PickLoopbackAddress({143, 993, 110, 995});
        hvtest::TestCertificate cert;
        hvtest::DovecotOptions options;
        options.address = address;
        ok = ca.Create(folder, &error) && ca.Issue("mailhost", "IP:" + address, false, &cert, &error);
        if (ok) {
            options.certFile = cert.certFile;
            options.keyFile = cert.keyFile;
            ok = dovecot.Start(options, &error) && sink.Start(hvtest::SmtpSink::kPlain, "", "", address, &error);
        }
        setenv(HV_MAIL_CA_FILE_ENV, ca.CaFile().c_str(), 1);
    }
    ~Servers()
    {
        dovecot.Stop();
        sink.Stop();
        if (!folder.empty()) hvtest::RemoveTree(folder);
    }
};

Servers* TheServers()
{
    static std::unique_ptr<Servers> s(new Servers());
    return s.get();
}

void Put(char* field, size_t size, const std::string& value)
{
    snprintf(field, size, "%s", value.c_str());
}

void BM_TestMailboxImapSsl(benchmark::State& state)
{
    Servers* s = TheServers();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    PanelModel model;
    model.Init();
    model.LoadDepartmentIntoEditor(nullptr);
    DepartmentEditor* e = &model.department;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; i++) {
            Put(e->retrieveAddr, sizeof e->retrieveAddr, s->dovecot.Address());
            Put(e->retrieveUser, sizeof e->retrieveUser, s->dovecot.User());
            Put(e->retrievePassword, sizeof e->retrievePassword, s->dovecot.Password());
            e->retrievePort = 993;
            e->retrieveMethod = 1;
            model.TestMailbox();
            if (strncmp(e->mailboxTestResult, "Connected", 9) != 0) {
                state.SkipWithError(e->mailboxTestResult);
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    model.Release();
}

// The library alone on the same checked transport: connect with TLS, LOGIN, LOGOUT.
void BM_BareImapSslCycle(benchmark::State& state)
{
    Servers* s = TheServers();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kRounds; i++) {
            MailStreamTarget target;
            target.host = s->dovecot.Address().c_str();
            target.port = 993;
            mailstream* stream = nullptr;
            mailimap* imap = mailimap_new(0, nullptr);
            if (OpenMailStream(target, true, &stream) != 0 ||
                mailimap_connect(imap, stream) > MAILIMAP_NO_ERROR_NON_AUTHENTICATED ||
                mailimap_login(imap, s->dovecot.User().c_str(), s->dovecot.Password().c_str()) != MAILIMAP_NO_ERROR) {
                mailimap_free(imap);
                state.SkipWithError("bare IMAP cycle failed");
                return;
            }
            mailimap_logout(imap);
            mailimap_free(imap);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

void BM_TestOutgoingMail(benchmark::State& state)
{
    Servers* s = TheServers();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    PanelModel model;
    model.Init();
    model.LoadDepartmentIntoEditor(nullptr);
    DepartmentEditor* e = &model.department;
    Put(e->name, sizeof e->name, "Sales");
    for (auto _ : state) {
        for (int i = 0; i < kRounds; i++) {
            Put(e->sendAddr, sizeof e->sendAddr, s->sink.Address());
            e->sendPort = s->sink.Port();
            e->sendMethod = 0;
            Put(e->sendEmail, sizeof e->sendEmail, "help@example.test");
            Put(e->sendName, sizeof e->sendName, "Support");
            Put(e->testRecipient, sizeof e->testRecipient, "bob@example.test");
            model.TestOutgoingMail();
            if (strncmp(e->sendTestResult, "Test message sent", 17) != 0) {
                state.SkipWithError(e->sendTestResult);
                break;
            }
        }
        state.PauseTiming();
        s->sink.ClearMessages();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    model.Release();
}

// The library alone: the same message rendered once, sent over fresh connections.
void BM_BarePrerenderedSend(benchmark::State& state)
{
    Servers* s = TheServers();
    if (!s->ok) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    MailSender m;
    m.Init();
    m.BeginTestMessage();
    m.SetFrom("Support", "help@example.test");
    m.AddTo("bob@example.test");
    m.SetTextBody("This is a test message from the Helvane support server, sent with the outgoing mail settings for "
                  "the \"Sales\" department.");
    TextBuffer data;
    data.Init();
    if (m.RenderMessageData(&data) != 0) {
        state.SkipWithError("render failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kRounds; i++) {
            MailStreamTarget target;
            target.host = s->sink.Address().c_str();
            target.port = s->sink.Port();
            mailstream* stream = nullptr;
            mailsmtp* smtp = mailsmtp_new(0, nullptr);
            if (OpenMailStream(target, false, &stream) != 0 || mailsmtp_connect(smtp, stream) != MAILSMTP_NO_ERROR ||
                mailesmtp_ehlo(smtp) != MAILSMTP_NO_ERROR || mailsmtp_mail(smtp, "help@example.test") != 0 ||
                mailsmtp_rcpt(smtp, "bob@example.test") != 0 || mailsmtp_data(smtp) != 0 ||
                mailsmtp_data_message(smtp, data.CStr(), (size_t)data.length) != 0) {
                mailsmtp_free(smtp);
                state.SkipWithError("bare send failed");
                data.Release();
                return;
            }
            mailsmtp_quit(smtp);
            mailsmtp_free(smtp);
        }
        state.PauseTiming();
        s->sink.ClearMessages();
        state.ResumeTiming();
    }
    data.Release();
    state.SetItemsProcessed(state.iterations() * kRounds);
}

}  // namespace

BENCHMARK(BM_TestMailboxImapSsl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareImapSslCycle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TestOutgoingMail)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BarePrerenderedSend)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
