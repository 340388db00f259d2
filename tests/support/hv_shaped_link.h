// hv_shaped_link.h - a slow uplink on this machine: two network namespaces
// joined by a veth pair, the client side's sending shaped by tc's token
// bucket. A server runs in one namespace, a browser in the other, and every
// byte the browser sends crosses the shaped link, TLS records as the browser
// makes them. Losses on the way are made with nft at the link's server end,
// where the client's TCP has counted the segment sent (a drop in the
// client's own namespace is a local failure its TCP simply tries again).
// Made with ip, tc and nft (root only), removed with the namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_shell_process.h"

namespace hvtest {

class ShapedLink {
public:
    static constexpr const char* kServerAddress = "10.201.0.1";
    static constexpr const char* kClientAddress = "10.201.0.2";
    // Each end knows the other's hardware address for good. On a real path
    // the server's neighbour is a router on a fast network; here it is the
    // client itself, whose ARP answers would wait behind its shaped uplink:
    // the server's kernel would give up on them after 3 s, call the client
    // unreachable and drop any handshake then in progress.
    static constexpr const char* kServerMac = "02:00:0a:c9:00:01";
    static constexpr const char* kClientMac = "02:00:0a:c9:00:02";

    // rate in tc's words ("8kbit" is 1 KB a second); the queue holds
    // queueBytes (30,000: about 30 s of 1 KB/s, as a modem's does).
    explicit ShapedLink(const std::string& rate, int queueBytes = 30000)
    {
        std::string id = std::to_string(getpid());
        server_ = "hvsrv" + id;
        made_ = Ip({"netns", "add", server_}) && Ip({"-n", server_, "link", "set", "lo", "up"}) &&
                MakeClient(rate, queueBytes);
    }
    ~ShapedLink()
    {
        std::string out;
        for (const Client& c : clients_)
            RunProgram("/usr/sbin/ip", {"/usr/sbin/ip", "netns", "del", c.name}, {}, &out, 60000);
        RunProgram("/usr/sbin/ip", {"/usr/sbin/ip", "netns", "del", server_}, {}, &out, 60000);
    }
    // One more client, with a shaped link of its own into the same server
    // namespace (link k reaches the server at ServerAddress(k), from
    // 10.201.k.2): another person on another slow line. Its number, or -1
    // when it could not be made (Why says why).
    int AddClient(const std::string& rate, int queueBytes = 30000)
    {
        return made_ && clients_.size() < 200 && MakeClient(rate, queueBytes) ? (int)clients_.size() - 1 : -1;
    }
    // The server's address as link k's client reaches it.
    static std::string ServerAddress(int k = 0) { return "10.201." + std::to_string(k) + ".1"; }
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    bool Made() const { return made_; }
    // What failed when the link could not be made.
    const std::string& Why() const { return why_; }
    // The launchers that run a program in either namespace.
    std::vector<std::string> InServer() const { return {"/usr/sbin/ip", "netns", "exec", server_}; }
    std::vector<std::string> InClient(int k = 0) const { return {"/usr/sbin/ip", "netns", "exec", clients_[k].name}; }
    // The server's namespace, for setns(2) from a thread of the test.
    std::string ServerNamespace() const { return "/var/run/netns/" + server_; }

    // A sysctl of the client's namespace ("net.ipv4.tcp_congestion_control=reno").
    bool ClientSetting(const std::string& setting, int k = 0)
    {
        return Run("/usr/sbin/ip", {"netns", "exec", clients_[k].name, "/usr/sbin/sysctl", "-q", "-w", setting});
    }
    // Holds the client's congestion window to at most this many segments
    // (the route's locked cwnd), so that what it has in flight fits the
    // link's queue and the queue drops nothing of its own: the only losses
    // are the ones a test plans. A segment the queue drops at the end of a
    // send has nothing after it to show a hole, and the sender's timer finds
    // it only after a pause as long as the queue's delay and more.
    bool ClampClientWindow(int segments)
    {
        return Ip({"-n", clients_[0].name, "route", "replace", std::string(kServerAddress) + "/32", "dev",
                   clients_[0].side, "src", kClientAddress, "cwnd", "lock", std::to_string(segments)});
    }
    // nft rules for the packets that reach the server's end: lines of a rule
    // each, put in one prerouting chain of their own.
    bool DropAtServer(const std::vector<std::string>& rules)
    {
        std::string text =
            "table ip hvloss {\n chain pre {\n  type filter hook prerouting priority -300; policy accept;\n";
        for (const std::string& r : rules) text += "  " + r + "\n";
        text += " }\n}\n";
        std::string path = "/tmp/hvloss-" + std::to_string(getpid()) + ".nft";
        WriteFileText(path, text);
        bool made = Run("/usr/sbin/ip", {"netns", "exec", server_, "/usr/sbin/nft", "-f", path});
        unlink(path.c_str());
        return made;
    }
    // The packets a drop rule has dropped so far (its counter), -1 unknown.
    long DroppedAtServer(size_t rule) const
    {
        std::string out = DropRules();
        size_t at = RuleCounter(out, rule);
        return at == std::string::npos ? -1 : atol(out.c_str() + at);
    }
    // Takes the drop rule at this place (0: the first) away, the others
    // stay: what it dropped passes from now on.
    bool LiftDropAtServer(size_t rule)
    {
        std::string out = DropRules();
        size_t at = RuleCounter(out, rule);
        if (at == std::string::npos || (at = out.find("# handle ", at)) == std::string::npos) return false;
        std::string handle = std::to_string(atol(out.c_str() + at + 9));
        return Run("/usr/sbin/ip", {"netns", "exec", server_, "/usr/sbin/nft", "delete", "rule", "ip", "hvloss", "pre",
                                    "handle", handle});
    }
    // A server-side kernel count (nstat's name, "TcpExtTCPOFOQueue"), -1 unknown.
    long ServerCount(const std::string& name) const
    {
        std::string out;
        RunProgram("/usr/sbin/ip", {"/usr/sbin/ip", "netns", "exec", server_, "/usr/bin/nstat", "-az", name}, {}, &out,
                   60000);
        size_t at = out.find(name);
        return at == std::string::npos ? -1 : atol(out.c_str() + at + name.size());
    }
    // The packets the link's queue dropped as it overflowed, -1 unknown.
    long QueueDrops() const
    {
        std::string out;
        RunProgram("/usr/sbin/ip",
                   {"/usr/sbin/ip", "netns", "exec", clients_[0].name, "/usr/sbin/tc", "-s", "qdisc", "show", "dev",
                    clients_[0].side},
                   {}, &out, 60000);
        size_t at = out.find("(dropped ");
        return at == std::string::npos ? -1 : atol(out.c_str() + at + 9);
    }
    // A TCP socket in the client's namespace, connected (blocking) to the
    // server's address; -1 when it could not be.
    int ConnectFromClient(int port) const
    {
        int fd = -1;
        InNamespace(clients_[0].name, [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons((uint16_t)port);
            inet_pton(AF_INET, kServerAddress, &to.sin_addr);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    // A packet socket in the server's namespace that receives every IPv4
    // packet reaching the server's end, before nft's rules, with the kernel's
    // time of its arrival (SO_TIMESTAMPNS); -1 when it could not be made.
    // Its buffer holds the packets of a whole slow upload until they are read.
    int SeeArrivalsAtServer() const
    {
        int fd = -1;
        InNamespace(server_, [&] {
            fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            int one = 1, buffer = 32 << 20;
            if (fd >= 0 && (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
                            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
                            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }

private:
    struct Client {
        std::string name, side;  // its namespace, its end of the veth pair
    };
    // Link k = clients_.size(): the first keeps the addresses and hardware
    // addresses above; the others take 10.201.k.0/24 and their own.
    bool MakeClient(const std::string& rate, int queueBytes)
    {
        const int k = (int)clients_.size();
        const std::string id = std::to_string(getpid()) + (k ? "x" + std::to_string(k) : "");
        Client c{"hvcli" + id, "hvc" + id};
        const std::string serverSide = "hvs" + id, net = "10.201." + std::to_string(k) + ".";
        char serverMac[18], clientMac[18];
        snprintf(serverMac, sizeof serverMac, "02:00:0a:c9:%02x:01", k);
        snprintf(clientMac, sizeof clientMac, "02:00:0a:c9:%02x:02", k);
        if (!Ip({"netns", "add", c.name})) return false;
        clients_.push_back(c);
        return Ip({"link", "add", serverSide, "address", serverMac, "type", "veth", "peer", "name", c.side, "address",
                   clientMac}) &&
               Ip({"link", "set", serverSide, "netns", server_}) && Ip({"link", "set", c.side, "netns", c.name}) &&
               Ip({"-n", server_, "addr", "add", net + "1/24", "dev", serverSide}) &&
               Ip({"-n", c.name, "addr", "add", net + "2/24", "dev", c.side}) &&
               Ip({"-n", server_, "link", "set", serverSide, "up"}) && Ip({"-n", c.name, "link", "set", "lo", "up"}) &&
               Ip({"-n", c.name, "link", "set", c.side, "up"}) &&
               Ip({"-n", server_, "neigh", "replace", net + "2", "lladdr", clientMac, "dev", serverSide, "nud",
                   "permanent"}) &&
               Ip({"-n", c.name, "neigh", "replace", net + "1", "lladdr", serverMac, "dev", c.side, "nud",
                   "permanent"}) &&
               Run("/usr/sbin/ip", {"netns", "exec", c.name, "/usr/sbin/tc", "qdisc", "add", "dev", c.side, "root",
                                    "tbf", "rate", rate, "burst", "1600", "limit", std::to_string(queueBytes)});
    }
    // Runs what on a thread of its own inside the named network namespace
    // (a thread's namespace is its own), and waits for it; not at all when
    // the namespace cannot be entered.
    template <typename What>
    static void InNamespace(const std::string& name, What what)
    {
        std::string path = "/var/run/netns/" + name;
        std::thread inside([&] {
            int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                if (ns >= 0) close(ns);
                return;
            }
            close(ns);
            what();
        });
        inside.join();
    }
    // The drop rules' chain as nft lists it, each rule with its counter and handle.
    std::string DropRules() const
    {
        std::string out;
        RunProgram(
            "/usr/sbin/ip",
            {"/usr/sbin/ip", "netns", "exec", server_, "/usr/sbin/nft", "-a", "list", "chain", "ip", "hvloss", "pre"},
            {}, &out, 60000);
        return out;
    }
    // Where the count of the rule at this place begins in a listing, npos when it has none.
    static size_t RuleCounter(const std::string& listing, size_t rule)
    {
        size_t at = 0;
        for (size_t i = 0; i <= rule; ++i) {
            at = listing.find("counter packets ", at);
            if (at == std::string::npos) return at;
            at += 16;
        }
        return at;
    }
    bool Ip(const std::vector<std::string>& args) { return Run("/usr/sbin/ip", args); }
    bool Run(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        if (RunProgram(program, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, &out, 60000) == 0) return true;
        why_ = program + " " + args[0] + " ... failed: " + out;
        return false;
    }

    std::string server_, why_;
    std::vector<Client> clients_;
    bool made_ = false;
};

}  // namespace hvtest
