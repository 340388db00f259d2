// hv_page_template.cpp - parsing, setting and rendering page templates.
#include "web/hv_page_template.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

// Turns a page text into a flat list of nodes in one scan from left to right, then fills and joins
// them. ParsePageTemplate also builds indexes sorted by name, through which Set reaches the nodes,
// and Render joins whatever is visible at that moment. Included content is put in front of the
// unread text and scanned like the rest. The include folder handle is the one state shared by all
// templates, so it must be set before a page with includes is parsed.
std::atomic<int> g_includeFolder{-1};

// A dash ends a word so that the name in "<!--#BEGINZONE news-->" is read as "news". For the same
// reason an argument "a-b" is read as "a".
bool IsMarkerEnd(char c)
{
    return c == '-' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Opens a regular file strictly below the include folder; -1 otherwise.
int OpenIncludeBelowFolder(const char* path)
{
    int folder = g_includeFolder.load();
    if (folder < 0) return -1;
    struct open_how how;
    memset(&how, 0, sizeof how);
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO; the file type is checked
    // only afterwards.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The kernel refuses any path that resolves outside the folder, also through a symbolic link,
    // which a check of the path's text cannot see.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file's whole content with CR LF as LF; false when it cannot be read.
bool ReadIncludedFile(int fd, std::string* out)
{
    out->clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (out->size() + (size_t)n > HV_TEMPLATE_INCLUDE_BYTES) {
            close(fd);
            return false;
        }
        out->append(buffer, (size_t)n);
    }
    close(fd);
    size_t w = 0;
    for (size_t r = 0; r < out->size(); ++r) {
        // Compacts in place: w never passes r, so no unread byte is overwritten. A CR without a
        // following LF is kept.
        if ((*out)[r] == '\r' && r + 1 < out->size() && (*out)[r + 1] == '\n') continue;
        (*out)[w++] = (*out)[r];
    }
    out->resize(w);
    return true;
}

void AddNode(PageTemplate* t, int kind, const std::string& name, const std::string& text)
{
    TemplateNode node{kind, name, text, kind == kNodeText, false};
    if (kind == kNodeText && text.empty()) return;
    t->nodes.push_back(node);
    // The indexes keep positions, not pointers, because the node vector moves its elements as it
    // grows.
    size_t at = t->nodes.size() - 1;
    if (kind == kNodeVariable) t->variables.emplace_back(name, at);
    if (kind == kNodeZoneBegin) t->zones.emplace_back(name, at);
    if (kind == kNodeTableBegin) t->tables.emplace_back(name, at);
}

// Reads a marker word (keyword or argument) of up to 99 characters.
size_t ReadMarkerWord(const std::string& s, size_t p, std::string* word)
{
    while (p < s.size() && IsBlank(s[p])) ++p;
    size_t start = p;
    while (p < s.size() && !IsMarkerEnd(s[p]) && p - start < HV_TEMPLATE_NAME_LIMIT) ++p;
    word->assign(s, start, p - start);
    return p;
}

bool NameLess(const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b)
{
    return a.first < b.first;
}

}  // namespace

// The handle is stored without being duplicated or closed here, so it must stay open while
// templates are parsed.
void SetTemplateIncludeFolder(int folderHandle)
{
    g_includeFolder.store(folderHandle);
}

bool IsSafeIncludePath(const char* path)
{
    if (!path || !path[0]) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':') return false;
    for (const char* p = path; *p; ++p) {
        // Two dots count only as a whole segment: "a/../b" is refused, "a..b" is allowed.
        bool segmentStart = p == path || p[-1] == '/' || p[-1] == '\\';
        if (segmentStart && p[0] == '.' && p[1] == '.' && (p[2] == 0 || p[2] == '/' || p[2] == '\\')) return false;
        if ((p[0] == '/' && p[1] == '/') || (p[0] == '\\' && p[1] == '\\')) return false;
    }
    return true;
}

// With a slot, the slot and the return value are the same template, which must be freed once.
PageTemplate* ParsePageTemplate(PageTemplate** slot, const char* text, size_t length)
{
    if (slot && *slot) {
        FreePageTemplate(*slot);
        *slot = nullptr;
    }
    PageTemplate* t = new PageTemplate();
    std::string s(text ? text : "", text ? length : 0);
    // literal marks the start of the text not yet turned into a node; it trails p until a marker
    // is handled.
    size_t p = 0, literal = 0;
    int includes = 0;
    while (p < s.size()) {
        if (s.compare(p, 2, "##") == 0) {
            AddNode(t, kNodeText, "", s.substr(literal, p - literal));
            // For "##title##" at 0 the closing mark is found at 7 and the scan goes on at 9. The
            // bound admits names of up to 98 characters.
            size_t limit = std::min(s.size(), p + 2 + HV_TEMPLATE_NAME_LIMIT);
            size_t close = s.find('#', p + 2);
            if (close != std::string::npos && close < limit) {
                AddNode(t, kNodeVariable, s.substr(p + 2, close - p - 2), "");
                p = close + 2;  // the second closing "#" is taken on trust
            } else {
                p += 3;  // both "#" and the character after them are dropped
            }
            // Text ending in "##a#" would put p one past the end.
            p = std::min(p, s.size());
            literal = p;
            continue;
        }
        if (s.compare(p, 4, "<!--") != 0) {
            ++p;
            continue;
        }
        size_t gt = s.find('>', p + 4);
        if (gt == std::string::npos) {  // an unclosed comment stays literal text
            p += 4;
            continue;
        }
        std::string keyword, argument;
        size_t q = ReadMarkerWord(s, p + 4, &keyword);
        ReadMarkerWord(s, q, &argument);
        std::string before = s.substr(literal, p - literal);
        if (keyword.empty()) {  // a comment of dashes or blanks only
            AddNode(t, kNodeText, "", before);
            p = literal = gt + 1;
            continue;
        }
        int kind = keyword == "#BEGINTABLE"    ? kNodeTableBegin
                   : keyword == "#ENDTABLE"    ? kNodeTableEnd
                   : keyword == "#BEGINZONE"   ? kNodeZoneBegin
                   : keyword == "#ENDZONE"     ? kNodeZoneEnd
                   : keyword == "#INCLUDEFILE" ? -2
                                               : -1;
        // literal stays behind, so the comment goes out with the next text node. Variables inside
        // it are skipped and not replaced.
        if (kind == -1) {  // another comment stays as it is
            p = gt + 1;
            continue;
        }
        AddNode(t, kNodeText, "", before);
        if (kind != -2) {
            AddNode(t, kind, argument, "");
            p = literal = gt + 1;
            continue;
        }
        std::string rest = s.substr(gt + 1);
        // The count covers the whole template, nested includes too, so a file that includes itself
        // stops after ten rounds.
        if (includes >= HV_TEMPLATE_INCLUDE_LIMIT || !IsSafeIncludePath(argument.c_str())) {
            s = rest;
        } else {
            ++includes;
            std::string content;
            int fd = OpenIncludeBelowFolder(argument.c_str());
            if (fd >= 0 && ReadIncludedFile(fd, &content)) {
                s = content + rest;
            } else {
                AddNode(t, kNodeUnreadableInclude, argument, "");
                s = rest;
            }
        }
        // Everything before the marker is already in nodes, so the scan restarts on the new text.
        p = literal = 0;
    }
    AddNode(t, kNodeText, "", s.substr(std::min(literal, s.size())));
    // The lookup by equal_range needs sorted names; the stable sort keeps equal names in page
    // order.
    std::stable_sort(t->variables.begin(), t->variables.end(), NameLess);
    std::stable_sort(t->zones.begin(), t->zones.end(), NameLess);
    std::stable_sort(t->tables.begin(), t->tables.end(), NameLess);
    if (slot) *slot = t;
    return t;
}

void FreePageTemplate(PageTemplate* page)
{
    delete page;
}

// In an index of a, b, b, c the name "b" gives 1 with count 2. An absent name gives its insertion
// point with count 0.
size_t FindTemplateNames(const char* name, const TemplateIndex& index, size_t* count)
{
    auto range = std::equal_range(index.begin(), index.end(), std::make_pair(std::string(name ? name : ""), (size_t)0),
                                  NameLess);
    if (count) *count = (size_t)(range.second - range.first);
    return (size_t)(range.first - index.begin());
}

// Values are stored after parsing, so markers inside a value are not interpreted. An empty value
// still shows the zones of that name, and no call hides a zone again.
void PageTemplate::Set(const char* name, const char* value)
{
    if (!name || !value) return;
    size_t n = 0;
    size_t first = FindTemplateNames(name, variables, &n);
    for (size_t i = first; i < first + n; ++i) {
        TemplateNode& node = nodes[variables[i].second];
        node.text = value;
        node.hasText = true;
    }
    first = FindTemplateNames(name, zones, &n);
    for (size_t i = first; i < first + n; ++i) nodes[zones[i].second].shown = true;
}

char* PageTemplate::Render(size_t* length) const
{
    // Two walks over the shown pieces: the size first, so the page is copied
    // once into a block of its final size (a large page would otherwise be
    // copied at every doubling of a growing string, then once more).
    size_t total = 0;
    ForEachShownText([&total](const std::string& piece) { total += piece.size(); });
    if (length) *length = total;
    if (total == 0) return nullptr;
    char* text = static_cast<char*>(malloc(total + 1));
    if (!text) {
        if (length) *length = 0;
        return nullptr;
    }
    size_t at = 0;
    // Must visit the same pieces as the first walk, since the block has exactly that size plus the
    // terminating zero.
    ForEachShownText([text, &at](const std::string& piece) {
        memcpy(text + at, piece.data(), piece.size());
        at += piece.size();
    });
    text[total] = 0;
    return text;
}
