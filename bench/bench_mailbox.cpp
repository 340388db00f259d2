// Mailbox sessions against a private Dovecot holding 500 messages of about
// 20 KB: list, fetch and parse every message through MailboxSession (IMAP and
// POP3), beside a bare loop of the mail library's own calls that fetches the
// same messages without parsing, in the same run. items_per_second is
// messages per second; the session should reach 70 % of the bare loop and 400
// messages a second. The server runs on its own 127.0.0.N and is stopped by PID.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "mail/hv_etpan.h"
#include "mail/hv_mail_stream.h"
#include "mail/hv_mailbox_session.h"

// The benchmark programs do not link the test support library; the server
// helpers are compiled in here.
#include "tests/support/hv_dovecot_server.cpp"
#include "tests/support/hv_mariadb_server.cpp"
#include "tests/support/hv_shell_process.cpp"

namespace {

// Used for the deliveries, for the check on the listing and as the highest message number the bare
// loops ask for, so all of them must agree on it.
const int kMessages = 500;

std::string MessageOfAbout20K(int i)
{
    std::string m = "From: Requester " + std::to_string(i) + " <r" + std::to_string(i) +
                    "@example.test>\r\nTo: support@example.test\r\nSubject: Benchmark message " + std::to_string(i) +
                    "\r\nMessage-ID: <bench." + std::to_string(i) +
                    "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // Stops at the first size of 20000 or more, so a message overshoots by less than one line,
    // under 60 bytes. Each line carries the size reached before it, which makes the lines differ.
    while (m.size() < 20000)
        m += "The quick brown fox jumps over the lazy dog, line " + std::to_string(m.size()) + ".\r\n";
    return m;
}

// Starts the server and fills it in the constructor. A failure is kept in ok and error instead of
// being thrown, so each benchmark has to test ok before it uses the server.
struct Mailbox {
    hvtest::DovecotServer server;
    std::string error;
    bool ok = false;
    Mailbox()
    {
        hvtest::DovecotOptions options;
        options.tls = false;
        ok = server.Start(options, &error);
        // ok is part of the loop condition, so the first failed delivery ends the filling.
        for (int i = 1; ok && i <= kMessages; i++) ok = server.Deliver(MessageOfAbout20K(i));
        // Deliver returns only success or failure, so a text is supplied here for the benchmarks
        // to report.
        if (!ok && error.empty()) error = "delivery failed";
    }
};

Mailbox* TheMailbox()
{
    // Built on the first call and then shared by all four benchmarks, so the 500 deliveries happen
    // once and before any timed loop. The unique_ptr destroys the server at normal program exit.
    static std::unique_ptr<Mailbox> box(new Mailbox());
    return box.get();
}

// One iteration is a whole session: connect, log in, list, fetch 500 messages, close. Items are
// counted per message, so the connection cost is spread over them.
void Session(benchmark::State& state, int protocol)
{
    Mailbox* box = TheMailbox();
    if (!box->ok) {
        state.SkipWithError(box->error.c_str());
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        MailboxSession s;
        s.Init(protocol);
        s.SetHost(box->server.Address().c_str());
        s.SetUser(box->server.User().c_str());
        s.SetPassword(box->server.Password().c_str());
        s.SetSecurity(0);
        s.SetPlainLogin();
        // The tests run in order and stop at the first failure. The count must be exactly 500,
        // because the item total below assumes that many fetches in each iteration.
        if (s.ConnectAndLogin() != 0 || s.ListMessages() != 0 || s.MessageCount() != kMessages) {
            state.SkipWithError("session failed");
            return;
        }
        for (int i = 0; i < s.MessageCount(); i++) {
            int64_t size = 0;
            // The loop index counts list entries from 0, while the fetch takes the number stored
            // in the entry; the two must not be mixed up.
            FetchedMessage* m = s.FetchMessage(s.ListedMessage(i)->number, &size);
            if (!m) {
                state.SkipWithError("fetch failed");
                return;
            }
            bytes += size;
            // Given back before the next fetch, so only one message is held at a time.
            s.ReleaseMessage(m);
        }
        s.Close();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(bytes);
}

void BM_SessionImap(benchmark::State& state)
{
    Session(state, kMailboxImap);
}

void BM_SessionPop3(benchmark::State& state)
{
    Session(state, kMailboxPop3);
}

// Folds the status and the stream into one pointer: null means the connection could not be opened,
// and callers test it before handing it to the library.
mailstream* OpenPlain(Mailbox* box, int port)
{
    MailStreamTarget target;
    target.host = box->server.Address().c_str();
    target.port = port;
    mailstream* stream = nullptr;
    return OpenMailStream(target, false, &stream) == 0 ? stream : nullptr;
}

// The library alone: login, then BODY.PEEK[] of 1..500 one by one.
void BM_BareLibraryImap(benchmark::State& state)
{
    Mailbox* box = TheMailbox();
    if (!box->ok) {
        state.SkipWithError(box->error.c_str());
        return;
    }
    for (auto _ : state) {
        mailimap* imap = mailimap_new(0, nullptr);
        mailstream* stream = OpenPlain(box, 143);
        // Connecting has more than one successful result: the plain, the authenticated and the
        // non-authenticated greeting all lie at or below this constant, so only greater values are
        // errors. Comparing with MAILIMAP_NO_ERROR would refuse a good greeting.
        if (!stream || mailimap_connect(imap, stream) > MAILIMAP_NO_ERROR_NON_AUTHENTICATED ||
            mailimap_login(imap, box->server.User().c_str(), box->server.Password().c_str()) != MAILIMAP_NO_ERROR ||
            mailimap_select(imap, "INBOX") != MAILIMAP_NO_ERROR) {
            mailimap_free(imap);
            state.SkipWithError("bare IMAP login failed");
            return;
        }
        for (uint32_t i = 1; i <= kMessages; i++) {
            struct mailimap_set* set = mailimap_set_new_single(i);
            // A null section asks for the whole message. The peek form leaves the \Seen flag
            // alone, so later iterations find the mailbox in the same state.
            struct mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(
                mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
            clist* result = nullptr;
            int r = mailimap_fetch(imap, set, type, &result);
            // The set and the fetch type stay with the caller, so they are freed before the result
            // is tested and the failing path needs no clean-up of its own.
            mailimap_set_free(set);
            mailimap_fetch_type_free(type);
            if (r != MAILIMAP_NO_ERROR) {
                state.SkipWithError("bare fetch failed");
                // Leaves only the fetch loop, so the logout and the free below still run.
                break;
            }
            mailimap_fetch_list_free(result);
        }
        mailimap_logout(imap);
        mailimap_free(imap);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_BareLibraryPop3(benchmark::State& state)
{
    Mailbox* box = TheMailbox();
    if (!box->ok) {
        state.SkipWithError(box->error.c_str());
        return;
    }
    for (auto _ : state) {
        mailpop3* pop3 = mailpop3_new(0, nullptr);
        mailstream* stream = OpenPlain(box, 110);
        carray* list = nullptr;
        // USER, PASS and LIST must follow in this order, and a null stream stops the chain before
        // the library sees it. The list itself is not read; it is asked for because the session
        // lists too.
        if (!stream || mailpop3_connect(pop3, stream) != MAILPOP3_NO_ERROR ||
            mailpop3_user(pop3, box->server.User().c_str()) != MAILPOP3_NO_ERROR ||
            mailpop3_pass(pop3, box->server.Password().c_str()) != MAILPOP3_NO_ERROR ||
            mailpop3_list(pop3, &list) != MAILPOP3_NO_ERROR) {
            mailpop3_free(pop3);
            state.SkipWithError("bare POP3 login failed");
            return;
        }
        for (unsigned i = 1; i <= kMessages; i++) {
            char* data = nullptr;
            size_t len = 0;
            if (mailpop3_retr(pop3, i, &data, &len) != MAILPOP3_NO_ERROR) {
                state.SkipWithError("bare retr failed");
                break;
            }
            // The library allocates the message text, and its own function has to free it.
            mailpop3_retr_free(data);
        }
        mailpop3_quit(pop3);
        mailpop3_free(pop3);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// Five fixed iterations make 2,500 messages per benchmark. Real time is measured because much of
// the work is waiting for another process, which this program's CPU time would not show.
BENCHMARK(BM_SessionImap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareLibraryImap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SessionPop3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareLibraryPop3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
