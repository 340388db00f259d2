// hv_mark_files.cpp - strict reading (a file cut short by a crash never reads
// as valid) and whole-file writing of the mark files.
#include "search/hv_mark_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/hv_files.h"
#include "search/hv_atomic_write.h"

namespace {

// Reads and writes small text records through one general pair, ReadMarkFile and WriteMarkFile.
// The ticket and knowledge-base functions supply the file name, key table and version, and map the
// value array to struct fields by position. Their readers try the newest version first and step
// back to an older one only on answer 1, filling in what the older layout lacks. Their writers
// produce just the newest layout, so an older mark is upgraded when it is next saved.
const size_t kMaxMarkBytes = 1023;
const uint64_t kMaxTextFormat = 1000000;

// The order is also the order of the value array. Version 1 reads the first four keys, version 2
// the first seven and version 3 all eight, so a new key belongs at the end.
const char* const kTicketKeys[] = {"hwm",  "anchorqid", "anchoradddate", "built",
                                   "scan", "scanqid",   "scanadddate",   "textfmt"};
const char* const kKbKeys[] = {"count", "maxkbid", "sumlu", "sumkblu", "textfmt"};

bool ParseValue(const std::string& digits, uint64_t* value)
{
    if (digits.empty() || digits.size() > 20) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tests before multiplying, so v cannot wrap. For v = 1844674407370955161 a next digit of
        // 5 passes and gives UINT64_MAX; a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

std::string InFolder(const char* folder, const char* name)
{
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

}  // namespace

int ReadMarkFile(const char* path, const char* name, const char* const keys[], int keyCount, uint64_t values[],
                 int version)
{
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? 0 : 1;
    if (!S_ISREG(st.st_mode)) return 1;
    std::string content;
    if (ReadWholeFile(path, kMaxMarkBytes, &content) != 0 || content.empty()) return 1;
    size_t at = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A file cut inside its last number, "textfmt=12" down to "textfmt=1", would still parse; the
    // missing line feed gives it away. The search for each line's end below also relies on this
    // final line feed.
    if (content.size() <= at || content.back() != '\n') return 1;

    std::vector<std::string> lines;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        std::string line = content.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The version must match exactly, which is what lets callers probe one version after another.
    if (lines.empty() || lines[0] != std::string(name) + " " + std::to_string(version)) return 1;

    std::vector<bool> seen((size_t)keyCount, false);
    std::vector<uint64_t> found((size_t)keyCount, 0);
    int seenCount = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        size_t eq = lines[i].find('=');
        if (eq == std::string::npos || eq == 0) return 1;
        std::string key = lines[i].substr(0, eq);
        int k = 0;
        while (k < keyCount && key != keys[k]) k++;
        // Keys may stand in any order, but an unknown or repeated one makes the whole record
        // invalid.
        if (k == keyCount || seen[(size_t)k]) return 1;
        if (!ParseValue(lines[i].substr(eq + 1), &found[(size_t)k])) return 1;
        seen[(size_t)k] = true;
        seenCount++;
    }
    if (seenCount != keyCount) return 1;
    // Copied only after every check has passed, so a failed attempt leaves the caller's array as
    // it was for the next version.
    for (int k = 0; k < keyCount; k++) values[k] = found[(size_t)k];
    return 2;
}

bool WriteMarkFile(const char* path, const char* name, const char* const keys[], int keyCount, const uint64_t values[],
                   std::string* errorText, int version)
{
    std::string text = std::string(name) + " " + std::to_string(version) + "\n";
    for (int k = 0; k < keyCount; k++) text += std::string(keys[k]) + "=" + std::to_string(values[k]) + "\n";
    return Path::writeAtomically(path, text.data(), (uint32_t)text.size(), errorText) == 0;
}

int ReadTicketIndexMark(const char* folder, TicketIndexMark* mark)
{
    *mark = TicketIndexMark();
    std::string path = InFolder(folder, HV_TICKET_MARK_FILE);
    uint64_t v[8] = {0};
    int version = 3;
    int r = ReadMarkFile(path.c_str(), HV_TICKET_MARK_FILE, kTicketKeys, 8, v, 3);
    if (r == 0) return 0;
    if (r == 1) {
        version = 2;
        r = ReadMarkFile(path.c_str(), HV_TICKET_MARK_FILE, kTicketKeys, 7, v, 2);
        // Version 2 has no textfmt key, so its marks count as text format 1.
        v[7] = 1;
    }
    if (r == 1) {
        version = 1;
        r = ReadMarkFile(path.c_str(), HV_TICKET_MARK_FILE, kTicketKeys, 4, v, 1);
        // Version 1 kept no separate scan position, so scan starts out equal to hwm, with the same
        // ticket and date.
        v[4] = v[0];
        v[5] = v[1];
        v[6] = v[2];
        v[7] = 1;
    }
    if (r != 2) return 1;
    // The limit on textfmt also keeps the later cast to int in range. The checks after it refuse
    // contradictions: a ticket or date beside a zero id, or a scan position below hwm.
    if (v[7] > kMaxTextFormat || v[3] > 1) return 1;
    if (v[0] == 0 && (v[1] || v[2])) return 1;
    if (v[4] == 0 && (v[5] || v[6])) return 1;
    if (v[4] < v[0]) return 1;
    mark->hwm = v[0];
    mark->anchorqid = v[1];
    mark->anchoradddate = v[2];
    mark->built = (int)v[3];
    mark->scan = v[4];
    mark->scanqid = v[5];
    mark->scanadddate = v[6];
    mark->version = version;
    mark->textfmt = (int)v[7];
    return 2;
}

bool WriteTicketIndexMark(const char* folder, const TicketIndexMark& mark, std::string* errorText)
{
    // The reader refuses scan below hwm, so such a mark is raised before writing: hwm 50 with scan
    // 40 is stored as scan 50, with the anchor's ticket and date.
    bool scanBelow = mark.scan < mark.hwm;
    // The last value is fixed: textfmt is stored as 2 whatever mark.textfmt holds.
    uint64_t v[8] = {mark.hwm,
                     mark.anchorqid,
                     mark.anchoradddate,
                     mark.built ? 1u : 0u,
                     scanBelow ? mark.hwm : mark.scan,
                     scanBelow ? mark.anchorqid : mark.scanqid,
                     scanBelow ? mark.anchoradddate : mark.scanadddate,
                     2};
    std::string path = InFolder(folder, HV_TICKET_MARK_FILE);
    return WriteMarkFile(path.c_str(), HV_TICKET_MARK_FILE, kTicketKeys, 8, v, errorText, 3);
}

void NormaliseTicketIndexMark(TicketIndexMark* mark)
{
    if (mark->hwm < mark->scan) return;
    mark->scan = mark->hwm;
    mark->scanqid = mark->anchorqid;
    mark->scanadddate = mark->anchoradddate;
}

int ReadKBSyncMark(const char* folder, KBSyncMark* mark)
{
    *mark = KBSyncMark();
    std::string path = InFolder(folder, HV_KB_SYNC_MARK_FILE);
    uint64_t v[5] = {0};
    int r = ReadMarkFile(path.c_str(), HV_KB_SYNC_MARK_FILE, kKbKeys, 5, v, 2);
    if (r == 0) return 0;
    if (r == 1) {
        r = ReadMarkFile(path.c_str(), HV_KB_SYNC_MARK_FILE, kKbKeys, 4, v, 1);
        // Version 1 ends before textfmt, so format 1 is assumed, as for old ticket marks.
        v[4] = 1;
    }
    if (r != 2 || v[4] > kMaxTextFormat) return 1;
    mark->count = v[0];
    mark->maxkbid = v[1];
    mark->sumlu = v[2];
    mark->sumkblu = v[3];
    mark->textfmt = (int)v[4];
    return 2;
}

bool WriteKBSyncMark(const char* folder, const KBSyncMark& mark, std::string* errorText)
{
    uint64_t v[5] = {mark.count, mark.maxkbid, mark.sumlu, mark.sumkblu, 2};
    std::string path = InFolder(folder, HV_KB_SYNC_MARK_FILE);
    return WriteMarkFile(path.c_str(), HV_KB_SYNC_MARK_FILE, kKbKeys, 5, v, errorText, 2);
}

bool DeleteKBSyncMark(const char* folder)
{
    std::string path = InFolder(folder, HV_KB_SYNC_MARK_FILE);
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool KBSyncMarksEqual(const KBSyncMark& a, const KBSyncMark& b)
{
    return a.count == b.count && a.maxkbid == b.maxkbid && a.sumlu == b.sumlu && a.sumkblu == b.sumkblu;
}
