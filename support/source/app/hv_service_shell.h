// hv_service_shell.h - runs the run sequence as a systemd service or as a
// console program, installs and removes the service, turns SIGINT/SIGTERM
// into one stop request, and reports the service state to systemd.
//
// Without systemd (containers, CI) the program runs as a console program,
// installing means a registry stand-in value, and removing stops a console
// run through the named stop event.
#pragma once
#include <stdint.h>

#include "app/hv_service_status.h"

#define HV_SERVICE_NAME         "HelvaneSupportService"
#define HV_SERVICE_DISPLAY_NAME "Helvane Support Service"
#define HV_SERVICE_UNIT_FILE    "HelvaneSupportService.service"
#define HV_DEFAULT_UNIT_DIR     "/etc/systemd/system"
#define HV_DEFAULT_SYSTEMCTL    "/usr/bin/systemctl"

// 1 when systemd manages services here. HELVN_SERVICE_MANAGER=systemd or
// =none overrides the detection (tests).
int ServiceManagerPresent(void);

// Console path when consoleFlag is set or there is no service manager;
// service path otherwise. 0 after an orderly stop; in console mode 1 when
// the run sequence returned non-zero; in service mode the run sequence's
// result (1 = restart wanted, 2 = no restart), or 1 when the process was not
// started by systemd.
int RunServiceOrConsole(int consoleFlag);
// 1 automatic start, 0 manual; 0 on success (or already installed), 1 on failure.
int InstallService(int automaticFlag);
// 0 on success, 1 on failure.
int RemoveService(void);
