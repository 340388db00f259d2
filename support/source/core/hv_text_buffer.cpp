// hv_text_buffer.cpp - the TextBuffer operations (see hv_text_buffer.h).
//
// Growth rules: without kKeepStorage every append reallocates to the exact size;
// Reserve() switches a buffer to in-place reuse and doubling growth, which is what
// builders of long texts use. A failed allocation empties the buffer and sets
// kFailed, after which appends do nothing until Free or a successful assignment.
// Borrowed storage is never freed or reallocated: a text that outgrows it moves
// into storage of its own. Storage of several megabytes gets the huge-page
// advice, so a long answer does not fault in one 4 KiB page at a time.
#include "core/hv_text_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <atomic>

#include "core/hv_text_convert.h"
#include "platform/hv_large_blocks.h"

const char TextBuffer::kSharedEmpty[1] = {0};

namespace {

// Test switch: while above 0, every allocation of a buffer larger than this
// many bytes fails (see the header).
std::atomic<int64_t> g_allocationLimit{0};

bool AllocationRefused(size_t n)
{
    int64_t limit = g_allocationLimit.load(std::memory_order_relaxed);
    return limit > 0 && (int64_t)n > limit;
}

void* BufferMalloc(size_t n)
{
    return AllocationRefused(n) ? nullptr : std::malloc(n);
}

void* BufferRealloc(void* p, size_t n)
{
    return AllocationRefused(n) ? nullptr : std::realloc(p, n);
}

// Whether p points into the buffer's own storage (both ends included).
bool PointsInside(const TextBuffer* b, const void* p)
{
    if (!b->data || !p) return false;
    const char* c = static_cast<const char*>(p);
    return c >= b->data && c <= b->data + b->capacity;
}

// Bytes of content that can be read; a buffer without storage holds none.
int32_t UsedLength(const TextBuffer* b)
{
    return (b->data && b->length > 0) ? b->length : 0;
}

// Frees the storage unless it is borrowed; the words are left to the caller.
void DropStorage(TextBuffer* b)
{
    if (!(b->flags & TextBuffer::kBorrowed)) std::free(b->data);
    b->flags &= ~TextBuffer::kBorrowed;
}

void AdviseIfLarge(char* data, int32_t capacity)
{
    if (data && static_cast<size_t>(capacity) >= kLargeBlockBytes)
        AdviseLargeBlock(data, static_cast<size_t>(capacity) + 1);
}

void ZeroWords(TextBuffer* b)
{
    b->data = nullptr;
    b->length = 0;
    b->capacity = 0;
}

}  // namespace

TextBuffer* TextBuffer::Init()
{
    ZeroWords(this);
    flags = 0;
    return this;
}

void TextBuffer::Release()
{
    DropStorage(this);
}

void TextBuffer::Free()
{
    DropStorage(this);
    ZeroWords(this);
    flags &= ~kFailed;
}

void TextBuffer::FailAndFree()
{
    DropStorage(this);
    ZeroWords(this);
    flags |= kFailed;
}

const char* TextBuffer::CStr() const
{
    return (data && length >= 0) ? data : kSharedEmpty;
}

void TextBuffer::Assign(const void* source, int32_t n)
{
    // A missing source reads as the empty text rather than a crash.
    if (n <= 0 || !source) {
        Free();
        return;
    }
    const bool inside = PointsInside(this, source);
    if ((flags & kKeepStorage) && data && capacity >= n && !inside) {
        std::memcpy(data, source, static_cast<size_t>(n));
        data[n] = 0;
        length = n;
        flags &= ~kFailed;
        return;
    }
    if (inside) {
        char* fresh = static_cast<char*>(BufferMalloc(static_cast<size_t>(n) + 1));
        if (!fresh) {
            FailAndFree();
            return;
        }
        std::memmove(fresh, source, static_cast<size_t>(n));
        fresh[n] = 0;
        DropStorage(this);
        data = fresh;
        length = capacity = n;
        flags &= ~kFailed;
        return;
    }
    DropStorage(this);
    ZeroWords(this);
    if (n == 0x7fffffff) {
        FailAndFree();
        return;
    }
    char* fresh = static_cast<char*>(BufferMalloc(static_cast<size_t>(n) + 1));
    if (!fresh) {
        FailAndFree();
        return;
    }
    std::memcpy(fresh, source, static_cast<size_t>(n));
    fresh[n] = 0;
    data = fresh;
    length = capacity = n;
    flags &= ~kFailed;
}

int32_t TextBuffer::AssignGetLength(const void* source, int32_t n)
{
    Assign(source, n);
    return length;
}

void TextBuffer::Append(const void* source, int32_t n)
{
    if (n <= 0 || !source || (flags & kFailed)) return;
    const int32_t used = UsedLength(this);
    if (kMaxLength - used < n) {
        FailAndFree();
        return;
    }
    const int32_t total = used + n;
    int32_t newCapacity;
    if (flags & kKeepStorage) {
        if (data && total <= capacity) {
            std::memmove(data + used, source, static_cast<size_t>(n));
            data[total] = 0;
            length = total;
            return;
        }
        newCapacity = capacity <= 0x3fffffff ? capacity * 2 : total;
        if (newCapacity < total) newCapacity = total;
    } else {
        newCapacity = total;
    }

    char* fresh;
    if (PointsInside(this, source) || (flags & kBorrowed)) {
        // The source lies in the old storage: keep it alive until the copy is done.
        // Borrowed storage cannot be reallocated either: the text moves out of it.
        fresh = static_cast<char*>(BufferMalloc(static_cast<size_t>(newCapacity) + 1));
        if (!fresh && newCapacity > total) {
            newCapacity = total;
            fresh = static_cast<char*>(BufferMalloc(static_cast<size_t>(total) + 1));
        }
        if (!fresh) {
            FailAndFree();
            return;
        }
        if (used) std::memcpy(fresh, data, static_cast<size_t>(used));
        std::memcpy(fresh + used, source, static_cast<size_t>(n));
        DropStorage(this);
    } else {
        // realloc may grow in place; the old content is carried over either way.
        fresh = static_cast<char*>(BufferRealloc(data, static_cast<size_t>(newCapacity) + 1));
        if (!fresh && newCapacity > total) {
            newCapacity = total;
            fresh = static_cast<char*>(BufferRealloc(data, static_cast<size_t>(total) + 1));
        }
        if (!fresh) {
            FailAndFree();  // a failed realloc leaves the old block, which this frees
            return;
        }
        std::memcpy(fresh + used, source, static_cast<size_t>(n));
    }
    data = fresh;
    data[total] = 0;
    length = total;
    capacity = newCapacity;
    AdviseIfLarge(data, capacity);
}

int32_t TextBuffer::AppendGetLength(const void* source, int32_t n)
{
    Append(source, n);
    return length;
}

int32_t TextBuffer::AppendCStr(const char* text)
{
    if (text) {
        size_t n = std::strlen(text);
        if (n > static_cast<size_t>(0x7fffffff)) n = 0x7fffffff;  // Append fails it
        Append(text, static_cast<int32_t>(n));
    }
    return length;
}

int32_t TextBuffer::AppendChar(char byte)
{
    Append(&byte, 1);
    return length;
}

void TextBuffer::Reserve(int32_t wanted)
{
    flags |= kKeepStorage;
    if (capacity >= wanted || wanted == 0x7fffffff) return;
    char* fresh = static_cast<char*>(BufferMalloc(static_cast<size_t>(wanted) + 1));
    if (!fresh) return;  // the buffer stays as it was
    const int32_t used = UsedLength(this);
    if (used) std::memcpy(fresh, data, static_cast<size_t>(used));
    fresh[used] = 0;
    DropStorage(this);
    data = fresh;
    length = used;
    capacity = wanted;
    AdviseIfLarge(data, capacity);
}

void TextBuffer::ResizeZeroed(int32_t n)
{
    if (n < 1) {
        Free();
        return;
    }
    if ((flags & kKeepStorage) && data && capacity >= n) {
        std::memset(data, 0, static_cast<size_t>(n) + 1);
        length = n;
        flags &= ~kFailed;
        return;
    }
    DropStorage(this);
    ZeroWords(this);
    if (n > kMaxLength) {
        flags |= kFailed;
        return;
    }
    char* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
    if (!fresh) {
        FailAndFree();
        return;
    }
    data = fresh;
    length = capacity = n;
    flags &= ~kFailed;
}

void TextBuffer::Adopt(char* heapText, int32_t n)
{
    DropStorage(this);
    if (!heapText || n < 0) {
        // Nothing to take: the buffer reads as empty instead of pointing nowhere.
        std::free(heapText);
        ZeroWords(this);
        return;
    }
    data = heapText;
    length = capacity = n;
}

void TextBuffer::Borrow(char* text, int32_t n)
{
    DropStorage(this);
    if (!text || n < 0) {
        ZeroWords(this);
        return;
    }
    data = text;
    length = capacity = n;
    flags = (flags & ~kFailed) | kBorrowed;
}

void TextBuffer::TakeFrom(TextBuffer* source)
{
    if (!source || source == this) return;
    if (source->flags & kBorrowed) {
        Assign(source->data, source->length);
    } else {
        DropStorage(this);
        *this = *source;
    }
    source->Init();
}

int32_t TextBuffer::DecodeBase64InPlace()
{
    if (!data || length <= 0) return 0;
    length = Base64DecodeInPlace(data, length);
    return 0;
}

namespace {

// Closes the file on every path out of LoadFile.
struct FileCloser {
    FILE* f;
    ~FileCloser()
    {
        if (f) std::fclose(f);
    }
};

}  // namespace

int32_t TextBuffer::LoadFile(const char* path)
{
    if (!path || !*path) return -1;
    FileCloser file{std::fopen(path, "rb")};
    if (!file.f) return -1;
    struct stat st;
    // A folder opens for reading on Linux but is no file to load.
    if (fstat(fileno(file.f), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    if (fseeko(file.f, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(file.f);
    if (size < 0 || fseeko(file.f, 0, SEEK_SET) != 0) return -1;
    if (size == 0) {
        Free();
        return 0;
    }
    // A size past the largest length leaves the buffer failed, as ResizeZeroed does.
    ResizeZeroed(size > kMaxLength ? 0x7fffffff : static_cast<int32_t>(size));
    if ((flags & kFailed) || !data) return -1;
    const size_t got = std::fread(data, 1, static_cast<size_t>(size), file.f);
    return got == static_cast<size_t>(size) ? static_cast<int32_t>(size) : -1;
}

void SetTextBufferAllocationLimit(int64_t maxBytes)
{
    g_allocationLimit.store(maxBytes > 0 ? maxBytes : 0);
}
