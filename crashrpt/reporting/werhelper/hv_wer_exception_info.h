// hv_wer_exception_info.h - what the error-reporting host hands to the
// callback library werbridge: the exception information of a crash in the
// 32-bit x86 layout the library reads, the library's three callbacks and
// their results.
//
// This folder holds werbridge (the callback library) and werhost, the host
// that runs a program under ptrace and offers its uncaught crashes to the
// library.  Process and thread ids stand where the system would pass handles;
// the context area stays zero (there are no x86 registers to give here).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HV_WER_S_OK   0
#define HV_WER_E_FAIL ((int32_t)0x80004005u)

#define HV_WER_INFO_SIZE       820u
#define HV_WER_RECORD_SIZE     80u
#define HV_WER_CONTEXT_SIZE    716u
#define HV_WER_RECORD_OFFSET   672u  // in the helper block
#define HV_WER_CONTEXT_OFFSET  752u
#define HV_WER_POINTERS_OFFSET 664u

// The crash codes the library hands over: fail-fast, stack buffer overrun (an
// abort on this platform) and heap corruption.
#define HV_CODE_FAIL_FAST       0xC0000602u
#define HV_CODE_STACK_OVERRUN   0xC0000409u
#define HV_CODE_HEAP_CORRUPTION 0xC0000374u

#pragma pack(push, 1)
struct WerExceptionRecord32 {
    uint32_t code;
    uint32_t flags;  // 1: not continuable
    uint32_t nextRecord;
    uint32_t address;
    uint32_t parameterCount;
    uint32_t parameters[15];  // signal, si_code, fault address low, high
};

struct WerExceptionInformation32 {
    uint32_t size;  // 820
    uint32_t processId;
    uint32_t threadId;
    WerExceptionRecord32 record;           // 12
    uint8_t context[HV_WER_CONTEXT_SIZE];  // 92
    uint32_t reportId;                     // 808
    int32_t fatal;                         // 812
    uint32_t reserved;                     // 816
};
#pragma pack(pop)
static_assert(sizeof(WerExceptionRecord32) == HV_WER_RECORD_SIZE, "exception record is 80 bytes");
static_assert(sizeof(WerExceptionInformation32) == HV_WER_INFO_SIZE, "exception information is 820 bytes");
static_assert(offsetof(WerExceptionInformation32, context) == 92 && offsetof(WerExceptionInformation32, fatal) == 812,
              "the context and the fatal flag sit where the library reads them");

// The callbacks werbridge exports; BOOL and HRESULT are 32-bit integers.
extern "C" {
typedef int32_t (*WerEventCallback)(void* context, const WerExceptionInformation32* information,
                                    int32_t* ownershipClaimed, char16_t* eventName, uint32_t* eventNameSize,
                                    uint32_t* signatureCount);
}
#define HV_WER_EVENT_CALLBACK "OutOfProcessExceptionEventCallback"
#define HV_WER_LIBRARY_NAME   "werbridge.so"
#define HV_WER_SENDER_NAME    "faultpost"
// The environment variable naming the registration socket werhost passes on.
#define HV_WERHOST_FD_VARIABLE "HELVN_WERHOST_FD"
