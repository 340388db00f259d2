// hv_service_manager.cpp - systemd detection, unit location, systemctl runner.
#include "platform/hv_service_manager.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/hv_child_process.h"

// Decides whether systemd is in charge and where its unit files and systemctl are, with
// environment variables taking precedence over the defaults. Other HELVN_SERVICE_MANAGER values
// fall through to the folder check.
int ServiceManagerPresent(void)
{
    const char* forced = getenv("HELVN_SERVICE_MANAGER");
    if (forced && strcmp(forced, "systemd") == 0) return 1;
    if (forced && strcmp(forced, "none") == 0) return 0;
    struct stat st;
    return (lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

std::string UnitFolder()
{
    const char* env = getenv("HELVN_UNITDIR");
    return (env && *env) ? std::string(env) : std::string(HV_DEFAULT_UNIT_DIR);
}

std::string UnitPath()
{
    return UnitFolder() + "/" + HV_SERVICE_UNIT_FILE;
}

const char* SystemctlProgram()
{
    const char* env = getenv("HELVN_SYSTEMCTL");
    return (env && *env) ? env : HV_DEFAULT_SYSTEMCTL;
}

int Systemctl(const char* a, const char* b, const char* c)
{
    // An omitted argument is null and ends the list early, so Systemctl("daemon-reload") passes
    // just that one word.
    const char* argv[] = {"systemctl", a, b, c, nullptr};
    return RunProgramAndWait(SystemctlProgram(), argv);
}
