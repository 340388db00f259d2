// hv_knowledge_names.cpp - name rules, name keys and name ordering of knowledge files.
#include "knowledge/hv_knowledge_names.h"

#include <stdio.h>
#include <string.h>

namespace {

// Both constants go into every name key and text checksum, so changing either one makes the keys
// and checksums stored earlier stop matching.
constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

unsigned char Fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
}

// Both pointers need n readable bytes: no terminator is looked for, so callers settle the lengths
// first.
bool SameNoCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (Fold((unsigned char)a[i]) != Fold((unsigned char)b[i])) return false;
    return true;
}

bool IsReservedDeviceBase(const char* base, size_t n)
{
    // The length is settled before any compare, so "com1" matches while "com10" does not. The
    // digit test takes 0 to 9, so "com0" and "lpt0" are reserved too.
    if (n == 3)
        return SameNoCase(base, "con", 3) || SameNoCase(base, "prn", 3) || SameNoCase(base, "aux", 3) ||
               SameNoCase(base, "nul", 3);
    if (n == 4 && IsDigit((unsigned char)base[3])) return SameNoCase(base, "com", 3) || SameNoCase(base, "lpt", 3);
    return false;
}

}  // namespace

const char* CheckKnowledgeFileName(const char* name, int isFolder, int32_t* kind)
{
    if (!name || !name[0]) return "the name is empty";
    size_t n = strlen(name);
    // The scan stops after 64 bytes even for a longer name, so a bad byte among the first 64 is
    // reported before the length is. Reading name[i + 1] stays in bounds because the last byte is
    // followed by the NUL.
    for (size_t i = 0; i < n && i < HV_KNOWLEDGE_NAME_MAX; i++) {
        unsigned char c = (unsigned char)name[i];
        if (IsLetter(c) || IsDigit(c) || c == '-' || c == '_') continue;
        if (c == ' ') {
            if (name[i + 1] == ' ') return "the name has two spaces in a row";
            continue;
        }
        if (c == '.') {
            if (name[i + 1] == '.') return "the name has '..' in it";
            continue;
        }
        return "the name has a character other than A-Z, a-z, 0-9, '.', '_', '-' or a single space";
    }
    if (n > HV_KNOWLEDGE_NAME_MAX) return "the name is longer than 64 bytes";
    if (name[0] == ' ' || name[0] == '.' || name[n - 1] == ' ' || name[n - 1] == '.')
        return "the name starts or ends with a dot or a space";
    // The device test takes the part before the first dot, less its trailing spaces, so
    // "con.notes.txt" and "Con .md" are both refused as "con".
    const char* dot = strchr(name, '.');
    size_t baseLength = dot ? (size_t)(dot - name) : n;
    while (baseLength > 0 && name[baseLength - 1] == ' ') baseLength--;
    if (IsReservedDeviceBase(name, baseLength)) return "the name is a reserved device name";
    if (isFolder) return nullptr;
    const char* last = strrchr(name, '.');
    if (last) {
        char ext[8];
        size_t e = 0;
        // Copying stops at eight letters, which leaves e at 8 and skips the compare, so the NUL
        // always has room. "notes.v2.MD" gives "md" and kind 1, because only the last dot counts
        // here.
        for (const char* p = last + 1; *p && e < 8; p++) ext[e++] = (char)Fold((unsigned char)*p);
        if (e < 8) {
            ext[e] = 0;
            int32_t k = -1;
            if (strcmp(ext, "txt") == 0)
                k = kKnowledgeText;
            else if (strcmp(ext, "md") == 0)
                k = kKnowledgeMarkdown;
            else if (strcmp(ext, "html") == 0 || strcmp(ext, "htm") == 0)
                k = kKnowledgeHtml;
            if (k >= 0) {
                if (kind) *kind = k;
                return nullptr;
            }
        }
        if (strlen(last) == 4 && SameNoCase(last, ".pdf", 4))
            return "PDF files are not read yet - save the text as .txt, .md or .html";
    }
    return "only .txt, .md, .html and .htm files are read";
}

const char* CheckKnowledgeRelativeName(const char* relative, int32_t* kind)
{
    if (!relative) return "the name is empty";
    size_t n = strlen(relative);
    const char* slash = strchr(relative, '/');
    // This length limit is also what keeps the folder copy below inside its buffer, whatever the
    // slash position.
    if (n > HV_KNOWLEDGE_RELATIVE_MAX || (slash && strchr(slash + 1, '/')))
        return "only one level of subfolders is read";
    if (!slash) return CheckKnowledgeFileName(relative, 0, kind);
    char folder[HV_KNOWLEDGE_RELATIVE_MAX + 1];
    memcpy(folder, relative, (size_t)(slash - relative));
    folder[slash - relative] = 0;
    // A leading slash gives an empty folder part, which is refused here as an empty name. The
    // folder's reason wins over the file's when both are bad.
    const char* reason = CheckKnowledgeFileName(folder, 1, nullptr);
    if (reason) return reason;
    return CheckKnowledgeFileName(slash + 1, 0, kind);
}

// Each byte is mixed in by XOR and then multiplied, wrapping at 64 bits. With length 0 the pointer
// is not read and the basis comes back unchanged; KnowledgeNameKey relies on that for a null name.
uint64_t KnowledgeHash64(const void* bytes, size_t length, int foldCase)
{
    const unsigned char* p = (const unsigned char*)bytes;
    uint64_t h = kFnvBasis;
    for (size_t i = 0; i < length; i++) {
        h ^= foldCase ? Fold(p[i]) : p[i];
        h *= kFnvPrime;
    }
    return h;
}

// The hash folds letters, so "Notes.md" and "notes.MD" share one key. Callers must treat such
// names as the same file.
void KnowledgeNameKey(const char* relative, char key[HV_KNOWLEDGE_KEY_SIZE])
{
    uint64_t h = KnowledgeHash64(relative, relative ? strlen(relative) : 0, 1);
    snprintf(key, HV_KNOWLEDGE_KEY_SIZE, "%08x%08x", (unsigned)(h >> 32), (unsigned)(h & 0xffffffffu));
}

void KnowledgeTextChecksum(const void* bytes, size_t length, char out[HV_KNOWLEDGE_KEY_SIZE])
{
    snprintf(out, HV_KNOWLEDGE_KEY_SIZE, "%016llx", (unsigned long long)KnowledgeHash64(bytes, length, 0));
}

// The length is checked before any byte is read, so the text needs no terminator. Upper-case
// digits are refused because keys are printed in lower case.
bool IsKnowledgeKeyText(const char* text, size_t length)
{
    if (!text || length != 16) return false;
    for (size_t i = 0; i < 16; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

uint64_t FileTimeToUnixSeconds(uint64_t ticks)
{
    // The compare keeps the unsigned subtraction from wrapping for times before 1970. Fractions
    // are dropped: the epoch plus 25,000,000 ticks gives 2 seconds.
    return ticks >= kUnixEpochTicks ? (ticks - kUnixEpochTicks) / 10000000ull : 0;
}

uint64_t UnixTimeToFileTicks(int64_t seconds, int64_t nanoseconds)
{
    // Times before 1601 cannot be written as ticks; they count as 0.
    const int64_t kEpochSeconds = (int64_t)(kUnixEpochTicks / 10000000ull);
    // This test comes before the cast, since a negative sum would turn into a huge unsigned value.
    // One second and 500 ns after 1970 gives 11644473601 * 10000000 + 5 ticks.
    if (seconds < -kEpochSeconds) return 0;
    return (uint64_t)(seconds + kEpochSeconds) * 10000000ull + (uint64_t)(nanoseconds / 100);
}

int CompareKnowledgeNames(const char* a, const char* b)
{
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (size_t i = 0;; i++) {
        unsigned char p = Fold(x[i]), q = Fold(y[i]);
        // The NUL takes part in the compare as the smallest byte, so a name sorts before any
        // longer name that begins with it.
        if (p != q) return p < q ? -1 : 1;
        if (!p) break;
    }
    // Names equal but for case are ordered by raw bytes, "A.txt" before "a.txt". Only identical
    // names give 0, which keeps a sorted list in one fixed order.
    int c = strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void ShowKnowledgeName(const char* name, char* out)
{
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
        if (n == HV_KNOWLEDGE_NAME_MAX) {
            memcpy(out + n, "...", 3);
            n += 3;
            break;
        }
        unsigned char c = *p;
        out[n++] = (IsLetter(c) || IsDigit(c) || c == ' ' || c == '-' || c == '.' || c == '_') ? (char)c : '?';
    }
    out[n] = 0;
}
