// hv_shaped_link.h - a slow uplink on this machine: two network namespaces
// joined by a veth pair, the client side's sending shaped by tc's token
// bucket. A server runs in one namespace, a browser in the other, and every
// byte the browser sends crosses the shaped link, TLS records as the browser
// makes them. Made with ip and tc (root only), removed with the namespaces.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/hv_shell_process.h"

namespace hvtest {

class ShapedLink {
public:
    static constexpr const char* kServerAddress = "10.201.0.1";
    static constexpr const char* kClientAddress = "10.201.0.2";

    // rate in tc's words ("8kbit" is 1 KB a second); the queue holds about
    // 30 s of it, as a modem's does.
    explicit ShapedLink(const std::string& rate)
    {
        std::string id = std::to_string(getpid());
        server_ = "hvsrv" + id;
        client_ = "hvcli" + id;
        std::string serverSide = "hvs" + id, clientSide = "hvc" + id;
        made_ =
            Ip({"netns", "add", server_}) && Ip({"netns", "add", client_}) &&
            Ip({"link", "add", serverSide, "type", "veth", "peer", "name", clientSide}) &&
            Ip({"link", "set", serverSide, "netns", server_}) && Ip({"link", "set", clientSide, "netns", client_}) &&
            Ip({"-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", serverSide}) &&
            Ip({"-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", clientSide}) &&
            Ip({"-n", server_, "link", "set", "lo", "up"}) && Ip({"-n", server_, "link", "set", serverSide, "up"}) &&
            Ip({"-n", client_, "link", "set", "lo", "up"}) && Ip({"-n", client_, "link", "set", clientSide, "up"}) &&
            Run("/usr/sbin/ip", {"netns", "exec", client_, "/usr/sbin/tc", "qdisc", "add", "dev", clientSide, "root",
                                 "tbf", "rate", rate, "burst", "1600", "limit", "30000"});
    }
    ~ShapedLink()
    {
        std::string out;
        for (const std::string& ns : {server_, client_})
            RunProgram("/usr/sbin/ip", {"/usr/sbin/ip", "netns", "del", ns}, {}, &out, 60000);
    }
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    bool Made() const { return made_; }
    // What failed when the link could not be made.
    const std::string& Why() const { return why_; }
    // The launchers that run a program in either namespace.
    std::vector<std::string> InServer() const { return {"/usr/sbin/ip", "netns", "exec", server_}; }
    std::vector<std::string> InClient() const { return {"/usr/sbin/ip", "netns", "exec", client_}; }

private:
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

    std::string server_, client_, why_;
    bool made_ = false;
};

}  // namespace hvtest
