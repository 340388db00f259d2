// hv_werhost_registration.cpp - the program's side of the helper registration
// as werhost keeps it: one block address, and only for the werbridge of
// werhost's own folder, since that is the one library werhost will load.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"
#include "crashrpt/reporting/werhelper/hv_werhost.h"

namespace {

// Both names are resolved with realpath before they are compared, so a symbolic link to werhost's
// own werbridge still matches. If either file cannot be resolved, the answer is false and the
// registration is refused.
bool IsOwnLibrary(const WerHost* host, const std::string& path)
{
    char named[PATH_MAX], own[PATH_MAX];
    std::string ownPath = host->folder + "/" + HV_WER_LIBRARY_NAME;
    return realpath(path.c_str(), named) && realpath(ownPath.c_str(), own) && strcmp(named, own) == 0;
}

void Answer(const WerHost* host, const char* text)
{
    send(host->socket, text, strlen(text), MSG_NOSIGNAL);
}

}  // namespace

int ServeRegistration(WerHost* host)
{
    char buffer[8192];
    ssize_t n = recv(host->socket, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
    if (n < 0) return 0;
    std::string message(buffer, (size_t)n);
    if (message == "unregister") {
        host->blockAddress = 0;
        Answer(host, "ok");
        return 0;
    }
    const std::string verb = "register ";
    // Splitting at the last space lets the library path contain spaces. "register /opt/my app/x.so
    // 0x1000" gives "/opt/my app/x.so" and "0x1000". In "register 0x1000" the last space is at
    // index 8, below the verb's length of 9, so it is refused.
    size_t space = message.rfind(' ');
    if (message.compare(0, verb.size(), verb) != 0 || space < verb.size()) {
        Answer(host, "refused");
        return 0;
    }
    std::string path = message.substr(verb.size(), space - verb.size());
    std::string address = message.substr(space + 1);
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts both decimal and 0x-prefixed addresses. Zero is refused because blockAddress
    // uses it for "none".
    unsigned long long block = strtoull(address.c_str(), &end, 0);
    if (address.empty() || errno || *end || block == 0 || !IsOwnLibrary(host, path)) {
        Answer(host, "refused");
        return 0;
    }
    host->blockAddress = block;
    Answer(host, "ok");
    return 0;
}
