// hv_faultpost_dump.h - the dump of a crashed process that faultpost writes as
// "crashdump.dmp".
//
// Format (little-endian): a DumpFileHeader; the crashed thread's siginfo_t and
// ucontext_t as the handler captured them (signalInfoSize and contextSize
// bytes, 0 when they could not be read, or when werbridge handed the crash
// over and only its exception record names the signal); the text of /proc/<pid>/maps
// (mapsSize bytes); then memory records, each a u64 address and a u64 length
// followed by that many bytes, ended by a record of address 0 and length 0.
// Only memory the process owns is written: anonymous mappings and writable
// private file mappings, pages that are present or swapped out.  Read-only file
// mappings (code, constants) can be had from the files themselves.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define HV_DUMP_MAGIC   "HVCDUMP"
#define HV_DUMP_VERSION 1u

#pragma pack(push, 1)
struct DumpFileHeader {
    char magic[8];
    uint32_t version;
    uint32_t headerSize;
    uint32_t processId;
    uint32_t threadId;
    int32_t kind;
    uint32_t exceptionCode;
    uint64_t exceptionPointers;
    uint32_t signalInfoSize;
    uint32_t contextSize;
    uint64_t mapsSize;
    uint64_t regionCount;
    uint64_t faultAddress;
    uint64_t instructionPointer;
    int32_t signalNumber;
    int32_t signalCode;
};
#pragma pack(pop)

struct DumpResult {
    uint64_t regions;
    uint64_t bytes;
    uint64_t faultAddress;
    uint64_t instructionPointer;
    int32_t signalNumber;
    int32_t signalCode;
};

// Writes the dump of process pid into the open file descriptor out.  Returns 0,
// or -1 when the process could not be read at all (the file then holds the
// header only).
int WriteProcessDump(pid_t pid, uint32_t threadId, int32_t kind, uint32_t exceptionCode, uint32_t pointers, int out,
                     DumpResult* result);
