// The README's "First start", walked as a new user would in a temporary
// folder: the data folder prepared as scripts/run and scripts/panel prepare it
// (its own sealing key), helvnd on the console on a fresh data folder (HTTPS
// on 443, self-signed), the control panel under Xvfb whose Quick Start makes
// the department and the first agent and restarts the server, then the
// README's own curl examples run as printed (the dashboard then names the
// requester the REST example made) and the agent signs in in
// Chromium. The README's commands are compared with the ones walked here, so
// a command changed in one place fails until the other follows.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_control.h"
#include "tests/gui/hv_off_firewall.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"

namespace {

const std::string kSource = HV_SOURCE_DIR;

// The README's commands this test walks, exactly as printed there.
const char* const kFirstSteps[] = {
    "1. `scripts/run` (as root) builds `helvnd` and runs it on the console with",
    "2. `scripts/panel` in a second terminal builds and starts the control panel",
};
const char* const kCurlExamples[] = {
    "curl -ksi -c c.txt -d 'user=ann@x.org&pass=secret123' https://127.0.0.1/agent/27",
    "curl -ksi -b c.txt https://127.0.0.1/agent/33                   # ticket queue; note X-Hv-List-Sig",
    "curl -ksi -b c.txt \"https://127.0.0.1/agent/33?sig=<value>\"     # 204 while nothing changed",
    "curl -ksi -b c.txt \"https://127.0.0.1/agent/38?qid=1\"           # one ticket",
    "curl -ksi -b c.txt \"https://127.0.0.1/agent/50?q=printer\"       # full-text search",
    "curl -ks  -b c.txt \"https://127.0.0.1/agent/55?days=30\"         # reports as CSV (54: printable)",
    "curl -ks -H 'Authorization: Bearer <token>' -H 'Content-Type: application/json' -d "
    "'{\"email\":\"rita@example.com\",\"name\":\"Rita Jones\",\"subject\":\"Printer jam\",\"description\":"
    "\"The printer jams on every page.\",\"deptid\":1,\"priorityid\":2}' https://127.0.0.1/api/v1/tickets",
};

std::vector<std::string> ReadmeLines()
{
    std::ifstream in(kSource + "/README.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of the section that starts with heading, up to the next "## ".
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& heading)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& line : lines) {
        if (line == heading) {
            in = true;
            continue;
        }
        if (in && line.rfind("## ", 0) == 0) break;
        if (in) out.push_back(line);
    }
    return out;
}

// The README's curl examples: the indented lines that start with "curl ".
std::vector<std::string> CurlLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind("    curl ", 0) == 0) out.push_back(line.substr(4));
    return out;
}

// Runs a README line with /bin/sh in folder; what curl printed, and its exit
// code in *rc when asked for (otherwise the line must succeed).
std::string RunLine(const std::string& line, const std::string& folder, const std::vector<std::string>& env,
                    int* rc = nullptr)
{
    std::string output;
    int code = RunProgram("/bin/sh", {"sh", "-c", "cd \"$0\" && " + line, folder}, env, &output, 300000);
    if (rc)
        *rc = code;
    else
        EXPECT_EQ(code, 0) << line << "\n" << output;
    return output;
}

std::string HeaderValue(const std::string& reply, const std::string& name)
{
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
            return line.substr(name.size() + 2);
        if (line.empty()) break;
    }
    return "";
}

int StatusOf(const std::string& reply)
{
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? atoi(reply.c_str() + 9) : 0;
}

TEST(ReadmeFirstStart, CommandsAreTheOnesThisTestWalks)
{
    const std::vector<std::string> lines = ReadmeLines();
    const std::vector<std::string> first = Section(lines, "## First start");
    ASSERT_FALSE(first.empty()) << "the README has no \"## First start\" section";
    for (const char* step : kFirstSteps)
        EXPECT_NE(std::find(first.begin(), first.end(), step), first.end()) << "README step changed: " << step;
    const std::vector<std::string> curls = CurlLines(lines);
    ASSERT_EQ(curls.size(), sizeof kCurlExamples / sizeof kCurlExamples[0]);
    for (size_t i = 0; i < curls.size(); i++) EXPECT_EQ(curls[i], kCurlExamples[i]);

    // scripts/run and scripts/panel meet on one data folder, run folder and
    // registry file inside the checkout, both taken from scripts/data-env.
    for (const char* script : {"/scripts/run", "/scripts/panel"}) {
        std::ifstream in(kSource + script);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(". scripts/data-env"), std::string::npos) << script;
        EXPECT_NE(text.str().find("prepare_data_folder"), std::string::npos) << script;
    }
    std::string output;
    ASSERT_EQ(RunProgram("/bin/bash",
                         {"bash", "-c",
                          "ROOT=/checkout; . \"$0/scripts/data-env\"; echo \"$HELVN_APPDATA|$HELVN_RUNDIR|"
                          "$HELVN_REGISTRY|$BUILD|$JOBS\"",
                          kSource},
                         {"PATH=/usr/bin:/bin", "HELVN_JOBS=3"}, &output),
              0)
        << output;
    EXPECT_EQ(output,
              "/checkout/data|/checkout/data/run|/checkout/data/registry.ini|/checkout/build/release|3\n");
}

// Who listens on a TCP port, as ss prints it.
std::string PortHolders(int port)
{
    std::string output;
    RunProgram("/bin/sh", {"sh", "-c", "ss -Hltnp \"sport = :$0\" 2>&1", std::to_string(port)},
               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, &output, 30000);
    return output;
}

// A child left running by a failed check would keep port 443 from every
// later run on this machine: killed at the end of the test, however it ends.
struct KillAtEnd {
    ChildProcess* child;
    ~KillAtEnd() { KillChild(child); }
};

TEST(ReadmeFirstStart, FreshFolderToASignedInAgent)
{
    hvtest::HoldDefaultPorts();
    // The walk needs port 443 itself; a server of an earlier test may still be on its way out.
    bool free443 = hvtest::TestPortBindable(443);
    for (uint64_t end = hvtest::NowMs() + 60000; !free443 && hvtest::NowMs() < end; usleep(200000))
        free443 = hvtest::TestPortBindable(443);
    ASSERT_TRUE(free443) << "port 443 is taken by another program:\n" << PortHolders(443);
    OffFirewall firewall;
    SetPanelFirewallProviderForTest(&firewall);
    PanelHarness h;
    const ShellTestFolder& dir = h.folder();
    std::vector<std::string> env = dir.Environment();

    // The data folder as scripts/run prepares it: its own sealing key.
    std::string output;
    ASSERT_EQ(RunProgram("/bin/bash", {"bash", "-c", "ROOT=\"$0\"; . \"$0/scripts/data-env\"; prepare_data_folder",
                                       kSource},
                         env, &output),
              0)
        << output;
    struct stat st;
    ASSERT_EQ(stat((dir.data + "/helvnd.sealkey").c_str(), &st), 0) << output;
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // 1. scripts/run: helvnd on the console, HTTPS on 443 with a new self-signed certificate.
    ChildProcess console = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, env);
    ASSERT_GT(console.pid, 0);
    KillAtEnd consoleGuard{&console};
    const std::string log = dir.data + "/logs/helvnd.log";
    bool started = false;
    for (uint64_t end = hvtest::NowMs() + 300000; !started && hvtest::NowMs() < end; usleep(50000)) {
        started = hvtest::SlurpFile(log).find("Successfully started Web interface") != std::string::npos;
        if (WaitForExit(&console, 0) != -1) break;
    }
    ASSERT_TRUE(started) << console.output << hvtest::SlurpFile(log);

    // 2. scripts/panel on the same folders; 3. Quick Start opens by itself.
    PanelHarness::Options options;
    options.window = true;
    options.writeConfig = false;
    options.outFolder = hvtest::ScreenshotFolder();
    ASSERT_EQ(h.Start(options), 0) << h.Error();
    PanelModel* m = &h.session()->model;
    ASSERT_TRUE(h.WaitForText("Set up your support system", 300)) << h.VisibleTexts();
    h.Frames(50);  // past the fade-in
    ASSERT_EQ(h.Click("Get started"), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Test and set up"), 0);
    ASSERT_TRUE(h.WaitForText("Connected.", 300)) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Next"), 0);
    // The web interface as a new data folder has it: HTTPS on 443, HTTP off.
    EXPECT_TRUE(m->general.httpsOn);
    EXPECT_FALSE(m->general.httpOn);
    EXPECT_EQ(m->general.httpsPort, 443);
    for (int step = 2; step < 7; step++) ASSERT_EQ(h.Click("Next"), 0) << step << h.VisibleTexts();
    ASSERT_EQ(h.Type("##hv_agfirst", "Ann"), 0);
    ASSERT_EQ(h.Type("##hv_aglast", "Lee"), 0);
    ASSERT_EQ(h.Type("##hv_agemail", "ann@x.org"), 0);
    ASSERT_EQ(h.Type("##hv_agpass", "secret123"), 0);
    h.Frames(3);
    h.Screenshot("readme_quick_start_agent");
    h.Frame();
    EXPECT_TRUE(h.ShotSaved());
    ASSERT_EQ(h.Click("Next"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("Network and start")) << h.VisibleTexts();

    // 4. Quick Start restarts the server, so the new settings reach it.
    ASSERT_EQ(h.Click("Finish setup"), 0);
    ASSERT_TRUE(h.ShowsText("Everything was saved.")) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Support server: running with the new settings.", 300)) << h.VisibleTexts();
    EXPECT_EQ(WaitForExit(&console, 300000), 0) << console.output;

    // 5. The README's curl examples, as printed, against the restarted server.
    const std::string work = dir.root + "/curl";
    mkdir(work.c_str(), 0700);
    // The panel reports the server running once its process is; it takes the
    // port a moment later, so the first tries may be refused.
    std::string signin;
    int signinRc = -1;
    for (uint64_t end = hvtest::NowMs() + 300000; StatusOf(signin) != 200 && hvtest::NowMs() < end; usleep(200000))
        signin = RunLine(kCurlExamples[0], work, env, &signinRc);
    EXPECT_EQ(signinRc, 0) << signin;
    EXPECT_EQ(StatusOf(signin), 200) << signin;
    EXPECT_NE(HeaderValue(signin, "Set-Cookie").find("helvn_ses="), std::string::npos) << signin;
    std::string queue = RunLine(kCurlExamples[1], work, env);
    EXPECT_EQ(StatusOf(queue), 200) << queue;
    const std::string sig = HeaderValue(queue, "X-Hv-List-Sig");
    ASSERT_FALSE(sig.empty()) << queue;
    std::string unchanged = kCurlExamples[2];
    unchanged.replace(unchanged.find("<value>"), 7, sig);
    EXPECT_EQ(StatusOf(RunLine(unchanged, work, env)), 204);
    const std::string ticket = RunLine(kCurlExamples[3], work, env);
    EXPECT_NE(StatusOf(ticket), 0) << ticket;
    EXPECT_NE(StatusOf(ticket), 401) << ticket;
    EXPECT_EQ(StatusOf(RunLine(kCurlExamples[4], work, env)), 200);
    const std::string csv = RunLine(kCurlExamples[5], work, env);
    EXPECT_FALSE(csv.empty());
    EXPECT_EQ(csv.rfind("HTTP/", 0), std::string::npos) << "-s without -i prints the body only";

    // The REST create example with a read/write token for every department, stored
    // as the panel stores a new one: its digest in a token row.
    const std::string token = "lrg_readmewalk0123456789abcdef";
    char digest[81];
    ASSERT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), digest));
    ASSERT_EQ(RunProgram("/usr/bin/sqlite3",
                         {"sqlite3", dir.data + "/helvn.db",
                          std::string("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, "
                                      "canwrite, deptid) VALUES (0, 0, 'readme', '") +
                              digest + "', 1, 0);"},
                         env, &output),
              0)
        << output;
    std::string create = kCurlExamples[6];
    create.replace(create.find("<token>"), 7, token);
    const std::string created = RunLine(create + " -w '\\n%{http_code}'", work, env);
    EXPECT_EQ(created.substr(created.rfind('\n') + 1), "201") << created;
    EXPECT_NE(created.find("\"subject\":\"Printer jam\""), std::string::npos) << created;
    // The agent's dashboard names the requester the example made.
    const std::string dashboard = RunLine("curl -ks -b c.txt https://127.0.0.1/agent/48", work, env);
    EXPECT_NE(dashboard.find("Printer jam"), std::string::npos) << dashboard;
    EXPECT_NE(dashboard.find(" &middot; Rita Jones &middot; via "), std::string::npos) << dashboard;
    EXPECT_EQ(dashboard.find("(unknown)"), std::string::npos) << dashboard;

    // The agent signs in in Chromium: the workspace after the first sign-in.
    const std::string scripts = hvtest::BrowserScriptFolder();
    if (!scripts.empty()) {
        std::string result = hvtest::RunBrowserScript(
            "signin.test.mjs", {"HV_AGENT_URL=https://127.0.0.1", "HV_SELF_SIGNED=1", "HV_SHOT_PREFIX=readme-"},
            dir.root, dir.root + "/browser.txt");
        EXPECT_EQ(result, "");
    }

    // helvnd -remove stops the server the panel started.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-remove"}, env, &output), 0) << output;
    bool ended = false;
    for (uint64_t end = hvtest::NowMs() + 300000; !ended && hvtest::NowMs() < end; usleep(50000))
        ended = IsSupportServiceRunning() == 0;
    EXPECT_TRUE(ended);
    ASSERT_EQ(h.Click("Quick Start/Close"), 0) << h.VisibleTexts();
    h.Stop();
    SetPanelFirewallProviderForTest(nullptr);
}

}  // namespace
