// helvnd.cnf: the exact bytes the writer produces, the tokenizer's and number
// reader's rules, sealed secrets across load and save, the pre-2 upgrade, the
// ".bak" copy, and the mends: unreadable files and unopenable secrets are never
// replaced by defaults or garbage, files are 0600 and replaced whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hv_config_file.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_self_signed_cert.h"

namespace {

// A file that cannot be opened gives "", the same as an empty one, so tests that need to know
// whether a file exists call stat instead.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a loader opens it. Existing content is replaced.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// SealSecret turns the buffer's text into its sealed form in place. The result is copied out
// before Release gives the buffer up.
std::string Sealed(const std::string& plain)
{
    TextBuffer t;
    t.Init();
    t.Assign(plain.data(), (int32_t)plain.size());
    EXPECT_EQ(0, SealSecret(&t));
    std::string s = t.CStr();
    t.Release();
    return s;
}

std::string Text(const TextBuffer& t)
{
    // Built from the stored length, so the comparison covers the whole value and not just the part
    // before a NUL.
    return std::string(t.CStr(), (size_t)t.Length());
}

void AssignTestText(TextBuffer* t, const char* text)
{
    t->Assign(text, (int32_t)strlen(text));
}

// Joins lines with the file's own line ends. Tests of plain LF or CRLF endings write their text as
// literals instead.
std::string Lines(std::initializer_list<std::string> lines)
{
    return hvtest::CnfLines(lines);
}

// Gives each test a data folder of its own and an initialised config whose cnfpath points into it.
// No helvnd.cnf exists until the test writes, loads or saves one, so a test can begin from a
// missing file.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = dir.Path() + "/data";
        // The environment variable and the certificate maker set below belong to the whole
        // process, so TearDown takes both back before another test runs.
        setenv("HELVN_APPDATA", data.c_str(), 1);
        cnf = data + "/helvnd.cnf";
        mkdir(data.c_str(), 0700);
        config.Init();
        // Load and save take the file's path from the record itself, and both return -1 while it
        // is empty. Tests that call Release and Init must therefore assign it again.
        config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        SetConfigCertificateMaker(CreateSelfSignedCertificate);
    }
    void TearDown() override
    {
        config.Release();
        SetConfigCertificateMaker(nullptr);
        unsetenv("HELVN_APPDATA");
    }
    // Loads text as the file and returns what the loader printed.
    std::string Load(const std::string& bytes, int* result = nullptr)
    {
        // Replaces the file but leaves config as it is. A test that loads several texts in turn
        // has to release and initialise config between them, or values from one text would show up
        // in the next.
        WriteFile(cnf, bytes);
        testing::internal::CaptureStdout();
        int r = LoadConfigFile(&config);
        if (result) *result = r;
        return testing::internal::GetCapturedStdout();
    }
    hvtest::WebTempDir dir;
    std::string data, cnf;
    ServiceConfig config;
};

TEST(ServiceConfigRecord, DefaultsAndEmptyRelease)
{
    ServiceConfig c;
    c.Init();
    // Pairs each field with its default after Init, so that a failure names the field. cnfver
    // starts at 0, not at the 2 that a save writes, so a file without a cnfver line counts as
    // older than version 2.
    struct {
        const char* name;
        uint32_t value, expected;
    } nums[] = {
        {"dbtype", c.dbtype, 1},
        {"dbport", c.dbport, 3306},
        {"httpport", c.httpport, 80},
        {"httpisen", c.httpisen, 0},
        {"httpsport", c.httpsport, 443},
        {"httpsisen", c.httpsisen, 1},
        {"wwwsescookie", c.wwwsescookie, 1},
        {"outboundtlsverify", c.outboundtlsverify, 1},
        {"logison", c.logison, 1},
        {"logrollison", c.logrollison, 1},
        {"logrollbytes", c.logrollbytes, 2097152},
        {"logdbison", c.logdbison, 1},
        {"logdbrollison", c.logdbrollison, 1},
        {"logdbrolldays", c.logdbrolldays, 60},
        {"mailsendport", c.mailsendport, 25},
        {"showquickstart", c.showquickstart, 1},
        {"cnfver", c.cnfver, 0},
        {"solvseslimit", c.solvseslimit, 43200},
        {"askseslimit", c.askseslimit, 43200},
        {"solvtimeout", c.solvtimeout, 0},
        {"asktimeout", c.asktimeout, 0},
        {"wwwsslsource", c.wwwsslsource, 0},
    };
    for (auto& n : nums) EXPECT_EQ(n.expected, n.value) << n.name;
    // Init leaves the paths empty; it is the loader that completes them.
    EXPECT_EQ(nullptr, c.dbpath.data);
    EXPECT_EQ(0, c.cnfpath.Length());
    c.Release();
    c.Release();  // nothing held: nothing to do
}

TEST_F(ConfigFileTest, EmptyFileIsCompletedAndWrittenByteForByte)
{
    // Starts at a value other than the expected 0, so the 0 checked below must have come from the
    // loader.
    int result = 1;
    Load("", &result);
    EXPECT_EQ(0, result);

    std::string cert = hvtest::DefaultCertificatePath(data);
    std::string expected = hvtest::ExpectedDefaultCnf(data);
    EXPECT_EQ(expected, ReadFile(cnf));
    struct stat st;
    ASSERT_EQ(0, stat(cnf.c_str(), &st));
    // The mask drops the file type bits that stat returns with the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(cert.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, stat((data + "/logs").c_str(), &st));
    // An empty file is no configuration worth keeping: no .bak is made of it.
    EXPECT_NE(0, stat((cnf + ".bak").c_str(), &st));

    // Loading what was written changes nothing and writes nothing.
    config.Release();
    // A fresh record shows that the values come from the file and not from the load before.
    config.Init();
    config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
    std::string before = ReadFile(cnf);
    testing::internal::CaptureStdout();
    // Called directly because the fixture's Load would write the file again before reading it, and
    // the point here is that the load leaves it untouched.
    EXPECT_EQ(0, LoadConfigFile(&config));
    std::string echo = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, ReadFile(cnf));
    EXPECT_NE(0, stat((cnf + ".bak").c_str(), &st));
    // The printed names are not always the file's keys: wwwsslcert is shown as sslcertpath and
    // dbpass as dbpassword. A password is shown only as a state: <empty>, <set> or <unreadable>.
    EXPECT_NE(std::string::npos, echo.find("loaded sslcertpath = " + cert + "\n"));
    EXPECT_NE(std::string::npos, echo.find("loaded dbpassword = <empty>\n"));
    EXPECT_NE(std::string::npos, echo.find("loaded cnfver = 2\n"));
}

// What the panel has no field for, the README sets by appending a line with
// the file's own ending: its printf lines, run as printed from the folder that
// holds data/, must be taken over the file's earlier lines and kept by a save.
TEST_F(ConfigFileTest, ReadmeAppendedKeysAreTakenAndKept)
{
    Load("");  // a complete file, as a first start leaves it
    std::ifstream readme(std::string(HV_SOURCE_DIR) + "/README.md");
    int appended = 0;
    for (std::string line; std::getline(readme, line);) {
        const size_t at = line.find("printf '");
        // Both halves must be on one line of the README: the printf and the append to
        // data/helvnd.cnf. Other printf examples are passed over.
        if (at == std::string::npos || line.find(">> data/helvnd.cnf") == std::string::npos) continue;
        // The README's path is relative, so the shell first changes to the folder above data/.
        // Cutting the line at printf drops any indentation or prompt before it.
        const std::string command = "cd '" + dir.Path() + "' && " + line.substr(at);
        ASSERT_EQ(0, system(command.c_str())) << line;
        appended++;
    }
    // Guards against a test that checks nothing: if the README cannot be opened or its lines are
    // reworded, the loop appends too few and this fails.
    EXPECT_EQ(appended, 2) << "the README's wwwbaseurl and solvseslimit lines";
    // Round 0 loads the file with the lines appended and saves it; round 1 loads what that save
    // wrote, which shows that the values outlive the rewrite.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "appended" : "saved again");
        config.Release();
        config.Init();
        config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, LoadConfigFile(&config));
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(config.wwwbaseurl.CStr(), "https://support.example.com");
        EXPECT_EQ(config.solvseslimit, 28800u);
        ASSERT_EQ(0, SaveConfigFile(&config));
        // A key given again is in the writer's format: nothing to keep aside.
        EXPECT_EQ(0u, config.cnfkeptcount);
    }
}

TEST_F(ConfigFileTest, MissingFileIsCreatedWithDefaults)
{
    testing::internal::CaptureStdout();
    // -1 does not mean that nothing was done: the loader reports the missing file and still writes
    // a complete one. The fixture's Load is not used, as it would create the file.
    EXPECT_EQ(-1, LoadConfigFile(&config));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, ReadFile(cnf).find("cnfver = 2\x0f\r\n"));
}

TEST_F(ConfigFileTest, TokenizerAndNumberRules)
{
    // A line ends at 0x0F, not at CR or LF, which is why the dbname value below can run on over a
    // CRLF. Cases about ignored lines also carry "dbname = x", since a file with such lines but no
    // setting would be refused as damaged.
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const ServiceConfig&)> check;
        // Numbers are stored unsigned but printed signed: 4294967295 appears as -1, whether it
        // came from "-1" or from a number too large for 32 bits.
        const char* echo;  // expected in the printed lines, or null
    } cases[] = {
        {"key in any case with ':'", Lines({"DbPort:5000"}), [](const ServiceConfig& c) { EXPECT_EQ(5000u, c.dbport); },
         nullptr},
        {"blanks around '='", Lines({"  \t httpport \t =   8081"}),
         [](const ServiceConfig& c) { EXPECT_EQ(8081u, c.httpport); }, nullptr},
        {"12ab reads 12", Lines({"dbport = 12ab"}), [](const ServiceConfig& c) { EXPECT_EQ(12u, c.dbport); }, nullptr},
        {"abc reads 0", Lines({"dbport = abc"}), [](const ServiceConfig& c) { EXPECT_EQ(0u, c.dbport); }, nullptr},
        {"-1 wraps", Lines({"logrollbytes = -1"}),
         [](const ServiceConfig& c) { EXPECT_EQ(4294967295u, c.logrollbytes); }, "loaded logfilerolloverbytes = -1\n"},
        {"beyond 32 bits", Lines({"dbport = 99999999999"}),
         [](const ServiceConfig& c) { EXPECT_EQ(4294967295u, c.dbport); }, "loaded dbport = -1\n"},
        {"empty number is 0", Lines({"httpsport ="}), [](const ServiceConfig& c) { EXPECT_EQ(0u, c.httpsport); },
         nullptr},
        {"sslsource 2 is 0", Lines({"wwwsslsource = 2"}), [](const ServiceConfig& c) { EXPECT_EQ(0u, c.wwwsslsource); },
         "loaded sslsource = 0\n"},
        {"sslsource 1", Lines({"wwwsslsource = 1"}), [](const ServiceConfig& c) { EXPECT_EQ(1u, c.wwwsslsource); },
         nullptr},
        {"trailing blank kept", Lines({"dbname = sup "}),
         [](const ServiceConfig& c) { EXPECT_EQ("sup ", Text(c.dbname)); }, "loaded dbname = sup \n"},
        {"later key wins", Lines({"dbuser = a", "[other]", "DBUSER = b"}),
         [](const ServiceConfig& c) { EXPECT_EQ("b", Text(c.dbuser)); }, nullptr},
        {"no separator sets nothing", Lines({"dbuser value", "dbname = x"}),
         [](const ServiceConfig& c) { EXPECT_EQ(0, c.dbuser.Length()); }, nullptr},
        {"comments and unknown keys", Lines({"# dbport = 1", "; dbport = 2", "nosuchkey = 3", "dbname = x"}),
         [](const ServiceConfig& c) { EXPECT_EQ(3306u, c.dbport); }, nullptr},
        {"one key ended by a plain line feed", "httpport = 8081\n",
         [](const ServiceConfig& c) { EXPECT_EQ(8081u, c.httpport); }, nullptr},
        {"a value running on past a CRLF hides no known key", "dbname = x\r\nnosuchkey = 7\r\n",
         [](const ServiceConfig& c) { EXPECT_EQ("x\r\nnosuchkey = 7\r\n", Text(c.dbname)); }, nullptr},
        {"last line without 0x0F", "dbport = 1\x0f\r\ndbname = tail",
         [](const ServiceConfig& c) { EXPECT_EQ("tail", Text(c.dbname)); }, nullptr},
    };
    SetConfigCertificateMaker(nullptr);  // the certificate is not the subject here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the defaults, so that a check such as dbport 3306 sees a value
        // nobody set.
        config.Release();
        config.Init();
        config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        std::string echo = Load(c.file);
        c.check(config);
        if (c.echo) {
            EXPECT_NE(std::string::npos, echo.find(c.echo)) << echo;
        }
    }
}

TEST(ConfigNumber, ReaderTable)
{
    // Reading stops at the first character that is no digit, and no digits give 0. A minus sign
    // wraps, so "-1" is 2^32 - 1. A magnitude beyond 32 bits gives the maximum whatever the sign,
    // so "-4294967296" is 4294967295 and not 0.
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"12ab", 12},
        {"-1", 4294967295u},
        {"abc", 0},
        {"", 0},
        {"  +42", 42},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"-4294967296", 4294967295u},
        {"007", 7},
        {"-0", 0},
    };
    for (auto& c : cases) EXPECT_EQ(c.value, ParseConfigNumber(c.text)) << c.text;
}

TEST_F(ConfigFileTest, SealedSecretsSurviveLoadAndSave)
{
    std::string sealedDb = Sealed("db secret");
    std::string sealedPp = Sealed("pass phrase");
    std::string echo = Load(Lines({"dbpass = " + sealedDb, "wwwsslpkeypp = " + sealedPp, "cnfver = 2"}));
    EXPECT_EQ("db secret", Text(config.dbpass));
    EXPECT_EQ("pass phrase", Text(config.wwwsslpkeypp));
    EXPECT_NE(std::string::npos, echo.find("loaded dbpassword = <set>\n"));
    // The plain text must not reach the output, which may end up in a log; <set> is all that is
    // shown.
    EXPECT_EQ(std::string::npos, echo.find("db secret"));

    ASSERT_EQ(0, SaveConfigFile(&config));
    std::string saved = ReadFile(cnf);
    EXPECT_EQ(std::string::npos, saved.find("db secret"));
    size_t at = saved.find("dbpass = ");
    ASSERT_NE(std::string::npos, at);
    // "dbpass = " is 9 characters long, so the value starts at at + 9 and runs up to the 0x0F that
    // ends the line.
    std::string written = saved.substr(at + 9, saved.find('\x0f', at) - at - 9);
    EXPECT_NE(sealedDb, written);  // a fresh nonce every save
    for (char ch : written) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');

    // A second record reads the saved file, so the secrets it holds were opened from the file and
    // not left over in config.
    ServiceConfig again;
    again.Init();
    again.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, LoadConfigFile(&again));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("db secret", Text(again.dbpass));
    EXPECT_EQ("pass phrase", Text(again.wwwsslpkeypp));
    again.Release();
}

TEST_F(ConfigFileTest, UnopenableSecretIsNotUsedAndIsWrittenBackUnchanged)
{
    // Text that cannot be opened as a sealed secret.
    std::string garbage = "mfrggzdfmztwq2lknnwg23tpobyxe43uov3ho6dzpi";
    std::string echo = Load(Lines({"dbpass = " + garbage, "cnfver = 2"}));
    EXPECT_EQ(0, config.dbpass.Length());
    // An unreadable secret and an empty one both have length 0; this flag tells them apart. Saving
    // by the empty dbpass alone would wipe the sealed text, which might still be opened later, for
    // instance once the right key is back.
    EXPECT_EQ(1u, config.dbpassUnreadable);
    EXPECT_NE(std::string::npos, echo.find("loaded dbpassword = <unreadable>\n"));
    ASSERT_EQ(0, SaveConfigFile(&config));
    EXPECT_NE(std::string::npos, ReadFile(cnf).find("dbpass = " + garbage + "\x0f\r\n"));
}

TEST_F(ConfigFileTest, PreVersion2MailPlaceholderIsCleared)
{
    // The upgrade goes by the opened text, so the placeholder is sealed here like a real password.
    std::string placeholder = Sealed("pwsentinel");
    struct Case {
        const char* name;
        std::string version;  // "" for no cnfver line
        bool cleared;
    } cases[] = {{"no cnfver", "", true}, {"cnfver 1", "cnfver = 1", true}, {"cnfver 2", "cnfver = 2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.Release();
        config.Init();
        config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        // cnfver comes after the password, so while reading the password line the loader cannot
        // yet know the version. Whether to clear it has to wait for the lines that follow.
        std::string file = Lines({"mailsendpass = " + placeholder});
        if (!c.version.empty()) file += Lines({c.version});
        std::string echo = Load(file);
        const char* line = "upgraded pre-2 config: cleared the legacy empty-SMTP-password placeholder\n";
        EXPECT_EQ(c.cleared, echo.find(line) != std::string::npos);
        EXPECT_EQ(c.cleared ? "" : "pwsentinel", Text(config.mailsendpass));
        // The flag is back at 0 after each load, whether the password was cleared or kept.
        EXPECT_EQ(0u, config.legacypassflag);
    }
    // A real password in a pre-2 file stays.
    config.Release();
    config.Init();
    config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
    // No cnfver line, so the upgrade applies, but the opened text is not the placeholder and must
    // not be touched.
    Load(Lines({"mailsendpass = " + Sealed("real one")}));
    EXPECT_EQ("real one", Text(config.mailsendpass));
}

TEST_F(ConfigFileTest, UnreadableFileIsLeftUntouched)
{
    // A folder cannot be read as a file even by root, whom permission bits would not stop, so the
    // case works for any user running the tests.
    ASSERT_EQ(0, mkdir(cnf.c_str(), 0700));  // a folder where the file should be
    testing::internal::CaptureStdout();
    EXPECT_EQ(HV_CNF_UNREADABLE, LoadConfigFile(&config));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("could not be read"));
    struct stat st;
    ASSERT_EQ(0, stat(cnf.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No backup and no certs folder: the load gave up before completing defaults, making a
    // certificate or saving.
    EXPECT_NE(0, stat((cnf + ".bak").c_str(), &st));
    EXPECT_NE(0, stat((data + "/certs").c_str(), &st));
}

// Text bytes without a NUL, from a fixed seed.
std::string RandomTextBytes(unsigned seed, size_t n)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes with every
    // library. The standard's distributions are not fixed that way, hence the plain remainder
    // below.
    std::mt19937 random(seed);
    std::string bytes(n, 'x');
    // The remainder is 0 to 254, so adding 1 gives 1 to 255 and never a NUL.
    for (char& c : bytes) c = (char)(1 + random() % 255);
    return bytes;
}

TEST_F(ConfigFileTest, DamagedFileIsRefusedAndNothingIsRewritten)
{
    // Not the default of 1, so a file reset to defaults could not pass for the good one.
    config.dbtype = 2;
    ASSERT_EQ(0, SaveConfigFile(&config));
    std::string good = ReadFile(cnf);
    // Puts the good file in ".bak" directly, so that any backup made of a damaged file would show
    // as a change.
    WriteFile(cnf + ".bak", good);
    std::string noisy(4096, 'a');
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = (char)((i * 2654435761u) >> 13);
    // Makes sure of at least one NUL, whatever the formula above yields.
    noisy[100] = 0;
    // This text holds no setting either, yet the expected result is the one for size, so size is
    // judged before settings.
    std::string huge(2 * 1024 * 1024, 'x');
    // A known key somewhere behind plain line ends gives LINE_ENDS, as in "colour = red" followed
    // by dbtype; no known key at all gives NO_SETTING. A single known key ended by a line feed is
    // accepted, as TokenizerAndNumberRules shows, because there is nothing after it to lose.
    struct {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        {"random bytes with NULs", noisy, HV_CNF_DAMAGED_NUL},
        {"one NUL in a good file", good.substr(0, 40) + std::string(1, '\0') + good.substr(40), HV_CNF_DAMAGED_NUL},
        {"2 MiB of text", huge, HV_CNF_DAMAGED_SIZE},
        {"4,000 random bytes without a NUL", RandomTextBytes(100, 4000), HV_CNF_DAMAGED_NO_SETTING},
        {"a section and a key without its '='", Lines({"[dbinfo]", "dbtype 2"}), HV_CNF_DAMAGED_NO_SETTING},
        // Plain line ends: the 0x0F split would apply at most the first key, or
        // none, and a save would write over the rest.
        {"CRLF lines led by a key nobody knows", "colour = red\r\ndbtype = 2\r\n", HV_CNF_DAMAGED_LINE_ENDS},
        {"CRLF lines led by a key", "dbname = x\r\ndbport = 7\r\n", HV_CNF_DAMAGED_LINE_ENDS},
        {"CRLF lines led by a section", "[dbinfo]\r\ndbtype = 2\r\n", HV_CNF_DAMAGED_LINE_ENDS},
        {"LF lines led by [wwwinfo]", "[wwwinfo]\nhttpisen = 1\nhttpport = 8080\nhttpsisen = 0\n",
         HV_CNF_DAMAGED_LINE_ENDS},
        {"LF lines led by a comment", "# hand made\nhttpisen = 1\nhttpport = 8080\nhttpsisen = 0\n",
         HV_CNF_DAMAGED_LINE_ENDS},
        {"LF lines appended to a good file", good + "httpport = 8080\nhttpisen = 1\n", HV_CNF_DAMAGED_LINE_ENDS},
        // A misspelt or unknown key is refused whatever the line ends: the 0x0F
        // split reads the plain-ended ones as a lone section or comment line.
        {"a typo with the file's own line ends", Lines({"[wwwinfo]", "httport = 8300"}), HV_CNF_DAMAGED_NO_SETTING},
        {"a typo after [wwwinfo] and LF", "[wwwinfo]\nhttport = 8300", HV_CNF_DAMAGED_NO_SETTING},
        {"a typo after [wwwinfo] and CRLF", "[wwwinfo]\r\nhttport = 8300\r\n", HV_CNF_DAMAGED_NO_SETTING},
        {"unknown keys after [wwwinfo] and LF", "[wwwinfo]\nfoo = 1\nbar = 2", HV_CNF_DAMAGED_NO_SETTING},
        {"a typo after a comment and LF", "# settings go here later\nhttport = 8300\n", HV_CNF_DAMAGED_NO_SETTING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceConfig fresh;
        fresh.Init();
        fresh.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        WriteFile(cnf, c.bytes);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, LoadConfigFile(&fresh));
        // A refused file prints nothing. The caller gets the wording from DescribeConfigDamage,
        // which has one for each damage code but returns null for HV_CNF_UNREADABLE and for 0.
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_NE(nullptr, DescribeConfigDamage(c.result));
        EXPECT_EQ(0, fresh.dbpath.Length());  // not even the defaults were completed
        // The control panel's save does not write over it either.
        errno = 0;
        // Saving looks at the file on disk before replacing it, so a record that never loaded the
        // damaged file cannot destroy it. errno is cleared just before, so the value checked next
        // comes from this call.
        EXPECT_EQ(-1, SaveConfigFile(&fresh));
        EXPECT_EQ(HV_CNF_DAMAGED_ERRNO, errno);
        // Compared inside EXPECT_TRUE so that a failure does not print both texts, up to 2 MiB
        // each.
        EXPECT_TRUE(ReadFile(cnf) == c.bytes);
        EXPECT_EQ(good, ReadFile(cnf + ".bak"));
        fresh.Release();
    }
    EXPECT_EQ(nullptr, DescribeConfigDamage(HV_CNF_UNREADABLE));
    EXPECT_EQ(nullptr, DescribeConfigDamage(0));
}

// A file of only blanks, comments and sections holds no setting but is not
// damaged: it is completed like an empty one, and never replaces the last
// good copy in ".bak".
TEST_F(ConfigFileTest, FileWithoutSettingsResetsAndTheBackupKeepsTheLastGoodFile)
{
    config.dbtype = 2;
    ASSERT_EQ(0, SaveConfigFile(&config));
    std::string good = ReadFile(cnf);
    // The first save found no file to copy; this one copies that save's result to ".bak".
    ASSERT_EQ(0, SaveConfigFile(&config));  // .bak now holds the good file
    const std::string cases[] = {
        "", Lines({"# kept by hand", "; another note", "[dbinfo]", " \t ", "(runinfo)"}),
        "# notes by hand\n[dbinfo]\n; nothing set\n",  // plain line ends, but no setting to lose
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        config.Release();
        config.Init();
        config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
        int result = -9;
        Load(bytes, &result);
        EXPECT_EQ(0, result);
        // Back at the default, not the 2 saved earlier: the loaded text sets nothing, and neither
        // the old record nor the backup is consulted.
        EXPECT_EQ(1u, config.dbtype);
        EXPECT_NE(std::string::npos, ReadFile(cnf).find("dbtype = 1\x0f\r\n"));
        EXPECT_EQ(good, ReadFile(cnf + ".bak"));
    }
}

// A missing file gives 0, which cannot be mistaken for the 0600 the tests expect.
mode_t FileMode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// What the writer wrote is saved over with the usual ".bak" copy and no note;
// text a person wrote is kept whole first: as ".bak" when there is none, else
// under a dated name beside it, and the load prints the note that names it.
TEST_F(ConfigFileTest, HandWrittenTextIsKeptWholeBeforeItIsRewritten)
{
    SetConfigCertificateMaker(nullptr);  // the empty paths alone make each load save
    config.dbtype = 2;
    // Secrets are sealed with a fresh nonce at each save, so the file never equals a new rendering
    // byte for byte. The next save must still recognise it as the writer's own text, and also
    // accept the proxy value with blanks at both ends.
    AssignTestText(&config.dbpass, "db secret");
    AssignTestText(&config.mailsendpass, "mail secret");
    AssignTestText(&config.webformproxy, " 10.0.0.1 ");
    ASSERT_EQ(0, SaveConfigFile(&config));
    const std::string good = ReadFile(cnf);
    config.dbport = 3307;
    ASSERT_EQ(0, SaveConfigFile(&config));
    EXPECT_EQ(good, ReadFile(cnf + ".bak"));
    EXPECT_EQ(0u, config.cnfkeptcount);
    EXPECT_TRUE(hvtest::DatedConfigCopies(cnf).empty());

    // Each text differs from the writer's format in some way, even where its values read the same:
    // 08300 is 8300 and HTTPPORT is httpport, but a rewrite would lose what the person typed.
    // "httpport = 8300" has 15 characters, so substr(0, 16) keeps one byte of the line end.
    const std::string cases[] = {
        "# settings go here later",
        "# settings go here later\n",
        Lines({"# kept by hand", "; another note", "[dbinfo]", " \t ", "(runinfo)"}),
        "\r\n",
        good + Lines({"# a note"}),
        Lines({"[wwwinfo]", "HTTPPORT = 8300", "httpisen = 1"}),
        Lines({"httpport = 08300", "httpisen = 1"}),
        Lines({"httpport = 8300", "colour = red"}),
        Lines({"httpport = 8300"}).substr(0, 16),  // the last line end cut short
        "httpport = 8300\n",
    };
    for (bool bakBefore : {false, true}) {
        for (const std::string& bytes : cases) {
            SCOPED_TRACE((bakBefore ? "beside a .bak: " : "alone: ") + bytes);
            // Each load leaves a copy behind, so the backup and dated copies of the case before
            // are removed; otherwise the counts below would include them.
            unlink((cnf + ".bak").c_str());
            for (const std::string& copy : hvtest::DatedConfigCopies(cnf)) unlink(copy.c_str());
            if (bakBefore) WriteFile(cnf + ".bak", good);
            config.Release();
            config.Init();
            config.cnfpath.Assign(cnf.c_str(), (int32_t)cnf.size());
            int result = -9;
            const std::string out = Load(bytes, &result);
            EXPECT_EQ(0, result);
            // The count starts from 0 with each Init, so 1 means that this load kept exactly one
            // text. The checks here are ASSERTs because dated[0] is read next.
            ASSERT_EQ(1u, config.cnfkeptcount);
            const std::vector<std::string> dated = hvtest::DatedConfigCopies(cnf);
            ASSERT_EQ(bakBefore ? 1u : 0u, dated.size());
            const std::string kept = bakBefore ? dated[0] : cnf + ".bak";
            EXPECT_TRUE(ReadFile(kept) == bytes);
            // The kept text can hold sealed secrets, as the case built on good does, so the copy
            // is as private as the file itself.
            EXPECT_EQ(0600u, FileMode(kept));
            if (bakBefore) {
                EXPECT_EQ(good, ReadFile(cnf + ".bak"));
            }
            EXPECT_NE(std::string::npos,
                      out.find("The whole of helvnd.cnf was kept as " + kept + " before it was rewritten"))
                << out;
            EXPECT_NE(std::string::npos, ReadFile(cnf).find("cnfver = 2\x0f\r\n"));
        }
    }
}

// A ".bak" that holds a kept hand-written file is kept under a dated name
// before the next save's routine copy replaces it.
TEST_F(ConfigFileTest, AKeptHandWrittenBackupOutlivesTheNextSave)
{
    const std::string hand = "# settings go here later\n";
    Load(hand);
    ASSERT_EQ(hand, ReadFile(cnf + ".bak"));
    // What the load wrote after keeping the hand-written text; the next save finds this in place
    // and makes its routine backup of it.
    const std::string first = ReadFile(cnf);
    config.httpport = 8300;
    ASSERT_EQ(0, SaveConfigFile(&config));
    EXPECT_EQ(first, ReadFile(cnf + ".bak"));
    std::vector<std::string> dated = hvtest::DatedConfigCopies(cnf);
    ASSERT_EQ(1u, dated.size());
    EXPECT_EQ(hand, ReadFile(dated[0]));
    // One text kept by the load and one by this save. The count runs on across calls until the
    // record is initialised again.
    EXPECT_EQ(2u, config.cnfkeptcount);
    EXPECT_NE(std::string::npos, Text(config.cnfkeptnote).find("were moved to " + dated[0]))
        << Text(config.cnfkeptnote);
    // From now on each save is a routine one.
    config.httpport = 8301;
    // ".bak" now holds the writer's own text, so it is simply replaced: no new dated copy, and the
    // count stays at 2.
    ASSERT_EQ(0, SaveConfigFile(&config));
    EXPECT_EQ(2u, config.cnfkeptcount);
    EXPECT_EQ(1u, hvtest::DatedConfigCopies(cnf).size());
}

// Without its copy a hand-written file is not replaced: the save fails.
TEST_F(ConfigFileTest, AHandWrittenFileWhoseCopyFailsIsNotReplaced)
{
    // 4003 bytes, more than the 2048 the child may write, so the copy must fail part-way.
    const std::string hand = "# " + std::string(4000, 'n') + "\n";
    WriteFile(cnf, hand);
    // The limit cannot be raised again by an ordinary user and would hinder later tests, so it is
    // set in a child. The child leaves through _exit, which skips the test runner's own shutdown,
    // and its exit code carries the result.
    pid_t pid = fork();
    if (pid == 0) {
        // By default this signal ends the process at the limit. Ignored, it lets the write fail
        // with EFBIG, which is the error the save must pass on.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(SaveConfigFile(&config) == -1 && errno == EFBIG ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(hand, ReadFile(cnf));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) names.push_back(entry.path().filename());
    // The file is alone in the folder: the half-written copy was removed too.
    EXPECT_EQ(std::vector<std::string>{"helvnd.cnf"}, names);
}

TEST_F(ConfigFileTest, ExistingCertificateIsNeverOverwritten)
{
    std::string today = hvtest::DefaultCertificatePath(data);
    // Made before the load so that a file already sits at the path the loader would choose for its
    // new certificate.
    mkdir((data + "/certs").c_str(), 0700);
    WriteFile(today, "someone's certificate");
    Load("");
    EXPECT_EQ("someone's certificate", ReadFile(today));
    // Drops the 4 characters of ".pem" and adds "_2.pem", the name taken when the usual one is in
    // use.
    std::string second = today.substr(0, today.size() - 4) + "_2.pem";
    EXPECT_NE(std::string::npos, ReadFile(cnf).find("wwwsslcert = " + second + "\x0f"));
    EXPECT_NE(std::string::npos, ReadFile(second).find("BEGIN CERTIFICATE"));
}

TEST_F(ConfigFileTest, SaveKeepsBackupAndRefusesWhatItCannotWrite)
{
    config.dbport = 1;
    ASSERT_EQ(0, SaveConfigFile(&config));
    std::string first = ReadFile(cnf);
    // Text added by hand, a comment and an unknown key, neither of which has a place in the
    // record. The save drops them from the file, and they live on only in ".bak".
    WriteFile(cnf, first + Lines({"# a comment", "extra = 1"}));
    std::string withExtras = ReadFile(cnf);
    config.dbport = 2;
    ASSERT_EQ(0, SaveConfigFile(&config));
    EXPECT_EQ(withExtras, ReadFile(cnf + ".bak"));
    std::string second = ReadFile(cnf);
    EXPECT_EQ(std::string::npos, second.find("extra"));
    EXPECT_EQ(std::string::npos, second.find("comment"));
    EXPECT_NE(std::string::npos, second.find("dbport = 2\x0f\r\n"));

    ServiceConfig none;
    none.Init();
    // With no cnfpath there is nowhere to write or read, so both calls return -1. Below, the path
    // is set but its folder does not exist, and the save does not create it.
    EXPECT_EQ(-1, SaveConfigFile(&none));
    EXPECT_EQ(-1, LoadConfigFile(&none));
    std::string elsewhere = dir.Path() + "/missing/helvnd.cnf";
    none.cnfpath.Assign(elsewhere.c_str(), (int32_t)elsewhere.size());
    EXPECT_EQ(-1, SaveConfigFile(&none));
    none.Release();
}

TEST_F(ConfigFileTest, ShortWriteLeavesTheOldFile)
{
    config.dbport = 1;
    ASSERT_EQ(0, SaveConfigFile(&config));
    std::string old = ReadFile(cnf);
    // This value alone takes the new file past the 2048 byte limit, while the old file is small
    // enough for its backup copy to succeed.
    config.webformproxy.Assign(std::string(4000, 'p').c_str(), 4000);
    // In a child whose file-size limit stops the write part-way.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(SaveConfigFile(&config) == -1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The old file survives because the new text is written under another name and takes its place
    // only when complete.
    EXPECT_EQ(old, ReadFile(cnf));
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) names.push_back(entry.path().filename());
    // The order in which a folder is listed is not defined, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) listing += name + "\n";
    // The ".bak" shows that the backup was made before the failing write.
    EXPECT_EQ("helvnd.cnf\nhelvnd.cnf.bak\n", listing);
}

}  // namespace
