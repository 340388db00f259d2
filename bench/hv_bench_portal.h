// hv_bench_portal.h - the in-process portal the portal benchmarks fetch from
// (web server on loopback, portal controller, SQLite bench store), a ticket
// maker over the store's own creation, and a fetch that only counts the bytes of
// the answer, so that a large download does not grow the client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bench/hv_bench_store.h"
#include "platform/hv_malloc_tuning.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_ticket_input.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace hvbench {

struct BenchPortal {
    StoreFixture* store = nullptr;
    int port = hvtest::FreeLoopbackPort();
    WebServer web;
    CWGUIModelViewControllerHV_Index* portal = nullptr;
    bool ok = false;

    // seed, when given, fills the new store before its configuration is
    // loaded; false leaves the portal not started.
    explicit BenchPortal(const std::function<bool(CDBU* db)>& seed = nullptr)
    {
        TuneMallocForService();  // as the service's start does
        store = OpenBenchStore(DBBackEndSQLite);
        if (!store || (seed && !seed(store->store.connection))) return;
        store->store.LoadConfiguration();
        InstallPortal(false);
        portal = new CWGUIModelViewControllerHV_Index(&store->store, nullptr, 0, 0);
        web.Init();
        web.AddListeningPort("", port, 0);
        if (web.Start() != 0) return;
        web.RegisterHandler("/", DispatchToController, portal);
        ok = true;
    }
    ~BenchPortal()
    {
        web.Stop();
        web.Release();
        delete portal;
    }
    // A ticket of bench@x.org in the given format with the parts; its number in *tag.
    uint64_t CreateTicket(int32_t format, const char* rich, AttachmentPartList* parts, std::string* tag)
    {
        hvtest::TicketInput in;
        hvtest::SetText(&in.first, "Ben");
        hvtest::SetText(&in.last, "Chmark");
        hvtest::SetText(&in.email, "bench@x.org");
        hvtest::SetText(&in.subject, "Bench ticket");
        hvtest::SetText(&in.plain, "The first message.");
        if (rich) hvtest::SetText(&in.rich, rich);
        in.request.deptid = 1;
        in.request.format = format;
        NewTicketRequest r = *in.Get();
        r.attachparts = parts;  // the caller's files, which it frees
        uint64_t qid = store->store.CreateTicket(&r);
        if (tag) *tag = in.tag.CStr();
        return qid;
    }
};

// One request over a fresh connection; the answer's byte count and its first
// bytes (the status line and headers), the rest counted and dropped.
inline size_t CountingExchange(int port, const std::string& request, std::string* head, size_t keep = 4096)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (head) head->clear();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            if (head && head->size() < keep)
                head->append(buffer, (size_t)n < keep - head->size() ? (size_t)n : keep - head->size());
            total += (size_t)n;
        }
    }
    close(fd);
    return total;
}

}  // namespace hvbench
