// hv_faultpost_main.cpp - faultpost, the crash-report sender.
//
// Started by the crash handler as "faultpost <description name>".  It opens the
// crash description, and then either
//   - for a crash: writes the report folder <report folder>/<crash id> with the
//     dump "crashdump.dmp" of the waiting crashed process and "crashrpt.xml",
//     and only then sets the crash event, since the crashed process ends as
//     soon as the event is set and its memory must still be readable; or
//   - for the start-up delivery of queued reports: goes through the queue and
//     sets the event.
// Delivery stores the report in the queue.  This installation has no upload
// channel: a report stays queued (or is kept as stored only, when the install
// flags say so) and the fact is written to the queue's Logs/faultpost.log.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "crashrpt/faultpost/hv_faultpost_dump.h"
#include "crashrpt/include/hv_crash_queue.h"
#include "crashrpt/include/hv_crash_share.h"
#include "crashrpt/include/hv_crash_types.h"

namespace {

struct Description {
    CrashShareHeader header;
    std::string appName, appVersion, crashId, imagePath, reportFolder;
};

// A crash identifier names a folder: only hex digits and dashes.
bool ValidCrashId(const std::string& id)
{
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!isxdigit((unsigned char)c) && c != '-') return false;
    return true;
}

void LogLine(const std::string& reportFolder, const std::string& line)
{
    std::string path = reportFolder + "/Logs/faultpost.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = CrashUtcText(CrashFileTimeNow()) + " " + line + "\n";
    ssize_t rc = write(fd, text.data(), text.size());
    (void)rc;
    close(fd);
}

// Maps and checks the description; the name is removed once it is mapped,
// since nobody else needs to find it any more.
bool TakeOverDescription(const std::string& name, Description* d)
{
    SharedSection section;
    if (section.Open(name) != 0) return false;
    section.Unlink();
    if (section.Size() < HV_CRASH_HEADER_SIZE) return false;
    const CrashShareHeader* h = (const CrashShareHeader*)section.MapView(0, HV_CRASH_HEADER_SIZE);
    if (!h || memcmp(h->magic, "CRD", 3) != 0 || h->headerSize != HV_CRASH_HEADER_SIZE ||
        h->version != HV_CRASHRPT_VERSION || h->usedSize < HV_CRASH_HEADER_SIZE || h->usedSize > section.Size())
        return false;
    d->header = *h;
    const uint8_t* all = (const uint8_t*)section.MapView(0, d->header.usedSize);
    if (!all) return false;
    uint32_t used = d->header.usedSize;
    bool ok = ReadCrashText(all, used, d->header.appNameOffset, &d->appName) &&
              ReadCrashText(all, used, d->header.appVersionOffset, &d->appVersion) &&
              ReadCrashText(all, used, d->header.crashIdOffset, &d->crashId) &&
              ReadCrashText(all, used, d->header.imagePathOffset, &d->imagePath) &&
              ReadCrashText(all, used, d->header.reportFolderOffset, &d->reportFolder);
    return ok && ValidCrashId(d->crashId) && !d->reportFolder.empty();
}

void SetCrashEvent(const std::string& crashId)
{
    sem_t* event = sem_open(("/CrashRptEvent_" + crashId).c_str(), 0);
    if (event == SEM_FAILED) return;
    sem_post(event);
    sem_close(event);
}

std::string Decimal(uint64_t v)
{
    return std::to_string(v);
}

std::string Hex(uint64_t v, int width)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*llX", width, (unsigned long long)v);
    return text;
}

// Writes crashrpt.xml through a temporary name, so the queue never holds a
// half-written description.
bool WriteDescriptionFile(int reportDir, const Description& d, const DumpResult& dump, bool dumpWritten)
{
    const char* temporary = "crashrpt.xml.tmp";
    int fd = openat(reportDir, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        return false;
    }
    const CrashShareHeader& h = d.header;
    fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<CrashRpt version=\"%d\">\n", HV_CRASHRPT_VERSION);
    WriteXmlElement(out, "CrashGUID", d.crashId.c_str());
    WriteXmlElement(out, "AppName", d.appName.c_str());
    WriteXmlElement(out, "AppVersion", d.appVersion.c_str());
    std::string image = d.imagePath.substr(d.imagePath.rfind('/') + 1);
    WriteXmlElement(out, "ImageName", image.c_str());
    WriteXmlElement(out, "SystemTimeUTC", CrashUtcText(CrashFileTimeNow()).c_str());
    WriteXmlElement(out, "ExceptionType", std::to_string(h.kind).c_str());
    WriteXmlElement(out, "ExceptionCode", std::to_string((int32_t)h.exceptionCode).c_str());
    fputs("<CustomProps>\n", out);
    WriteXmlProp(out, "Source", "faultpost");
    WriteXmlProp(out, "ImagePath", d.imagePath.c_str());
    WriteXmlProp(out, "CrashedProcessId", Decimal(h.processId).c_str());
    WriteXmlProp(out, "CrashedThreadId", Decimal(h.threadId).c_str());
    WriteXmlProp(out, "ExceptionCodeHex", Hex(h.exceptionCode, 8).c_str());
    if (h.kind == SigFpe) WriteXmlProp(out, "FpeSubcode", Decimal(h.fpeSubcode).c_str());
    if (dump.signalNumber) {
        WriteXmlProp(out, "Signal", Decimal((uint64_t)dump.signalNumber).c_str());
        WriteXmlProp(out, "SignalCode", std::to_string(dump.signalCode).c_str());
        WriteXmlProp(out, "FaultAddress", Hex(dump.faultAddress, 16).c_str());
    }
    if (dump.instructionPointer) WriteXmlProp(out, "InstructionPointer", Hex(dump.instructionPointer, 16).c_str());
    WriteXmlProp(out, "DumpRegions", Decimal(dump.regions).c_str());
    WriteXmlProp(out, "DumpBytes", Decimal(dump.bytes).c_str());
    WriteXmlProp(out, "InstallFlags", Hex(h.installFlags, 8).c_str());
    fputs("</CustomProps>\n<FileList>\n", out);
    if (dumpWritten)
        fputs("<FileItem name=\"crashdump.dmp\" description=\"Memory dump of the crashed process\" />\n", out);
    fputs("<FileItem name=\"crashrpt.xml\" description=\"Crash description\" />\n", out);
    fputs("</FileList>\n</CrashRpt>\n", out);
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = fclose(out) == 0 && ok;
    if (!ok || renameat(reportDir, temporary, reportDir, HV_CRASH_DESCRIPTION_FILE) != 0) {
        unlinkat(reportDir, temporary, 0);
        return false;
    }
    return true;
}

// Whether the description's process is the program it names: a description
// must not make us read some other process.
bool ProcessMatches(uint32_t pid, const std::string& imagePath)
{
    char exe[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    return strncmp(exe, imagePath.c_str(), imagePath.size()) == 0;
}

int ReportCrash(const Description& d)
{
    const CrashShareHeader& h = d.header;
    int queue = open(d.reportFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0) return 2;
    if (mkdirat(queue, d.crashId.c_str(), 0700) != 0 && errno != EEXIST) {
        close(queue);
        return 2;
    }
    int reportDir = openat(queue, d.crashId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(queue);
    if (reportDir < 0) return 2;

    DumpResult dump;
    memset(&dump, 0, sizeof dump);
    bool dumpWritten = false;
    if (ProcessMatches(h.processId, d.imagePath)) {
        int fd = openat(reportDir, HV_CRASH_DUMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dumpWritten = WriteProcessDump((pid_t)h.processId, h.threadId, h.kind, h.exceptionCode, h.exceptionPointers,
                                           fd, &dump) == 0;
            fsync(fd);
            close(fd);
        }
    }
    bool described = WriteDescriptionFile(reportDir, d, dump, dumpWritten);
    close(reportDir);
    // Taken over: the crashed process may end now.
    SetCrashEvent(d.crashId);
    // The queue was trimmed when the process started; trimmed again now that
    // this report is in it, it keeps its limit rather than one more.
    CleanCrashReportFolder(d.reportFolder.c_str());

    bool storeOnly = (h.installFlags & CR_INST_DONT_SEND_REPORT) != 0;
    LogLine(d.reportFolder, "report " + d.crashId + (described ? " written" : " could not be written") +
                                (dumpWritten ? " with dump" : " without dump") +
                                (storeOnly ? "; stored only" : "; queued (no upload channel on this installation)"));
    return described ? 0 : 2;
}

int DeliverQueued(const Description& d)
{
    DIR* dir = opendir(d.reportFolder.c_str());
    if (!dir) {
        SetCrashEvent(d.crashId);
        return 0;
    }
    int queued = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string report = d.reportFolder + "/" + e->d_name;
        struct stat st;
        if (lstat((report + "/" HV_CRASH_DESCRIPTION_FILE).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++queued;
    }
    closedir(dir);
    if (queued > 0)
        LogLine(d.reportFolder,
                std::to_string(queued) + " queued report(s) kept: no upload channel on this installation");
    SetCrashEvent(d.crashId);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || !argv[1][0]) {
        fprintf(stderr, "usage: faultpost <crash description name>\n");
        return 2;
    }
    Description d;
    if (!TakeOverDescription(argv[1], &d)) {
        fprintf(stderr, "faultpost: the crash description %s cannot be read\n", argv[1]);
        return 2;
    }
    if (d.header.deliverQueued) return DeliverQueued(d);
    return ReportCrash(d);
}
