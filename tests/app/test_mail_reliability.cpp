// The mail worker under kill -9: helvnd -console sweeps a Dovecot mailbox of
// 300 messages (new tickets, replies by the same sender, held and dropped
// mail) and is killed at random moments, 25 times, then runs until the
// mailbox holds only messages skipped after two crashes. Every message must
// end at most once where it belongs, and one stored nowhere must still be in
// the mailbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_schema_test_db.h"

namespace {

enum Kind {
    kNew,
    kReply,
    kHeld,
    kDropped
};

struct Planned {
    Kind kind;
    std::string id;
};

std::string Message(const Planned& p, int i, const std::string& repliedTo)
{
    std::string from = "req" + std::to_string(p.kind == kReply ? i - 1 : i) + "@example.test";
    std::string m = "From: Requester <" + from + ">\nMessage-ID: <" + p.id + ">\n";
    if (p.kind == kNew) m += "Subject: Question " + std::to_string(i) + "\n";
    if (p.kind == kReply) m += "Subject: Re: Question\nIn-Reply-To: <" + repliedTo + ">\n";
    if (p.kind == kHeld) m += "Subject: HOLDME " + std::to_string(i) + "\n";
    if (p.kind == kDropped) m += "Subject: News " + std::to_string(i) + "\nPrecedence: bulk\n";
    return m + "Content-Type: text/plain\n\nBody of message " + std::to_string(i) + "\n";
}

TEST(MailReliability, EveryMessageEndsOnceAcrossKills)
{
    if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
    hvtest::DbuTestFolder folder;
    std::string data = folder.Path() + "/data";
    mkdir(data.c_str(), 0700);
    hvtest::DovecotServer dovecot;
    hvtest::DovecotOptions options;
    options.tls = false;
    options.address = hvtest::PickLoopbackAddress({143});
    std::string error;
    ASSERT_TRUE(dovecot.Start(options, &error)) << error;

    hvtest::SchemaTestDb db;
    ASSERT_TRUE(db.Ok());
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    TextBuffer sealed = {};
    sealed.AppendCStr(dovecot.Password().c_str());
    ASSERT_EQ(0, SealSecret(&sealed));
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, "
                "sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (0, 1, 1, 0, "
                "1, '" +
                dovecot.Address() + "', 143, '" + dovecot.User() + "', '" + sealed.CStr() +
                "', 0, 0, '', '', '', 0, '', '', 0)"));
    sealed.Release();
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                        "pattern, risklevel) VALUES (0, 0, 1, 2, 3, 'HOLDME', 1)"));
    int port = hvtest::FreeLoopbackPort();
    std::ofstream(data + "/helvnd.cnf", std::ios::binary) << hvtest::CnfLines(
        {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0", "[dbinfo]", "dbpath = " + db.Path()});

    std::vector<Planned> plan;
    auto deliver = [&](int count) {
        for (int n = 0; n < count; n++) {
            int i = static_cast<int>(plan.size());
            Kind kind = i % 4 == 1 ? kReply : (i % 10 == 2 ? kHeld : (i % 10 == 6 ? kDropped : kNew));
            if (kind == kReply && plan.back().kind != kNew) kind = kNew;
            plan.push_back({kind, "rel." + std::to_string(i) + "@example.test"});
            if (!dovecot.Deliver(Message(plan.back(), i, i > 0 ? plan[i - 1].id : ""))) return false;
        }
        return true;
    };
    ASSERT_TRUE(deliver(300));

    const std::string marker = data + "/mailingest_inprogress.txt";
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::string lastKilled;
    // Even rounds end at a kill point of the test build (after the marker,
    // inside the transaction, after the commit, after marking deleted,
    // between the journal's write and rename); odd rounds at a random moment.
    const char* windows[] = {"marker", "transaction", "commit", "deleted", "rename"};
    auto tail = [](const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); };
    // Starts helvnd to die at a kill point; true when it did within the deadline.
    auto runToKillPoint = [&](hvtest::HelvndProcess& proc, const char* point, int after) {
        proc.AddEnv(std::string("HV_TEST_KILL_AT=") + point);
        proc.AddEnv("HV_TEST_KILL_AFTER=" + std::to_string(after));
        bool started = proc.Start(HELVND_PATH, {"-console"});
        EXPECT_TRUE(started);
        if (!started) return false;
        uint64_t until = hvtest::NowMs() + 120000;
        while (!proc.Exited() && hvtest::NowMs() < until) usleep(20000);
        if (proc.Exited()) return true;
        // What the run did instead, for the failure message.
        printf("kill point %s (pass %d) not reached within 120 s; %d message(s) in the mailbox; output:\n%s\n"
               "--- log:\n%s\n",
               point, after, dovecot.MessageCount(), tail(hvtest::SlurpFile(proc.Output())).c_str(),
               tail(hvtest::SlurpFile(proc.LogPath())).c_str());
        return false;
    };
    // At least 25 rounds, and more (within a bound) until 8 of them ended at
    // their kill point: a loaded machine may not reach a point in time.
    int hookKills = 0, rounds = 0;
    for (int round = 0; (round < 25 || hookKills < 8) && round < 70; round++) {
        // A fast build can empty the mailbox in a few rounds: keep mail waiting so that every
        // round, and every kill point, meets a sweep with work to do.
        // Counted without the messages flagged \Deleted: an expunge that a
        // killed run asked for goes on in Dovecot and removes them shortly.
        int unnumbered = 0;
        if (static_cast<int>(dovecot.LiveUids(&unnumbered).size()) + unnumbered < 40) {
            ASSERT_TRUE(deliver(60));
        }
        bool hooked = round % 2 == 0;
        const char* window = windows[(round / 2) % 5];
        // The journal is written at a start that finds the marker of a message
        // a kill interrupted; a fast build may have finished that message
        // before the last random kill, so one is interrupted first.
        if (hooked && strcmp(window, "rename") == 0 && access(marker.c_str(), F_OK) != 0) {
            hvtest::HelvndProcess first(folder.Path());
            ASSERT_TRUE(runToKillPoint(first, "marker", 1)) << "no message reached its marker";
            first.Stop(SIGKILL, 10000);
        }
        hvtest::HelvndProcess proc(folder.Path());
        if (hooked) {
            // The journal's window is taken at the first pass, the others after a few.
            int after = strcmp(window, "rename") == 0 ? 1 : 2 + static_cast<int>(random() % 8);
            hookKills += runToKillPoint(proc, window, after);
        } else {
            ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
            usleep(300000 + random() % 2500000);
            // Never kill the same message twice on purpose.
            for (int wait = 0; wait < 100 && hvtest::SlurpFile(marker) == lastKilled && !lastKilled.empty(); wait++)
                usleep(20000);
        }
        proc.Stop(SIGKILL, 10000);
        lastKilled = hvtest::SlurpFile(marker);
        rounds++;
    }
    // The kill points were reached: the process ended itself mid-sweep.
    EXPECT_GE(hookKills, 8) << rounds << " rounds";

    // A last run empties the mailbox (but for a message killed twice anyway).
    hvtest::HelvndProcess proc(folder.Path());
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    // The UIDs of the messages the journal skips after two crashes. Its entry
    // of a message that is gone stays until a whole sweep no longer lists it
    // (a message killed after its \Deleted flag was set can be expunged by a
    // later session while skipped).
    auto skippedUids = [&]() {
        std::set<unsigned> uids;
        std::istringstream journal(hvtest::SlurpFile(data + "/mailingest_journal.txt"));
        std::string line;
        std::getline(journal, line);
        while (std::getline(journal, line)) {
            std::vector<std::string> fields;
            for (size_t from = 0, tab;; from = tab + 1) {
                tab = line.find('\t', from);
                fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
                if (tab == std::string::npos) break;
            }
            if (fields.size() == 5 && atoi(fields[1].c_str()) >= 2 && fields[4].rfind("u:", 0) == 0)
                uids.insert(static_cast<unsigned>(strtoul(fields[4].c_str() + 2, nullptr, 10)));
        }
        return uids;
    };
    // Done when no message is in progress and every message left in the
    // mailbox (not flagged \Deleted) is one the journal skips.
    auto settled = [&](std::string* state) {
        int unnumbered = 0;
        std::set<unsigned> live = dovecot.LiveUids(&unnumbered), skipped = skippedUids();
        bool marked = access(marker.c_str(), F_OK) == 0;
        std::ostringstream out;
        out << live.size() << " message(s) left, " << unnumbered << " without a UID, " << skipped.size()
            << " skipped, marker " << (marked ? "present" : "absent");
        if (state) *state = out.str();
        return unnumbered == 0 && !marked && std::includes(skipped.begin(), skipped.end(), live.begin(), live.end());
    };
    // The clear-text warning comes with the run's first sweep.
    EXPECT_TRUE(proc.WaitForText(proc.Output(), "sends its mailbox password without encryption", 300000));
    for (uint64_t end = hvtest::NowMs() + 240000; hvtest::NowMs() < end && !settled(nullptr);) usleep(100000);
    const int stopped = proc.Stop(SIGINT);
    // helvnd's own account of its end when it did not end cleanly.
    EXPECT_EQ(0, stopped) << tail(hvtest::SlurpFile(proc.Output())) << "\n--- log:\n"
                          << tail(hvtest::SlurpFile(proc.LogPath()));
    std::string state;
    EXPECT_TRUE(settled(&state)) << state;
    printf("after %d rounds: %s\n", rounds, state.c_str());
    // A message left in the mailbox was skipped after two crashes: one that
    // neither crash let reach its commit is stored nowhere, and one that a
    // crash after its commit had stored already is stored once.
    const std::set<std::string> left = dovecot.LiveMessageIds();

    int newCount = 0, replies = 0, held = 0;
    for (const Planned& p : plan) {
        int missing = 0;
        long long ids =
            std::stoll("0" + db.Value("SELECT COUNT(*) FROM helvn_s_emailmsgid WHERE msgid = '" + p.id + "'"));
        long long holds =
            std::stoll("0" + db.Value("SELECT COUNT(*) FROM helvn_s_heldmail WHERE msgid = '" + p.id + "'"));
        if (p.kind == kNew || p.kind == kReply) {
            EXPECT_LE(ids, 1) << p.id;
            EXPECT_EQ(0, holds) << p.id;
            missing += ids == 0;
            (p.kind == kNew ? newCount : replies) += ids == 1;
        } else if (p.kind == kHeld) {
            EXPECT_EQ(0, ids) << p.id;
            EXPECT_LE(holds, 1) << p.id;
            missing += holds == 0;
            held += holds == 1;
        } else {
            EXPECT_EQ(0, ids) << p.id;
            missing += std::stoll("0" + db.Value("SELECT COUNT(*) FROM helvn_s_droppedmail WHERE subject LIKE 'News " +
                                                 p.id.substr(4, p.id.find('@') - 4) + "'")) == 0;
        }
        // Only a message skipped after two crashes may be missing, and it is still in the mailbox.
        if (missing) {
            EXPECT_EQ(1u, left.count(p.id)) << p.id << " is stored nowhere and not in the mailbox";
        }
    }
    // One stored message per ticket message: no ticket or reply was stored twice.
    EXPECT_EQ(newCount + replies, std::stoll(db.Value("SELECT COUNT(*) FROM helvn_s_message")));
    EXPECT_EQ(newCount, std::stoll(db.Value("SELECT COUNT(*) FROM helvn_s_query")));
}

}  // namespace
