// hv_wer_helper.h - the context block an out-of-process error-reporting helper
// reads from a crashed process, and its registration.
//
// The block is a cross-process format read through its address, so its layout
// is fixed byte for byte (1,468 bytes, little-endian).  Linux has no system
// error reporting that loads a helper library: registration is available only
// under werhost, which passes the program a socket to register through.
// Elsewhere nothing is registered and the registered flag stays 0.
#pragma once

#include <stdint.h>

#include <string>

#define HV_WER_BLOCK_MAGIC   0x57425247u  // "WBRG"
#define HV_WER_BLOCK_VERSION 1u
#define HV_WER_BLOCK_SIZE    1468u
#define HV_WER_PATH_UNITS    260
#define HV_WER_NAME_UNITS    64

#pragma pack(push, 1)
struct WerHelperBlock {
    uint32_t magic;
    uint32_t blockVersion;
    uint32_t crashRptVersion;
    uint32_t reserved;
    char16_t senderPath[HV_WER_PATH_UNITS];   // 16
    char16_t sectionName[HV_WER_NAME_UNITS];  // 536
    uint32_t exceptionPointers[2];            // 664
    uint8_t exceptionRecord[80];              // 672
    uint8_t contextRecord[716];               // 752
};
#pragma pack(pop)
static_assert(sizeof(WerHelperBlock) == HV_WER_BLOCK_SIZE, "helper block is 1,468 bytes");

class CCrashHandler;

// The block's own zero-filled page, mapped below 4 GiB where the system allows
// (its pointers are 32-bit), or nullptr; and its release.
WerHelperBlock* MapWerHelperBlock(void);
void UnmapWerHelperBlock(WerHelperBlock* block);

// Appends the helper library's file name to a path.
void WerHelperDllName(std::string* path);

// Builds the helper path and fills the block from the handler's sender path and
// current crash identifier.
void FillWerHelperBlock(CCrashHandler* handler);
// Registers the helper with werhost when werhost started the program: names
// werhost as a process that may read us and sends the library path and the
// block's address; werhost's "ok" sets the registered flag.  Never fails
// visibly.
void RegisterWerHelper(CCrashHandler* handler);
// Undoes RegisterWerHelper; nothing when nothing was registered.
void UnregisterWerHelper(CCrashHandler* handler);
// Copies a UTF-8 text into a fixed UTF-16 field, cut to units - 1 characters.
void CopyToWerField(char16_t* field, int units, const std::string& text);
