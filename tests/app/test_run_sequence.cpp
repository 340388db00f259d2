// The run sequence end to end: helvnd -console in temporary data and run
// folders, with HTTP and HTTPS on free loopback ports, stopped by SIGINT; its
// failure paths (port in use, unreadable configuration) and folder and log
// behaviour; and the database start's attempts against scripted steps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/hv_database_start.h"
#include "app/hv_run_sequence.h"
#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_named_objects.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_self_signed_cert.h"
#include "web/hv_web_settings.h"

namespace {

// The log text that shows the web start succeeded. Tests wait for it before they connect or send a
// stop signal, because a true result from Start alone does not mean the ports answer yet.
const char kStarted[] = "Successfully started Web interface";

// Uses lstat, so a symbolic link to a folder does not count as one; a missing path gives false as
// well.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the whole file. Binary mode and the string's own length let NUL, 0x0F and CR LF bytes
// through unchanged. The stream is a temporary that closes at the end of the statement, so the
// file is complete before the next line starts a process on it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A configuration with only HTTP on the given port (the loader completes the rest).
std::string HttpOnlyCnf(int port, std::initializer_list<std::string> more = {})
{
    // HTTPS is switched off by name, since leaving the line out would start it on its default
    // port, 443, which may be taken on the test machine.
    std::string s = hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
    for (const std::string& l : more) s += hvtest::CnfLines({l});
    return s;
}

// Gives the last line without its line end, so callers compare against text that has none. For
// "a\r\nb\r\n" end goes from 6 back to 4, the line feed at 2 is found and "b" is returned. An
// empty text gives an empty string.
std::string LastLine(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    // The search starts at the last character kept, so the line ends just trimmed are not found
    // again. With no earlier line feed the line starts at 0.
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// "MM/DD/YYYY hh:mm:ss AM: [NOTE] " in front of text.
bool HasPrefixFormat(const std::string& line, const std::string& tag, const std::string& text)
{
    // In the shape 9 stands for any digit and X for A or P; other characters, the final space
    // included, must match as they are. Only the form is checked, so 99/99/9999 would pass as a
    // date.
    const char* shape = "99/99/9999 99:99:99 XM: ";
    size_t n = strlen(shape);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char s = shape[i], c = line[i];
        if (s == '9' && !(c >= '0' && c <= '9')) return false;
        if (s == 'X' && c != 'A' && c != 'P') return false;
        if (s != '9' && s != 'X' && s != c) return false;
    }
    // Compares all that follows the 24 characters of the time stamp, so extra text after the
    // expected one fails. A caller whose line still has its line end must include that in text.
    return line.compare(n, std::string::npos, "[" + tag + "] " + text) == 0;
}

// Gives each test its own temporary folder and a helvnd process object on it. Tests write Cnf()
// first, since the configuration is read at the start, then call Start, wait for a log line, and
// Stop or Wait for the exit code.
class RunSequenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hvtest::HoldDefaultPorts();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        // The data folder is made here so that a test can write a configuration into it before the
        // first start.
        mkdir(proc->Data().c_str(), 0700);
        // The environment belongs to the whole test process, so TearDown takes the variable out
        // again; otherwise the next test would inherit this test's folder.
        setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
    }
    void TearDown() override
    {
        // The process object goes first, while its folder still exists: the fixture's members, dir
        // among them, are destroyed only after TearDown.
        proc.reset();
        unsetenv("HELVN_RUNDIR");
    }
    std::string Cnf() const { return proc->Data() + "/helvnd.cnf"; }
    // Starts console mode. The service mode tests call proc->Start themselves with no arguments.
    bool Start() { return proc->Start(HELVND_PATH, {"-console"}); }
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
};

TEST_F(RunSequenceTest, FirstStartOnAnEmptyDataFolder)
{
    rmdir(proc->Data().c_str());  // not even the folder exists
    ASSERT_TRUE(Start());
    // The default HTTPS port 443 may be taken on this machine; either end of the
    // web start is fine here.
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), "eb interface"));
    // The exit code is not checked, because a web start that failed on a taken port 443 ends the
    // process with 1 instead of 0.
    proc->Stop();

    const std::string& data = proc->Data();
    // Compares the whole file, so a change to any default setting, its order or its line ends must
    // also be made in ExpectedDefaultCnf.
    EXPECT_EQ(hvtest::ExpectedDefaultCnf(data), hvtest::SlurpFile(Cnf()));
    struct stat st;
    ASSERT_EQ(0, stat(Cnf().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string log = hvtest::SlurpFile(proc->LogPath());
    // The cut keeps the line feed, which is why the expected text ends in CR LF. If the log has no
    // line feed at all, npos + 1 wraps to 0, the cut is empty and the check fails as it should.
    EXPECT_TRUE(HasPrefixFormat(log.substr(0, log.find('\n') + 1), "NOTE", "Initializing Helvane Support Service\r\n"))
        << log.substr(0, 80);
    EXPECT_TRUE(IsFolder(data + "/aiknowledge"));
    EXPECT_TRUE(IsFolder(data + "/www"));

    std::string certPath = hvtest::DefaultCertificatePath(data);
    ASSERT_EQ(0, stat(certPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    FILE* f = fopen(certPath.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // Both reads use one stream without rewinding, and the PEM reader skips blocks of other types.
    // The key must therefore stand before the certificate in the file: in the other order, reading
    // the key would pass over the certificate and the second read would find none.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, cert);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    EXPECT_STREQ("/C=US/ST=My State/L=My City/O=My Company, Inc./OU=My Department/CN=localhost", subject);
    int days = 0, secs = 0;
    // ASN1_TIME_diff splits the span into whole days and left-over seconds, so 365 and 0 together
    // mean a validity of exactly 365 days.
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(365, days);
    EXPECT_EQ(0, secs);
    // The result is 1 only when the certificate's public key belongs to this private key, so the
    // two blocks of the file are a pair.
    EXPECT_EQ(1, X509_check_private_key(cert, key));
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST_F(RunSequenceTest, ServesHttpAndHttpsUntilSigint)
{
    int httpPort = hvtest::FreeLoopbackPort(), httpsPort = hvtest::FreeLoopbackPort();
    // There is no httpsisen line, so this run also shows that HTTPS is on by default; only its
    // port is moved away from 443.
    WriteText(Cnf(), hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(httpPort),
                                       "httpsport = " + std::to_string(httpsPort)}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    std::string cert = hvtest::DefaultCertificatePath(proc->Data());
    // The portal's home, the bare agent path's redirect, and a REST path without a token.
    const std::pair<const char*, long> answers[] = {{"/", 200}, {"/agent", 301}, {"/api/v1/tickets", 401}};
    // Each path is asked for over both ports, and the two must answer alike. The trace names the
    // path when one of them differs.
    for (const auto& a : answers) {
        SCOPED_TRACE(a.first);
        EXPECT_EQ(a.second, hvtest::WebGet(false, httpPort, a.first).status);
        // The self-signed certificate is handed to the client along with the request. The curl
        // code is checked apart from the status, so a failed TLS connection can be told from a
        // wrong answer.
        hvtest::WebReply tls = hvtest::WebGet(true, httpsPort, a.first, cert);
        EXPECT_EQ(0, tls.curlCode);
        EXPECT_EQ(a.second, tls.status);
    }
    uint32_t words[3] = {0, 0, 0};
    // Has to be read while the service runs, because the section is removed once its publisher
    // closes it. Its three 32-bit words take 12 bytes, which is also the value of the first word;
    // the second is the HTTPS port actually configured above.
    ASSERT_EQ(0, ReadStatusSection(words));
    EXPECT_EQ(12u, words[0]);
    EXPECT_EQ((uint32_t)httpsPort, words[1]);
    EXPECT_EQ(1u, words[2]);

    EXPECT_EQ(0, proc->Stop(SIGINT));
    std::string log = hvtest::SlurpFile(proc->LogPath());
    // LastLine has removed the line end, so the expected text carries none, unlike the check of
    // the first log line in the test above.
    EXPECT_TRUE(HasPrefixFormat(LastLine(log), "NOTE", "Helvane Support Service stopped")) << LastLine(log);
    // The default self-signed certificate loads without a warning.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        log, "\\[NOTE\\] HTTPS certificate loaded: CN=localhost,[^\n]*\\(36[45] days left\\); names none; key RSA "
             "2048 bits; chain 0 intermediate certificate\\(s\\); self-signed; from certificate file: PEM\r?\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("HTTPS certificate warning"));
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->Output())
                                     .find("[web] HTTPS ready: TLS 1.2 or later, forward secrecy (ECDHE) preferred\n"));
    EXPECT_NE(std::string::npos, log.find("Helvane Support Service stopping"));
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->Output()).find("loaded http_isenabled = 1\n"));
}

TEST_F(RunSequenceTest, PortInUseFailsTheStart)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. Binding to
    // all addresses makes helvnd's own bind fail whichever local address it uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 1));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WriteText(Cnf(), HttpOnlyCnf(ntohs(a.sin_port)));
    ASSERT_TRUE(Start());
    // In console mode a failed web start ends with exit code 1. The socket is closed only after
    // the wait, since closing it earlier would free the port for helvnd.
    EXPECT_EQ(1, proc->Wait());
    close(fd);
    std::string log = hvtest::SlurpFile(proc->LogPath());
    EXPECT_NE(std::string::npos, log.find("[FAIL] Failed to start web interface"));
    // The failed start still runs through to the usual last line, so a log that ends in "stopped"
    // does not by itself mean a good run.
    EXPECT_TRUE(HasPrefixFormat(LastLine(log), "NOTE", "Helvane Support Service stopped"));
}

TEST_F(RunSequenceTest, UnreadableConfigurationIsLeftAndTheStartFails)
{
    // A folder in the file's place exists but cannot be read as a file. This works for root too,
    // whom a file without read permission would not stop.
    ASSERT_EQ(0, mkdir(Cnf().c_str(), 0700));
    ASSERT_TRUE(Start());
    EXPECT_EQ(1, proc->Wait());
    EXPECT_TRUE(IsFolder(Cnf()));
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->Output()).find("could not be read"));
    struct stat st;
    // No backup may appear either: what could not be read must not be copied over or moved away.
    EXPECT_NE(0, stat((Cnf() + ".bak").c_str(), &st));
}

TEST_F(RunSequenceTest, MissingConfigurationIsRestoredFromBackup)
{
    int port = hvtest::FreeLoopbackPort();
    // Only the backup exists. The port in it is a free one picked by this test, so the answer on
    // that port shows the backup's settings were used and not the defaults.
    WriteText(Cnf() + ".bak", HttpOnlyCnf(port));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    EXPECT_EQ(200, hvtest::WebGet(false, port, "/").status);
    EXPECT_EQ(0, proc->Stop());
    // The restored file is in place under its normal name, and its lines end in the bytes 0x0F
    // 0x0D 0x0A.
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(Cnf()).find("httpport = " + std::to_string(port) + "\x0f\r\n"));
}

// A data folder named by HELVN_APPDATA of the longest length runs; one byte
// more stops the start, and no other folder (here the registry's, which holds
// a configuration) is used in its place.
TEST_F(RunSequenceTest, OverlongDataFolderVariableStopsTheStart)
{
    std::string other = dir.Path() + "/registry-data";
    WriteText(dir.Path() + "/registry.ini", "[Software\\Helvane\\Support]\nAppDataPath=" + other + "\n");
    mkdir(other.c_str(), 0700);
    WriteText(other + "/helvnd.cnf", HttpOnlyCnf(hvtest::FreeLoopbackPort()));
    // Grows the path to exactly 326 bytes in parts of at most 200 characters, below the file
    // system's limit for one name. From a 20-byte folder the first pass adds "/" and 200
    // characters (221), the second "/" and 104 (326). Each level is made at once, because mkdir
    // creates only the last part of a path.
    std::string longest = dir.Path();
    while (longest.size() < 326) {
        longest += "/" + std::string(std::min<size_t>(200, 326 - longest.size() - 1), 'x');
        mkdir(longest.c_str(), 0700);
    }
    ASSERT_EQ(326u, longest.size());
    WriteText(longest + "/helvnd.cnf", HttpOnlyCnf(hvtest::FreeLoopbackPort()));
    proc->SetDataFolderValue(longest);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(longest + "/logs/helvnd.log", kStarted)) << hvtest::SlurpFile(proc->Output());
    EXPECT_EQ(0, proc->Stop());

    // One more byte gives 327. No such folder is created, since the value has to be refused for
    // its length before anything is looked up.
    proc->SetDataFolderValue(longest + "y");
    // With the two outputs apart, the test can ask for the message on standard error and for
    // nothing at all on standard output.
    proc->SeparateErrorOutput();
    ASSERT_TRUE(Start());
    EXPECT_EQ(1, proc->Wait());
    std::string expected = "Helvane Support Service stopped: HELVN_APPDATA is 327 bytes long (limit 326), so the data "
                           "folder it names cannot be used, and no other folder is used in its place. Shorten it or "
                           "remove it, then start the service again.\n";
    EXPECT_TRUE(HasPrefixFormat(hvtest::SlurpFile(proc->ErrorOutput()), "FAIL", expected))
        << hvtest::SlurpFile(proc->ErrorOutput());
    EXPECT_EQ("", hvtest::SlurpFile(proc->Output()));
    std::vector<std::string> names;
    // The configuration written above must be the only entry: a log, a database or a lock file
    // here would show that helvnd had fallen back to this folder.
    for (const auto& entry : std::filesystem::directory_iterator(other)) names.push_back(entry.path().filename());
    EXPECT_EQ(std::vector<std::string>{"helvnd.cnf"}, names);
}

// The link points to a real folder that could be used, so it is refused for being a link. Error 40
// is ELOOP on Linux, the code an open that must not follow links gives. The start goes on with a
// warning, unlike the configuration errors that end it.
TEST_F(RunSequenceTest, KnowledgeFolderLinkIsRefusedAndTheRunGoesOn)
{
    std::string target = dir.Path() + "/elsewhere";
    mkdir(target.c_str(), 0700);
    ASSERT_EQ(0, symlink(target.c_str(), (proc->Data() + "/aiknowledge").c_str()));
    int port = hvtest::FreeLoopbackPort();
    WriteText(Cnf(), HttpOnlyCnf(port));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted));
    EXPECT_EQ(0, proc->Stop());
    std::string log = hvtest::SlurpFile(proc->LogPath());
    std::string expected = "[WARN] Knowledge sources folder could not be created (" + proc->Data() +
                           "/aiknowledge, error 40: Too many levels of symbolic links) - it is not read in this run";
    EXPECT_NE(std::string::npos, log.find(expected)) << log;
}

// Each case puts damaged bytes beside a good backup and expects exit code 1, one line with the
// reason on standard error, and both files unchanged. A backup is taken up by itself only when the
// configuration is missing, not when it is damaged.
TEST_F(RunSequenceTest, DamagedConfigurationStopsTheStartAndChangesNothing)
{
    const char* kLineEndReason =
        "its lines end in plain line ends instead of the bytes 0x0F 0x0D 0x0A, so settings in it would be lost";
    std::string good = HttpOnlyCnf(hvtest::FreeLoopbackPort(), {"dbtype = 2"});
    std::string noisy(4096, 'a');
    unsigned seed = 70;
    // The seed is fixed, so a failure can be repeated with the same bytes. The NUL set at 17 makes
    // the expected reason hold whatever the sequence gives.
    for (char& c : noisy) c = (char)(rand_r(&seed) & 0xff);
    noisy[17] = 0;
    std::mt19937 random(100);
    std::string text(4000, 'x');
    // The sum runs from 1 to 255, so no NUL gets in and the file has to be refused for having no
    // readable line instead.
    for (char& c : text) c = (char)(1 + random() % 255);
    struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"4 KiB of random bytes with NULs", noisy, "it holds NUL bytes"},
        {"2 MiB of text", std::string(2 * 1024 * 1024, 'k'), "it is larger than 1 MiB"},
        {"4,000 random bytes without a NUL", text, "no line of it can be read as a setting"},
        // Written by hand with plain line ends: read as the one line the 0x0F split
        // makes, it would start on the defaults (HTTP off) and be rewritten.
        {"LF lines led by [wwwinfo]", "[wwwinfo]\nhttpisen = 1\nhttpport = 8080\nhttpsisen = 0\n", kLineEndReason},
        {"LF lines led by a comment", "# hand made\nhttpisen = 1\nhttpport = 8080\nhttpsisen = 0\n", kLineEndReason},
    };
    proc->SeparateErrorOutput();
    // The cases share one data folder, so each writes both files anew. A start that changed either
    // of them would be caught in its own case and not carried into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(Cnf(), c.bytes);
        WriteText(Cnf() + ".bak", good);
        ASSERT_TRUE(Start());
        EXPECT_EQ(1, proc->Wait());
        std::string line = "Helvane Support Service stopped: its configuration file " + Cnf() + " is damaged (" +
                           c.reason +
                           "). It was left unchanged; restore it from helvnd.cnf.bak or remove it, then start the "
                           "service again.\n";
        // The whole error output is compared, so a second message, or a line left from the case
        // before, would fail here.
        EXPECT_TRUE(HasPrefixFormat(hvtest::SlurpFile(proc->ErrorOutput()), "FAIL", line))
            << hvtest::SlurpFile(proc->ErrorOutput());
        EXPECT_EQ("", hvtest::SlurpFile(proc->Output()));
        // Compared as a plain condition, so that a failure does not print up to 2 MiB of bytes.
        EXPECT_TRUE(hvtest::SlurpFile(Cnf()) == c.bytes);
        EXPECT_EQ(good, hvtest::SlurpFile(Cnf() + ".bak"));
    }
}

// First tries at a settings file by hand, each in a fresh folder: a misspelt or
// unknown key stops the start whatever the line ends, and the file is left as
// it is; a file of only a comment is kept whole before the start rewrites it
// with the defaults (as helvnd.cnf.bak, or under a dated name beside an
// existing one), and the log names the copy.
TEST_F(RunSequenceTest, HandWrittenSettingsAreKeptOrRefused)
{
    // Differs from the comment-only file under test, so the copy that was already there can be
    // told from the one the start makes.
    const std::string older = HttpOnlyCnf(8001);
    struct {
        const char* what;
        std::string bytes;
        // refused means the start ends with 1 and changes nothing; bakBefore means a
        // helvnd.cnf.bak exists already, so the copy has to go under a dated name.
        bool refused, bakBefore;
    } cases[] = {
        {"a typo after [wwwinfo] and LF", "[wwwinfo]\nhttport = 8300", true, false},
        {"the same typo with the file's own line ends", hvtest::CnfLines({"[wwwinfo]", "httport = 8300"}), true, false},
        {"unknown keys after [wwwinfo] and LF", "[wwwinfo]\nfoo = 1\nbar = 2", true, false},
        {"a comment", "# settings go here later", false, false},
        {"a comment beside a .bak", "# settings go here later\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder and process of its own for each case, in place of the fixture's: a backup or
        // dated copy left by one case would change which name the next one gets.
        hvtest::WebTempDir fresh;
        hvtest::HelvndProcess p(fresh.Path());
        mkdir(p.Data().c_str(), 0700);
        const std::string cnf = p.Data() + "/helvnd.cnf";
        WriteText(cnf, c.bytes);
        if (c.bakBefore) WriteText(cnf + ".bak", older);
        p.SeparateErrorOutput();
        ASSERT_TRUE(p.Start(HELVND_PATH, {"-console"}));
        if (c.refused) {
            EXPECT_EQ(1, p.Wait());
            EXPECT_NE(std::string::npos, hvtest::SlurpFile(p.ErrorOutput())
                                             .find("Helvane Support Service stopped: its configuration file " + cnf +
                                                   " is damaged (no line of it can be read as a setting)."))
                << hvtest::SlurpFile(p.ErrorOutput());
            EXPECT_TRUE(hvtest::SlurpFile(cnf) == c.bytes);
            // A refused file is not copied either, since it still stands unchanged under its own
            // name.
            EXPECT_FALSE(std::filesystem::exists(cnf + ".bak"));
            continue;
        }
        // HTTPS on 443 may be taken here: either end of the web start will do.
        ASSERT_TRUE(p.WaitForText(p.LogPath(), "eb interface")) << hvtest::SlurpFile(p.ErrorOutput());
        p.Stop();
        const std::vector<std::string> dated = hvtest::DatedConfigCopies(cnf);
        // Checked with ASSERT because the next line takes dated[0]. Without an earlier backup
        // there must be no dated copy, as the plain .bak name was free.
        ASSERT_EQ(c.bakBefore ? 1u : 0u, dated.size());
        const std::string kept = c.bakBefore ? dated[0] : cnf + ".bak";
        EXPECT_TRUE(hvtest::SlurpFile(kept) == c.bytes);
        if (c.bakBefore) {
            // The older backup must survive; overwriting it with a file that is only a comment
            // would lose the last real settings.
            EXPECT_EQ(older, hvtest::SlurpFile(cnf + ".bak"));
        }
        const std::string note = "The whole of helvnd.cnf was kept as " + kept + " before it was rewritten";
        EXPECT_NE(std::string::npos, hvtest::SlurpFile(p.LogPath()).find("[WARN] " + note))
            << hvtest::SlurpFile(p.LogPath());
        EXPECT_NE(std::string::npos, hvtest::SlurpFile(p.Output()).find(note));
        // After the copy is made, the file is the same as after a first start on an empty folder.
        EXPECT_EQ(hvtest::ExpectedDefaultCnf(p.Data()), hvtest::SlurpFile(cnf));
    }
}

TEST_F(RunSequenceTest, SecondInstanceOnTheSameDataFolderStopsAtOnce)
{
    WriteText(Cnf(), HttpOnlyCnf(hvtest::FreeLoopbackPort()));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    // Taken before the second instance starts, so that anything that instance might add to the
    // shared log comes after this length.
    std::string log = hvtest::SlurpFile(proc->LogPath());

    hvtest::WebTempDir other;
    hvtest::HelvndProcess second(other.Path());
    // The second process keeps its own temporary folder and shares only the data folder, so that
    // folder alone must be what makes it stop.
    second.SetDataFolderValue(proc->Data());
    ASSERT_TRUE(second.Start(HELVND_PATH, {"-console"}));
    EXPECT_EQ(1, second.Wait());
    EXPECT_EQ("Helvane Support Service is already running on the data folder " + proc->Data() +
                  " - this instance stops\n",
              hvtest::SlurpFile(second.Output()));
    // The running service's own background lines (the search indexer finishing) may follow; the second
    // instance adds nothing.
    std::string after = hvtest::SlurpFile(proc->LogPath());
    EXPECT_EQ(log, after.substr(0, log.size()));
    // The search begins behind the earlier text, because the first instance's own start line
    // stands there and would match.
    EXPECT_EQ(std::string::npos, after.find("Initializing Helvane Support Service", log.size()));
    EXPECT_EQ(0, proc->Stop());
}

// Runs argv as the user nobody; its exit code.
int RunAsNobody(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The switch of user happens in setpriv, in the child, so the test process keeps its root
        // rights. Clearing the groups matters: a group kept from root could open files that nobody
        // cannot.
        std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // execv wants writable pointers and a null at the end. They point into the strings of all,
        // which must not change from here on.
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit ends the child without running the test program's
        // exit handlers or flushing its copied output buffers a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as 128, so it is never taken for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Gives 0 for a path that does not exist. Callers use that to skip files that may be absent, or
// compare with 0600 where the file has to be there.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(RunSequenceTest, OtherUsersCannotReadTheDatabaseFreshOrUpgraded)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // Every folder above the data folder is open to all, so only the service's
    // own modes keep nobody out; a world-readable file proves the way is open.
    chmod(dir.Path().c_str(), 0755);
    WriteText(dir.Path() + "/public.txt", "open");
    chmod((dir.Path() + "/public.txt").c_str(), 0644);
    ASSERT_EQ(0, RunAsNobody({"/bin/cat", dir.Path() + "/public.txt"}));

    const std::string db = proc->Data() + "/helvn.db";
    // The order matters: the second pass works on the database the first one left, opens its modes
    // as an older setup would have, and expects the start to close them again.
    for (bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "an older, open data folder" : "a fresh data folder");
        if (upgraded) {
            // As an older version and `mkdir -p` left them.
            for (const char* f : {"/helvn.db", "/helvn.db-wal", "/helvn.db-shm", "/hvsearch.lock"})
                chmod((proc->Data() + f).c_str(), 0644);
            chmod(proc->Data().c_str(), 0755);
        } else {
            // Even a new folder begins open to all, so the narrow mode checked below must come
            // from helvnd and not from the fixture's 0700.
            chmod(proc->Data().c_str(), 0755);
            WriteText(Cnf(), HttpOnlyCnf(hvtest::FreeLoopbackPort()));
        }
        unlink(proc->LogPath().c_str());  // the started line to wait for is this run's
        ASSERT_TRUE(Start());
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        // The mask covers group write and all rights of others. 0750 passes; 0755 leaves 0005 and
        // fails.
        EXPECT_EQ(0u, ModeOf(proc->Data()) & 0027);
        for (const char* f : {"/helvn.db", "/helvn.db-wal", "/helvn.db-shm", "/hvsearch.lock"}) {
            mode_t mode = ModeOf(proc->Data() + f);
            // SQLite's -wal and -shm files come and go with its connections, so a missing one is
            // no failure. The database itself is checked without this allowance just below.
            if (mode) EXPECT_EQ(0600u, mode) << f;
        }
        EXPECT_EQ(0600u, ModeOf(db));
        EXPECT_NE(0, RunAsNobody({"/bin/cat", db}));
        EXPECT_EQ(0, proc->Stop());
        // Asked again after the stop, since closing the database may write to its files once more.
        EXPECT_NE(0, RunAsNobody({"/bin/cat", db}));
    }
}

// Run as another user on a folder it cannot write, helvnd says on standard
// error which folder failed, that its log went there, and why the database
// did not open.
TEST_F(RunSequenceTest, UnwritableDataFolderSaysWhyOnStandardError)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // A trial run: helvnd ends with 1 on an unknown switch, so any other code means nobody could
    // not even execute it, for example because the build folder is closed to other users.
    if (RunAsNobody({HELVND_PATH, "-nosuchswitch"}) != 1) GTEST_SKIP() << "nobody cannot run this build's helvnd";
    chmod(dir.Path().c_str(), 0755);
    // The run folder is opened to nobody, so that the data folder is the one place that cannot be
    // written.
    chmod((dir.Path() + "/run").c_str(), 0777);
    ASSERT_EQ(0, chown(proc->Data().c_str(), 65534, 65534));
    // nobody owns the folder and may list and enter it but not write. Run as root the mode would
    // have no effect, hence the change of user.
    ASSERT_EQ(0, chmod(proc->Data().c_str(), 0500));
    proc->SeparateErrorOutput();
    // setpriv replaces itself with the program it starts, so the process that Stop signals later
    // is helvnd itself.
    ASSERT_TRUE(proc->Start("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "--", HELVND_PATH, "-console"}));
    const std::string denied = " (error 13: Permission denied)";
    // The errors follow from one another: the logs folder is denied (13), so opening a log file
    // inside it finds no such folder (2), and SQLite cannot create its file (14).
    const std::string lines[] = {
        "WARNING: the data folder " + proc->Data() + "/logs could not be created" + denied + "\n",
        "[WARN] The log file " + proc->LogPath() + " could not be opened (error 2: No such file or directory)" +
            " - the log lines of this run go to standard error\n",
        "[FAIL] Failed to access support server database: unable to open database file (SQLite result code 14)\n",
    };
    for (const std::string& line : lines)
        EXPECT_TRUE(proc->WaitForText(proc->ErrorOutput(), line)) << hvtest::SlurpFile(proc->ErrorOutput());
    proc->Stop(SIGINT);
    // The space after the path matters. The expected warning names the logs folder below it; the
    // same warning for the data folder itself, which does exist, must not appear.
    EXPECT_EQ(std::string::npos,
              hvtest::SlurpFile(proc->ErrorOutput()).find("the data folder " + proc->Data() + " could"));
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(proc->Output()).find("WARNING: the data folder"));
}

// Makes folder read-only for the calling thread and the processes it starts
// from now on, in a mount namespace of their own; the mount goes with the
// guard. Why() is empty when the mount stands.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const std::string& folder) : folder_(folder)
    {
        // The steps build on each other. The thread gets its own mount namespace, its mounts are
        // made private so that nothing spreads back to the system, and the folder is bound onto
        // itself to become a mount that can be changed alone. It takes root rights, and a refusal
        // is kept in why_.
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("making the mounts private: ") + strerror(errno);
        } else if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("bind mount: ") + strerror(errno);
        } else {
            // Set before the remount, so the destructor removes the bind mount even if making it
            // read-only fails.
            mounted_ = true;
            if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                why_ = std::string("read-only remount: ") + strerror(errno);
        }
    }
    ~ReadOnlyMount()
    {
        // Detaching works even while something still has a file open there; a plain unmount would
        // be refused as busy.
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    const std::string& Why() const { return why_; }

private:
    std::string folder_, why_;
    bool mounted_ = false;
};

TEST_F(RunSequenceTest, ReadOnlyDataFolderSaysWhyOnStandardError)
{
    // A normal run comes first so that the configuration, log and database exist. The second run
    // then fails on writing them and not on finding them missing.
    WriteText(Cnf(), HttpOnlyCnf(hvtest::FreeLoopbackPort()));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    ASSERT_EQ(0, proc->Stop());
    const std::string log = hvtest::SlurpFile(proc->LogPath());

    // Must stand before Start, because the child takes over the mount namespace of the thread that
    // starts it. As a local it is also gone before the fixture cleans up its folder. Unlike file
    // modes, a read-only mount holds for root too.
    ReadOnlyMount readOnly(proc->Data());
    if (!readOnly.Why().empty()) GTEST_SKIP() << "no read-only mount here: " << readOnly.Why();
    proc->SeparateErrorOutput();
    ASSERT_TRUE(Start());
    EXPECT_EQ(1, proc->Wait());
    const std::string errors = hvtest::SlurpFile(proc->ErrorOutput());
    const std::string readOnlyError = " (error 30: Read-only file system)";
    EXPECT_NE(std::string::npos,
              errors.find("WARNING: the data folder " + proc->Data() + " cannot be written" + readOnlyError +
                          " - the configuration, the log, the SQLite database "
                          "and the search index cannot be kept there\n"))
        << errors;
    EXPECT_NE(std::string::npos, errors.find("[WARN] The log file " + proc->LogPath() + " could not be opened" +
                                             readOnlyError + " - the log lines of this run go to standard error\n"));
    // SQLite's generic text of its result code (which code depends on what
    // the read-only files let SQLite try first), never the database's own message.
    const std::string check = "[FAIL] Support server database check failed: ";
    const size_t at = errors.find(check);
    ASSERT_NE(std::string::npos, at) << errors;
    // Takes the text between the fixed start and the end of that line: the distance from at to the
    // line feed, less the length of the start.
    const std::string reason = errors.substr(at + check.size(), errors.find('\n', at) - at - check.size());
    const size_t code = reason.rfind(" (SQLite result code ");
    ASSERT_NE(std::string::npos, code) << reason;
    // atoi stops at the closing bracket. The line is then rebuilt from this number with
    // sqlite3_errstr, so the text must fit whichever code SQLite gave and nothing may be added to
    // it.
    const int number = atoi(reason.c_str() + code + strlen(" (SQLite result code "));
    EXPECT_EQ(std::string(sqlite3_errstr(number)) + " (SQLite result code " + std::to_string(number) + ")", reason);
    EXPECT_NE(std::string::npos,
              errors.find("[FAIL] Database startup failed after 3 attempts - the service stops (exit code 1)\n"));
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(proc->Output()).find("[FAIL]"));
    // Still as the first run left it: the second run's lines went to standard error.
    EXPECT_EQ(log, hvtest::SlurpFile(proc->LogPath()));
}

TEST_F(RunSequenceTest, LogRollsOverAtTheConfiguredSize)
{
    int port = hvtest::FreeLoopbackPort();
    WriteText(Cnf(), HttpOnlyCnf(port, {"logrollbytes = 1000"}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted));
    EXPECT_EQ(0, proc->Stop());
    std::string log = hvtest::SlurpFile(proc->LogPath());
    // Found at position 0, so the file in use begins with the rollover note. One start and stop
    // writes more than 1000 bytes, which is enough to trigger it.
    EXPECT_EQ(0u, log.find("Rolled file (rollover size was set to 1000 bytes)\r\n")) << log.substr(0, 120);
}

TEST_F(RunSequenceTest, LoggingOffWritesNoLine)
{
    int port = hvtest::FreeLoopbackPort();
    WriteText(Cnf(), HttpOnlyCnf(port, {"logison = 0"}));
    ASSERT_TRUE(Start());
    // With logging off there is no started line to wait for, so the home page is asked for every
    // 50 ms until it answers, for at most a minute.
    uint64_t end = hvtest::NowMs() + 60000;
    while (hvtest::WebGet(false, port, "/").status != 200 && hvtest::NowMs() < end) usleep(50000);
    EXPECT_EQ(0, proc->Stop());
    EXPECT_EQ("", hvtest::SlurpFile(proc->LogPath()));
}

// Writes the key of a key-and-certificate PEM file to its own file, encrypted
// with pass (or in the clear when pass is empty).
bool ExtractKey(const std::string& from, const std::string& to, const std::string& pass)
{
    FILE* in = fopen(from.c_str(), "r");
    if (!in) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    fclose(in);
    FILE* out = fopen(to.c_str(), "w");
    // Both writers return 1 on success, and a missing key or output file ends the test before they
    // are called. With no callback given, OpenSSL takes the last argument as a pass phrase ending
    // in NUL, hence c_str.
    bool ok = key && out &&
              (pass.empty() ? PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                        (void*)pass.c_str())) == 1;
    if (out) fclose(out);
    EVP_PKEY_free(key);
    return ok;
}

// Makes the sealed form of a secret as a configuration value, or an empty string if sealing fails.
// The result is copied out before the buffer is released.
std::string SealedLower(const std::string& plain)
{
    TextBuffer t;
    t.Init();
    t.Assign(plain.data(), (int32_t)plain.size());
    std::string s = SealSecret(&t) == 0 ? t.CStr() : "";
    t.Release();
    // Lower case on purpose: the encrypted key test then shows that the value can still be
    // unsealed in this form. The cast keeps tolower within the range it is defined for.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

TEST_F(RunSequenceTest, BadKeyFileFallsBackToTheKeyInTheCertificate)
{
    std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
    // The file holds the certificate and its own key, which is what makes the fallback possible
    // when the separate key file is useless.
    ASSERT_EQ(0, CreateSelfSignedCertificate(cert.c_str()));
    WriteText(key, "this is no key\n");
    int port = hvtest::FreeLoopbackPort();
    // The last two settings have nothing to do with the key; they are here so that the same run
    // shows their start messages too.
    WriteText(Cnf(), hvtest::CnfLines({"httpsport = " + std::to_string(port), "wwwsslcert = " + cert,
                                       "wwwsslpkey = " + key, "wwwsescookie = 0", "outboundtlsverify = 0"}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->LogPath());
    EXPECT_EQ(200, hvtest::WebGet(true, port, "/", cert).status);
    EXPECT_EQ(0, proc->Stop());
    std::string log = hvtest::SlurpFile(proc->LogPath());
    // The failed first try is logged as a failure even though HTTPS comes up afterwards, so a
    // [FAIL] line here does not mean the service is down.
    for (const char* line : {
             "[FAIL] HTTPS certificate could not be loaded",
             "[WARN] HTTPS: the certificate did not load with the configured private key file (wwwsslpkey)",
             "[WARN] HTTPS started WITHOUT the configured private key file (wwwsslpkey)",
             "[NOTE] wwwsescookie=0 selected: header session mode - agents sign in via a browser as usual",
         })
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    EXPECT_NE(std::string::npos,
              log.find("[NOTE] HTTPS certificate source: files (certificate " + cert + ", key " + key + ")"));
    EXPECT_NE(std::string::npos,
              hvtest::SlurpFile(proc->Output())
                  .find("WARNING: outbound TLS certificate verification is DISABLED (outboundtlsverify = 0)\n"));
}

TEST_F(RunSequenceTest, EncryptedKeyOpensWithTheSealedPassPhrase)
{
    std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
    ASSERT_EQ(0, CreateSelfSignedCertificate(cert.c_str()));
    // The certificate file still holds the same key in the clear, so an answer over HTTPS is not
    // enough: the missing [FAIL] line below shows that no fallback took place.
    ASSERT_TRUE(ExtractKey(cert, key, "correct horse"));
    int port = hvtest::FreeLoopbackPort();
    WriteText(Cnf(), hvtest::CnfLines({"httpsport = " + std::to_string(port), "wwwsslcert = " + cert,
                                       "wwwsslpkey = " + key, "wwwsslpkeypp = " + SealedLower("correct horse")}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->LogPath());
    EXPECT_EQ(301, hvtest::WebGet(true, port, "/agent", cert).status);
    EXPECT_EQ(0, proc->Stop());
    std::string log = hvtest::SlurpFile(proc->LogPath());
    EXPECT_EQ(std::string::npos, log.find("[FAIL]"));
    // The log may say that a pass phrase is set but must never contain it.
    EXPECT_EQ(std::string::npos, log.find("correct horse"));
    EXPECT_NE(std::string::npos, log.find(", password set)"));
}

// Service mode under a stand-in for systemd: the notify datagrams helvnd
// sends, read as they come (a full socket queue would block the sender).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path)
    {
        // A datagram socket keeps the reports apart: one send by helvnd is one recv and one entry
        // in messages_. It is bound in the constructor, so the address exists before the process
        // starts.
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // recv gives up after 50 ms, so the reader looks at done_ regularly and can end when no
        // more datagrams come.
        timeval tv = {0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] {
            char buf[512];
            while (!done_.load()) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> g(lock_);
                messages_.emplace_back(buf, (size_t)n);
            }
        });
    }
    ~NotifySocket()
    {
        // The order matters: the reader is told to stop and joined before the socket is closed, so
        // it never reads from a closed descriptor.
        done_.store(true);
        reader_.join();
        close(fd_);
    }
    // The datagrams once one starting with `last` has been read (the process has
    // ended, its last datagrams may still be queued), or after 2 min.
    std::vector<std::string> MessagesThrough(const std::string& last)
    {
        // A missing report does not block the test: after the time limit the messages read so far
        // are returned and the caller's checks fail on them.
        uint64_t end = hvtest::NowMs() + 120000;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock_);
                // rfind from position 0 tests for the start of the text. The list is returned as a
                // copy made under the lock, as the reader may still be adding to it.
                for (const std::string& m : messages_)
                    if (m.rfind(last, 0) == 0) return messages_;
                if (hvtest::NowMs() >= end) return messages_;
            }
            usleep(5000);
        }
    }

private:
    int fd_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

// The "Stopping (step N)" numbers of the datagrams, in order.
std::vector<int> StopSteps(const std::vector<std::string>& messages)
{
    std::vector<int> steps;
    for (const std::string& m : messages) {
        size_t at = m.find("Stopping (step ");
        // 15 is the length of "Stopping (step ", so atoi starts at the number and stops at the
        // bracket: "Stopping (step 7)" gives 7.
        if (at != std::string::npos) steps.push_back(atoi(m.c_str() + at + 15));
    }
    return steps;
}

TEST_F(RunSequenceTest, ServiceModeReportsRunningStopStepsAndStopped)
{
    NotifySocket notify(dir.Path() + "/notify");
    // These two variables go to the child alone; together with the missing -console they make it
    // run as a service that reports to the socket above.
    proc->AddEnv("HELVN_SERVICE_MANAGER=systemd");
    proc->AddEnv("NOTIFY_SOCKET=" + dir.Path() + "/notify");
    int port = hvtest::FreeLoopbackPort();
    WriteText(Cnf(), HttpOnlyCnf(port));
    ASSERT_TRUE(proc->Start(HELVND_PATH, {}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    EXPECT_EQ(0, proc->Stop(SIGTERM));
    std::vector<std::string> messages = notify.MessagesThrough("STATUS=Stopped");
    ASSERT_FALSE(messages.empty());
    bool ready = false;
    for (const std::string& m : messages) ready = ready || m.find("READY=1") != std::string::npos;
    EXPECT_TRUE(ready);
    // The control's stop-pending report, then one per stop step: search indexer,
    // six workers, web interface, search index shutdown.
    std::vector<int> steps = StopSteps(messages);
    // 1 + 1 + 6 + 1 + 1 makes 10. Adding or removing a worker or a stop step changes this number.
    ASSERT_EQ(10u, steps.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ((int)i + 1, steps[i]);
    EXPECT_EQ("STATUS=Stopped (exit code 0, service exit code 0)", messages.back());
}

TEST_F(RunSequenceTest, ServiceModeWebFailureAsksForNoRestart)
{
    NotifySocket notify(dir.Path() + "/notify");
    proc->AddEnv("HELVN_SERVICE_MANAGER=systemd");
    proc->AddEnv("NOTIFY_SOCKET=" + dir.Path() + "/notify");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 1));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WriteText(Cnf(), HttpOnlyCnf(ntohs(a.sin_port)));
    ASSERT_TRUE(proc->Start(HELVND_PATH, {}));
    // The same failure as in console mode, but here the exit code is 2 and not 1, while the last
    // status still reports 0 for both codes.
    EXPECT_EQ(2, proc->Wait());
    close(fd);
    std::vector<std::string> messages = notify.MessagesThrough("STATUS=Stopped");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("STATUS=Stopped (exit code 0, service exit code 0)", messages.back());
}

// The database start against scripted steps, its lines read from a real log.
struct ScriptedDatabase {
    // The first connect is not in this list, because its result is handed to RunDatabaseStart as
    // an argument.
    std::vector<int> connects;  // results of the connects after the first, in order
    size_t nextConnect = 0;
    std::vector<int> schemas;  // createSchema results per call
    size_t nextSchema = 0;
    int created = 0, errors = 0;
    int load = 0;
    int disconnects = 0;
};

// Past the end of the list a connect fails with -1, so a case that allows more attempts than it
// lists does not open by accident.
int ScriptConnect(void* c, ServiceConfig*)
{
    auto* s = static_cast<ScriptedDatabase*>(c);
    return s->nextConnect < s->connects.size() ? s->connects[s->nextConnect++] : -1;
}
int ScriptSchema(void* c, int* created, int* errors)
{
    auto* s = static_cast<ScriptedDatabase*>(c);
    *created = s->created;
    *errors = s->errors;
    // Past the end of the list the schema step succeeds, the opposite of the connect, so cases
    // that are not about the schema can leave it empty.
    return s->nextSchema < s->schemas.size() ? s->schemas[s->nextSchema++] : 0;
}
void ScriptMigrate(void*, ServiceConfig*) {}
int ScriptLoad(void* c)
{
    return static_cast<ScriptedDatabase*>(c)->load;
}
void ScriptDisconnect(void* c)
{
    static_cast<ScriptedDatabase*>(c)->disconnects++;
}

TEST(DatabaseStart, AttemptsAndOutcomes)
{
    hvtest::WebTempDir dir;
    // The stop event lives in the run folder, so this keeps it apart from that of a service
    // running on the machine.
    setenv("HELVN_RUNDIR", dir.Path().c_str(), 1);
    struct Case {
        const char* name;
        int first;
        // Example, "answers on the third attempt": first is -1, connects gives -1 and then 0, so
        // two retry lines come before the third attempt opens. The schema list is empty and counts
        // as success, and created = 1 brings the "Initialized" line in place of "check succeeded".
        std::vector<int> connects, schemas;
        // created and errors are reported by every schema call. With created = 1 and a schema that
        // keeps failing, the outcome also carries firstTimeIncomplete = 1 and the error count, 4
        // in that case.
        int created, errors, load;
        bool stopSet;
        int outcome, firstTimeIncomplete, errorCount;
        std::vector<const char*> lines;
    } cases[] = {
        {"opens at once",
         0,
         {},
         {},
         0,
         0,
         0,
         false,
         kDatabaseOpened,
         0,
         0,
         {"[NOTE] Successfully accessed support server database", "[NOTE] Support server database check succeeded",
          "[NOTE] Successfully loaded configuration from support server database"}},
        {"answers on the third attempt",
         -1,
         {-1, 0},
         {},
         1,
         0,
         0,
         false,
         kDatabaseOpened,
         0,
         0,
         {"[WARN] Database startup step failed (attempt 1 of 3) - retrying in 5 s",
          "[WARN] Database startup step failed (attempt 2 of 3) - retrying in 5 s",
          "[NOTE] Initialized support server database"}},
        {"never answers",
         -1,
         {-1, -1},
         {},
         0,
         0,
         0,
         false,
         kDatabaseFailed,
         0,
         0,
         {"[FAIL] Failed to access support server database"}},
        {"unsupported type", 1, {}, {}, 0, 0, 0, false, kDatabaseUnsupportedType, 0, 0, {}},
        {"first-time schema fails",
         0,
         {0, 0},
         {1, 1, 1},
         1,
         4,
         0,
         false,
         kDatabaseFailed,
         1,
         4,
         {"[FAIL] Failed to initialize support server database"}},
        {"check fails then load fails",
         0,
         {0, 0},
         {1, 0, 0},
         0,
         0,
         1,
         false,
         kDatabaseFailed,
         0,
         0,
         {"[FAIL] Support server database check failed",
          "[FAIL] Failed to load configuration from support server database"}},
        {"stop during the wait", -1, {}, {}, 0, 0, 0, true, kDatabaseStopDuringWait, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logPath = dir.Path() + "/db.log";
        // The log is opened for appending, so without this the lines of earlier cases would
        // satisfy the searches of this one.
        unlink(logPath.c_str());
        ServiceLog log;
        log.file.SetPath(logPath.c_str());
        ASSERT_EQ(0, log.file.Open(kLogOpenAppend));
        InstallServiceLog(&log);
        NamedEvent* stop = CreateNamedStopEvent();
        ASSERT_NE(nullptr, stop);
        // Set before the run, so that the wait after the first failed attempt ends at once with
        // the stop outcome.
        if (c.stopSet) SetNamedEvent(stop);

        ScriptedDatabase script;
        script.connects = c.connects;
        script.schemas = c.schemas;
        script.created = c.created;
        script.errors = c.errors;
        script.load = c.load;
        DatabaseStartSteps steps = {&script, ScriptConnect, ScriptSchema, ScriptMigrate, ScriptLoad, ScriptDisconnect};
        ServiceConfig config;
        config.Init();
        // Start at -1, so the comparisons with 0 below show that RunDatabaseStart wrote both
        // values.
        int incomplete = -1, count = -1;
        int outcome = RunDatabaseStart(&steps, &config, stop, 10, c.first, &incomplete, &count);
        // The log is taken out of use before it is closed, as it is a local of this pass and later
        // lines must not reach it.
        InstallServiceLog(nullptr);
        log.Close();
        // The last holder closing the event removes it, so the next case starts with a clear one
        // even after the case that set it.
        CloseNamedEvent(stop);
        config.Release();

        EXPECT_EQ(c.outcome, outcome);
        EXPECT_EQ(c.firstTimeIncomplete, incomplete);
        EXPECT_EQ(c.errorCount, count);
        std::string text = hvtest::SlurpFile(logPath);
        for (const char* line : c.lines) EXPECT_NE(std::string::npos, text.find(line)) << line;
        if (c.outcome == kDatabaseUnsupportedType) {
            EXPECT_EQ("", text);
        }
        if (c.outcome == kDatabaseFailed) {
            // Only an attempt that is followed by another one logs a retry line, so the third
            // never does.
            EXPECT_EQ(std::string::npos, text.find("attempt 3 of 3"));
        }
    }
    unsetenv("HELVN_RUNDIR");
}

TEST(RunSequenceHelpers, SlowStepAndLongSettingLines)
{
    hvtest::WebTempDir dir;
    std::string logPath = dir.Path() + "/h.log";
    ServiceLog log;
    log.file.SetPath(logPath.c_str());
    ASSERT_EQ(0, log.file.Open(kLogOpenAppend));
    SlowStepLogger slow = {&log, kRunConsole};
    LogSlowStopStep(&slow, "quick step", RunTickCount());
    // The start time is set 1500 in the past, which makes the step slow without waiting. Only
    // "took 15" is looked for below, since a little more time passes before the call measures it.
    LogSlowStopStep(&slow, "web interface", RunTickCount() - 1500);
    // Capturing covers just this one call, so the comparison at the end can ask for the exact
    // text: the same sentence as in the log, without time stamp and tag.
    testing::internal::CaptureStdout();
    WarnHttpsSettingTooLong(&log, "private key file path (wwwsslpkey)", 400, 1);
    std::string printed = testing::internal::GetCapturedStdout();
    log.Close();
    std::string text = hvtest::SlurpFile(logPath);
    EXPECT_EQ(std::string::npos, text.find("quick step"));
    EXPECT_NE(std::string::npos, text.find("[NOTE] Stop: the web interface took 15"));
    const char* warn =
        "The configured HTTPS private key file path (wwwsslpkey) is 400 bytes long (limit 390) - it is ignored";
    EXPECT_NE(std::string::npos, text.find(std::string("[WARN] ") + warn));
    EXPECT_EQ(std::string(warn) + "\n", printed);
}

}  // namespace
