// hv_text_buffer.h - TextBuffer, the one growable text and byte buffer of the service.
//
// Configuration values, SQL texts, row fields, page output, mail bodies, JSON and log
// lines are all held in a TextBuffer. It is a plain record of four words that any
// structure can embed: a zero-filled TextBuffer is the valid empty buffer, it never
// throws, and it records an allocation failure in flag bit 0 instead of reporting it
// at every call, so a text built by many appends is tested once at the end.
// It holds any bytes, NUL included, and keeps a NUL after the last byte whenever it
// has storage, so CStr() can go wherever a NUL-terminated text is expected.
// Storage comes from malloc/free, except borrowed storage (kBorrowed): bytes that
// belong to someone else, such as the block of a row list that holds a row's texts.
// A buffer never frees borrowed storage; any change of size moves the text into
// storage of its own first. A buffer is not safe for two threads at once.
#pragma once

#include <cstdint>

struct TextBuffer {
    char* data;        // heap storage of capacity + 1 bytes, or null
    int32_t length;    // bytes in use; data[length] is NUL when storage exists
    int32_t capacity;  // bytes usable without reallocation, terminator not counted
    uint32_t flags;    // kFailed | kKeepStorage | kBorrowed

    // Bit 0: an allocation failed or a size was too large; appends are then no-ops.
    static constexpr uint32_t kFailed = 1u;
    // Bit 1: reuse storage that is large enough and grow by doubling (set by Reserve).
    static constexpr uint32_t kKeepStorage = 2u;
    // Bit 2: data points into storage the buffer does not own (never freed here).
    static constexpr uint32_t kBorrowed = 4u;
    // Longest content: one less than INT32_MAX so that length + 1 still fits.
    static constexpr int32_t kMaxLength = 0x7ffffffe;

    // Process-wide empty text returned by CStr() for a buffer without storage.
    static const char kSharedEmpty[1];

    TextBuffer* Init();  // all four words 0
    void Release();      // frees the storage only (the buffer goes away)
    void Free();         // empties, clears kFailed, keeps kKeepStorage
    void FailAndFree();  // empties and sets kFailed

    const char* CStr() const;
    int32_t Length() const { return length; }
    bool Failed() const { return (flags & kFailed) != 0; }

    void Assign(const void* source, int32_t n);
    int32_t AssignGetLength(const void* source, int32_t n);
    void Append(const void* source, int32_t n);
    int32_t AppendGetLength(const void* source, int32_t n);
    int32_t AppendCStr(const char* text);
    int32_t AppendChar(char byte);

    void Reserve(int32_t capacity);
    void ResizeZeroed(int32_t n);
    // Takes a malloc'ed block of at least n + 1 bytes with NUL at [n] as storage.
    void Adopt(char* heapText, int32_t n);
    // Points the buffer at n bytes it does not own, with a NUL at [n] (kBorrowed).
    void Borrow(char* text, int32_t n);
    // Takes source's text and leaves source empty: its storage when source owns
    // it, a copy when the storage is borrowed (and so not source's to give).
    void TakeFrom(TextBuffer* source);

    int32_t DecodeBase64InPlace();       // always 0
    int32_t LoadFile(const char* path);  // file size, or -1
};

// Test switch for out-of-memory paths (process-wide): while maxBytes is above
// 0, every TextBuffer allocation of more than maxBytes fails as if the heap
// were exhausted, so long texts fail while short row fields still load. 0 ends it.
void SetTextBufferAllocationLimit(int64_t maxBytes);
