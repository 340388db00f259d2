// The social worker under kill -9: helvnd -console polls a loopback fake of
// the X API (reached through the outbound connect-to map, trusted through the
// test CA) whose page grows every round, and is killed 20 times: at each
// window of the intake (after the claim, inside the transaction, after the
// commit, before the cursor save) and at random moments. Then one run stores
// what is left. Every DM must end in exactly one ticket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_test_ca.h"

namespace {

std::string Page(int count)
{
    std::string out = "{\"data\":[";
    for (int i = count; i >= 1; i--) {
        std::string n = std::to_string(i);
        out += "{\"id\":\"" + std::to_string(1700000000000000000LL + i) + "\",\"text\":\"dm " + n +
               "\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"sender_id\":\"s" + n +
               "\",\"dm_conversation_id\":\"c" + n + "\"}" + (i > 1 ? "," : "");
    }
    return out + "]}";
}

TEST(SocialReliability, EveryDmEndsInOneTicketAcrossKills)
{
    hvtest::DbuTestFolder folder;
    std::string data = folder.Path() + "/data";
    mkdir(data.c_str(), 0700);
    std::string error;
    hvtest::TestCa ca;
    ASSERT_TRUE(ca.Create(folder.Path(), &error)) << error;
    hvtest::TestCertificate cert;
    ASSERT_TRUE(ca.Issue("x", "DNS:api.x.com", false, &cert, &error)) << error;
    hvtest::FakeHttpServer api;
    ASSERT_TRUE(api.Start(cert.certFile, cert.keyFile, false, "", &error)) << error;
    api.SetRoute("GET", "/2/dm_events", "page");

    hvtest::SchemaTestDb db;
    ASSERT_TRUE(db.Ok());
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
                        "VALUES (1, 0, 'Social', '', 0, 0)"));
    std::string dept = db.Value("SELECT MAX(deptid) FROM helvn_s_dept");
    TextBuffer token = {};
    token.AppendCStr("tok-reliable");
    ASSERT_EQ(0, SealSecret(&token));
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_socialchannel (adddate, isnotactive, displayorder, chantype, name, "
                        "accountid, accesstoken, accesssecret, extraconfig, pollintervalsecs, deptid) VALUES (1, 0, "
                        "0, 1, 'x', '9000', '" +
                        std::string(token.CStr()) + "', '', '', 1, " + dept + ")"));
    token.Release();
    int port = hvtest::FreeLoopbackPort();
    std::ofstream(data + "/helvnd.cnf", std::ios::binary) << hvtest::CnfLines(
        {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0", "[dbinfo]", "dbpath = " + db.Path()});
    std::string connectTo =
        "HELVN_OUTBOUND_CONNECT_TO=api.x.com:443:" + api.Address() + ":" + std::to_string(api.Port());
    std::string caFile = "HELVN_MAIL_CAFILE=" + ca.CaFile();

    int total = 100;
    api.SetReply("page", 200, Page(total));
    std::mt19937 random(static_cast<unsigned>(getpid()));
    const char* windows[] = {"social-claim", "social-transaction", "social-commit", "social-cursor"};
    // At least 20 rounds, and more (within a bound) until 8 of them ended at
    // their kill point: a loaded machine may not reach a point in time.
    int hookKills = 0, round = 0;
    for (; (round < 20 || hookKills < 8) && round < 60; round++) {
        // New DMs every round, so every round meets a sweep with work to do.
        total += 5;
        api.SetReply("page", 200, Page(total));
        hvtest::HelvndProcess proc(folder.Path());
        proc.AddEnv(connectTo);
        proc.AddEnv(caFile);
        bool hooked = round % 2 == 0;
        if (hooked) {
            const char* window = windows[(round / 2) % 4];
            proc.AddEnv(std::string("HV_TEST_KILL_AT=") + window);
            int after = std::string(window) == "social-cursor" ? 1 : 1 + static_cast<int>(random() % 4);
            proc.AddEnv("HV_TEST_KILL_AFTER=" + std::to_string(after));
        }
        ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
        if (hooked) {
            uint64_t until = hvtest::NowMs() + 120000;
            while (!proc.Exited() && hvtest::NowMs() < until) usleep(20000);
            hookKills += proc.Exited();
        } else {
            usleep(300000 + random() % 2500000);
        }
        proc.Stop(SIGKILL, 10000);
    }
    EXPECT_GE(hookKills, 8) << round << " rounds";

    hvtest::HelvndProcess proc(folder.Path());
    proc.AddEnv(connectTo);
    proc.AddEnv(caFile);
    // The kill rounds may have stored every DM already: the stop below must
    // still reach a service that has set up its handlers. The log keeps the
    // killed runs' lines, so this run's start line is waited for in a new one.
    unlink(proc.LogPath().c_str());
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc.WaitForText(proc.LogPath(), "Successfully started Web interface", 300000));
    uint64_t end = hvtest::NowMs() + 120000;
    while (hvtest::NowMs() < end && db.Value("SELECT COUNT(*) FROM helvn_s_message") != std::to_string(total))
        usleep(100000);
    EXPECT_EQ(0, proc.Stop(SIGINT));

    EXPECT_EQ(std::to_string(total), db.Value("SELECT COUNT(*) FROM helvn_s_message"));
    EXPECT_EQ(std::to_string(total), db.Value("SELECT COUNT(*) FROM helvn_s_query"));
    EXPECT_EQ(std::to_string(total), db.Value("SELECT COUNT(DISTINCT platformthreadid) FROM helvn_s_socialthread"));
    EXPECT_EQ(std::to_string(total), db.Value("SELECT COUNT(*) FROM helvn_s_socialthread"));
    EXPECT_EQ(std::to_string(total), db.Value("SELECT COUNT(*) FROM helvn_s_socialmsgid WHERE mid <> 0"));
    EXPECT_EQ("0", db.Value("SELECT COUNT(*) FROM (SELECT textcontent FROM helvn_s_message GROUP BY textcontent "
                            "HAVING COUNT(*) > 1) d"));
    // No token byte in what the service printed or logged.
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(proc.Output()).find("tok-reliable"));
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(proc.LogPath()).find("tok-reliable"));
}

}  // namespace
