// hv_service_control.cpp - service control through systemctl, or through the
// stop event, a detached helvnd and the registry stand-in without systemd.
#include "guisource/panelcore/hv_service_control.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "platform/hv_child_process.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_program_path.h"
#include "platform/hv_registry_file.h"
#include "platform/hv_service_manager.h"

// Queries and controls one service over two routes, picked on each call by ServiceManagerPresent.
// With a service manager, commands go through RunSystemctl, and ReadUnit checks first that the
// unit is known. Otherwise a named stop event stands for the running service, a detached process
// starts it and a registry value holds its automatic start. Failures pass through Fail into a
// per-thread error, which most public operations clear on entry, so LastServiceError must be read
// on the same thread before the next operation.
#define HV_PANEL_PATH_MAX 390

namespace {

thread_local int32_t t_lastServiceError = 0;
std::string g_programFolderOverride;

// Returns 1 so that a caller can record the error and report failure in one return statement.
int Fail(int32_t error)
{
    t_lastServiceError = error;
    return 1;
}

// ---- systemd ---------------------------------------------------------------------------

struct UnitProperties {
    std::string loadState, activeState, unitFileState;
};

// "Key=value" lines of systemctl show.
void ParseProperties(const std::string& text, UnitProperties* out)
{
    // Takes one line at a time, the last one also without a newline. Splitting at the first '='
    // keeps any later '=' in the value; lines without one and unknown keys are skipped.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "LoadState") out->loadState = value;
        if (key == "ActiveState") out->activeState = value;
        if (key == "UnitFileState") out->unitFileState = value;
    }
}

// Runs systemctl with argv (argv[0] "systemctl"); a failure sets the error.
int RunSystemctl(const char* const argv[], std::string* output)
{
    // Cleared so that a negative status cannot report an errno left by an earlier call; if none is
    // set by then, EIO stands in. A positive status is the exit status of systemctl and is stored
    // as it is.
    errno = 0;
    int status =
        output ? RunProgramCaptured(SystemctlProgram(), argv, output) : RunProgramAndWait(SystemctlProgram(), argv);
    if (status < 0) return Fail(errno ? errno : EIO);
    if (status != 0) return Fail(status);
    return 0;
}

// Reads the unit's properties; a unit systemd does not know fails with 1060.
int ReadUnit(UnitProperties* unit)
{
    const char* argv[] = {"systemctl", "show", "--property=LoadState,ActiveState,UnitFileState", HV_SERVICE_UNIT_FILE,
                          nullptr};
    std::string output;
    if (RunSystemctl(argv, &output) != 0) return 1;
    ParseProperties(output, unit);
    // The load state decides this, not the exit status: systemctl show can succeed for a unit that
    // does not exist.
    if (unit->loadState.empty() || unit->loadState == "not-found") return Fail(HV_ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
}

// start or stop: no waiting for the unit, no password prompt on a terminal.
int UnitCommand(const char* verb)
{
    UnitProperties unit;
    // Reading the unit first makes a missing service fail with 1060 instead of a bare systemctl
    // exit status.
    if (ReadUnit(&unit) != 0) return 1;
    const char* argv[] = {"systemctl", verb, "--no-block", "--no-ask-password", HV_SERVICE_UNIT_FILE, nullptr};
    return RunSystemctl(argv, nullptr);
}

int SetUnitEnabled(int enabled)
{
    UnitProperties unit;
    if (ReadUnit(&unit) != 0) return 1;
    // Any state other than "enabled", such as "static" or "masked", counts as off, so disabling
    // such a unit returns 0 without running a command.
    int isEnabled = unit.unitFileState == "enabled";
    if (isEnabled == enabled) return 0;
    const char* argv[] = {"systemctl", enabled ? "enable" : "disable", "--no-ask-password", HV_SERVICE_UNIT_FILE,
                          nullptr};
    return RunSystemctl(argv, nullptr);
}

// ---- without systemd ----------------------------------------------------------------------

int ProgramFolder(std::string* folder)
{
    if (!g_programFolderOverride.empty()) {
        *folder = g_programFolderOverride;
        return 0;
    }
    char path[HV_PANEL_PATH_MAX];
    if (GetProgramPath(path, sizeof path) != 0) return Fail(errno ? errno : ENAMETOOLONG);
    char* slash = strrchr(path, '/');
    if (!slash) return Fail(ENOENT);
    folder->assign(path, (size_t)(slash - path));
    // A program directly under the root, such as "/panel", has its only slash at position 0, which
    // leaves an empty folder. ServiceProgramPath calls back() on the folder, so it must not be
    // empty.
    if (folder->empty()) folder->assign("/");
    return 0;
}

int ServiceProgramPath(std::string* path, std::string* folder)
{
    if (ProgramFolder(folder) != 0) return 1;
    *path = *folder + (folder->back() == '/' ? "" : "/") + "helvnd";
    return 0;
}

int StartConsoleService(void)
{
    std::string program, folder;
    if (ServiceProgramPath(&program, &folder) != 0) return 1;
    // argv and the folder point into the local strings, which stay alive until
    // StartDetachedProgram returns.
    const char* argv[] = {program.c_str(), "-console", nullptr};
    int failure = StartDetachedProgram(program.c_str(), argv, folder.c_str());
    return failure ? Fail(failure) : 0;
}

// No stop event means no running service, reported as ESRCH. Setting the event only asks for the
// stop; the handle is closed whether or not that worked.
int StopConsoleService(void)
{
    NamedEvent* event = OpenNamedStopEvent();
    if (!event) return Fail(ESRCH);
    int result = SetNamedEvent(event);
    CloseNamedEvent(event);
    return result ? Fail(EIO) : 0;
}

// Without a service manager the run's stop event stands for the service. A
// run whose event is set has been asked to stop and is on its way down: it
// counts as stopping, not running, as a service manager reports a service
// that accepted its stop control, so a stop that takes a few seconds is not
// taken for one that failed.
int ConsoleServiceState(void)
{
    NamedEvent* event = OpenNamedStopEvent();
    if (!event) return HV_SERVICE_STOPPED;
    const int stopping = IsNamedEventSet(event);
    CloseNamedEvent(event);
    return stopping ? HV_SERVICE_STOP_PENDING : HV_SERVICE_RUNNING;
}

int ConsoleAutoStart(int* on)
{
    char value[HV_PANEL_PATH_MAX + 1];
    uint32_t type = 0;
    size_t bytes = 0;
    int result = RegistryReadValue(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME, value, sizeof value, &type, &bytes);
    if (result == kRegError) return Fail(EIO);
    *on = result != kRegNotFound;
    return 0;
}

}  // namespace

int32_t LastServiceError(void)
{
    return t_lastServiceError;
}

void SetPanelProgramFolderForTest(const char* folder)
{
    g_programFolderOverride = folder ? folder : "";
}

int ConsoleServiceProgramPath(char* out, size_t size)
{
    std::string program, folder;
    if (size > 0) out[0] = 0;
    // A path of exactly size characters is refused because the NUL needs a byte too. This also
    // makes size 0 fail before anything is written.
    if (ServiceProgramPath(&program, &folder) != 0 || program.size() >= size) return 1;
    memcpy(out, program.c_str(), program.size() + 1);
    return 0;
}

int QueryServiceState(ServiceState* state)
{
    t_lastServiceError = 0;
    if (!state) return Fail(EINVAL);
    *state = ServiceState{};
    if (!ServiceManagerPresent()) {
        state->exists = 1;
        state->running = ConsoleServiceState() == HV_SERVICE_RUNNING;
        return ConsoleAutoStart(&state->autoStart);
    }
    UnitProperties unit;
    if (ReadUnit(&unit) != 0) return 1;
    state->exists = 1;
    // A unit that is still "activating" is not running yet, so a caller polling after a start sees
    // 0 until systemd reports "active".
    state->running = unit.activeState == "active";
    state->autoStart = unit.unitFileState == "enabled";
    return 0;
}

int QueryServiceState(int* exists)
{
    t_lastServiceError = 0;
    // Both start as unknown. An activeState not listed below keeps state at -1 while exists is 1,
    // and a failed read other than 1060 leaves both at -1.
    int known = -1;
    int state = -1;
    if (!ServiceManagerPresent()) {
        known = 1;
        state = ConsoleServiceState();
    } else {
        UnitProperties unit;
        if (ReadUnit(&unit) == 0) {
            known = 1;
            const std::string& a = unit.activeState;
            if (a == "active" || a == "reloading")
                state = HV_SERVICE_RUNNING;
            else if (a == "activating")
                state = HV_SERVICE_START_PENDING;
            else if (a == "deactivating")
                state = HV_SERVICE_STOP_PENDING;
            else if (a == "inactive" || a == "failed")
                state = HV_SERVICE_STOPPED;
        } else if (t_lastServiceError == HV_ERROR_SERVICE_DOES_NOT_EXIST) {
            known = 0;
        }
    }
    if (exists) *exists = known;
    return state;
}

int IsSupportServiceRunning(void)
{
    ServiceState state;
    // A failed query reads as not running; LastServiceError still holds the reason.
    if (QueryServiceState(&state) != 0) return 0;
    return state.running;
}

int StartSupportService(void)
{
    t_lastServiceError = 0;
    if (!ServiceManagerPresent()) return StartConsoleService();
    return UnitCommand("start");
}

int StopSupportService(void)
{
    t_lastServiceError = 0;
    if (!ServiceManagerPresent()) return StopConsoleService();
    return UnitCommand("stop");
}

int EnableServiceAutoStart(void)
{
    t_lastServiceError = 0;
    if (ServiceManagerPresent()) return SetUnitEnabled(1);
    std::string program, folder;
    if (ServiceProgramPath(&program, &folder) != 0) return 1;
    // Already so: the registry file is not rewritten (every settings save asks).
    char value[HV_PANEL_PATH_MAX + 1];
    uint32_t type = 0;
    size_t bytes = 0;
    // The stored path must match exactly. After the panel has moved to another folder the old
    // value differs and is replaced.
    if (RegistryReadValue(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME, value, sizeof value, &type, &bytes) == kRegOk &&
        strcmp(value, program.c_str()) == 0)
        return 0;
    return RegistryWriteString(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME, program.c_str()) == 0 ? 0 : Fail(EIO);
}

int DisableServiceAutoStart(void)
{
    t_lastServiceError = 0;
    if (ServiceManagerPresent()) return SetUnitEnabled(0);
    int result = RegistryDeleteValue(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME);
    // A value that was not there already means no automatic start, so it counts as success.
    return (result == kRegOk || result == kRegNotFound) ? 0 : Fail(EIO);
}
