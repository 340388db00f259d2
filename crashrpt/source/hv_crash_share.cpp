// hv_crash_share.cpp - SharedSection over POSIX shared memory, and the text
// conversions of the description's UTF-16LE text records.
//
// Unlike a Windows section, a POSIX object outlives its last handle, so the
// creator removes the name when it closes and the sender removes it as soon as
// it has mapped the description.
#include "crashrpt/include/hv_crash_share.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_id.h"

// Wraps a named POSIX shared memory object that one side creates and another opens, converts text
// between UTF-8 and UTF-16, and clears out objects left by dead processes. A section is created or
// opened first and then mapped in views; Close ends the views together with the descriptor, and on
// the creating side also removes the name. ReadCrashText checks a record's bounds before
// converting its text. The sweep opens sections through the same class to read the process id in
// their header.
std::string CrashSectionPath(const std::string& name)
{
    return "/" + name;
}

SharedSection::SharedSection() : fd_(-1), owner_(false), size_(0)
{
    long page = sysconf(_SC_PAGESIZE);
    // mmap takes only offsets that are multiples of the page size, so MapView rounds down by this
    // value.
    granularity_ = page > 0 ? (uint32_t)page : 4096u;
}

SharedSection::~SharedSection()
{
    Close();
}

int SharedSection::Create(const std::string& name, uint64_t size)
{
    Close();
    std::string path = CrashSectionPath(name);
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // A stale object of a process that died before removing it.
        shm_unlink(path.c_str());
        fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        size_ = 0;
        return -1;
    }
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        shm_unlink(path.c_str());
        size_ = 0;
        return -1;
    }
    name_ = name;
    path_ = path;
    fd_ = fd;
    owner_ = true;
    size_ = size;
    return 0;
}

// An empty object is refused, since no view could be mapped from it. This side is not the owner,
// so its Close leaves the name in place.
int SharedSection::Open(const std::string& name)
{
    Close();
    int fd = shm_open(CrashSectionPath(name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return -1;
    }
    name_ = name;
    path_ = CrashSectionPath(name);
    fd_ = fd;
    owner_ = false;
    size_ = (uint64_t)st.st_size;
    return 0;
}

void* SharedSection::MapView(uint64_t offset, uint64_t length)
{
    // The length is compared with what remains after offset, not added to it, so that huge values
    // cannot wrap past the test.
    if (fd_ < 0 || length == 0 || offset > size_ || length > size_ - offset) return nullptr;
    // With 4096-byte pages, offset 5000 and length 100 give start 4096 and span 1004, and the
    // caller gets base + 904.
    uint64_t start = offset - offset % granularity_;
    size_t span = (size_t)(offset + length - start);
    void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, (off_t)start);
    if (base == MAP_FAILED) return nullptr;
    void* result = (char*)base + (offset - start);
    for (View& v : views_) {
        if (v.result == result) {
            munmap(v.base, v.length);
            v.base = base;
            v.length = span;
            return result;
        }
    }
    views_.push_back(View{result, base, span});
    return result;
}

// Takes the pointer MapView returned, not the page-aligned base; a pointer it does not know is
// ignored.
void SharedSection::UnmapView(void* pointer)
{
    for (size_t i = 0; i < views_.size(); ++i) {
        if (views_[i].result == pointer) {
            munmap(views_[i].base, views_[i].length);
            views_.erase(views_.begin() + (long)i);
            return;
        }
    }
}

// Removes only the name: a descriptor and views already held keep working until Close.
void SharedSection::Unlink()
{
    if (!path_.empty()) shm_unlink(path_.c_str());
}

void SharedSection::Close()
{
    for (View& v : views_) munmap(v.base, v.length);
    views_.clear();
    if (fd_ >= 0) {
        close(fd_);
        if (owner_) shm_unlink(path_.c_str());
    }
    fd_ = -1;
    owner_ = false;
    size_ = 0;
}

std::u16string CrashUtf8ToUtf16(const std::string& text)
{
    std::u16string out;
    const unsigned char* s = (const unsigned char*)text.data();
    size_t n = text.size(), i = 0;
    while (i < n) {
        uint32_t c = s[i];
        int extra;
        if (c < 0x80)
            extra = 0;
        else if ((c & 0xE0) == 0xC0)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if ((c & 0xF8) == 0xF0)
            extra = 3;
        else
            extra = -1;
        // A sequence cut off by the end of the text fails here, before its missing bytes are read.
        bool ok = extra >= 0 && i + (size_t)extra < n;
        if (ok && extra > 0) {
            // Keeps the lead byte's payload bits. For E2 82 AC extra is 2, the mask 0x0F leaves 2,
            // and the loop goes through 0x82 to 0x20AC.
            c &= (0x3Fu >> extra);
            for (int k = 1; ok && k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    ok = false;
                else
                    c = (c << 6) | (s[i + k] & 0x3F);
            }
            // Refuses overlong forms (C0 80 would give 0), surrogates and values past the Unicode
            // range.
            if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) || c > 0x10FFFF ||
                (c >= 0xD800 && c <= 0xDFFF))
                ok = false;
        }
        if (!ok) {
            out += u'\uFFFD';
            // Only one byte is skipped, so what follows is read afresh: C3 41 gives U+FFFD and
            // then A.
            ++i;
            continue;
        }
        i += (size_t)extra + 1;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

std::string CrashUtf16ToUtf8(const char16_t* text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so it becomes U+FFFD.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool ReadCrashText(const uint8_t* base, uint32_t usedSize, uint32_t offset, std::string* text)
{
    text->clear();
    // The offset is compared with usedSize before the subtraction, which would otherwise wrap.
    if (offset < 212 || offset > usedSize || usedSize - offset < 6) return false;
    const uint8_t* r = base + offset;
    if (r[0] != 'S' || r[1] != 'T' || r[2] != 'R' || r[3] != 0) return false;
    uint16_t size;
    memcpy(&size, r + 4, 2);
    if (size < 6 || (size & 1) || size > usedSize - offset) return false;
    // The size includes the six bytes of tag and size field, so 16 means five UTF-16 units.
    size_t count = (size - 6u) / 2u;
    std::u16string chars(count, u'\0');
    if (count) memcpy(&chars[0], r + 6, count * 2);
    *text = CrashUtf16ToUtf8(chars.data(), count);
    return true;
}

// A crash identifier as the handler makes it: 36 characters of hex digits and
// dashes, optionally followed by "-tmp".
static bool IsCrashSectionName(const std::string& name, std::string* id)
{
    std::string core = name;
    if (core.size() == 40 && core.compare(36, 4, "-tmp") == 0) core.resize(36);
    if (!IsCrashIdentifier(core.data(), core.size())) return false;
    *id = core;
    return true;
}

int SweepStaleCrashObjects(void)
{
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    std::vector<std::string> sections, events;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name, id;
        if (name.compare(0, 18, "sem.CrashRptEvent_") == 0 && IsCrashSectionName(name.substr(18), &id))
            events.push_back(id);
        else if (IsCrashSectionName(name, &id))
            sections.push_back(name);
    }
    closedir(dir);
    int removed = 0;
    std::vector<std::string> live;
    for (const std::string& name : sections) {
        // Drops a -tmp ending so that the section can be matched with its event.
        std::string id = name.substr(0, 36);
        SharedSection section;
        if (section.Open(name) != 0) continue;
        const CrashShareHeader* h = (const CrashShareHeader*)section.MapView(0, HV_CRASH_HEADER_SIZE);
        // A section too small for the header maps to null and counts as not ours, so it is kept.
        bool ours = h && memcmp(h->magic, "CRD", 3) == 0 && h->version == 1402;
        // Signal 0 only tests whether the process exists. ESRCH means it is gone, while EPERM
        // means it exists but may not be signalled, so its section stays. Id 0 is excluded because
        // kill would then address the caller's own process group.
        bool dead = ours && h->processId != 0 && kill((pid_t)h->processId, 0) != 0 && errno == ESRCH;
        section.Close();
        if (!dead) {
            live.push_back(id);
            continue;
        }
        shm_unlink(CrashSectionPath(name).c_str());
        ++removed;
    }
    for (const std::string& id : events) {
        bool hasSection = false;
        for (const std::string& l : live) hasSection = hasSection || l == id;
        // An event goes when no kept section has its identifier, even if no section was found at
        // all.
        if (hasSection) continue;
        if (sem_unlink(("/CrashRptEvent_" + id).c_str()) == 0) ++removed;
    }
    return removed;
}
