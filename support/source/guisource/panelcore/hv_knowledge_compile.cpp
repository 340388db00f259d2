// hv_knowledge_compile.cpp - the knowledge sources folder read for a brief
// compilation. The folder is opened once without following a link and every
// later step goes through that descriptor; each file is opened below it with
// O_NOFOLLOW | O_NONBLOCK (a fifo swapped in must not hang the frame) and
// proved, through its final path, to lie in the folder or one subfolder.
#include "guisource/panelcore/hv_knowledge_compile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "knowledge/hv_knowledge_decode.h"
#include "knowledge/hv_knowledge_sections.h"

namespace {

// Holds a descriptor's path and its ending zero. CompileKnowledgeSections refuses a root whose
// path leaves 260 bytes or fewer of it, so a root path may have at most 763 bytes.
constexpr int kFinalPathSize = 1024;

// One candidate found by the walk. The name is opened below the root descriptor later, is the sort
// key and is also printed in both outputs.
struct KnowledgeFileItem {
    std::string name;  // relative, "/" between subfolder and file
    int32_t kind;
};

// One object is shared by the root and its subfolders, so the entry limit counts the whole walk
// and not one folder.
struct Walk {
    std::vector<KnowledgeFileItem> items;
    int32_t seen = 0;
    int32_t limitHit = 0;
};

// The final path of a descriptor; false when it cannot be read or does not fit.
bool FinalPathOf(int fd, char* out, size_t size)
{
    // The kernel names the file that is really open here, whatever has happened to its directory
    // entry since the open.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    // readlink cuts without a word and writes no ending zero. A result that fills the offered room
    // may have been cut, so it counts as a failure: with 1024 bytes the longest accepted path has
    // 1022.
    if (n <= 0 || (size_t)n >= size - 1) return false;
    out[n] = 0;
    return true;
}

void CollectKnowledgeFiles(int dirFd, const char* folder, const char* subfolder, Walk* walk)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
    // dirFd open for the caller, who still opens files below it.
    int fd = dup(dirFd);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // When fdopendir fails it has not taken the descriptor over, so it is closed here.
        close(fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Checked before counting: 20000 entries are looked at and the next one sets limitHit.
        if (walk->seen >= HV_KC_ENTRY_LIMIT) {
            walk->limitHit = 1;
            break;
        }
        // Counted ahead of the filters, so hidden names, links and files of other kinds use up the
        // limit too. This bounds the work and not just the result.
        walk->seen++;
        // Hidden names are not read (the service refuses them too).
        if (name[0] == '.') continue;
        std::string relative = subfolder ? std::string(subfolder) + "/" + name : std::string(name);
        if (relative.size() > HV_KC_PATH_MAX) continue;
        struct stat st;
        // The link itself is examined, not its target, so a link is neither a folder nor a regular
        // file below and drops out.
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (subfolder) continue;  // one level of subfolders
            // O_NOFOLLOW and O_DIRECTORY repeat the check at the open, in case the entry was
            // replaced after fstatat.
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            CollectKnowledgeFiles(sub, folder, name, walk);
            close(sub);
            // The limit reached inside a subfolder must end the outer loop as well.
            if (walk->limitHit) break;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // links, fifos, devices, sockets
        int kind = KnowledgeFileKind(name);
        // An early filter by name and size; exactly 4194304 bytes still pass. ReadKnowledgeFile
        // checks the size again on the open file, since it can change in between. Files dropped
        // here do not count as filesSkipped.
        if (kind < 0 || (uint64_t)st.st_size > HV_KC_FILE_BYTES) continue;
        walk->items.push_back(KnowledgeFileItem{relative, kind});
    }
    closedir(dir);
}

// At most maxBytes of text (never splitting a UTF-8 sequence), control bytes as blanks.
void AppendCleanText(TextBuffer* out, const char* text, size_t maxBytes)
{
    size_t n = strlen(text);
    if (n > maxBytes) {
        // text[n] is the first byte left out. While it is a continuation byte the cut moves back
        // to the start of that character: with a limit of 192 and a two-byte character at 191 and
        // 192, 191 bytes remain.
        n = maxBytes;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        // One blank for one control byte keeps the length, and a line break inside a title cannot
        // start a new line in the output. Bytes from 0x80 up pass unchanged.
        out->AppendChar(c < 0x20 || c == 0x7F ? ' ' : (char)c);
    }
}

// Only the text is folded, so the pattern has to be given in lower case. Text that ends before the
// pattern does is no match.
bool StartsWithCaseless(const char* p, const char* end, const char* pattern)
{
    for (; *pattern; p++, pattern++) {
        if (p >= end) return false;
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != *pattern) return false;
    }
    return true;
}

const char* FindCaseless(const char* p, const char* end, const char* pattern)
{
    for (; p < end; p++)
        if (StartsWithCaseless(p, end, pattern)) return p;
    return nullptr;
}

// 1 to 4 bytes; NUL, surrogates and values above U+10FFFF as U+FFFD.
size_t EncodeUtf8(char* out, uint32_t cp)
{
    // Replaced before the length is chosen, so the result is valid UTF-8 for whatever number comes
    // in. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// The list must end with a null pointer, and names must already be in lower case as HtmlToText
// makes them.
bool InList(const char* name, const char* const* list)
{
    for (; *list; list++)
        if (strcmp(name, *list) == 0) return true;
    return false;
}

// Tags that become a line break, both opening and closing. h1 to h3 are not listed because they
// get a heading mark, and td and th because they give a blank.
const char* const kBlockTags[] = {
    "p",      "div",   "br",       "li",     "ul",         "ol",      "dl",      "dt",      "dd",
    "tr",     "table", "thead",    "tbody",  "tfoot",      "caption", "section", "article", "header",
    "footer", "nav",   "main",     "aside",  "h4",         "h5",      "h6",      "pre",     "blockquote",
    "hr",     "form",  "fieldset", "figure", "figcaption", "address", "details", "summary", nullptr};
// Elements dropped together with their content, up to their closing tag.
const char* const kSkippedTags[] = {"script", "style", "head", "title", "template", nullptr};

// A character reference at p ("&..."): its output written to out and the
// input length, or 0 when it is no reference.
size_t ReadReference(const char* p, const char* end, char* out, size_t* outLength)
{
    // The semicolon is part of each name, so "&amp" alone is no reference. Each gives a single
    // byte, and a non-breaking space becomes a plain blank that can be collapsed later.
    static const struct {
        const char* name;
        const char* text;
    } named[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
    for (const auto& n : named)
        if (StartsWithCaseless(p, end, n.name)) {
            *outLength = 1;
            out[0] = n.text[0];
            return strlen(n.name);
        }
    if (p + 1 >= end || p[1] != '#') return 0;
    const char* q = p + 2;
    bool hex = q < end && (*q == 'x' || *q == 'X');
    if (hex) q++;
    uint32_t value = 0;
    int digits = 0;
    // A ninth digit is read only so that the number can be refused below. Eight digits fit into 32
    // bits even in hexadecimal, so an accepted value has not wrapped.
    while (q < end && digits < 9) {
        char c = *q;
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + (uint32_t)d;
        digits++;
        q++;
    }
    // Without a digit or the closing semicolon this is ordinary text, and the caller then writes
    // the "&" itself.
    if (digits < 1 || digits > 8 || q >= end || *q != ';') return 0;
    // Counts from "&" through ";". The shortest numeric form, such as "&#0;", has 4 bytes and the
    // longest output has 4, so a reference does not lengthen the text.
    size_t consumed = (size_t)(q + 1 - p);
    char utf8[4];
    size_t n = EncodeUtf8(utf8, value);
    // The output never grows beyond the input.
    if (n > consumed) n = EncodeUtf8(utf8, 0xFFFD), n = n > consumed ? consumed : n;
    memcpy(out, utf8, n);
    *outLength = n;
    return consumed;
}

}  // namespace

int KnowledgeFileKind(const char* name)
{
    // Only the last dot counts: "notes.old.MD" is Markdown and "readme" is not read.
    const char* dot = strrchr(name, '.');
    if (!dot) return -1;
    const char* ext = dot + 1;
    size_t n = strlen(ext);
    // Seven characters and the ending zero fill folded exactly; the loop below copies that zero
    // too.
    if (n == 0 || n > 7) return -1;
    char folded[8];
    for (size_t i = 0; i <= n; i++) {
        char c = ext[i];
        folded[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    if (strcmp(folded, "txt") == 0) return 0;
    if (strcmp(folded, "md") == 0) return 1;
    if (strcmp(folded, "html") == 0 || strcmp(folded, "htm") == 0) return 2;
    return -1;
}

int CompareNamesCaseless(const char* a, const char* b)
{
    for (size_t i = 0;; i++) {
        // Taken as unsigned, so bytes of UTF-8 names sort after ASCII on platforms with a signed
        // char as well.
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    // The names differ at most in case here. The byte comparison gives "A.md" and "a.md" a fixed
    // order, so 0 means identical names and the sort result does not depend on the directory
    // order.
    int c = strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

unsigned char* ReadKnowledgeFile(int rootFd, const char* root, const char* relative, size_t* size)
{
    *size = 0;
    // O_NOFOLLOW guards only the last part of the path. A subfolder replaced by a link would still
    // be followed, which is why the final path is checked afterwards.
    int fd = openat(rootFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    unsigned char* bytes = nullptr;
    struct stat st;
    char final[kFinalPathSize];
    size_t rootLength = strlen(root);
    // All checks use the open descriptor, so they hold for the very file that is read. A link
    // count other than 1 is refused because a second name could lie outside the folder. The "/"
    // after the prefix keeps root "/a/kb" from matching "/a/kb2/x.md".
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              (uint64_t)st.st_size <= HV_KC_FILE_BYTES && FinalPathOf(fd, final, sizeof final) &&
              strlen(final) > rootLength + 1 && memcmp(final, root, rootLength) == 0 && final[rootLength] == '/';
    if (ok) {
        // Inside the folder or one subfolder, also after links on the way were resolved.
        const char* rest = final + rootLength + 1;
        size_t restLength = strlen(rest);
        const char* slash = strchr(rest, '/');
        // At most one slash may remain: "sub/a.md" passes, "a/b/c.md" does not.
        ok =
            restLength > 0 && rest[restLength - 1] != '/' && !strstr(rest, "//") && (!slash || !strchr(slash + 1, '/'));
    }
    if (ok) {
        size_t want = (size_t)st.st_size;
        // The extra byte keeps the request above zero, so an empty file gives a real pointer with
        // size 0 and not a null that reads as failure.
        bytes = (unsigned char*)malloc(want + 1);
        size_t have = 0;
        // read may return less than asked, so it is repeated. Growth after fstat is not read, and
        // when the file ends early *size tells how much was got.
        while (bytes && have < want) {
            ssize_t n = read(fd, bytes + have, want - have);
            if (n <= 0) break;
            have += (size_t)n;
        }
        if (bytes) *size = have;
    }
    close(fd);
    return bytes;
}

char* HtmlToText(const char* text, size_t length, size_t* outLength)
{
    *outLength = 0;
    // The first pass writes no more bytes than it consumes. The tightest case is an unfinished
    // "<h1" at the end of the text, 3 bytes in and 3 out, so no bounds checks are needed while
    // writing.
    char* first = (char*)malloc(length + 16);
    if (!first) return nullptr;
    size_t n = 0;
    bool pre = false;
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        if (StartsWithCaseless(p, end, "<!--")) {
            const char* close = FindCaseless(p + 4, end, "-->");
            // A comment that is not closed swallows the rest of the text.
            p = close ? close + 3 : end;
            continue;
        }
        if (*p == '<') {
            const char* q = p + 1;
            bool endTag = q < end && *q == '/';
            if (endTag) q++;
            char name[16];
            size_t nameLength = 0;
            // Longer names are cut at 15 characters. The longest listed tags have 10, so a cut
            // name matches none of them.
            while (q < end && nameLength < 15 &&
                   ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9'))) {
                char c = *q++;
                name[nameLength++] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
            }
            name[nameLength] = 0;
            // A "<" without a name behind it, as in "a < b", is text. "<!" and "<?" have no name
            // either, but are skipped as markup up to their ">".
            if (nameLength == 0 && !(q < end && (*q == '!' || *q == '?'))) {
                first[n++] = '<';
                p++;
                continue;
            }
            char quote = 0;
            // A ">" inside a quoted attribute does not end the tag, as in title="a>b".
            while (q < end && (quote || *q != '>')) {
                if (quote && *q == quote)
                    quote = 0;
                else if (!quote && (*q == '"' || *q == '\''))
                    quote = *q;
                q++;
            }
            p = q < end ? q + 1 : end;
            if (nameLength == 0) continue;
            if (!endTag && InList(name, kSkippedTags)) {
                char closeTag[20];
                // The ">" is left out so that "</script >" is found too; memchr then looks for the
                // real end of the tag.
                snprintf(closeTag, sizeof closeTag, "</%s", name);
                const char* close = FindCaseless(p, end, closeTag);
                const char* gt = close ? (const char*)memchr(close, '>', (size_t)(end - close)) : nullptr;
                if (!gt) break;  // the rest of the document is dropped
                p = gt + 1;
                continue;
            }
            if (strcmp(name, "h1") == 0 || strcmp(name, "h2") == 0 || strcmp(name, "h3") == 0) {
                // The line break puts the "# " at the start of its own line, and the closing tag
                // ends that line. All three levels get the same mark.
                first[n++] = '\n';
                if (!endTag) {
                    first[n++] = '#';
                    first[n++] = ' ';
                }
                continue;
            }
            // A flag and not a depth: the first closing pre ends the preformatted part.
            if (strcmp(name, "pre") == 0) pre = !endTag;
            if (InList(name, kBlockTags)) {
                first[n++] = '\n';
            } else if (strcmp(name, "td") == 0 || strcmp(name, "th") == 0) {
                // Keeps neighbouring cells apart: "<td>a</td><td>b</td>" ends up as "a b" after
                // the second pass.
                first[n++] = ' ';
            }
            continue;
        }
        if (*p == '&') {
            size_t written = 0;
            // Written straight into the buffer, which has room because the output is not longer
            // than the reference.
            size_t used = ReadReference(p, end, first + n, &written);
            if (used) {
                n += written;
                p += used;
            } else {
                first[n++] = '&';
                p++;
            }
            continue;
        }
        // Outside pre, a line break in the source is just a blank, so wrapped paragraphs join into
        // one line.
        first[n++] = *p == '\n' && !pre ? ' ' : *p;
        p++;
    }
    // Second pass: blanks collapsed per line, no two empty lines in a row.
    char* out = (char*)malloc(n + 2);
    if (!out) {
        free(first);
        return nullptr;
    }
    // Each line adds at most its own bytes and one line break. Only the last can lack a break in
    // the input, so n + 2 also covers the break added to it and the ending zero.
    size_t o = 0;
    bool previousHadContent = false;
    size_t i = 0;
    while (i < n) {
        size_t lineEnd = i;
        while (lineEnd < n && first[lineEnd] != '\n') lineEnd++;
        bool content = false, pendingBlank = false;
        for (size_t j = i; j < lineEnd; j++) {
            char c = first[j];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
                // A blank is remembered only after content and written only before the next
                // character, so those at either end of a line vanish: "  a \t b " becomes "a b".
                // This applies to lines from pre as well.
                pendingBlank = content;
                continue;
            }
            if (pendingBlank) out[o++] = ' ';
            pendingBlank = false;
            out[o++] = c;
            content = true;
        }
        // An empty line is kept only directly after a line with content, so none stand at the
        // start and a run of them shrinks to one.
        if (content) {
            out[o++] = '\n';
        } else if (previousHadContent && lineEnd < n) {
            out[o++] = '\n';
        }
        previousHadContent = content;
        i = lineEnd + 1;
    }
    out[o] = 0;
    free(first);
    *outLength = o;
    return out;
}

int32_t CompileKnowledgeSections(const char* folderPath, TextBuffer* sectionList, TextBuffer* material,
                                 KnowledgeScanStats* stats)
{
    // Emptied before any check, so each early return leaves both outputs empty and the counters at
    // zero.
    sectionList->Free();
    material->Free();
    memset(stats, 0, sizeof *stats);
    // An empty or overlong path is treated as nothing to read and leaves status 0.
    if (!folderPath || !*folderPath || strlen(folderPath) > 260) return 0;
    int root = open(folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        // With O_NOFOLLOW and O_DIRECTORY, these two errors are how open reports a link or
        // something that is not a folder.
        stats->status = errno == ELOOP || errno == ENOTDIR ? 2 : 1;
        return 0;
    }
    struct stat st;
    char final[kFinalPathSize];
    if (fstat(root, &st) != 0)
        stats->status = 3;
    else if (!S_ISDIR(st.st_mode))
        stats->status = 2;
    else if (!FinalPathOf(root, final, sizeof final) || strlen(final) + 260 >= kFinalPathSize)
        stats->status = 3;
    if (stats->status != 0) {
        close(root);
        return 0;
    }
    Walk walk;
    CollectKnowledgeFiles(root, folderPath, nullptr, &walk);
    stats->walkLimitHit = walk.limitHit;
    // readdir gives no useful order. Sorting before the cut makes the choice of files repeatable:
    // of 520 found, the first 500 by name are taken and 20 are reported as beyond the limit.
    std::sort(walk.items.begin(), walk.items.end(), [](const KnowledgeFileItem& a, const KnowledgeFileItem& b) {
        return CompareNamesCaseless(a.name.c_str(), b.name.c_str()) < 0;
    });
    size_t taken = std::min(walk.items.size(), (size_t)HV_KC_FILE_LIMIT);
    stats->filesBeyondLimit = (int32_t)(walk.items.size() - taken);
    // Both reservations are the limit plus 64 bytes, which leaves room for the closing note that
    // the list gets after its limit is reached.
    sectionList->Reserve(16448);
    material->Reserve(122432);
    bool listFull = false, materialFull = false;
    size_t folderLength = strlen(folderPath);
    TextBuffer text{};
    for (size_t i = 0; i < taken; i++) {
        const KnowledgeFileItem& item = walk.items[i];
        const char* name = item.name.c_str();
        size_t size = 0;
        // The limit also applies to folder, slash and name together; a longer path counts as
        // skipped without being opened.
        unsigned char* bytes = folderLength + 1 + item.name.size() > HV_KC_PATH_MAX
                                   ? nullptr
                                   : ReadKnowledgeFile(root, final, name, &size);
        int replaced = 0;
        int32_t textClass = 0;
        // A non-null result of the decoder means failure. bytes may be null here, which free
        // accepts.
        if (!bytes || DecodeKnowledgeText(bytes, size, &text, &replaced, &textClass) != nullptr) {
            free(bytes);
            stats->filesSkipped++;
            continue;
        }
        free(bytes);
        char* converted = nullptr;
        const char* body = text.CStr();
        size_t bodyLength = (size_t)text.Length();
        if (item.kind == 2) {
            // The length goes in by value, so using bodyLength for the result as well does no
            // harm.
            converted = HtmlToText(body, bodyLength, &bodyLength);
            if (!converted) {
                stats->filesSkipped++;
                continue;
            }
            // body now points into converted, or else into text. Section offsets refer to it, so
            // neither may be released or reused before the section loop is done.
            body = converted;
        }
        const char* base = strrchr(name, '/');
        base = base ? base + 1 : name;
        char baseName[192];
        snprintf(baseName, sizeof baseName, "%s", base);
        size_t bl = strlen(baseName);
        while (bl > 0 && ((unsigned char)baseName[bl] & 0xC0) == 0x80) bl--;  // cut at a character
        baseName[bl] = 0;
        if (char* dot = strrchr(baseName, '.')) *dot = 0;
        KnowledgeSectionList sections{};
        // The section list is freed on failure too, as it is after normal use.
        if (SplitKnowledgeText(body, bodyLength, item.kind, baseName, &sections) < 0) {
            FreeKnowledgeSections(&sections);
            free(converted);
            stats->filesSkipped++;
            continue;
        }
        if (sections.count > 0) stats->filesWithSections++;
        bool used = false;
        size_t nameLength = item.name.size();
        // The loop runs on when both outputs are full, so sectionsFound counts what exists and not
        // what fitted.
        for (int32_t s = 0; s < sections.count; s++) {
            const KnowledgeSection& section = sections.items[s];
            size_t titleLength = strlen(section.title);
            stats->sectionsFound++;
            if (!listFull) {
                // The 4 stands for " > " and the line break. The uncut title length is used
                // although at most 192 bytes are written, so the estimate is not too low.
                if ((size_t)sectionList->Length() + nameLength + titleLength + 4 > HV_KC_LIST_LIMIT) {
                    sectionList->AppendCStr("(the list continues)\n");
                    // Stays set for the rest of the run: a later, shorter entry is not squeezed
                    // in, and the list has no gaps before its note.
                    listFull = true;
                } else {
                    sectionList->AppendCStr(name);
                    sectionList->AppendCStr(" > ");
                    AppendCleanText(sectionList, section.title, 192);
                    sectionList->AppendChar('\n');
                }
            }
            if (!materialFull) {
                // The fixed text around a section takes 23 bytes, so 24 covers it. A section goes
                // in whole or not at all: with 122000 bytes written, 400 of text, a title of 20
                // and a name of 10 make 122454, above 122368. That closes the material but not the
                // list.
                if ((size_t)material->Length() + titleLength + nameLength + section.length + 24 >
                    HV_KC_MATERIAL_LIMIT) {
                    materialFull = true;
                } else {
                    material->AppendCStr("=== SECTION: ");
                    material->AppendCStr(name);
                    material->AppendCStr(" > ");
                    AppendCleanText(material, section.title, 192);
                    material->AppendCStr(" ===\n");
                    material->Append(body + section.offset, (int32_t)section.length);
                    material->AppendCStr("\n\n");
                    stats->sectionsSent++;
                    used = true;
                }
            }
        }
        // Counted once per file, however many of its sections went into the material.
        if (used) stats->filesUsed++;
        FreeKnowledgeSections(&sections);
        free(converted);
    }
    text.Release();
    close(root);
    return stats->sectionsFound;
}
