// hv_faultpost_dump.cpp - reading a crashed process's memory into a dump.
//
// The crashed process waits in its handler while this runs, so its memory is
// still there; it named us as its tracer, which is what process_vm_readv and
// /proc/<pid>/pagemap need where the kernel lets only ancestors read.
#include "crashrpt/faultpost/hv_faultpost_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crashrpt/include/hv_crash_types.h"
#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"

namespace {

// Turns another process's memory into one sequential dump: WriteProcessDump gathers the crash
// facts, chooses mappings from the maps text, strikes out those that smaps marks, and narrows each
// remaining one by pagemap to runs of pages that DumpRange copies out. The header's counts are
// worked out before the first write, because the output is only written forwards. Remote reads go
// through ReadRemote, and one buffer serves the whole copy.
const uint64_t kMaxRegion = 4ull << 30;  // larger ones are sanitizer reservations
// DumpRange reads up to this much at a time, so the buffer handed to it must hold at least 1 MiB,
// and no record is longer than that.
const size_t kChunk = 1u << 20;

// write may accept only part of the data, so the loop moves on by what was taken. An interrupted
// call is repeated, and a return of 0 counts as failure so that the loop cannot spin.
bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

// Reads until the end instead of asking for the size first, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(fd);
    return text;
}

// Reads another process's memory; waits a little for the permission the
// crashed process grants right after starting us.
ssize_t ReadRemote(pid_t pid, uint64_t address, void* buffer, size_t size)
{
    for (int attempt = 0;; ++attempt) {
        struct iovec local = {buffer, size};
        struct iovec remote = {(void*)(uintptr_t)address, size};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        // Only EPERM is waited out, for at most 200 pauses of 10 ms, about two seconds; success, a
        // short read and other errors return at once.
        if (n >= 0 || errno != EPERM || attempt >= 200) return n;
        struct timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

struct Region {
    uint64_t start, end;
    bool dump;
};

std::vector<Region> ParseMaps(const std::string& maps)
{
    std::vector<Region> regions;
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t eol = maps.find('\n', pos);
        if (eol == std::string::npos) eol = maps.size();
        std::string line = maps.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long long start, end, offset;
        char perms[8] = {0};
        unsigned long inode;
        int nameAt = 0;
        // The five counted fields are start, end, permissions, offset and inode; %n is not counted
        // and marks where the name begins. In "1000-3000 rw-p 0 00:00 0" nothing follows the
        // inode, so the name stays empty.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %lu %n", &start, &end, perms, &offset, &inode, &nameAt) < 5)
            continue;
        std::string name = nameAt > 0 && (size_t)nameAt <= line.size() ? line.substr((size_t)nameAt) : "";
        bool readable = perms[0] == 'r';
        bool writable = perms[1] == 'w';
        bool anonymous = name.empty() || name[0] == '[';
        bool special = name == "[vvar]" || name == "[vsyscall]" || name == "[vvar_vclock]";
        // Labels such as [heap] and [stack] count as anonymous, so being readable is enough for
        // them; a mapping of a file must be writable too. A region of exactly 4 GiB still passes.
        bool dump = readable && !special && (anonymous || writable) && end > start && end - start <= kMaxRegion;
        regions.push_back(Region{start, end, dump});
    }
    return regions;
}

// The start addresses of the mappings marked not to be dumped ("dd" among
// the VmFlags of smaps), as a kernel core dump leaves them out: OpenSSL's
// secure heap with the private keys is one.
std::vector<uint64_t> DontDumpStarts(const std::string& smaps)
{
    std::vector<uint64_t> starts;
    uint64_t current = 0;
    size_t pos = 0;
    while (pos < smaps.size()) {
        size_t eol = smaps.find('\n', pos);
        if (eol == std::string::npos) eol = smaps.size();
        std::string line = smaps.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long long start, end;
        char dash = 0;
        // smaps puts a maps-style line ahead of each mapping's fields. The dash tells it from a
        // field line, and its start is kept for the VmFlags line that follows.
        if (sscanf(line.c_str(), "%llx%c%llx ", &start, &dash, &end) == 3 && dash == '-') {
            current = start;
            continue;
        }
        // The added space lets dd match as the last flag too, and the spaces around it keep it
        // from matching part of a longer word.
        if (line.compare(0, 8, "VmFlags:") == 0 && (line + " ").find(" dd ") != std::string::npos)
            starts.push_back(current);
    }
    return starts;
}

bool AllZero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Writes [start, end) as records, leaving out pages that read as zero.
void DumpRange(pid_t pid, uint64_t start, uint64_t end, int out, std::vector<unsigned char>& buffer, DumpResult* result)
{
    const size_t page = 4096;
    for (uint64_t at = start; at < end;) {
        size_t want = (size_t)std::min<uint64_t>(kChunk, end - at);
        ssize_t got = ReadRemote(pid, at, buffer.data(), want);
        if (got <= 0) {
            at += page;  // an unreadable page (guard, hole): skip it
            continue;
        }
        size_t i = 0;
        while (i < (size_t)got) {
            // With a chunk of two data pages, a zero page and a data page, i stops at 8192 and the
            // first record covers those bytes; the zero page is passed over and the second record
            // starts at 12288.
            size_t runStart = i;
            while (i < (size_t)got && !AllZero(&buffer[i], std::min(page, (size_t)got - i))) i += page;
            if (i > runStart) {
                // i moves in whole pages and can pass the end of a short read, so the length is
                // cut to got: for 5000 bytes without a zero page, i reaches 8192 but the record
                // holds 5000.
                uint64_t record[2] = {at + runStart, std::min((uint64_t)i, (uint64_t)got) - runStart};
                WriteAll(out, record, sizeof record);
                WriteAll(out, &buffer[runStart], (size_t)record[1]);
                result->bytes += record[1];
            }
            while (i < (size_t)got && AllZero(&buffer[i], std::min(page, (size_t)got - i))) i += page;
        }
        // Advances by what was read, not by what was asked for, so the rest of a short read is
        // tried again from its first missing byte.
        at += (uint64_t)got;
    }
}

// Whether the exception pointers at address are a helper block's: the 8 bytes
// there read {address + 8, address + 88}, the block's record and context.
bool ReadHelperBlockRecord(pid_t pid, uint32_t address, WerExceptionRecord32* record)
{
    uint32_t pair[2];
    if (ReadRemote(pid, address, pair, sizeof pair) != (ssize_t)sizeof pair) return false;
    uint32_t recordAt = address + (HV_WER_RECORD_OFFSET - HV_WER_POINTERS_OFFSET);
    uint32_t contextAt = address + (HV_WER_CONTEXT_OFFSET - HV_WER_POINTERS_OFFSET);
    // Both pointers must lead to the fixed places within the same block. Otherwise the caller
    // reads the address as a CrashExceptionPointers.
    if (pair[0] != recordAt || pair[1] != contextAt) return false;
    // The caller takes parameters 0 to 3, so a record with fewer is turned down.
    return ReadRemote(pid, recordAt, record, sizeof *record) == (ssize_t)sizeof *record && record->parameterCount >= 4;
}

}  // namespace

int WriteProcessDump(pid_t pid, uint32_t threadId, int32_t kind, uint32_t exceptionCode, uint32_t pointers, int out,
                     DumpResult* result)
{
    memset(result, 0, sizeof *result);
    DumpFileHeader header;
    memset(&header, 0, sizeof header);
    // The literal's terminating zero is copied too, so the seven letters fill the eight bytes of
    // magic exactly.
    memcpy(header.magic, HV_DUMP_MAGIC, sizeof HV_DUMP_MAGIC);
    header.version = HV_DUMP_VERSION;
    header.headerSize = sizeof header;
    header.processId = (uint32_t)pid;
    header.threadId = threadId;
    header.kind = kind;
    header.exceptionCode = exceptionCode;
    header.exceptionPointers = pointers;

    CrashExceptionPointers captured;
    bool haveContext = false;
    WerExceptionRecord32 record;
    if (pointers != 0 && ReadHelperBlockRecord(pid, pointers, &record)) {
        // Handed over by werbridge: the crash is known by its record only.
        header.signalNumber = (int32_t)record.parameters[0];
        header.signalCode = (int32_t)record.parameters[1];
        // The address arrives as two 32-bit halves, low one first: 0x12345678 and 0x7fff give
        // 0x7fff12345678.
        header.faultAddress = record.parameters[2] | ((uint64_t)record.parameters[3] << 32);
    } else if (pointers != 0) {
        ssize_t n = ReadRemote(pid, pointers, &captured, sizeof captured);
        // A partial copy counts as none: the two sizes in the header then stay 0 and neither
        // structure is written, which keeps the header and the bytes after it in step.
        haveContext = n == (ssize_t)sizeof captured;
    }
    if (haveContext) {
        header.signalInfoSize = sizeof captured.signalInfo;
        header.contextSize = sizeof captured.context;
        header.signalNumber = captured.signalInfo.si_signo;
        header.signalCode = captured.signalInfo.si_code;
        header.faultAddress = (uint64_t)(uintptr_t)captured.signalInfo.si_addr;
#if defined(__x86_64__)
        header.instructionPointer = (uint64_t)captured.context.uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
        header.instructionPointer = (uint64_t)captured.context.uc_mcontext.pc;
#endif
    }
    std::string procFolder = "/proc/" + std::to_string(pid);
    std::string maps = ReadWholeFile(procFolder + "/maps");
    std::vector<Region> regions = ParseMaps(maps);
    std::vector<uint64_t> unDumped = DontDumpStarts(ReadWholeFile(procFolder + "/smaps"));
    // Must come before regionCount is summed, since the header carries the number of mappings
    // still chosen.
    for (Region& r : regions)
        if (std::find(unDumped.begin(), unDumped.end(), r.start) != unDumped.end()) r.dump = false;
    header.mapsSize = maps.size();
    // Counts mappings, not records: one mapping can give several records, or none when its pages
    // are absent or zero.
    for (const Region& r : regions) header.regionCount += r.dump ? 1 : 0;

    result->faultAddress = header.faultAddress;
    result->instructionPointer = header.instructionPointer;
    result->signalNumber = header.signalNumber;
    result->signalCode = header.signalCode;
    result->regions = header.regionCount;

    WriteAll(out, &header, sizeof header);
    if (haveContext) {
        WriteAll(out, &captured.signalInfo, sizeof captured.signalInfo);
        WriteAll(out, &captured.context, sizeof captured.context);
    }
    WriteAll(out, maps.data(), maps.size());
    // Without maps there is no region to copy; the closing zero record is still written, so the
    // list of records has its end.
    if (maps.empty()) {
        uint64_t end[2] = {0, 0};
        WriteAll(out, end, sizeof end);
        return -1;
    }

    // Present or swapped pages only, from pagemap; the whole region when
    // pagemap cannot be read.
    int pagemap = open((procFolder + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> buffer(kChunk);
    std::vector<uint64_t> entries(4096);
    const uint64_t page = 4096;
    for (const Region& r : regions) {
        if (!r.dump) continue;
        if (pagemap < 0) {
            DumpRange(pid, r.start, r.end, out, buffer, result);
            continue;
        }
        // A run may continue from one batch of entries to the next, a full batch covering 16 MiB
        // of addresses, but it never crosses into another region.
        uint64_t runStart = 0;
        bool inRun = false;
        for (uint64_t at = r.start; at < r.end;) {
            size_t count = (size_t)std::min<uint64_t>(entries.size(), (r.end - at) / page);
            // pagemap holds one 8-byte entry for each virtual page, so address 0x7000 is page 7
            // and its entry lies at offset 56.
            ssize_t got = pread(pagemap, entries.data(), count * 8, (off_t)((at / page) * 8));
            if (got <= 0) {
                // When pagemap gives out midway, the open run is written first and the rest of the
                // region follows unfiltered. Clearing inRun keeps the run from being written again
                // after the loop.
                if (inRun) DumpRange(pid, runStart, at, out, buffer, result);
                inRun = false;
                DumpRange(pid, at, r.end, out, buffer, result);
                break;
            }
            size_t n = (size_t)got / 8;
            for (size_t i = 0; i < n; ++i, at += page) {
                // Bit 63 says the page is in memory and bit 62 that it is swapped out; either one
                // makes it worth reading.
                bool present = (entries[i] >> 62) & 3u;
                if (present && !inRun) {
                    runStart = at;
                    inRun = true;
                } else if (!present && inRun) {
                    DumpRange(pid, runStart, at, out, buffer, result);
                    inRun = false;
                }
            }
        }
        // A run that reaches the region's last page meets no absent page to close it, so it is
        // written here.
        if (inRun) DumpRange(pid, runStart, r.end, out, buffer, result);
    }
    if (pagemap >= 0) close(pagemap);
    uint64_t end[2] = {0, 0};
    WriteAll(out, end, sizeof end);
    return 0;
}
