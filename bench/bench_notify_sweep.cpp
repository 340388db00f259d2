// The notification worker's sweep: 200 due assignment notifications sent to
// the test SMTP sink (one new connection each, as the worker sends them),
// against MailSender sending the same 200 composed messages, one connection
// each, in the same run. items_per_second is notifications per second; the
// sweep should reach 80 % of the bare sender. The sink runs on its own
// 127.0.0.N and is stopped by PID.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/hv_bench_store.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "mail/hv_mail_sender.h"
#include "workers/hv_notify_worker.h"

// The benchmark programs do not link the test support library.
#include "tests/support/hv_shell_process.cpp"
#include "tests/support/hv_smtp_sink.cpp"

namespace {

// The number of rows queued, the number a sweep must reach and the number the bare sender sends,
// so both benchmarks do equal work per iteration.
constexpr int kRows = 200;

// Starts the SMTP sink on construction and keeps the outcome in ok and error, which callers test
// before use.
struct Sink {
    hvtest::SmtpSink sink;
    std::string error;
    bool ok = false;
    Sink() { ok = sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error); }
};

// Created on first use and shared by both benchmarks, so they send to the same process.
Sink* TheSink()
{
    static std::unique_ptr<Sink> s(new Sink());
    return s.get();
}

// Handed to OpenBenchStore to fill the store: one sending channel that points at the sink, and one
// solver to be notified. It returns false at once if the sink did not start, as there would be no
// address to store.
bool Prepare(hvbench::StoreFixture* f)
{
    Sink* s = TheSink();
    if (!s->ok) return false;
    TextBuffer pass = {};
    pass.Assign(s->sink.Password().data(), static_cast<int32_t>(s->sink.Password().size()));
    // Seals the password in place; the sealed text, not the plain one, goes into the sendpass
    // column. It is copied to a string before the buffer is released.
    if (SealSecret(&pass) != 0) return false;
    std::string sealed(pass.CStr(), pass.length);
    pass.Release();
    CDBU* db = f->store.connection;
    bool ok =
        hvbench::Exec(db, "DELETE FROM helvn_s_channel_email") &&
        hvbench::Exec(db, "INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                          "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                          "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                          "VALUES (0, 0, 0, 0, 0, '', 0, '', '', 1, 0, 'notify@example.test', 'Desk', '" +
                              s->sink.Address() + "', " + std::to_string(s->sink.Port()) + ", '" + s->sink.User() +
                              "', '" + sealed + "', 0)") &&
        hvbench::Exec(db, "DELETE FROM helvn_s_solver") &&
        hvbench::Exec(db, "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                          "loginemail, password, displayorder, sflags, authsource) VALUES (5, 0, 0, 'Ann', 'A', "
                          "'', 'ann@example.test', '', 1, 0, 0)");
    // The configuration is loaded last, when the channel and solver rows are already in the
    // tables.
    return ok && f->store.LoadConfiguration() == 0;
}

// Empties the queue and adds 200 rows for solver 5, the one Prepare inserted. nextattempt is the
// current time, so every row is due as soon as the sweep looks.
void QueueRows(hvbench::StoreFixture* f)
{
    hvbench::Exec(f->store.connection, "DELETE FROM helvn_s_agentnotify");
    int64_t now = time(nullptr);
    for (int i = 0; i < kRows; i++)
        hvbench::Exec(f->store.connection,
                      "INSERT INTO helvn_s_agentnotify (adddate, qid, sid, eventcode, nstatus, attempts, nextattempt, "
                      "lasterr, qtag, subject) VALUES (" +
                          std::to_string(now) + ", 0, 5, 500, 0, 0, " + std::to_string(now) +
                          ", '', 'HV-1234', 'Printer on the third floor')");
}

void BM_NotifySweep(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, &Prepare);
    if (!f) return state.SkipWithError(TheSink()->error.c_str());
    ServiceConfig config;
    memset(&config, 0, sizeof config);
    config.wwwbaseurl.Assign("https://help.example.test/", 25);
    int64_t sent = 0;
    for (auto _ : state) {
        // Refilling the table and clearing the sink happen with the clock stopped, so only the
        // sweeps are measured.
        state.PauseTiming();
        QueueRows(f);
        TheSink()->sink.ClearMessages();
        state.ResumeTiming();
        // The due list is read 20 rows at a time: sweep until all went out.
        int32_t n = 0;
        // At 20 rows a pass, 200 rows need 10 passes. The limit of 50 leaves room for short passes
        // and still ends the loop when nothing more goes out.
        for (int guard = 0; guard < 50 && n < kRows; guard++) n += SweepAgentNotifications(nullptr, &f->store, &config);
        // Adds what was really sent, so a short sweep does not raise the reported rate.
        sent += n;
        if (n != kRows) state.SkipWithError("not all sent");
    }
    config.wwwbaseurl.Release();
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_NotifySweep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Composes the mail once before the loop and then only sends, so the difference from the sweep is
// the worker's own cost: reading rows, composing and recording results.
void BM_BareSender(benchmark::State& state)
{
    Sink* s = TheSink();
    if (!s->ok) return state.SkipWithError(s->error.c_str());
    AgentNotifyRow row;
    ClearAgentNotifyRow(&row);
    // The same event code, tag and subject as the queued rows, so both benchmarks send comparable
    // messages.
    row.eventcode = 500;
    AssignCStringToBuffer(&row.qtag, "HV-1234");
    AssignCStringToBuffer(&row.subject, "Printer on the third floor");
    TextBuffer subject = {}, text = {}, html = {};
    ComposeNotificationMail(&row, "https://help.example.test/", &subject, &text, &html);
    int64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s->sink.ClearMessages();
        state.ResumeTiming();
        for (int i = 0; i < kRows; i++) {
            // A new sender for each message forces a new connection and login every time, as in
            // the sweep.
            MailSender m;
            m.Init();
            m.SetHost(s->sink.Address().c_str());
            m.SetPort(s->sink.Port());
            m.SetSecurity(0);
            m.SetPlainLogin();
            m.SetTimeLimit(20);
            m.SetUser(s->sink.User().c_str());
            m.SetPassword(s->sink.Password().c_str());
            // The calls run in protocol order and stop at the first failure, so a message counts
            // only when every step including Send succeeded. Destroy below runs in either case.
            if (m.Connect() == 0 && m.BeginMessage(subject) == 0 && m.SetFrom("Desk", "notify@example.test") == 0 &&
                m.AddTo("ann@example.test") == 0 && m.SetTextBody(text) == 0 && m.SetHtmlBody(html) == 0 &&
                m.Send() == 0)
                sent++;
            m.Destroy();
        }
    }
    subject.Release();
    text.Release();
    html.Release();
    FreeAgentNotifyRowStrings(&row);
    state.SetItemsProcessed(sent);
}
// Real time, as for the sweep, because most of a delivery is spent exchanging lines with the sink
// process.
BENCHMARK(BM_BareSender)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
