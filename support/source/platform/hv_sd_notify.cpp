// hv_sd_notify.cpp - sd_notify datagrams written by hand.
#include "platform/hv_sd_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Sends service state to the socket named by NOTIFY_SOCKET, opening and closing a datagram socket
// per report. Both functions accept the same address forms and read the environment each time.
int SdNotifyAvailable(void)
{
    const char* path = getenv("NOTIFY_SOCKET");
    return (path && (path[0] == '/' || path[0] == '@') && path[1]) ? 1 : 0;
}

int SdNotify(const char* state)
{
    const char* path = getenv("NOTIFY_SOCKET");
    if (!state || !path || (path[0] != '/' && path[0] != '@') || !path[1]) return 1;
    size_t len = strlen(path);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (len >= sizeof addr.sun_path) return 1;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;  // abstract namespace
    // The length leaves out a closing NUL, because in the abstract namespace each counted byte is
    // part of the name: "@ab" is sent as NUL, 'a', 'b'.
    socklen_t addrLen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr*)&addr, addrLen);
    close(fd);
    return sent == (ssize_t)strlen(state) ? 0 : 1;
}
