// The ticket store's writes under kill -9, on SQLite and on the private
// MariaDB: a real helvnd -console is killed at each named step of a REST
// create, a support form with two files, a mail create, and an agent's and a
// requester's reply with a 3 MB picture, then started again. After each
// start: no ticket without its first message or its created event, every
// listed file downloads whole (agent page 57), no blocks without their row,
// the write kept or gone as a whole, its ticket's page listing the files kept
// and saying how many could not be stored, and the AUDIT lines of what the
// start settled. Each round is printed as a row of the table. Two requests at
// once: an agent's and a requester's reply decide on their transaction while
// another request thread's creation holds its finishing transaction open (a
// hold point), and are killed at each of their steps; and a creation whose
// finishing BEGIN meets SQLite's write lock held by another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_multipart_post.h"
#include "tests/support/hv_noise_bytes.h"
#include "tests/support/hv_store_backends.h"
#include "tests/support/hv_test_pictures.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";
const char kToken[] = "crash-table-token";
const char kAgent[] = "ann@x.org";
const char kAgentPassword[] = "secret123";

std::string Digest(const char* secret)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(secret, (int)strlen(secret), digest));
    return digest;
}

std::string Base64Lines(const std::string& bytes)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        line += abc[(n >> 18) & 63];
        line += abc[(n >> 12) & 63];
        line += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? abc[n & 63] : '=';
        if (line.size() >= 76) {
            out += line + "\r\n";
            line.clear();
        }
    }
    return out + line + "\r\n";
}

// The [dbinfo] lines of a back end's test database (the MariaDB password sealed).
std::vector<std::string> DatabaseCnf(hvtest::SchemaTestDb& db)
{
    return {"[dbinfo]", "dbpath = " + db.Path()};
}
std::vector<std::string> DatabaseCnf(hvtest::MariaDbSchemaTestDb& db)
{
    const hvtest::MariaDbSettings& s = *db.Settings();
    TextBuffer sealed = {};
    sealed.Assign(s.password.data(), static_cast<int32_t>(s.password.size()));
    std::string pass = SealSecret(&sealed) == 0 ? sealed.CStr() : "";
    sealed.Release();
    EXPECT_FALSE(pass.empty());
    return {"[dbinfo]",           "dbtype = 2",       "dbaddr = " + s.host,    "dbport = " + std::to_string(s.port),
            "dbuser = " + s.user, "dbpass = " + pass, "dbname = " + s.database};
}

// One step of a write to stop at, what the next start must show, and the
// AUDIT lines it must write (patterns; none: it settles nothing).
struct Round {
    const char* point;
    int pass;
    bool kept;
    std::vector<std::string> files;  // the names listed afterwards, each whole
    std::vector<std::string> audits;
};

const char kNoNumber[] = "AUDIT ticket \\d+: its creation stopped before its number - removed at start";
const char kNoMessage[] = "AUDIT ticket \\d+: its creation stopped before its first message - removed at start";
const char kNoEvent[] =
    "AUDIT ticket \\d+: its creation stopped before its created event - the event was recorded at start";
std::string PartFile(const std::string& name)
{
    return "AUDIT ticket \\d+: the file \"" + name +
           "\" \\(attachment \\d+, \\d+ bytes\\) was stored only in part - "
           "removed at start";
}

template <class B> class WriteCrashRepair : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!B::Available(&why)) GTEST_SKIP() << why;
        db.reset(new typename B::Db());
        ASSERT_TRUE(db->Ok()) << B::Error(*db);
        data = folder.Path() + "/data";
        mkdir(data.c_str(), 0700);
        port = hvtest::FreeLoopbackPort();
    }

    // The first start makes the schema; the agent and the API token are
    // seeded for the starts after it, with the given statements.
    void Prepare(const std::vector<std::string>& seed = {})
    {
        std::vector<std::string> lines = {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"};
        for (const std::string& l : DatabaseCnf(*db)) lines.push_back(l);
        std::string cnf;
        for (const std::string& l : lines) cnf += hvtest::CnfLines({l});
        std::ofstream(data + "/helvnd.cnf", std::ios::binary) << cnf;
        hvtest::HelvndProcess first(folder.Path());
        ASSERT_TRUE(first.Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(first.WaitForText(first.LogPath(), kStarted)) << hvtest::SlurpFile(first.Output());
        ASSERT_EQ(0, first.Stop(SIGINT));
        ASSERT_TRUE(db->Exec("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                             "loginemail, password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', "
                             "'', '" +
                             std::string(kAgent) + "', '$hvs1$" + Digest(kAgentPassword) + "', 1, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) "
                             "VALUES (0, 0, 'crash', '" +
                             Digest(kToken) + "', 1, 0)"));
        for (const std::string& s : seed) ASSERT_TRUE(db->Exec(s)) << s;
    }

    std::string LogPath() const { return data + "/logs/helvnd.log"; }

    // The folder of the hold and announce points (fresh for each round) and
    // the environment that arms them.
    std::string PointDir() const { return folder.Path() + "/points"; }
    void ArmPoints(const std::string& hold, const std::string& announce)
    {
        hvtest::RemoveTree(PointDir());
        mkdir(PointDir().c_str(), 0700);
        armEnv = {"HV_TEST_POINT_DIR=" + PointDir(), "HV_TEST_HOLD_AT=" + hold, "HV_TEST_ANNOUNCE_AT=" + announce};
    }
    // Waits until a point's file appears (or helvnd ended).
    bool WaitForPoint(const std::string& file)
    {
        const std::string path = PointDir() + "/" + file;
        for (uint64_t end = hvtest::NowMs() + 300000; hvtest::NowMs() < end; usleep(5000)) {
            if (access(path.c_str(), F_OK) == 0) return true;
            if (proc->Exited()) return false;
        }
        return false;
    }
    void Release(const std::string& point) { std::ofstream(PointDir() + "/" + point + ".go") << "go"; }
    std::string Log() { return hvtest::SlurpFile(LogPath()).substr(logStart); }

    // Starts helvnd armed to die at the point's pass-th passage; waits for the
    // web interface when asked (a mail run may die before it).
    void StartArmed(const Round& r, bool waitForWeb)
    {
        logStart = hvtest::SlurpFile(LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(folder.Path()));
        proc->AddEnv(std::string("HV_TEST_KILL_AT=") + r.point);
        proc->AddEnv("HV_TEST_KILL_AFTER=" + std::to_string(r.pass));
        for (const std::string& entry : armEnv) proc->AddEnv(entry);
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        if (waitForWeb) ASSERT_TRUE(proc->WaitForText(LogPath(), kStarted, 300000, logStart)) << Log();
    }
    // Waits for the kill; then starts helvnd again and waits for its web interface.
    void ExpectKilledThenRestart(const Round& r)
    {
        ASSERT_EQ(128 + SIGKILL, proc->Wait(300000)) << r.point << " pass " << r.pass << " not reached\n"
                                                     << hvtest::SlurpFile(proc->Output()) << Log();
        logStart = hvtest::SlurpFile(LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(folder.Path()));
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(LogPath(), kStarted, 300000, logStart)) << Log();
        session = SignIn();
        ASSERT_FALSE(session.empty());
    }
    void Stop()
    {
        if (proc) EXPECT_EQ(0, proc->Stop(SIGINT)) << hvtest::SlurpFile(proc->Output());
        proc.reset();
    }
    void TearDown() override
    {
        if (proc) proc->Stop(SIGKILL, 30000);
        for (const std::string& row : table) printf("%s\n", row.c_str());
    }

    std::string SignIn()
    {
        hvtest::WebAnswer r = hvtest::WebFetch(port, "POST", "/agent/27", {"User-Agent: test-browser/1"},
                                               std::string("user=") + kAgent + "&pass=" + kAgentPassword);
        std::smatch m;
        return std::regex_search(r.headers, m, std::regex("helvn_ses=([0-9a-f]{40})")) ? m[1].str() : "";
    }
    std::string Cookie() const { return "Cookie: helvn_ses=" + session; }

    // A ticket of asker@example.test made through the API on an unarmed run;
    // its qid.
    std::string CreateTicketThroughApi(const std::string& subject)
    {
        hvtest::HelvndProcess run(folder.Path());
        const size_t from = hvtest::SlurpFile(run.LogPath()).size();
        EXPECT_TRUE(run.Start(HELVND_PATH, {"-console"}));
        EXPECT_TRUE(run.WaitForText(run.LogPath(), kStarted, 300000, from));
        std::string body = "{\"email\":\"asker@example.test\",\"name\":\"Ann Lee\",\"subject\":\"" + subject +
                           "\",\"description\":\"Help.\",\"deptid\":1,\"priorityid\":1}";
        EXPECT_EQ(201, hvtest::WebFetch(port, "POST", "/api/v1/tickets",
                                        {std::string("Authorization: Bearer ") + kToken}, body)
                           .status);
        EXPECT_EQ(0, run.Stop(SIGINT));
        return db->Value("SELECT qid FROM helvn_s_query WHERE subject = '" + subject + "'");
    }
    long long Count(const std::string& sql) { return std::stoll("0" + db->Value(sql)); }

    // A closed ticket made through the API: a requester's reply reopens it,
    // with its own event.
    struct ClosedTicket {
        std::string qid, tag, closed, reopened;
    };
    ClosedTicket ClosedTicketThroughApi(const std::string& subject)
    {
        ClosedTicket t;
        t.qid = CreateTicketThroughApi(subject);
        EXPECT_FALSE(t.qid.empty());
        t.tag = db->Value("SELECT qtag FROM helvn_s_query WHERE qid = " + t.qid);
        t.closed = db->Value("SELECT statusid FROM helvn_s_status WHERE code = 800");
        t.reopened = db->Value("SELECT statusid FROM helvn_s_status WHERE code = 900");
        EXPECT_TRUE(db->Exec("UPDATE helvn_s_query SET statusid = " + t.closed + " WHERE qid = " + t.qid));
        return t;
    }
    // The requester's replies kept on it, each whole: its message, its files,
    // its event and the reopen with its event.
    void ExpectRequesterReplies(const ClosedTicket& t, long long replies, long long filesEach)
    {
        const std::string on = " AND qid = " + t.qid;
        EXPECT_EQ(1 + replies, Count("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 100" + on));
        EXPECT_EQ(replies, Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 200" + on));
        EXPECT_EQ(replies, Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 400" + on));
        EXPECT_EQ(replies * filesEach, Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE 1 = 1" + on));
        EXPECT_EQ(replies > 0 ? t.reopened : t.closed,
                  db->Value("SELECT statusid FROM helvn_s_query WHERE qid = " + t.qid));
    }

    // What holds after every start, whatever was cut short: every ticket has
    // its first message and its created event, every agent reply its event,
    // no block is without its row, and every listed file downloads whole.
    void CheckWhole(const std::string& label)
    {
        SCOPED_TRACE(label);
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_query q WHERE NOT EXISTS (SELECT 1 FROM helvn_s_message m "
                           "WHERE m.qid = q.qid)"));
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_query q WHERE NOT EXISTS (SELECT 1 FROM helvn_s_queryevent "
                           "e WHERE e.qid = q.qid AND e.eventcode = 100)"));
        EXPECT_EQ(Count("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 200"),
                  Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 300"));
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_attachmentblock b WHERE NOT EXISTS (SELECT 1 FROM "
                           "helvn_s_attachment a WHERE a.attachid = b.attachid)"));
        for (auto& row : db->Query("SELECT attachid, qid, filename, filesize FROM helvn_s_attachment")) {
            hvtest::WebAnswer file = hvtest::WebFetch(port, "GET", "/agent/57?qid=" + row[1] + "&attid=" + row[0],
                                                      {Cookie(), "User-Agent: test-browser/1"});
            EXPECT_EQ(200, file.status) << row[2];
            EXPECT_EQ(row[3], std::to_string(file.body.size())) << row[2];
            auto sent = bytes.find(row[2]);
            if (sent != bytes.end()) {
                EXPECT_TRUE(sent->second == file.body) << row[2] << " differs from what was sent";
            }
        }
        const std::string log = Log();
        EXPECT_EQ(std::string::npos, log.find("could not be removed at start")) << log;
        EXPECT_EQ(std::string::npos, log.find("could not be recorded at start")) << log;
    }

    // The round's write, found by its ticket's unique subject: kept whole with
    // the round's files, or gone (a reply: its ticket stays); the start's AUDIT
    // lines; one row of the table.
    void CheckRound(const char* write, const Round& r, const std::string& subject, bool ticketStays = false)
    {
        std::string label = std::string(write) + " at " + r.point + " (pass " + std::to_string(r.pass) + ")";
        CheckWhole(label);
        SCOPED_TRACE(label);
        auto tickets = db->Query("SELECT qid FROM helvn_s_query WHERE subject = '" + subject + "'");
        EXPECT_EQ(r.kept || ticketStays ? 1u : 0u, tickets.size());
        std::string listed;
        if (!tickets.empty()) {
            for (auto& f : db->Query("SELECT filename FROM helvn_s_attachment WHERE qid = " + tickets[0][0] +
                                     " ORDER BY attachid"))
                listed += (listed.empty() ? "" : " ") + f[0];
        }
        std::string expected;
        for (const std::string& f : r.files) expected += (expected.empty() ? "" : " ") + f;
        EXPECT_EQ(expected, listed);
        // The ticket's page lists the files kept and says how many of those
        // the write came with are not stored.
        if (!tickets.empty()) {
            hvtest::WebAnswer page = hvtest::WebFetch(port, "GET", "/agent/38?qid=" + tickets[0][0],
                                                      {Cookie(), "User-Agent: test-browser/1"});
            EXPECT_EQ(200, page.status);
            for (auto& file :
                 db->Query("SELECT attachid, filename FROM helvn_s_attachment WHERE qid = " + tickets[0][0]))
                EXPECT_TRUE(std::regex_search(page.body, std::regex("attid=" + file[0] + "(?![0-9])"))) << file[1];
            const int missing = r.kept ? sent - static_cast<int>(r.files.size()) : 0;
            const std::string said =
                std::to_string(missing) + (missing == 1 ? " file" : " files") + " could not be stored.";
            if (missing > 0)
                EXPECT_NE(std::string::npos, page.body.find(said)) << said;
            else
                EXPECT_EQ(std::string::npos, page.body.find("could not be stored")) << page.body.substr(0, 400);
        }
        const std::string log = Log();
        std::string settled;
        for (const std::string& pattern : r.audits) {
            std::smatch m;
            bool found = std::regex_search(log, m, std::regex(pattern));
            EXPECT_TRUE(found) << pattern << "\n" << log;
            if (found) settled += (settled.empty() ? "" : "; ") + m[0].str();
        }
        int audits = 0;
        for (size_t at = log.find("removed at start"); at != std::string::npos;
             at = log.find("removed at start", at + 1))
            audits++;
        for (size_t at = log.find("recorded at start"); at != std::string::npos;
             at = log.find("recorded at start", at + 1))
            audits++;
        EXPECT_EQ(static_cast<int>(r.audits.size()), audits) << log;
        char row[1200];
        snprintf(row, sizeof row, "| %-7s | %-15s | %-19s | %-5s | %-22s | %s |", B::kName, write,
                 (std::string(r.point) + "/" + std::to_string(r.pass)).c_str(), r.kept ? "kept" : "gone",
                 listed.empty() ? "-" : listed.c_str(), settled.empty() ? "nothing to settle" : settled.c_str());
        table.push_back(row);
    }

    std::unique_ptr<typename B::Db> db;
    hvtest::DbuTestFolder folder;
    std::string data, session;
    int port = 0;
    size_t logStart = 0;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    std::map<std::string, std::string> bytes;  // file name -> what was sent
    int sent = 0;                              // the files each round's write comes with
    std::vector<std::string> table;
    std::vector<std::string> armEnv;  // more of the armed run's environment
};
TYPED_TEST_SUITE(WriteCrashRepair, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(WriteCrashRepair, RestCreate)
{
    this->Prepare();
    const Round rounds[] = {
        {"create-ticket", 1, false, {}, {kNoNumber}},
        {"create-number", 1, false, {}, {kNoMessage}},
        {"create-message", 1, true, {}, {kNoEvent}},
        {"create-event", 1, true, {}, {}},
    };
    int n = 0;
    for (const Round& r : rounds) {
        const std::string subject = "REST round " + std::to_string(++n);
        this->StartArmed(r, true);
        std::string body = "{\"email\":\"rest" + std::to_string(n) +
                           "@example.test\",\"name\":\"Ann Lee\",\"subject\":\"" + subject +
                           "\",\"description\":\"The printer jams.\",\"deptid\":1,\"priorityid\":1}";
        hvtest::WebFetch(this->port, "POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken}, body);
        this->ExpectKilledThenRestart(r);
        this->CheckRound("REST create", r, subject);
        this->Stop();
    }
}

TYPED_TEST(WriteCrashRepair, SupportFormWithTwoFiles)
{
    this->Prepare();
    this->bytes["notes.txt"] = "the first of two files";
    this->bytes["a-f1n1.bin"] = hvtest::NoiseBytes(2900000, 7);  // four blocks
    this->sent = 2;
    // The second file is written in four blocks: its second block is the
    // third block of the request.
    const Round rounds[] = {
        {"create-ticket", 1, false, {}, {kNoNumber}},
        {"create-number", 1, false, {}, {kNoMessage}},
        {"create-message", 1, true, {}, {kNoEvent}},
        {"file-row", 1, true, {}, {kNoEvent, PartFile("notes.txt")}},
        {"file-block", 3, true, {"notes.txt"}, {kNoEvent, PartFile("a-f1n1.bin")}},
        {"file-blocks", 2, true, {"notes.txt", "a-f1n1.bin"}, {kNoEvent}},  // whole, only its digest missing
        {"create-files", 1, true, {"notes.txt", "a-f1n1.bin"}, {kNoEvent}},
        {"create-event", 1, true, {"notes.txt", "a-f1n1.bin"}, {}},
    };
    int n = 0;
    for (const Round& r : rounds) {
        const std::string subject = "Form round " + std::to_string(++n);
        this->StartArmed(r, true);
        hvtest::WebAnswer form = hvtest::WebFetch(this->port, "GET", "/?oid=14&did=1");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(form.body, m, std::regex("name=\"ftok\" value=\"([^\"]*)\""))) << form.body;
        const std::string token = m[1].str();
        sleep(5);  // the form guard takes a token from its fourth second on
        hvtest::WebPostParts(this->port, "/?oid=14", {},
                             {{"oid", "14"},
                              {"deptid", "1"},
                              {"embed", "0"},
                              {"ftok", token},
                              {"req_website", ""},
                              {"req_name", "Ada Lovelace"},
                              {"req_email", "form" + std::to_string(n) + "@example.test"},
                              {"req_subject", subject},
                              {"req_priority", "1"},
                              {"req_description", "It smokes."}},
                             {{"notes.txt", this->bytes["notes.txt"]}, {"a-f1n1.bin", this->bytes["a-f1n1.bin"]}},
                             "req_attachments");
        this->ExpectKilledThenRestart(r);
        this->CheckRound("support form", r, subject);
        this->Stop();
    }
}

TYPED_TEST(WriteCrashRepair, AgentReplyWithA3MBPicture)
{
    this->Prepare();
    const std::string picture = hvtest::MakePng(4, 4, 8, 6, true, 3 * 1024 * 1024);
    this->bytes["image1.png"] = picture;  // the name the composer's picture is stored under
    this->sent = 1;
    const std::string qid = this->CreateTicketThroughApi("Reply target");
    const Round rounds[] = {
        {"reply-message", 1, false, {}, {}},
        {"file-block", 3, false, {}, {}},
        {"reply-events", 1, false, {}, {}},
        {"reply-commit", 1, true, {"image1.png"}, {}},
    };
    long long replies = 0;
    for (const Round& r : rounds) {
        this->StartArmed(r, true);
        this->session = this->SignIn();
        ASSERT_FALSE(this->session.empty());
        hvtest::WebPostParts(this->port, "/agent/39", {this->Cookie(), "User-Agent: test-browser/1"},
                             {{"qid", qid},
                              {"bodyhtml", "<p>See the screen <img src=\"cid:hvinline-0a1b2c3d-1\"></p>"},
                              {"bodyend", "1"}},
                             {{"hvinline-0a1b2c3d-1.png", picture}});
        this->ExpectKilledThenRestart(r);
        // The reply is its message, its picture and its event, or none of them.
        replies += r.kept ? 1 : 0;
        EXPECT_EQ(replies, this->Count("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 200 AND qid = " + qid));
        EXPECT_EQ(replies,
                  this->Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 300 AND qid = " + qid));
        EXPECT_EQ(replies, this->Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE qid = " + qid));
        this->CheckRound("agent reply", r, "Reply target", true);
        this->Stop();
    }
}

TYPED_TEST(WriteCrashRepair, RequesterReplyWithA3MBPicture)
{
    this->Prepare();
    const std::string picture = hvtest::MakePng(4, 4, 8, 6, true, 3 * 1024 * 1024);
    this->bytes["image1.png"] = picture;
    this->sent = 1;
    const auto target = this->ClosedTicketThroughApi("Requester reply target");
    ASSERT_FALSE(this->HasFailure());
    const Round rounds[] = {
        {"requester-message", 1, false, {}, {}},
        {"file-block", 3, false, {}, {}},
        {"requester-files", 1, false, {}, {}},
        {"requester-events", 1, false, {}, {}},
        {"requester-commit", 1, true, {"image1.png"}, {}},
    };
    long long replies = 0;
    for (const Round& r : rounds) {
        this->StartArmed(r, true);
        hvtest::WebPostParts(this->port, "/?oid=16", {},
                             {{"checkaction", "reply"},
                              {"check_ticketnum", target.tag},
                              {"check_email", "asker@example.test"},
                              {"replytext", "See the screen"},
                              {"replytext_html", "<p>See the screen <img src=\"cid:hvinline-0a1b2c3d-1\"></p>"}},
                             {{"hvinline-0a1b2c3d-1.png", picture}});
        this->ExpectKilledThenRestart(r);
        // The reply is its message, its picture, its event and the reopen with
        // its event, or none of them.
        replies += r.kept ? 1 : 0;
        this->ExpectRequesterReplies(target, replies, 1);
        this->CheckRound("requester reply", r, "Requester reply target", true);
        this->Stop();
    }
}

TYPED_TEST(WriteCrashRepair, MailCreate)
{
    if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
    hvtest::DovecotServer dovecot;
    hvtest::DovecotOptions options;
    options.tls = false;
    options.address = hvtest::PickLoopbackAddress({143});
    std::string error;
    ASSERT_TRUE(dovecot.Start(options, &error)) << error;
    TextBuffer sealed = {};
    sealed.AppendCStr(dovecot.Password().c_str());
    ASSERT_EQ(0, SealSecret(&sealed));
    this->Prepare({"INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                   "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, "
                   "sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (0, 1, 1, 0, 1, "
                   "'" +
                   dovecot.Address() + "', 143, '" + dovecot.User() + "', '" + sealed.CStr() +
                   "', 0, 0, '', '', '', 0, '', '', 0)"});
    sealed.Release();
    this->bytes["notes.txt"] = "the first of two files";
    this->bytes["a-f1n1.bin"] = hvtest::NoiseBytes(1500000, 11);
    this->sent = 2;
    // The intake stores a mail in one transaction: cut short anywhere, it is
    // stored whole from the mailbox at the next start.
    const Round rounds[] = {
        {"create-message", 1, true, {"notes.txt", "a-f1n1.bin"}, {}},
        {"file-block", 2, true, {"notes.txt", "a-f1n1.bin"}, {}},
        {"create-files", 1, true, {"notes.txt", "a-f1n1.bin"}, {}},
        {"create-event", 1, true, {"notes.txt", "a-f1n1.bin"}, {}},
    };
    int n = 0;
    for (const Round& r : rounds) {
        const std::string subject = "Mail round " + std::to_string(++n);
        const std::string boundary = "hvmix" + std::to_string(n);
        ASSERT_TRUE(dovecot.Deliver(
            "From: Ann Lee <mail" + std::to_string(n) + "@example.test>\r\nMessage-ID: <crash." + std::to_string(n) +
            "@example.test>\r\nSubject: " + subject +
            "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
            "boundary=\"" +
            boundary + "\"\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nThe printer jams.\r\n--" +
            boundary +
            "\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
            "filename=\"notes.txt\"\r\n\r\n" +
            this->bytes["notes.txt"] + "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream; name=\"a-f1n1.bin\"\r\nContent-Disposition: attachment; "
            "filename=\"a-f1n1.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Base64Lines(this->bytes["a-f1n1.bin"]) + "--" + boundary + "--\r\n"));
        this->StartArmed(r, false);
        this->ExpectKilledThenRestart(r);
        // The next start's sweep stores the mail.
        for (uint64_t end = hvtest::NowMs() + 240000; hvtest::NowMs() < end; usleep(200000))
            if (this->Count("SELECT COUNT(*) FROM helvn_s_query WHERE subject = '" + subject + "'") > 0 &&
                dovecot.MessageCount() == 0)
                break;
        this->CheckRound("mail create", r, subject);
        this->Stop();
    }
    EXPECT_EQ(0, this->Count("SELECT COUNT(*) FROM helvn_s_query WHERE subject LIKE 'Mail round%' GROUP BY subject "
                             "HAVING COUNT(*) > 1"));
}

// Two requests at once: the reply is held just before it decides whether
// its caller holds a transaction, until a REST create holds its finishing
// transaction open (both hold points); then the reply decides (the announce
// point), the creation goes on, and the reply is killed at one of its steps.
// The reply waited for the creation's transaction and opened its own: after
// the next start the creation is whole, and the reply whole or absent.
template <class B> class RepliesBesideACreation : public WriteCrashRepair<B> {
protected:
    // One round; who names the reply's points ("reply", "requester"); the
    // reply is sent with an agent's session cookie.
    void RunRound(const Round& r, const std::string& who, int n, const std::function<void(std::string)>& reply)
    {
        const std::string deciding = who + "-deciding", decided = who + "-decided";
        this->ArmPoints(deciding + ",create-finish-held", decided);
        this->StartArmed(r, true);
        if (this->HasFatalFailure()) return;
        const std::string cookie = "Cookie: helvn_ses=" + this->SignIn();
        auto replied = std::async(std::launch::async, reply, cookie);
        ASSERT_TRUE(this->WaitForPoint(deciding + ".held")) << this->Log();
        const std::string body = "{\"email\":\"beside" + std::to_string(n) +
                                 "@example.test\",\"name\":\"Bo Ek\",\"subject\":\"Beside round " + std::to_string(n) +
                                 "\",\"description\":\"Help.\",\"deptid\":1,\"priorityid\":1}";
        const int port = this->port;
        auto create = std::async(std::launch::async, [port, body] {
            return hvtest::WebFetch(port, "POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken},
                                    body);
        });
        ASSERT_TRUE(this->WaitForPoint("create-finish-held.held")) << this->Log();
        this->Release(deciding);
        ASSERT_TRUE(this->WaitForPoint(decided + ".passed")) << this->Log();
        this->Release("create-finish-held");
        this->ExpectKilledThenRestart(r);
        create.wait();
        replied.wait();
    }
};
TYPED_TEST_SUITE(RepliesBesideACreation, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(RepliesBesideACreation, AgentReplyKilledAtEachStep)
{
    this->Prepare();
    const std::string qid = this->CreateTicketThroughApi("Beside reply target");
    ASSERT_FALSE(qid.empty());
    const Round rounds[] = {
        {"reply-message", 1, false, {}, {}},
        {"reply-files", 1, false, {}, {}},
        {"reply-events", 1, false, {}, {}},
        {"reply-commit", 1, true, {}, {}},
    };
    long long replies = 0;
    int n = 0;
    for (const Round& r : rounds) {
        n++;
        const int port = this->port;
        this->RunRound(r, "reply", n, [port, qid](std::string cookie) {
            hvtest::WebPostParts(port, "/agent/39", {cookie, "User-Agent: test-browser/1"},
                                 {{"qid", qid}, {"bodyhtml", "<p>Restart the spooler.</p>"}, {"bodyend", "1"}});
        });
        if (this->HasFatalFailure()) return;
        replies += r.kept ? 1 : 0;
        EXPECT_EQ(replies, this->Count("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 200 AND qid = " + qid));
        EXPECT_EQ(replies,
                  this->Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 300 AND qid = " + qid));
        this->CheckRound("agent reply", r, "Beside round " + std::to_string(n), true);
        this->Stop();
    }
}

TYPED_TEST(RepliesBesideACreation, RequesterReplyKilledAtEachStep)
{
    this->Prepare();
    const auto target = this->ClosedTicketThroughApi("Beside requester target");
    ASSERT_FALSE(this->HasFailure());
    const std::string tag = target.tag;
    const Round rounds[] = {
        {"requester-message", 1, false, {}, {}},
        {"requester-files", 1, false, {}, {}},
        {"requester-events", 1, false, {}, {}},
        {"requester-commit", 1, true, {}, {}},
    };
    long long replies = 0;
    int n = 0;
    for (const Round& r : rounds) {
        n++;
        const int port = this->port;
        this->RunRound(r, "requester", n, [port, tag](std::string) {
            hvtest::WebPostParts(port, "/?oid=16", {},
                                 {{"checkaction", "reply"},
                                  {"check_ticketnum", tag},
                                  {"check_email", "asker@example.test"},
                                  {"replytext", "It still jams."}});
        });
        if (this->HasFatalFailure()) return;
        replies += r.kept ? 1 : 0;
        this->ExpectRequesterReplies(target, replies, 0);
        this->CheckRound("requester reply", r, "Beside round " + std::to_string(n), true);
        this->Stop();
    }
}

// Another process holds SQLite's write lock past the busy time-out while a
// creation begins its finish: the ticket is answered as created, the flag
// stays, and the next start records its event.
using SqliteCreationBeside = WriteCrashRepair<hvtest::SqliteBackend>;
TEST_F(SqliteCreationBeside, FinishThatCannotBeginIsRecordedAtTheNextStart)
{
    Prepare();
    ArmPoints("create-finish-begin", "");
    StartArmed({"never", 1, true, {}, {}}, true);
    const std::string body = "{\"email\":\"locked@example.test\",\"name\":\"Bo Ek\",\"subject\":\"Locked round\","
                             "\"description\":\"Help.\",\"deptid\":1,\"priorityid\":1}";
    const int p = port;
    auto create = std::async(std::launch::async, [p, body] {
        return hvtest::WebFetch(p, "POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken}, body);
    });
    ASSERT_TRUE(WaitForPoint("create-finish-begin.held")) << Log();
    ASSERT_TRUE(db->Exec("BEGIN IMMEDIATE"));
    Release("create-finish-begin");
    EXPECT_EQ(201, create.get().status);
    EXPECT_TRUE(proc->WaitForText(LogPath(),
                                  "its created event was not kept - the database refused it; it is "
                                  "recorded at the next start",
                                  300000, logStart))
        << Log();
    ASSERT_TRUE(db->Exec("ROLLBACK"));
    const std::string qid = db->Value("SELECT qid FROM helvn_s_query WHERE subject = 'Locked round'");
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 100 AND qid = " + qid));
    EXPECT_NE(0, Count("SELECT qflags FROM helvn_s_query WHERE qid = " + qid));
    // No AUDIT ticket line of an event that was not stored.
    EXPECT_EQ(std::string::npos, Log().find("(qid " + qid + ") - ")) << Log();
    Stop();

    armEnv.clear();
    logStart = hvtest::SlurpFile(LogPath()).size();
    proc.reset(new hvtest::HelvndProcess(folder.Path()));
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(LogPath(), kStarted, 300000, logStart)) << Log();
    session = SignIn();
    CheckRound("REST create", {"create-finish-begin", 1, true, {}, {kNoEvent}}, "Locked round");
    EXPECT_EQ(0, Count("SELECT qflags FROM helvn_s_query WHERE qid = " + qid));
    Stop();
}

}  // namespace
