// hv_service_program.cpp - reads the program path back from the unit file the
// service's install action writes, undoing exactly the quoting it applies.

#include "guisource/panelcore/hv_service_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "guisource/panelcore/hv_service_control.h"
#include "platform/hv_files.h"
#include "platform/hv_service_manager.h"

namespace {

// The first ExecStart word: a quoted word with \" \\ escaped and % $ doubled,
// or a bare word up to the first blank.
int ParseExecStart(const std::string& unit, std::string* program)
{
    size_t at = 0;
    while (at < unit.size()) {
        size_t end = unit.find('\n', at);
        if (end == std::string::npos) end = unit.size();
        std::string line = unit.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 10, "ExecStart=") != 0) continue;
        const char* p = line.c_str() + 10;
        while (*p == ' ' || *p == '\t') ++p;
        while (*p == '-' || *p == '@' || *p == ':' || *p == '+' || *p == '!') ++p;  // systemd prefixes
        program->clear();
        if (*p != '"') {
            while (*p && *p != ' ' && *p != '\t') program->push_back(*p++);
        } else {
            for (++p; *p && *p != '"'; ++p) {
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                    ++p;
                else if ((*p == '%' || *p == '$') && p[1] == *p)
                    ++p;
                program->push_back(*p);
            }
            if (*p != '"') return -1;  // unterminated
        }
        return program->empty() ? -1 : 0;
    }
    return -1;
}

}  // namespace

int ReadServiceProgramPath(char* out, int32_t capacity)
{
    if (capacity > 0) out[0] = 0;
    std::string unit;
    std::string unitPath = UnitPath();
    if (ReadWholeFile(unitPath.c_str(), 65536, &unit) != 0) return errno == ENOENT ? 0 : -1;
    std::string program;
    if (ParseExecStart(unit, &program) != 0 || program.size() >= size_t(capacity) || program.size() > 4095) return -1;
    memcpy(out, program.c_str(), program.size() + 1);
    return 1;
}

int LocateServiceProgram(char* path, int32_t size, int32_t* installed)
{
    path[0] = 0;
    *installed = -1;
    int read = ReadServiceProgramPath(path, size);
    if (read == 1) {
        *installed = 1;
        return 1;
    }
    if (read == -1) {
        int exists = -1;
        QueryServiceState(&exists);
        *installed = exists == 1 ? 1 : -1;
        return 0;
    }
    *installed = 0;
    char beside[4096];
    struct stat st;
    if (ConsoleServiceProgramPath(beside, sizeof beside) != 0 || strlen(beside) >= size_t(size) ||
        stat(beside, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    memcpy(path, beside, strlen(beside) + 1);
    // Without a service manager helvnd beside the panel is the service (run
    // as "helvnd -console"), so it counts as installed there.
    int exists = -1;
    QueryServiceState(&exists);
    if (exists == 1) *installed = 1;
    return 2;
}
