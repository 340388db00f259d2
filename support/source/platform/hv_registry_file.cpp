// hv_registry_file.cpp - reads and rewrites the registry stand-in file.
#include "platform/hv_registry_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hv_files.h"

// Reads, writes and deletes named values in an ini-style text file, going back to the disk on each
// call and keeping nothing in memory between calls. ParseLines turns the text into RegLine records
// that carry both the raw line and its parsed form; lookups compare the parsed form, while
// JoinLines writes back only the raw text, so comments and unknown lines survive a rewrite.
// Writers hold RegistryWriteLock from before the read until the file is replaced; readers take no
// lock.
#define HV_REGISTRY_DEFAULT  "/etc/helvane/registry.ini"
#define HV_REGISTRY_PATH_MAX 1024
#define HV_REGISTRY_FILE_MAX (1024 * 1024)

int GetRegistryFilePath(char* out, size_t outSize)
{
    const char* env = getenv("HELVN_REGISTRY");
    const char* path = (env && *env) ? env : HV_REGISTRY_DEFAULT;
    size_t len = strlen(path);
    // The second limit holds even for a larger buffer, so a path that passes fits the
    // HV_REGISTRY_PATH_MAX + 1 arrays of the callers here.
    if (len + 1 > outSize || len > HV_REGISTRY_PATH_MAX) {
        if (outSize) out[0] = 0;
        return -1;
    }
    memcpy(out, path, len + 1);
    return 0;
}

// One parsed line of the file; lines we do not understand are kept as text.
struct RegLine {
    // The only field JoinLines writes out; changing name, type or value alone would not reach the
    // file.
    std::string text;
    int isSection = 0;
    int isValue = 0;
    std::string key;   // section name, or the value's section
    std::string name;  // value name
    uint32_t type = kRegNone;
    std::string value;
};

static std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

static int ReadRegistryText(const char* path, std::string* out)
{
    if (ReadWholeFile(path, HV_REGISTRY_FILE_MAX, out) == 0) return kRegOk;
    // Depends on errno still being the one ReadWholeFile left, so no other call may come between.
    // A missing file is told apart because RegistryWriteString goes on from it but stops on
    // kRegError.
    return errno == ENOENT ? kRegNotFound : kRegError;
}

static void ParseLines(const std::string& content, std::vector<RegLine>* lines)
{
    std::string section;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        // The last line may lack its newline; pos then ends up past the size and the loop stops. A
        // file ending in a newline yields no extra empty line.
        if (end == std::string::npos) end = content.size();
        RegLine line;
        line.text = content.substr(pos, end - pos);
        // Drops the CR of a CRLF file so it does not become part of a value; a rewrite therefore
        // leaves plain LF endings.
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        pos = end + 1;
        std::string t = Trim(line.text);
        if (t.size() >= 2 && t[0] == '[' && t.back() == ']') {
            section = t.substr(1, t.size() - 2);
            line.isSection = 1;
            line.key = section;
        } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
            size_t eq = line.text.find('=');
            if (eq != std::string::npos) {
                std::string name = Trim(line.text.substr(0, eq));
                uint32_t type = kRegSz;
                // The last colon splits off the type, so "a:b:dword=5" gives the name "a:b" with
                // kRegDword. An unknown suffix is still cut from the name, and the value gets
                // kRegNone.
                size_t colon = name.rfind(':');
                if (colon != std::string::npos) {
                    std::string suffix = name.substr(colon + 1);
                    if (strcasecmp(suffix.c_str(), "expand") == 0)
                        type = kRegExpandSz;
                    else if (strcasecmp(suffix.c_str(), "dword") == 0)
                        type = kRegDword;
                    else if (strcasecmp(suffix.c_str(), "sz") == 0)
                        type = kRegSz;
                    else
                        type = kRegNone;
                    name = Trim(name.substr(0, colon));
                }
                line.isValue = 1;
                // Values above the first section header get an empty key.
                line.key = section;
                line.name = name;
                line.type = type;
                // Taken from the untrimmed line, so blanks around a value are kept: "Other:expand=
                // x" gives the name "Other" and the value " x". Later '=' signs belong to the
                // value too.
                line.value = line.text.substr(eq + 1);
            }
        }
        lines->push_back(line);
    }
}

static int SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

int RegistryReadValue(const char* key, const char* name, char* out, size_t outSize, uint32_t* type, size_t* bytesRead)
{
    if (type) *type = kRegNone;
    if (bytesRead) *bytesRead = 0;
    if (!key || !name || !out || !outSize) return kRegError;
    char path[HV_REGISTRY_PATH_MAX + 1];
    if (GetRegistryFilePath(path, sizeof path) != 0) return kRegError;
    std::string content;
    int rc = ReadRegistryText(path, &content);
    if (rc != kRegOk) return rc;
    std::vector<RegLine> lines;
    ParseLines(content, &lines);
    for (const RegLine& line : lines) {
        // The first match in file order wins when a name occurs twice.
        if (!line.isValue || !SameName(line.key, key) || !SameName(line.name, name)) continue;
        // Set before the size check, so a caller that gets kRegMoreData still learns the type,
        // while bytesRead stays 0.
        if (type) *type = line.type;
        if (line.value.size() + 1 > outSize) return kRegMoreData;
        memcpy(out, line.value.c_str(), line.value.size() + 1);
        // For AppDataPath=/srv/helvane this is 13: twelve characters and the NUL. A dword value is
        // handed out as its text as well, not as four bytes.
        if (bytesRead) *bytesRead = line.value.size() + 1;
        return kRegOk;
    }
    return kRegNotFound;
}

// Serialises writers of the file; readers see either the old or the new file.
struct RegistryWriteLock {
    int fd = -1;
    explicit RegistryWriteLock(const char* path)
    {
        // The lock sits on a file of its own because the registry file is replaced by a rename; a
        // lock on the old file would not stop a writer that opens the new one.
        std::string lockPath = std::string(path) + ".lock";
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // Closing the descriptor releases the flock; the lock file itself stays for the next writer.
    ~RegistryWriteLock()
    {
        if (fd >= 0) close(fd);
    }
};

static std::string JoinLines(const std::vector<RegLine>& lines)
{
    std::string out;
    for (const RegLine& line : lines) {
        out += line.text;
        out += '\n';
    }
    return out;
}

// Replaces the file with the lines, whole (readers see the old or the new file).
static int WriteLines(const char* path, const std::vector<RegLine>& lines)
{
    std::string text = JoinLines(lines);
    return ReplaceFileSafely(path, text.data(), text.size(), 0644);
}

int RegistryWriteString(const char* key, const char* name, const char* value)
{
    if (!key || !name || !value || !*name) return -1;
    // These characters would change how the line parses back: a line break would start another
    // line, and '=' or ':' in a name would move its end.
    if (strpbrk(key, "\r\n[]") || strpbrk(name, "\r\n=:[]") || strpbrk(value, "\r\n")) return -1;
    char path[HV_REGISTRY_PATH_MAX + 1];
    // The parent folders must exist before the lock is taken, since the lock file is created
    // beside the registry file.
    if (GetRegistryFilePath(path, sizeof path) != 0 || CreateParentFolders(path, 0755) != 0) return -1;
    RegistryWriteLock lock(path);
    if (lock.fd < 0) return -1;
    std::string content;
    if (ReadRegistryText(path, &content) == kRegError) return -1;
    std::vector<RegLine> lines;
    ParseLines(content, &lines);
    std::string newLine = std::string(name) + "=" + value;
    int sectionAt = -1;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].isSection && SameName(lines[i].key, key) && sectionAt < 0) sectionAt = (int)i;
        if (lines[i].isValue && SameName(lines[i].key, key) && SameName(lines[i].name, name)) {
            // The new line has no type suffix, so a value that was expand or dword becomes a plain
            // string.
            lines[i].text = newLine;
            return WriteLines(path, lines);
        }
    }
    RegLine line;
    line.text = newLine;
    if (sectionAt >= 0) {
        // Right below the header is certain to be inside the section, whatever follows it; the end
        // of the section need not be found.
        lines.insert(lines.begin() + sectionAt + 1, line);
    } else {
        RegLine section;
        section.text = std::string("[") + key + "]";
        lines.push_back(section);
        lines.push_back(line);
    }
    return WriteLines(path, lines);
}

int RegistryDeleteValue(const char* key, const char* name)
{
    if (!key || !name) return -1;
    char path[HV_REGISTRY_PATH_MAX + 1];
    if (GetRegistryFilePath(path, sizeof path) != 0) return -1;
    // Checked ahead of the lock so that deleting from a missing file creates no lock file.
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? kRegNotFound : -1;
    RegistryWriteLock lock(path);
    if (lock.fd < 0) return -1;
    std::string content;
    int rc = ReadRegistryText(path, &content);
    if (rc != kRegOk) return rc;
    std::vector<RegLine> lines;
    ParseLines(content, &lines);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].isValue && SameName(lines[i].key, key) && SameName(lines[i].name, name)) {
            lines.erase(lines.begin() + i);
            return WriteLines(path, lines);
        }
    }
    return kRegNotFound;
}
