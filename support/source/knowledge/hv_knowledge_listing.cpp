// hv_knowledge_listing.cpp - the knowledge folder walk: fdopendir below the held
// descriptor, fstatat without following links, subfolders opened O_NOFOLLOW.
#include "knowledge/hv_knowledge_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/hv_knowledge_folder.h"
#include "knowledge/hv_knowledge_decode.h"

namespace {

// The reasons are constant strings, so an Entry just points at them and nobody frees them.
const char kLinkReason[] = "it is a link or junction - not followed";
const char kNotPlainReason[] = "it is not a plain file";
const char kTooLongReason[] = "the full path is longer than 259 characters";
const char kOneLevelReason[] = "only one level of subfolders is read";
const char kNotListedReason[] = "the folder could not be listed";
const char kTooLargeReason[] = "it is larger than 4 MB";
const size_t kNameCharLimit = 260;

// Must stay plain data: EntryList clears it with memset and moves it with realloc.
struct Entry {
    char name[HV_KNOWLEDGE_ENTRY_NAME_SIZE];
    int accepted;
    int32_t kind;
    uint64_t size;
    uint64_t lastWrite;
    const char* reason;
};

// A plain growable array: 64 entries first, doubled when full; a failed
// allocation drops the entry and marks the list failed.
struct EntryList {
    Entry* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    int failed = 0;
    ~EntryList() { free(items); }
    // Returns a zeroed entry, or null when memory runs out. The pointer holds only until the next
    // Add, which may move the whole array.
    Entry* Add()
    {
        if (count == capacity) {
            size_t next = capacity ? capacity * 2 : 64;
            // The result goes into a separate pointer because a failed realloc leaves the old
            // block valid; items still owns it and the destructor frees it.
            Entry* grown = (Entry*)realloc(items, next * sizeof(Entry));
            if (!grown) {
                failed = 1;
                return nullptr;
            }
            items = grown;
            capacity = next;
        }
        Entry* e = &items[count++];
        memset(e, 0, sizeof *e);
        return e;
    }
};

// State shared by all ListOneFolder calls of one walk. The top folder's pass fills subfolders,
// which ListKnowledgeFolder then works through. The path serves for length checks only; files are
// reached through the held descriptor.
struct Walk {
    const char* folderPath;
    size_t folderLength;
    EntryList accepted;
    EntryList refused;
    std::vector<std::string> subfolders;
    KnowledgeWalkCounters* counters;
    int memoryFailed = 0;
};

// The name as the rules see it: ASCII kept, one '?' per UTF-16 unit of any
// other character and per invalid byte, at most 260 characters.
void ConvertEntryName(const char* raw, char* out, size_t room)
{
    const unsigned char* p = (const unsigned char*)raw;
    size_t n = strlen(raw), i = 0, o = 0, chars = 0;
    while (i < n && chars < kNameCharLimit && o + 1 < room) {
        uint32_t cp;
        size_t used = DecodeUtf8Sequence(p + i, n - i, &cp);
        if (used == 0) used = 1, cp = 0xFFFD;
        if (cp < 0x80) {
            out[o++] = (char)cp;
            chars++;
        } else {
            int units = cp >= 0x10000 ? 2 : 1;
            for (int u = 0; u < units && chars < kNameCharLimit && o + 1 < room; u++, chars++) out[o++] = '?';
        }
        i += used;
    }
    out[o] = 0;
}

void ShowEntry(const char* sub, const char* name, char out[HV_KNOWLEDGE_ENTRY_NAME_SIZE])
{
    char shown[HV_KNOWLEDGE_NAME_MAX + 4];
    if (!sub) {
        ShowKnowledgeName(name, out);
        return;
    }
    ShowKnowledgeName(sub, out);
    size_t n = strlen(out);
    out[n++] = '/';
    ShowKnowledgeName(name, shown);
    memcpy(out + n, shown, strlen(shown) + 1);
}

// A null reason is allowed and becomes "it is not read" when the listing is built. The counter
// rises only for entries that were really added.
void Refuse(Walk* w, const char* sub, const char* name, const char* reason)
{
    Entry* e = w->refused.Add();
    if (!e) return;
    e->kind = -1;
    e->reason = reason;
    ShowEntry(sub, name, e->name);
    w->counters->refusedFound++;
}

size_t FullLength(const Walk* w, const char* sub, size_t nameLength)
{
    // Counts the separators too: a folder path of 20, subfolder "faq" and a name of 10 make 20 + 1
    // + 4 + 10 = 35.
    return w->folderLength + 1 + (sub ? strlen(sub) + 1 : 0) + nameLength;
}

// 0 listed (or the subfolder refused); otherwise the top folder's error code.
uint32_t ListOneFolder(Walk* w, int rootFd, const char* sub)
{
    // Tries the shortest possible name, one character. If even that doesn't fit, nothing inside
    // could be accepted and the folder isn't opened.
    if (FullLength(w, sub, 1) > HV_KNOWLEDGE_FULL_PATH_MAX) {
        if (!sub) return HV_FOLDER_ERROR_FILENAME_TOO_LONG;
        Refuse(w, nullptr, sub, kTooLongReason);
        return 0;
    }
    // The top folder is opened again as "." because fdopendir takes over its descriptor and
    // closedir closes it; the held root must stay open for the subfolders. For a subfolder,
    // O_NOFOLLOW makes the open fail if a link has taken its place since it was listed.
    int fd = sub ? openat(rootFd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // Saved first, since close may change errno. The descriptor is still ours here, because a
        // failed fdopendir doesn't take it over.
        int err = errno;
        if (fd >= 0) close(fd);
        if (!sub) return FolderErrorFromErrno(err ? err : EIO);
        Refuse(w, nullptr, sub, err == ELOOP ? kLinkReason : kNotListedReason);
        return 0;
    }
    int dirFd = dirfd(dir);
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(dir);
        if (!d) break;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        KnowledgeWalkCounters* c = w->counters;
        // The counters belong to the whole walk, so the limit covers the top folder and its
        // subfolders together. Hidden names count towards it as well, being skipped only after the
        // increment.
        if (c->seen >= HV_KNOWLEDGE_ENTRY_LIMIT) {
            c->aborted = 1;
            break;
        }
        c->seen++;
        // A dot name is this system's hidden file (editor swap files,
        // .directory, .DS_Store): skipped silently, never put in the register.
        if (d->d_name[0] == '.') continue;
        char name[kNameCharLimit * 3 + 1];
        // The converted name is for the rules and the listing; fstatat below needs the raw one to
        // find the entry on disk.
        ConvertEntryName(d->d_name, name, sizeof name);
        struct stat st;
        // Without AT_SYMLINK_NOFOLLOW the link's target would be described and the S_ISLNK branch
        // could never be reached.
        if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) Refuse(w, sub, name, nullptr);  // gone since readdir: not there
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            Refuse(w, sub, name, kLinkReason);
        } else if (S_ISDIR(st.st_mode)) {
            // A non-null sub means this is already the second level, so a folder found here is
            // refused instead of queued.
            if (sub) {
                Refuse(w, sub, name, kOneLevelReason);
                continue;
            }
            const char* reason = CheckKnowledgeFileName(name, 1, nullptr);
            if (reason) {
                Refuse(w, sub, name, reason);
                continue;
            }
            // Caught here so that the walk goes on to closedir; ListKnowledgeFolder turns the flag
            // into 255 later.
            try {
                w->subfolders.emplace_back(name);
            } catch (const std::bad_alloc&) {
                w->memoryFailed = 1;
            }
        } else if (S_ISREG(st.st_mode)) {
            int32_t kind = -1;
            const char* reason = CheckKnowledgeFileName(name, 0, &kind);
            // The first failing check gives the reason: name, then size, then path length.
            if (!reason && (uint64_t)st.st_size > kKnowledgeFileMaxBytes) reason = kTooLargeReason;
            if (!reason && FullLength(w, sub, strlen(name)) > HV_KNOWLEDGE_FULL_PATH_MAX) reason = kTooLongReason;
            if (reason) {
                Refuse(w, sub, name, reason);
                continue;
            }
            Entry* e = w->accepted.Add();
            // The list has marked itself failed, and that makes the whole listing return 255.
            if (!e) continue;
            if (sub) {
                // Builds the name relative to the knowledge folder, such as "faq/list.txt", which
                // is also what the sort compares.
                size_t s = strlen(sub);
                memcpy(e->name, sub, s);
                e->name[s] = '/';
                memcpy(e->name + s + 1, name, strlen(name) + 1);
            } else {
                memcpy(e->name, name, strlen(name) + 1);
            }
            e->accepted = 1;
            e->kind = kind;
            e->size = (uint64_t)st.st_size;
            e->lastWrite = UnixTimeToFileTicks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            c->acceptedFound++;
        } else {
            Refuse(w, sub, name, kNotPlainReason);
        }
    }
    closedir(dir);
    return 0;
}

bool IsShownNamePrintable(const char* name)
{
    size_t n = strlen(name);
    if (n < 1 || n > HV_KNOWLEDGE_SHOWN_MAX) return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)name[i] < 0x20 || (unsigned char)name[i] > 0x7E) return false;
    return true;
}

}  // namespace

// The path is optional, and when it is given it is never set to null: a folder that isn't ready
// yields an empty string and false.
bool GetKnowledgeFolderPath(const char** path)
{
    const KnowledgeFolderState* k = GetKnowledgeFolderState();
    bool ready = k->available && k->path[0];
    if (path) *path = ready ? k->path : "";
    return ready;
}

// Returns 0 when the walk finished, 1 with counters->error for a bad argument or an unreadable top
// folder, 254 when the entry limit stopped it and 255 when the walk ran out of memory. Except for
// 0, both lists stay empty.
int ListKnowledgeFolder(const HeldFolder* root, const char* folderPath, KnowledgeListing* out,
                        KnowledgeWalkCounters* counters)
{
    memset(counters, 0, sizeof *counters);
    out->files.clear();
    out->refused.clear();
    out->failed = 0;
    if (!folderPath || !folderPath[0] || !root || root->handle < 0) {
        counters->error = HV_FOLDER_ERROR_INVALID_PARAMETER;
        return 1;
    }
    Walk w;
    w.folderPath = folderPath;
    w.folderLength = strlen(folderPath);
    w.counters = counters;
    uint32_t error = ListOneFolder(&w, root->handle, nullptr);
    if (error) {
        counters->error = error;
        return 1;
    }
    if (counters->aborted) return 254;
    // readdir promises no order, so the names are sorted to visit the subfolders in the same
    // sequence each time.
    std::sort(w.subfolders.begin(), w.subfolders.end(), [](const std::string& a, const std::string& b) {
        return CompareKnowledgeNames(a.c_str(), b.c_str()) < 0;
    });
    for (const std::string& sub : w.subfolders) {
        // The result can be ignored: with a subfolder given, a failure is recorded as a refusal
        // and 0 comes back.
        ListOneFolder(&w, root->handle, sub.c_str());
        if (counters->aborted) return 254;
    }
    if (w.accepted.failed || w.refused.failed || w.memoryFailed) return 255;
    auto byName = [](const Entry& a, const Entry& b) { return CompareKnowledgeNames(a.name, b.name) < 0; };
    std::sort(w.accepted.items, w.accepted.items + w.accepted.count, byName);
    std::sort(w.refused.items, w.refused.items + w.refused.count, byName);
    try {
        for (size_t i = 0; i < w.accepted.count; i++) {
            if (i == HV_KNOWLEDGE_FILE_LIMIT) {
                // Counts the accepted files that no longer fit; five more than the limit give 5.
                // Because the list is sorted, the last names are the ones left out.
                counters->overLimit = (uint32_t)(w.accepted.count - i);
                break;
            }
            const Entry& e = w.accepted.items[i];
            KnowledgeFileItem item;
            memcpy(item.name, e.name, sizeof item.name);
            item.size = e.size;
            item.lastWrite = e.lastWrite;
            item.kind = e.kind;
            out->files.push_back(item);
            counters->acceptedOut++;
        }
        for (size_t i = 0; i < w.refused.count && i < HV_KNOWLEDGE_ENTRY_LIMIT; i++) {
            const Entry& e = w.refused.items[i];
            KnowledgeRefusal r;
            // A name with bytes outside 0x20 to 0x7E, or of unsuitable length, is left blank while
            // its reason is still reported.
            if (IsShownNamePrintable(e.name))
                memcpy(r.shownName, e.name, sizeof r.shownName);
            else
                r.shownName[0] = 0;
            r.reason = e.reason ? e.reason : "it is not read";
            out->refused.push_back(r);
            counters->refusedOut++;
        }
    } catch (const std::bad_alloc&) {
        // The lists may be partly filled at this point and the function still returns 0, so a
        // caller has to look at out->failed as well.
        out->failed = 1;
    }
    return 0;
}
