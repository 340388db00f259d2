// hv_held_chunk_state.cpp - the "hvaikheld" format: a strict reader (any doubt
// makes the whole file not valid, which rebuilds the index) and its writer.
#include "search/hv_held_chunk_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "search/hv_atomic_write.h"

namespace {

// Turns the held record of an index folder into line-based text and back. Reading loads the file
// under a size cap and passes its bytes to a parser, which fills a local record and hands it over
// only when the whole content has passed. Writing builds the full text in memory first and then
// gives it to the atomic writer. The parser accepts the form the writer produces, so a change to
// either side of the format needs the same change on the other.
const size_t kHeldFileMax = 4194304;
// Also bounds the section count of a file line, so the casts to int32_t after a check against it
// cannot overflow.
const uint64_t kFormatMax = 1000000;
// Applies to the pending keys and to the file entries separately.
const size_t kKeysMax = 100000;

bool IsLowerHexRun(const char* p, size_t n, size_t want)
{
    if (n != want) return false;
    for (size_t i = 0; i < n; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    return true;
}

// 1 to 20 digits, no sign or spaces, fitting in 64 bits.
bool ParseDecimal(const char* p, size_t n, uint64_t* value)
{
    if (n < 1 || n > 20) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        uint64_t d = (uint64_t)(p[i] - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit 5 still
        // fits and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool ParsePending(const char* p, size_t n, std::set<std::string>* pending)
{
    // The writer leaves nothing after "pending=" when no key is pending, so an empty value is
    // valid.
    if (n == 0) return true;
    size_t start = 0;
    // Runs one step past the end so that the last key, which has no comma after it, is checked
    // too. A doubled or trailing comma yields an empty run, which fails the 16-digit test.
    for (size_t i = 0; i <= n; i++) {
        if (i < n && p[i] != ',') continue;
        if (!IsLowerHexRun(p + start, i - start, 16)) return false;
        if (pending->size() >= kKeysMax) return false;
        pending->insert(std::string(p + start, i - start));
        start = i + 1;
    }
    return true;
}

bool ParseFileLine(const char* p, size_t n, HeldChunkState* state)
{
    std::vector<std::pair<const char*, size_t>> parts;
    size_t start = 0;
    // Splits at single spaces; two spaces in a row produce an empty part and so break the count of
    // five or one of the field checks.
    for (size_t i = 0; i <= n; i++) {
        if (i < n && p[i] != ' ') continue;
        parts.emplace_back(p + start, i - start);
        start = i + 1;
    }
    if (parts.size() != 5) return false;
    HeldFileEntry entry;
    uint64_t sections;
    if (!IsLowerHexRun(parts[0].first, parts[0].second, 16) ||
        !ParseDecimal(parts[1].first, parts[1].second, &entry.size) ||
        !ParseDecimal(parts[2].first, parts[2].second, &entry.lastWrite) ||
        !IsLowerHexRun(parts[3].first, parts[3].second, 64) ||
        !ParseDecimal(parts[4].first, parts[4].second, &sections) || sections > kFormatMax)
        return false;
    std::string key(parts[0].first, parts[0].second);
    // A second line for the same key is refused here, because emplace would silently keep the
    // first entry.
    if (state->files.count(key) || state->files.size() >= kKeysMax) return false;
    entry.sha256.assign(parts[3].first, parts[3].second);
    entry.sectionCount = (int32_t)sections;
    state->files.emplace(key, entry);
    return true;
}

}  // namespace

void ResetKnowledgeFileState(KnowledgeScanState* state)
{
    *state = KnowledgeScanState();
}

std::string HeldStatePath(const char* indexFolder)
{
    return std::string(indexFolder ? indexFolder : "") + "/" + HV_HELD_STATE_FILE;
}

// Works on pointers into bytes, which need no terminating zero but must stay valid during the
// call. *out is untouched on every return of 1.
int ParseHeldChunkState(const char* bytes, size_t length, HeldChunkState* out)
{
    try {
        if (length == 0 || length > kHeldFileMax) return 1;
        const char* p = bytes;
        size_t n = length;
        if (n >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3, n -= 3;
        // The last byte must be a newline, so content cut off in the middle of a line is refused.
        if (n == 0 || p[n - 1] != '\n') return 1;
        std::vector<std::pair<const char*, size_t>> lines;
        size_t start = 0;
        for (size_t i = 0; i < n; i++) {
            if (p[i] != '\n') continue;
            size_t len = i - start;
            // Accepts CRLF line ends by dropping one carriage return before the newline.
            if (len > 0 && p[start + len - 1] == '\r') len--;
            lines.emplace_back(p + start, len);
            start = i + 1;
        }
        while (!lines.empty() && lines.back().second == 0) lines.pop_back();
        if (lines.empty() || lines[0].second != 11 || memcmp(lines[0].first, "hvaikheld 1", 11) != 0) return 1;
        HeldChunkState state;
        bool seenText = false, seenSection = false, seenBuilt = false, seenPending = false;
        for (size_t li = 1; li < lines.size(); li++) {
            const char* l = lines[li].first;
            size_t len = lines[li].second;
            const char* eq = (const char*)memchr(l, '=', len);
            if (!eq || eq == l) return 1;
            std::string key(l, (size_t)(eq - l));
            const char* v = eq + 1;
            size_t vn = len - (size_t)(v - l);
            uint64_t number;
            if (key == "textfmt" || key == "chunkfmt") {
                // Binds to the flag of the key at hand, so a second textfmt or chunkfmt line is
                // refused while the two may come in either order.
                bool& seen = key == "textfmt" ? seenText : seenSection;
                if (seen || !ParseDecimal(v, vn, &number) || number > kFormatMax) return 1;
                seen = true;
                (key == "textfmt" ? state.textFormat : state.sectionFormat) = (int32_t)number;
            } else if (key == "built") {
                if (seenBuilt || vn != 1 || (v[0] != '0' && v[0] != '1')) return 1;
                seenBuilt = true;
                state.built = v[0] - '0';
            } else if (key == "pending") {
                if (seenPending || !ParsePending(v, vn, &state.pending)) return 1;
                seenPending = true;
            } else if (key == "file") {
                if (!ParseFileLine(v, vn, &state)) return 1;
            } else {
                return 1;
            }
        }
        // The four header keys are required, but file lines are not: an index without files is
        // valid.
        if (!seenText || !seenSection || !seenBuilt || !seenPending) return 1;
        *out = std::move(state);
        return 2;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int ReadHeldChunkState(const char* indexFolder, HeldChunkState* state)
{
    std::string path = HeldStatePath(indexFolder);
    // O_NOFOLLOW makes a symbolic link fail with an error other than ENOENT, so it counts as not
    // valid instead of absent. O_NONBLOCK keeps a named pipe from blocking the open before fstat
    // can refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 1;
    }
    std::string content;
    char block[16384];
    bool failed = false;
    for (;;) {
        ssize_t r = read(fd, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed = true;
        if (r <= 0) break;
        // Checked before appending, so content never grows past the limit even if the file grows
        // while it is read.
        if (content.size() + (size_t)r > kHeldFileMax) {
            failed = true;
            break;
        }
        try {
            content.append(block, (size_t)r);
        } catch (const std::bad_alloc&) {
            failed = true;
            break;
        }
    }
    close(fd);
    if (failed) return 1;
    return ParseHeldChunkState(content.data(), content.size(), state);
}

std::string FormatHeldChunkState(const HeldChunkState& state)
{
    // Large enough for the longest file line: with a 16-digit key, two 20-digit numbers, a
    // 64-digit hash and an 11-character count it takes 141 characters.
    char line[256];
    snprintf(line, sizeof line, "hvaikheld %d\ntextfmt=%d\nchunkfmt=%d\nbuilt=%d\npending=", 1, 2, state.sectionFormat,
             state.built ? 1 : 0);
    std::string text(line);
    bool first = true;
    // The set and the map iterate in key order, so equal records give identical text.
    for (const std::string& key : state.pending) {
        if (!first) text += ',';
        text += key;
        first = false;
    }
    text += '\n';
    for (const auto& f : state.files) {
        snprintf(line, sizeof line, "file=%s %llu %llu %s %d\n", f.first.c_str(), (unsigned long long)f.second.size,
                 (unsigned long long)f.second.lastWrite, f.second.sha256.c_str(), f.second.sectionCount);
        text += line;
    }
    return text;
}

bool WriteHeldChunkState(const char* indexFolder, const HeldChunkState& state, std::string* errorText)
{
    std::string error;
    std::string text;
    try {
        text = FormatHeldChunkState(state);
    } catch (const std::bad_alloc&) {
        if (errorText) *errorText = "unknown error";
        return false;
    }
    // A result of 0 from the writer means success; the text is complete before the existing file
    // is touched.
    if (Path::writeAtomically(HeldStatePath(indexFolder), text.data(), (uint32_t)text.size(), &error) == 0) return true;
    if (errorText) *errorText = error.empty() ? "unknown error" : error;
    return false;
}
