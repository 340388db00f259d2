// test_nft_firewall.cpp - the nftables provider against real nft rulesets,
// each loaded in a network namespace of a forked child so the machine's own
// firewall is never touched.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guisource/panelcore/hv_nft_firewall.h"
#include "platform/hv_child_process.h"

namespace {

int BringLoopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strcpy(req.ifr_name, "lo");
    int rc = ioctl(s, SIOCGIFFLAGS, &req);
    req.ifr_flags |= IFF_UP;
    if (rc == 0) rc = ioctl(s, SIOCSIFFLAGS, &req);
    close(s);
    return rc;
}

// Loads ruleset in a new namespace and checks port 8443 there; the child
// sends back the check's result.
int CheckInNamespace(const char* ruleset, FirewallCheckResult* result)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0 || BringLoopbackUp() != 0) _exit(2);
        char path[] = "/tmp/hv_nft_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) _exit(3);
        if (write(fd, ruleset, strlen(ruleset)) != ssize_t(strlen(ruleset))) _exit(3);
        close(fd);
        const char* argv[] = {"nft", "-f", path, nullptr};
        int rc = RunProgramAndWait("/usr/sbin/nft", argv);
        unlink(path);
        if (rc != 0) _exit(4);
        auto provider = MakeNftFirewallProvider();
        int32_t ports[1] = {8443}, kinds[1] = {1};
        FirewallCheckResult r;
        InspectFirewallForPorts(provider.get(), ports, kinds, 1, "/opt/helvane/helvnd", &r);
        if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(5);
        _exit(0);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], result, sizeof *result);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return n == ssize_t(sizeof *result) ? 0 : -1;
}

const char kBase[] = "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
                     "  ct state established,related accept\n  tcp dport 22 accept\n";

struct NftCase {
    const char* what;
    std::string ruleset;
    int32_t status;
    const char* blockName;
};

TEST(NftFirewall, RulesetsInANamespace)
{
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const NftCase cases[] = {
        {"policy drop only", std::string(kBase) + " }\n}\n", kFwNotAllowed, ""},
        {"port accepted", std::string(kBase) + "  tcp dport 8443 accept\n }\n}\n", kFwAllowed, ""},
        {"limited accept", std::string(kBase) + "  ip saddr 10.0.0.0/8 tcp dport 8443 accept\n }\n}\n", kFwNotAllowed,
         ""},
        {"drop first",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
         "  tcp dport 8443 drop\n  tcp dport 8443 accept\n }\n}\n",
         kFwBlockRule, "inet filter input #2"},
        {"jump to an accepting chain",
         std::string(kBase) + "  jump web\n }\n chain web {\n  tcp dport { 80, 8000-9000 } accept\n }\n}\n", kFwAllowed,
         ""},
        {"second table drops",
         std::string(kBase) + "  tcp dport 8443 accept\n }\n}\ntable ip other {\n chain input {\n"
                              "  type filter hook input priority 10; policy accept;\n  reject\n }\n}\n",
         kFwNotAllowed, ""},
        {"no dropping chain",
         "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n }\n}\n", kFwOff,
         ""},
    };
    for (const NftCase& c : cases) {
        SCOPED_TRACE(c.what);
        FirewallCheckResult r;
        ASSERT_EQ(CheckInNamespace(c.ruleset.c_str(), &r), 0);
        EXPECT_EQ(r.hresult, 0);
        EXPECT_EQ(r.status[0], c.status);
        EXPECT_STREQ(r.blockRuleName, c.blockName);
    }
}

TEST(NftFirewall, MissingProgramIsUnavailable)
{
    setenv("HELVN_NFT", "/nonexistent/nft", 1);
    auto provider = MakeNftFirewallProvider();
    int32_t ports[1] = {8443}, kinds[1] = {1};
    FirewallCheckResult r;
    InspectFirewallForPorts(provider.get(), ports, kinds, 1, "/opt/helvane/helvnd", &r);
    unsetenv("HELVN_NFT");
    EXPECT_EQ(uint32_t(r.hresult), 0x80040154u);
    EXPECT_EQ(r.status[0], kFwUnreadable);
}

}  // namespace
