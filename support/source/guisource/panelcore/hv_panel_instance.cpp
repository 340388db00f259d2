// hv_panel_instance.cpp - the single-instance guard of the control panel.
#include "guisource/panelcore/hv_panel_instance.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/hv_named_objects.h"

// Lets one process at a time hold the panel's name by binding an abstract unix socket.
// GetPanelInstanceName joins this base to whatever follows the first dot of the status section's
// name, and TakePanelInstance binds the result and hands out the descriptor, which must stay open
// for as long as the name is to be held.
#define HV_PANEL_INSTANCE_NAME "__helvane_control_panel_mutex__"

int GetPanelInstanceName(char* out, unsigned outSize)
{
    // The status section's name carries the run folder's suffix; reuse it.
    char section[128];
    if (GetStatusSectionName(section, sizeof section) != 0) return -1;
    const char* dot = strchr(section, '.');
    int n = snprintf(out, outSize, "%s%s", HV_PANEL_INSTANCE_NAME, dot ? dot : "");
    return (n > 0 && (unsigned)n < outSize) ? 0 : -1;
}

int TakePanelInstance(int* fdOut)
{
    *fdOut = -1;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    char name[sizeof address.sun_path - 1];
    if (GetPanelInstanceName(name, sizeof name) != 0) return 1;
    const size_t length = strlen(name);
    memcpy(address.sun_path + 1, name, length);  // sun_path[0] = 0: the abstract namespace
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    // The length counts the leading NUL and the name only, since each counted byte of an abstract
    // address belongs to the name.
    if (bind(fd, (struct sockaddr*)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length)) != 0) {
        close(fd);
        return 1;
    }
    *fdOut = fd;
    return 0;
}
