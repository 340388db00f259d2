// hv_crash_share.h - the crash description: a named 10 MiB POSIX shared-memory
// object through which the crash handler hands a crash to the sender.
//
// The layout is a cross-process format (little-endian): a 212-byte header,
// then text records back to back.  A text record is "STR", a zero byte, its
// 16-bit size (6 + 2 x characters) and the characters in UTF-16LE without a
// terminator.  SharedSection owns one such object and the views mapped from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define HV_CRASH_SECTION_SIZE     0xA00000u
#define HV_CRASH_HEADER_SIZE      212u
#define HV_CRASH_TEXT_RECORD_HEAD 6u

#pragma pack(push, 1)
struct CrashShareHeader {
    char magic[3];  // "CRD"
    uint8_t pad0;
    uint16_t headerSize;  // 212
    uint16_t pad1;
    uint32_t usedSize;
    uint32_t version;  // 1402
    uint32_t fileCount;
    uint32_t registryCount;
    uint32_t propertyCount;
    uint32_t installFlags;
    int32_t mailPort;
    int32_t mailProxyPort;
    uint32_t priorities[3];
    uint32_t dumpOptions;
    uint32_t unused56[2];
    uint32_t pad64;
    uint32_t endpointUrlOffset;    // 68
    uint32_t appNameOffset;        // 72
    uint32_t appVersionOffset;     // 76
    uint32_t settingsPathOffset;   // 80
    uint32_t restartCmdOffset;     // 84
    uint32_t mailToOffset;         // 88
    uint32_t crashIdOffset;        // 92
    uint32_t reportFolderOffset;   // 96
    uint32_t infoAddressOffset;    // 100
    uint32_t mailSubjectOffset;    // 104
    uint32_t mailBodyOffset;       // 108
    uint32_t mailProxyOffset;      // 112
    uint32_t debugHelpPathOffset;  // 116
    uint32_t senderIconOffset;     // 120
    uint32_t imagePathOffset;      // 124
    uint32_t processId;            // 128
    uint32_t threadId;             // 132
    int32_t kind;                  // 136
    uint32_t exceptionCode;        // 140
    uint32_t expressionOffset;     // 144
    uint32_t functionOffset;       // 148
    uint32_t fileOffset;           // 152
    uint32_t line;                 // 156
    uint32_t fpeSubcode;           // 160
    uint32_t exceptionPointers;    // 164
    int32_t deliverQueued;         // 168
    uint32_t mailLoginOffset;      // 172
    uint32_t mailPasswordOffset;   // 176
    int32_t videoFlag;             // 180
    uint8_t videoSettings[20];     // 184
    uint32_t videoOwnerWindow;     // 204
    int32_t crashed;               // 208
};
#pragma pack(pop)
static_assert(sizeof(CrashShareHeader) == HV_CRASH_HEADER_SIZE, "crash description header is 212 bytes");

// One named shared-memory object and the views mapped from it.
class SharedSection {
public:
    SharedSection();
    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    // Creates the object (mode 0600, replacing a stale one of the same name)
    // with the given size.  0 on success, -1 on failure.
    int Create(const std::string& name, uint64_t size);
    // Opens an existing object read-write (the sender); its size comes from it.
    int Open(const std::string& name);
    // A read-write view covering [offset, offset + length): returns a pointer to
    // the byte at offset, or nullptr.
    void* MapView(uint64_t offset, uint64_t length);
    void UnmapView(void* pointer);
    // Unmaps every view, closes the object and, when this object created it,
    // removes its name.
    void Close();
    // Removes the name only; mapped views stay valid (the sender does this once
    // it has taken the description over).
    void Unlink();

    const std::string& Name() const { return name_; }
    uint64_t Size() const { return size_; }
    bool IsOpen() const { return fd_ >= 0; }

private:
    struct View {
        void* result;
        void* base;
        size_t length;
    };
    std::string name_;
    std::string path_;  // kept so that Unlink allocates nothing at a crash
    int fd_;
    bool owner_;
    uint32_t granularity_;
    uint64_t size_;
    std::vector<View> views_;
};

// Removes crash descriptions (and their crash events) left behind by processes
// that ended without removing them (killed, or _exit without uninstall): a
// POSIX object outlives its creator.  Only descriptions whose header names a
// process that no longer exists are removed, and events without a
// description.  Returns how many names were removed.
int SweepStaleCrashObjects(void);

// The POSIX name of a section: "/" followed by its name.
std::string CrashSectionPath(const std::string& name);

// UTF-8 to UTF-16LE bytes and back (invalid input becomes U+FFFD).
std::u16string CrashUtf8ToUtf16(const std::string& text);
std::string CrashUtf16ToUtf8(const char16_t* text, size_t count);

// Reads the text record at offset from a mapped description of usedSize
// bytes; false when the offset or the record is out of bounds or malformed.
bool ReadCrashText(const uint8_t* base, uint32_t usedSize, uint32_t offset, std::string* text);
