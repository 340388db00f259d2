// test_nft_firewall.cpp - the nftables provider against real nft rulesets,
// each loaded in a network namespace of a forked child so the machine's own
// firewall is never touched.

#include <cerrno>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guisource/panelcore/hv_firewall_texts.h"
#include "guisource/panelcore/hv_nft_firewall.h"
#include "platform/hv_child_process.h"

namespace {

// Runs the nftables provider against real rulesets and compares its verdicts with actual
// connections. CheckInNamespace forks a child that enters a new network namespace, loads a
// ruleset, opens a listener, then checks, connects, creates the rule where one is needed and
// checks again; a NamespaceRun comes back through a pipe. One table test judges those results, and
// another feeds them to the panel's text builders. Both need root and are skipped without it. The
// last two tests instead point HELVN_NFT at a missing or a scripted program.
int BringLoopbackUp()
{
    // The socket is only a handle for the interface ioctls; nothing is sent through it.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strcpy(req.ifr_name, "lo");
    // The current flags are read first so that IFF_UP is added to them and does not replace them.
    int rc = ioctl(s, SIOCGIFFLAGS, &req);
    req.ifr_flags |= IFF_UP;
    if (rc == 0) rc = ioctl(s, SIOCSIFFLAGS, &req);
    close(s);
    return rc;
}

// Loads ruleset in a new namespace and checks port 8443 there; the child
// sends back the check's result.
struct NamespaceRun {
    // This struct crosses the pipe as raw bytes, so it must hold plain values only: a pointer or a
    // std::string would mean nothing in the parent.
    FirewallCheckResult before, after;
    // These stay 0 when the first check did not end in kFwNotAllowed, because no creation is
    // attempted then.
    int32_t created, createdAgain, hresult;
    int32_t connectBefore, connectAfter;  // 0 connected, -1 not
    int32_t sameRuleset;                  // the second creation changed nothing
};

// A non-blocking connect to 127.0.0.1:8443 that waits at most one second.
int ConnectWithin(int32_t port)
{
    // Non-blocking because a dropped packet gets no answer, and a blocking connect would keep
    // retrying far beyond the second allowed here.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {s, POLLOUT, 0};
        int error = -1;
        socklen_t size = sizeof error;
        // A socket also becomes writable when the connection is refused, so SO_ERROR has to tell
        // success from failure. A timeout counts as not connected.
        rc = (poll(&p, 1, 1000) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) ? 0 : -1;
    }
    close(s);
    return rc == 0 ? 0 : -1;
}

// The nft process inherits the caller's network namespace, so in the child this lists the test
// ruleset and not the machine's own.
std::string Ruleset()
{
    std::string out;
    const char* argv[] = {"nft", "list", "ruleset", nullptr};
    RunProgramCaptured("/usr/sbin/nft", argv, &out);
    return out;
}

// Loads ruleset in a new namespace with a listener on 127.0.0.1:8443, checks,
// creates the rule twice and checks again; the child sends the results back.
int CheckInNamespace(const char* ruleset, NamespaceRun* run)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // unshare moves the calling process, so it is done in a child and the parent stays in the
    // machine's namespace.
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0 || BringLoopbackUp() != 0) _exit(2);
        // An array and not a pointer to a literal, because mkstemp writes the final name into it.
        char path[] = "/tmp/hv_nft_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) _exit(3);
        if (write(fd, ruleset, strlen(ruleset)) != ssize_t(strlen(ruleset))) _exit(3);
        close(fd);
        const char* argv[] = {"nft", "-f", path, nullptr};
        int rc = RunProgramAndWait("/usr/sbin/nft", argv);
        // Removed before rc is looked at, so a ruleset that nft rejects leaves no file behind.
        unlink(path);
        if (rc != 0) _exit(4);
        // Without a listener an accepted packet would be answered with a refusal, and an open port
        // would look like a closed one. No accept call is needed, since the kernel completes the
        // connection from the backlog.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in at;
        memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_port = htons(8443);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 8) != 0) _exit(6);
        NamespaceRun r;
        // Gives every field a defined value, including those that the branch below may leave
        // alone.
        memset(&r, 0, sizeof r);
        auto provider = MakeNftFirewallProvider();
        int32_t ports[1] = {8443}, kinds[1] = {1};
        const char* program = "/opt/helvane/helvnd";
        // The check and the first connection must both come before the rule is created, or they
        // would describe the changed ruleset.
        InspectFirewallForPorts(provider.get(), ports, kinds, 1, program, &r.before);
        r.connectBefore = ConnectWithin(8443);
        // Rules are offered only for ports that are not allowed.
        if (r.before.status[0] == kFwNotAllowed) {
            r.created = CreateFirewallRule(provider.get(), 8443, 1, program, &r.hresult);
            // Taken between the two creations, so any trace left by the second one shows up as a
            // difference.
            std::string once = Ruleset();
            int32_t ignored = 0;
            r.createdAgain = CreateFirewallRule(provider.get(), 8443, 1, program, &ignored);
            r.sameRuleset = once == Ruleset();
        }
        r.connectAfter = ConnectWithin(8443);
        InspectFirewallForPorts(provider.get(), ports, kinds, 1, program, &r.after);
        if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(5);
        _exit(0);
    }
    // The parent has to give up its write end, or the read below would wait forever if the child
    // ended without writing.
    close(fds[1]);
    // Reading before waiting means that the child cannot be stuck on a full pipe while the parent
    // waits for it to end.
    ssize_t n = read(fds[0], run, sizeof *run);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that failed passes on its own code, 2 to 6 for the step that stopped it; one killed
    // by a signal gives -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return n == ssize_t(sizeof *run) ? 0 : -1;
}

// Left open on purpose: the chain and the table are still unclosed, so each case appends its own
// rules and then the closing braces.
const char kBase[] = "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
                     "  ct state established,related accept\n  tcp dport 22 accept\n";

struct NftCase {
    const char* what;
    // A complete ruleset for nft -f, followed by what the check, the creation and the second check
    // should give.
    std::string ruleset;
    int32_t status;
    const char* blockName;
    int32_t created;  // CreateFirewallRule's answer
    int32_t after;    // status after creating
};

TEST(NftFirewall, RulesetsInANamespace)
{
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    // In "jump to an accepting chain" the port is found in 8000-9000 of another chain. In "second
    // table drops" an accept in one table does not help while the other rejects, and one creation
    // has to open both. In "drop first" the name ends in #2 although the drop is the first rule,
    // so the number is not a position in the chain.
    const NftCase cases[] = {
        {"policy drop only", std::string(kBase) + " }\n}\n", kFwNotAllowed, "", 1, kFwAllowed},
        {"port accepted", std::string(kBase) + "  tcp dport 8443 accept\n }\n}\n", kFwAllowed, "", 0, kFwAllowed},
        {"final reject after the accepts",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
         "  ct state established,related accept\n  tcp dport 22 accept\n  reject\n }\n}\n",
         kFwNotAllowed, "", 1, kFwAllowed},
        {"limited accept", std::string(kBase) + "  ip saddr 10.0.0.0/8 tcp dport 8443 accept\n }\n}\n", kFwNotAllowed,
         "", 1, kFwAllowed},
        {"drop first",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
         "  tcp dport 8443 drop\n  tcp dport 8443 accept\n }\n}\n",
         kFwBlockRule, "inet filter input #2", 0, kFwBlockRule},
        {"jump to an accepting chain",
         std::string(kBase) + "  jump web\n }\n chain web {\n  tcp dport { 80, 8000-9000 } accept\n }\n}\n", kFwAllowed,
         "", 0, kFwAllowed},
        {"second table drops",
         std::string(kBase) + "  tcp dport 8443 accept\n }\n}\ntable ip other {\n chain input {\n"
                              "  type filter hook input priority 10; policy accept;\n"
                              "  ct state established,related accept\n  reject\n }\n}\n",
         kFwNotAllowed, "", 1, kFwAllowed},
        {"no dropping chain",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n }\n}\n", kFwOff,
         "", 0, kFwOff},
    };
    for (const NftCase& c : cases) {
        SCOPED_TRACE(c.what);
        NamespaceRun run;
        // A code other than 0 tells which step of the child failed; run is not usable then.
        ASSERT_EQ(CheckInNamespace(c.ruleset.c_str(), &run), 0);
        const FirewallCheckResult& r = run.before;
        EXPECT_EQ(r.hresult, 0);
        EXPECT_EQ(r.status[0], c.status);
        EXPECT_STREQ(r.blockRuleName, c.blockName);
        // Holds the verdict against the kernel's behaviour: the port must be reachable exactly
        // when the check calls it allowed or the firewall off.
        EXPECT_EQ(run.connectBefore, c.status == kFwAllowed || c.status == kFwOff ? 0 : -1);
        EXPECT_EQ(run.created, c.created);
        if (c.created == 1) {
            // 2 reports a rule that already exists, so creating it twice is harmless and leaves
            // the ruleset text as it was.
            EXPECT_EQ(run.createdAgain, 2);
            EXPECT_TRUE(run.sameRuleset);
        }
        // For the cases without a creation, this also shows that checking alone changes nothing.
        EXPECT_EQ(run.after.status[0], c.after);
        // A created rule opens the port for real, in every dropping table.
        if (c.created == 1 && c.status != kFwBlockRule) {
            EXPECT_EQ(run.connectAfter, 0);
            // The new rule is recognised as the program's own and passes, where -1 would mean not
            // found.
            EXPECT_EQ(run.after.ownRuleVerdict[0], 0);
        }
    }
}

// What the panel says for each state nftables can be in: the explanation
// under the port rows, the hint of the rule section and the summary lines.
// nftables has no network profiles, so no text may speak of one.
struct NftWordsCase {
    // One firewall state with the exact words expected from each text builder.
    const char* state;
    std::string ruleset;
    bool applied;  // the summary after "Create ... rules" was ticked and applied
    const char* statusWord;
    const char* explanation;
    const char* hint;  // null: the checkbox that offers the rule
    const char* summary;
};

// Passes 0 for a check in progress, so the line describes the finished findings.
std::string Words(const FirewallFindings& f, int32_t* colour)
{
    char line[384];
    *colour = FirewallExplanationLine(&f, 0, line);
    return line;
}

TEST(NftFirewall, LinuxWordsForEachState)
{
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const char* checked = "Checked against the nftables input rules that apply to these ports. Another firewall, if "
                          "one is installed, may still block them.";
    // The first two states load the same ruleset and differ only in applied, which changes the
    // summary and nothing else.
    const NftWordsCase cases[] = {
        {"on, rule missing", std::string(kBase) + " }\n}\n", false, "Not allowed by any rule", checked, nullptr,
         "Firewall: no rules were added, as you chose. TCP 8443 may be blocked."},
        {"on, rule missing, rule added", std::string(kBase) + " }\n}\n", true, "Not allowed by any rule", checked,
         nullptr, "Firewall: inbound rule added for TCP 8443."},
        {"on, rule present", std::string(kBase) + "  tcp dport 8443 accept\n }\n}\n", false,
         "Allowed by a firewall rule", checked, "No firewall rules are needed - every port is already allowed.",
         "Firewall: TCP 8443 was already allowed - no rules were needed."},
        {"on, block rule",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
         "  tcp dport 8443 drop\n }\n}\n",
         false, "Closed by a block rule",
         "Block rule \"inet filter input #2\" closes TCP 8443 to helvnd, and no allow rule can override it - disable "
         "or delete it in nft.",
         "No rule is offered - an allow rule cannot open a port that is closed as described above.",
         "Firewall: TCP 8443 is closed by a block rule for helvnd."},
        {"off", "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n }\n}\n",
         false, "Firewall off - no rule needed",
         "No nftables input rule filters incoming connections, so nftables does not block these ports. Another "
         "firewall, if one is installed, may still block them.",
         "No rules are needed while the firewall is off - run Quick Start again if you turn it on.",
         "Firewall: no nftables input rule filters these ports - no rules were needed."},
    };
    for (const NftWordsCase& c : cases) {
        SCOPED_TRACE(c.state);
        NamespaceRun run;
        ASSERT_EQ(CheckInNamespace(c.ruleset.c_str(), &run), 0);
        FirewallFindings f;
        memset(&f, 0, sizeof f);
        f.portCount = 1;
        f.ports[0] = 8443;
        f.kinds[0] = 1;
        // The check from before the creation is used, so with a rule added the status word still
        // says "Not allowed by any rule" while the summary reports the new rule.
        f.check = run.before;
        f.resultsValid = 1;
        f.programLocation = 1;
        f.serviceInstalled = 1;
        if (c.applied) {
            f.rulesApplied = 1;
            // The outcome of the real creation in the namespace, not a value made up for the text.
            f.ruleResult[0] = run.created;
        }
        int32_t colour = 0;
        std::string all = FirewallStatusWord(f.check.status[0], 0, &colour);
        EXPECT_EQ(all, c.statusWord);
        const std::string explanation = Words(f, &colour);
        EXPECT_EQ(explanation, c.explanation);
        const char* hint = FirewallApplyHint(&f);
        // EXPECT_STREQ accepts null on both sides, so a nullptr in the table demands that no hint
        // is given.
        EXPECT_STREQ(hint, c.hint);
        char texts[4 * 256];
        const char* lines[4];
        int32_t colours[4], count = 0, allGood = 1;
        BuildFirewallSummaryLines(&f, texts, lines, colours, &count, &allGood);
        // Fatal, because lines[0] is read next and is set only if a line was built.
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(lines[0], c.summary);
        // All texts are joined so that one search covers them. A null hint becomes an empty
        // string, since a std::string cannot be appended from null.
        all += "\n" + explanation + "\n" + (hint ? hint : "") + "\n" + lines[0];
        EXPECT_EQ(all.find("profile"), std::string::npos) << all;
        EXPECT_EQ(all.find("Public"), std::string::npos) << all;
    }
}

TEST(NftFirewall, MissingProgramIsUnavailable)
{
    // Set before the provider is made and kept until the inspection is over, so it holds whenever
    // the provider looks for its program. No namespace is involved, so this runs without root.
    setenv("HELVN_NFT", "/nonexistent/nft", 1);
    auto provider = MakeNftFirewallProvider();
    int32_t ports[1] = {8443}, kinds[1] = {1};
    FirewallCheckResult r;
    InspectFirewallForPorts(provider.get(), ports, kinds, 1, "/opt/helvane/helvnd", &r);
    unsetenv("HELVN_NFT");
    // The cast lets the negative hresult be compared with its usual hexadecimal form.
    EXPECT_EQ(uint32_t(r.hresult), 0x80040154u);
    EXPECT_EQ(r.status[0], kFwUnreadable);
}

}  // namespace

// nft refusing the insert: its first error line, not the echoed command, is
// what the outcome shows. The refusing nft is a script standing in for a
// kernel that rejects the rule, which a namespace cannot be made to do.
TEST(NftFirewall, RefusedInsertKeepsTheFirstErrorLine)
{
    char folder[] = "/tmp/hv_nftfake_XXXXXX";
    // This check and the one on the file stop the test before HELVN_NFT is set, so a failure here
    // cannot leave the variable to later tests.
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string script = std::string(folder) + "/nft";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // For a list command the script reports one inet input chain with policy drop, which gives the
    // provider a place to insert into. Other calls fail with four lines on stderr: a warning, the
    // real error behind a file position, an echo of the command and a marker line. Only the second
    // may reach the outcome.
    fputs("#!/bin/sh\n"
          "if [ \"$2\" = list ]; then\n"
          "  echo '{\"nftables\": [{\"chain\": {\"family\": \"inet\", \"table\": \"filter\", \"name\": \"input\", "
          "\"handle\": 1, \"type\": \"filter\", \"hook\": \"input\", \"prio\": 0, \"policy\": \"drop\"}}]}'\n"
          "  exit 0\n"
          "fi\n"
          "echo 'Warning: table inet filter is managed by another program' >&2\n"
          "echo \"$3:1:1-2: Error: Could not process rule: Operation not supported\" >&2\n"
          "echo '{\"nftables\": [{\"add\": ...' >&2\n"
          "echo '^^^^^^^^^^' >&2\n"
          "exit 1\n",
          f);
    fclose(f);
    // The owner needs the execute bit, or the script could not be started as a program.
    chmod(script.c_str(), 0700);
    setenv("HELVN_NFT", script.c_str(), 1);
    auto provider = MakeNftFirewallProvider();
    int32_t hresult = 0;
    char errorText[96];
    int32_t rc = CreateFirewallRule(provider.get(), 8443, 1, "/opt/helvane/helvnd", &hresult, errorText);
    // Undone before the expectations, so that the setting and the script are gone whatever they
    // find.
    unsetenv("HELVN_NFT");
    unlink(script.c_str());
    rmdir(folder);
    // 3 is the failure code that the summary lines turn into "rule not added".
    EXPECT_EQ(rc, 3);
    // The same refusal is reported as access denied when the test does not run as root, and as the
    // general error otherwise.
    EXPECT_EQ(uint32_t(hresult), geteuid() == 0 ? 0x80004005u : 0x80070005u);
    // The warning before it is skipped, and the file position in front of "Error:" is cut off.
    EXPECT_STREQ(errorText, "Error: Could not process rule: Operation not supported");
}
