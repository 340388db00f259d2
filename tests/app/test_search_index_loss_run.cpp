// A ticket index whose database is gone or whose files are damaged, in a real
// helvnd -console on SQLite with 300 tickets: an empty, missing or emptied
// database beside the filled index stops the start with its FAIL line and
// exit code 1 and leaves the index (and an empty file) byte for byte as they
// were, so that the restored database starts with it; damaged posting lists
// are found by the start's check of their structure, and damage the running
// service meets by the first search; either way the index is made anew and
// filled from the database while the search says it is being rebuilt, never
// that no ticket matches. Only the checker's own verdict counts as damage: a
// checker ended from outside, at its time limit or by the service's stop,
// one that could not be started or loaded, could not open the table or ended
// with a line that names no damage, and a missing one leave the index as it
// was. The checker holds no descriptor of the service's and ends with a
// service killed outright.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "search/hv_search_engine.h"
#include "tests/app/hv_seeded_service.h"
#include "tests/search/hv_index_damage.h"

namespace {

const int kTickets = 300;
const char kNoMatch[] = "No tickets match your search.";
const char kRebuilding[] = "The search index is being rebuilt.";
const char kReady[] = "Search index ready";

class IndexLossRun : public hvtest::SeededService {
protected:
    // 300 tickets of one message each, ticket n holding the word "word<n>",
    // built into the index by a run of the service; the messages of the last
    // `later` tickets are stored after that run and added by one more.
    void SeedAndBuild(int later = 0)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        InsertTickets(db, 1, kTickets, "Printer");
        sqlite3_close(db);
        AddMessages(1, kTickets - later);
        AddAgentAndToken("t0ken-of-the-loss-run");
        // The first run's index is empty: this start builds it from the rows.
        std::filesystem::remove_all(Index());
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        std::string built =
            "Search: built ticket index with " + std::to_string(kTickets - later) + " message documents";
        ASSERT_TRUE(proc->WaitForText(proc->Output(), built)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop());
        if (later == 0) return;
        AddMessages(kTickets - later + 1, kTickets);
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        std::string caughtUp =
            "Search: the ticket index caught up with " + std::to_string(later) + " message(s) written while";
        ASSERT_TRUE(proc->WaitForText(proc->Output(), caughtUp)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop());
    }
    // The messages of tickets first..last.
    void AddMessages(int first, int last)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = PrepareMessageInsert(db);
        for (int q = first; q <= last; q++) {
            sqlite3_bind_int64(st, 1, q);
            sqlite3_bind_int64(st, 2, 1700000000 + q);
            sqlite3_bind_int(st, 3, 100);
            std::string text = "printer toner jam word" + std::to_string(q);
            sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::string Index() const { return proc->Data() + "/hvtindex"; }
    // The agent search's rows for the words.
    std::string Search(const std::vector<std::string>& agent, const std::string& words)
    {
        return hvtest::WebFetch(port, "GET", "/agent/50?q=" + words, agent).body;
    }
    static int Rows(const std::string& body)
    {
        int n = 0;
        for (size_t at = body.find("<tr data-qid=\""); at != std::string::npos;
             at = body.find("<tr data-qid=\"", at + 1))
            n++;
        return n;
    }
    // Polls the agent search until it lists the tickets again, checking every
    // answer on the way: the number that said the index is being rebuilt.
    int SearchUntilFound(const std::vector<std::string>& agent)
    {
        int rebuilding = 0, noMatch = 0, other = 0;
        std::string body;
        for (int i = 0; i < 3000; i++) {
            body = Search(agent, "printer");
            if (body.find(kNoMatch) != std::string::npos)
                noMatch++;
            else if (body.find(kRebuilding) != std::string::npos)
                rebuilding++;
            else if (Rows(body) == 50)
                break;
            else
                other++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(50, Rows(body)) << body;
        EXPECT_EQ(0, noMatch);
        EXPECT_EQ(0, other) << body;
        std::string found = Search(agent, "word123");
        EXPECT_EQ(1, Rows(found)) << found;
        EXPECT_NE(std::string::npos, found.find("<tr data-qid=\"123\"")) << found;
        return rebuilding;
    }
};

TEST_F(IndexLossRun, EmptyDatabaseBesideTheFilledIndexStopsTheStartAndChangesNothing)
{
    SeedAndBuild();
    std::string database = hvtest::SlurpFile(DbPath());
    auto indexFiles = hvtest::FolderFiles(Index());
    ASSERT_FALSE(indexFiles.empty());
    struct Case {
        const char* name;
        void (*arrange)(IndexLossRun* t);
        const char* says;
        bool fileAfter;  // helvn.db exists after the refused start
    } cases[] = {
        {"0-byte file",
         [](IndexLossRun* t) {
             FILE* f = fopen(t->DbPath().c_str(), "w");
             fclose(f);
         },
         " is empty (0 bytes), but the ticket search index ", true},
        {"missing file", [](IndexLossRun* t) { unlink(t->DbPath().c_str()); },
         " does not exist, but the ticket search index ", false},
        {"no message left", [](IndexLossRun* t) { t->Exec("DELETE FROM helvn_s_message"); },
         "The support server database holds no message, but the ticket search index ", true},
    };
    for (const Case& c : cases) {
        c.arrange(this);
        std::string before = hvtest::SlurpFile(DbPath());
        unlink(proc->LogPath().c_str());
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        EXPECT_EQ(1, proc->Wait()) << c.name << "\n" << hvtest::SlurpFile(proc->Output());
        std::string out = hvtest::SlurpFile(proc->Output());
        std::string line = std::string(c.says) + Index() +
                           " holds 300 message document(s) - the database was lost or "
                           "replaced, this is not a new installation.";
        EXPECT_NE(std::string::npos, out.find(line)) << c.name << "\n" << out;
        std::string log = hvtest::SlurpFile(proc->LogPath());
        size_t failed = log.find(line);
        EXPECT_NE(std::string::npos, failed) << c.name << "\n" << log;
        EXPECT_NE(std::string::npos, log.rfind(" [FAIL] ", failed)) << c.name;
        EXPECT_EQ(std::string::npos, log.find("Successfully started Web interface")) << c.name;
        EXPECT_EQ(c.fileAfter, access(DbPath().c_str(), F_OK) == 0) << c.name;
        if (c.fileAfter && before.empty()) {
            EXPECT_EQ("", hvtest::SlurpFile(DbPath())) << c.name;
        }
        EXPECT_FALSE(access((DbPath() + "-wal").c_str(), F_OK) == 0 && before.empty()) << c.name;
        EXPECT_TRUE(indexFiles == hvtest::FolderFiles(Index())) << c.name;
        // The database restored from its copy.
        unlink((DbPath() + "-wal").c_str());
        unlink((DbPath() + "-shm").c_str());
        FILE* f = fopen(DbPath().c_str(), "wb");
        fwrite(database.data(), 1, database.size(), f);
        fclose(f);
    }

    // The restored database starts with the index it was kept for.
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), hvtest::kServiceStarted)) << hvtest::SlurpFile(proc->Output());
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->LogPath()).find(kReady));
    std::string found = Search(SignIn(), "word123");
    EXPECT_EQ(1, Rows(found)) << found;
    EXPECT_NE(std::string::npos, found.find("<tr data-qid=\"123\"")) << found;
    EXPECT_EQ(0, proc->Stop());
}

// The damage is the same every run (a fixed seed) and falls on pages the
// index uses (the checker says so before the start). The start's check of the
// structure finds it; the index is built anew, never searched as it is.
TEST_F(IndexLossRun, DamageFoundAtTheStartIsRebuiltWhileTheSearchSaysSo)
{
    // A second run's commit puts the posting lists' first page back in use.
    SeedAndBuild(1);
    hvtest::DamagePostingLists(Index());
    SearchEngineError damage;
    ASSERT_NE(0, CheckIndexStructure(Index().c_str(), &damage));
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), hvtest::kServiceStarted)) << hvtest::SlurpFile(proc->Output());
    SearchUntilFound(SignIn());
    std::string log = hvtest::SlurpFile(proc->LogPath());
    size_t found = log.find("Search: search repository " + Index() +
                            " could not be recovered and is rebuilt: its posting lists are damaged (");
    EXPECT_NE(std::string::npos, found) << log;
    EXPECT_NE(std::string::npos, log.find("Search: built ticket index with 300 message documents", found)) << log;
    EXPECT_EQ(0, proc->Stop());
}

// Damage that comes while the service runs: the first search meets it, says
// the index is being rebuilt, and the indexer makes it anew at once.
TEST_F(IndexLossRun, DamageMetWhileRunningIsRebuiltAtOnceWhileTheSearchSaysSo)
{
    SeedAndBuild();
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), hvtest::kServiceStarted)) << hvtest::SlurpFile(proc->Output());
    hvtest::DamagePostingListsRoot(Index());
    EXPECT_GE(SearchUntilFound(SignIn()), 1);
    std::string log = hvtest::SlurpFile(proc->LogPath());
    size_t damaged = log.find("Search: the ticket index is damaged (");
    EXPECT_NE(std::string::npos, damaged) << log;
    EXPECT_EQ(log.rfind("Search: the ticket index is damaged ("), damaged) << log;
    EXPECT_NE(std::string::npos, log.find("Search: built ticket index with 300 message documents", damaged)) << log;
    EXPECT_EQ(0, proc->Stop());

    // The next start finds the index made anew sound and ready.
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), hvtest::kServiceStarted));
    log = hvtest::SlurpFile(proc->LogPath());
    EXPECT_EQ(std::string::npos, log.find("being built")) << log;
    EXPECT_EQ(50, Rows(Search(SignIn(), "printer")));
    EXPECT_EQ(0, proc->Stop());
}

// The start's check of the index structure with a stand-in for the engine's
// checker, bound over its path in this test's own mount namespace (helvnd,
// forked from this thread, shares it). Each row is one start of the service;
// the ticket index is compared after that run has stopped, no ticket added.
TEST_F(IndexLossRun, OnlyTheCheckersOwnVerdictMakesTheIndexAnew)
{
    const char kChecker[] = "/usr/bin/xapian-check";
    if (access(kChecker, X_OK) != 0) GTEST_SKIP() << kChecker << " is not installed (package xapian-tools)";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "a mount namespace of its own was refused: " << strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "the mounts could not be made private: " << strerror(errno);
    SeedAndBuild();

    enum Outcome {
        kKept,
        kRebuilt,
        kStopped,  // SIGINT to the service alone during the check
        kKilled,   // SIGKILL to the service alone during the check
        kSound     // no fault found
    };
    const std::string marker = dir.Path() + "/checker-pid";
    const std::string descriptors = dir.Path() + "/checker-fds";
    const std::string loaderLine = "/usr/bin/xapian-check: error while loading shared libraries: libxapian.so.30: "
                                   "cannot open shared object file: No such file or directory";
    const std::string openingLine =
        "xapian-check: DatabaseOpeningError: Couldn't open postlist table: Too many open files";
    auto sh = [](const std::string& body) { return "#!/bin/sh\n" + body + "\n"; };
    struct Row {
        const char* name;
        std::string script;  // the stand-in program; empty: no checker at all
        Outcome outcome;
        std::string why;  // what the line gives as the reason
        bool lowLimit;    // a test build's check time limit of 3 s
    } rows[] = {
        // A stop of the whole service, Ctrl-C on the console, an OOM kill.
        {"ended by SIGTERM", sh("kill -TERM $$; sleep 5"), kKept,
         "the checker was ended by SIGTERM from outside before it finished", false},
        {"ended by SIGINT", sh("kill -INT $$; sleep 5"), kKept,
         "the checker was ended by SIGINT from outside before it finished", false},
        {"ended by SIGKILL", sh("kill -KILL $$; sleep 5"), kKept,
         "the checker was ended by SIGKILL from outside before it finished", false},
        {"error exit naming no fault", sh("exit 3"), kKept, "the checker ended with exit code 3 without naming a fault",
         false},
        {"its interpreter is missing", "#!/nonexistent/hv-checker-interpreter\n", kKept,
         std::string(kChecker) + " could not be started (error 2: No such file or directory)", false},
        {"no checker", "", kKept, std::string(kChecker) + " is not installed (package xapian-tools)", false},
        // Ends with a line that is no verdict on the index.
        {"cannot load its libraries", sh("echo '" + loaderLine + "' >&2; exit 127"), kKept,
         "the checker ended with exit code 127 without a verdict: " + loaderLine, false},
        {"cannot open the table", sh("echo \"" + openingLine + "\"; exit 1"), kKept,
         "the checker ended with exit code 1 without a verdict: " + openingLine, false},
        {"an unknown line", sh("echo 'xapian-check: Unknown exception'; exit 1"), kKept,
         "the checker ended with exit code 1 without a verdict: xapian-check: Unknown exception", false},
        {"hangs past the time limit", sh("exec sleep 300"), kKept,
         "the check did not finish within its time limit of 3 s and was ended", true},
        // The checker's own verdicts.
        {"error exit with a fault line", sh("echo 'xapian-check: DatabaseCorruptError: stand-in fault'; exit 1"),
         kRebuilt, "xapian-check: DatabaseCorruptError: stand-in fault", false},
        {"error exit with a damaged block",
         sh("echo 'Checking postlist'; echo 'xapian-check: DatabaseError: Block 0 item 44: item ends outside "
            "block'; exit 1"),
         kRebuilt, "xapian-check: DatabaseError: Block 0 item 44: item ends outside block", false},
        {"crashes", sh("ulimit -c 0; kill -SEGV $$; sleep 5"), kRebuilt, "the checker crashed reading it: SIGSEGV",
         false},
        // Ctrl-C on the service alone while its checker hangs.
        {"SIGINT to the service during the check", sh("echo $$ > '" + marker + "'; exec sleep 300"), kStopped,
         "the service was asked to stop during the check, which was ended", false},
        // The service killed outright while its checker hangs: the checker
        // goes with it.
        {"SIGKILL to the service during the check", sh("echo $$ > '" + marker + "'; exec sleep 300"), kKilled, "",
         false},
        // What the checker holds open: its own standard streams and pipe.
        {"lists its descriptors", sh("exec ls -ln /proc/self/fd/ > '" + descriptors + "'"), kSound, "", false},
    };
    const std::string standIn = dir.Path() + "/checker";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool none = row.script.empty();
        std::ofstream(standIn, std::ios::binary | std::ios::trunc) << row.script;
        chmod(standIn.c_str(), 0755);
        unlink(marker.c_str());
        // The whole program folder hidden, or the checker replaced.
        const char* target = none ? "/usr/bin" : kChecker;
        int mounted = none ? mount("tmpfs", target, "tmpfs", 0, "size=64k,mode=0755")
                           : mount(standIn.c_str(), target, nullptr, MS_BIND, nullptr);
        if (mounted != 0) GTEST_SKIP() << "the stand-in could not be mounted on " << target << ": " << strerror(errno);
        struct Unmount {
            const char* path;
            ~Unmount() { umount2(path, MNT_DETACH); }
        } unmount{target};
        ASSERT_EQ(none, access(kChecker, F_OK) != 0);

        auto before = hvtest::FolderFiles(Index());
        ASSERT_FALSE(before.empty());
        unlink(proc->LogPath().c_str());
        proc->RemoveEnv("HV_TEST_INDEX_CHECK_MS");
        if (row.lowLimit) proc->AddEnv("HV_TEST_INDEX_CHECK_MS=3000");
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        std::string notChecked = "Search: recovering search repository " + Index() +
                                 " failed, it is used as it is: its structure could not be checked: " + row.why;
        if (row.outcome == kStopped) {
            ASSERT_TRUE(proc->WaitForText(marker, "\n", 300000)) << hvtest::SlurpFile(proc->Output());
            pid_t checker = (pid_t)atoi(hvtest::SlurpFile(marker).c_str());
            ASSERT_GT(checker, 0);
            ASSERT_EQ(0, kill(proc->Pid(), SIGINT));
            EXPECT_EQ(0, proc->Wait(20000)) << hvtest::SlurpFile(proc->Output());
            EXPECT_TRUE(kill(checker, 0) != 0 && errno == ESRCH) << "the checker still runs";
            std::string log = hvtest::SlurpFile(proc->LogPath());
            EXPECT_NE(std::string::npos, log.find("Stop requested while the search indexes were opened")) << log;
            EXPECT_EQ(std::string::npos, log.find(hvtest::kServiceStarted)) << log;
        } else if (row.outcome == kKilled) {
            ASSERT_TRUE(proc->WaitForText(marker, "\n", 300000)) << hvtest::SlurpFile(proc->Output());
            pid_t checker = (pid_t)atoi(hvtest::SlurpFile(marker).c_str());
            ASSERT_GT(checker, 0);
            ASSERT_EQ(0, kill(proc->Pid(), SIGKILL));
            EXPECT_EQ(128 + SIGKILL, proc->Wait(20000));
            // Gone, or a zombie left to whichever process adopted it.
            auto ended = [checker] {
                if (kill(checker, 0) != 0) return errno == ESRCH;
                std::string stat = hvtest::SlurpFile("/proc/" + std::to_string(checker) + "/stat");
                size_t close = stat.rfind(')');
                return close != std::string::npos && close + 2 < stat.size() &&
                       (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
            };
            uint64_t until = hvtest::NowMs() + 5000;
            while (!ended() && hvtest::NowMs() < until) usleep(20000);
            EXPECT_TRUE(ended()) << "the checker still runs 5 s after the service was killed";
            if (!ended()) kill(checker, SIGKILL);
        } else {
            // The stand-in sleeps 300 s: an answer long before shows the limit.
            ASSERT_TRUE(proc->WaitForText(proc->LogPath(), hvtest::kServiceStarted, 120000))
                << hvtest::SlurpFile(proc->Output()) << "\n--- log:\n" << hvtest::SlurpFile(proc->LogPath());
            if (row.outcome == kRebuilt) {
                ASSERT_TRUE(proc->WaitForText(proc->Output(), "Search: built ticket index with 300 message documents"))
                    << hvtest::SlurpFile(proc->Output());
            }
            std::string found = Search(SignIn(), "word123");
            EXPECT_EQ(1, Rows(found)) << found;
            EXPECT_EQ(0, proc->Stop());
        }
        std::string log = hvtest::SlurpFile(proc->LogPath());
        std::string rebuilt = "Search: search repository " + Index() + " could not be recovered and is rebuilt: ";
        if (row.outcome == kKilled || row.outcome == kSound) {
            EXPECT_EQ(std::string::npos, log.find(rebuilt)) << log;
            EXPECT_EQ(std::string::npos, log.find("its structure could not be checked")) << log;
            EXPECT_TRUE(before == hvtest::FolderFiles(Index()));
        }
        if (row.outcome == kSound) {
            // "lrwx------ 1 0 0 64 <date> <fd> -> <target>" a line, the
            // listing's own directory among them.
            std::string listing = hvtest::SlurpFile(descriptors);
            std::vector<std::string> held;
            size_t lineAt = 0;
            for (size_t arrow; (arrow = listing.find(" -> ", lineAt)) != std::string::npos;) {
                size_t end = listing.find('\n', arrow);
                if (end == std::string::npos) end = listing.size();
                size_t fd = listing.rfind(' ', arrow - 1) + 1;
                std::string number = listing.substr(fd, arrow - fd);
                std::string target = listing.substr(arrow + 4, end - arrow - 4);
                if (number.size() == 1 && number[0] >= '0' && number[0] <= '2') {
                    // The listing was sent to a file in place of the pipe.
                    EXPECT_TRUE(number == "1"   ? target == descriptors
                                : number == "0" ? target == "/dev/null"
                                                : target.compare(0, 6, "pipe:[") == 0)
                        << number << " -> " << target;
                } else if (!(target.compare(0, 6, "/proc/") == 0 && target.size() > 3 &&
                             target.compare(target.size() - 3, 3, "/fd") == 0)) {
                    held.push_back(number + " -> " + target);
                }
                lineAt = end;
            }
            EXPECT_NE(std::string::npos, listing.find(" 2 -> pipe:[")) << listing;
            EXPECT_TRUE(held.empty()) << "inherited: " << ::testing::PrintToString(held);
            continue;
        }
        if (row.outcome == kKilled) continue;
        if (row.outcome == kRebuilt) {
            EXPECT_NE(std::string::npos, log.find(rebuilt + "its posting lists are damaged (" + row.why + ")")) << log;
            EXPECT_FALSE(before == hvtest::FolderFiles(Index()));
            continue;
        }
        size_t warned = log.find(notChecked);
        ASSERT_NE(std::string::npos, warned) << log;
        size_t lineStart = log.rfind('\n', warned);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        EXPECT_NE(std::string::npos, log.substr(lineStart, warned - lineStart).find(" [WARN] ")) << log;
        EXPECT_EQ(std::string::npos, log.find(rebuilt)) << log;
        EXPECT_TRUE(before == hvtest::FolderFiles(Index()));
    }
}

}  // namespace
