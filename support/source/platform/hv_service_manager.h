// hv_service_manager.h - what the service shell and the control panel share
// about the systemd service: whether systemd manages services here, the unit
// name and folder, and the systemctl runner (fixed argument vectors, never a
// shell). The automatic-start value without systemd lives under
// HV_REG_KEY_RUNSERVICES (platform/hv_registry_file.h) with HV_SERVICE_NAME.
#pragma once

#include <string>

#define HV_SERVICE_NAME      "HelvaneSupportService"
#define HV_SERVICE_UNIT_FILE "HelvaneSupportService.service"
#define HV_DEFAULT_UNIT_DIR  "/etc/systemd/system"
#define HV_DEFAULT_SYSTEMCTL "/usr/bin/systemctl"

// 1 when systemd manages services here. HELVN_SERVICE_MANAGER=systemd or
// =none overrides the detection (tests).
int ServiceManagerPresent(void);

// The unit folder (HELVN_UNITDIR or /etc/systemd/system) and the unit file's path in it.
std::string UnitFolder();
std::string UnitPath();

// The systemctl program (HELVN_SYSTEMCTL or /usr/bin/systemctl).
const char* SystemctlProgram();

// Runs systemctl with up to three arguments and waits: its exit status, or -1
// when it could not be run.
int Systemctl(const char* a, const char* b = nullptr, const char* c = nullptr);
