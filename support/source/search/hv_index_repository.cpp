// hv_index_repository.cpp - index folders: preparation, text entry, opening,
// creation and the rebuild request files.
#include "search/hv_index_repository.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "search/hv_search_text.h"

// Decides whether an index folder can be used as it is or must be made anew, and prepares document
// text on its way into an index. Opening looks for the marker file and for rebuild requests, runs
// a recovery pass on an index that is to be kept, and otherwise removes the folder and creates an
// empty index. Requests are plain files inside the folder or beside it: the inner one vanishes
// with the folder, the outer one is deleted after creation. Text is repaired, folded and spaced
// before one process-wide mutex is taken for the addition.
const char* const kTicketForwardFields[HV_FORWARD_FIELDS] = {"docno", "qid",        "deptid",
                                                             "kbid",  "isinternal", "ishidden"};
const char* const kTicketReverseFields[HV_REVERSE_FIELDS] = {"docno", "kbid"};
const char* const kKnowledgeFileForwardFields[HV_FORWARD_FIELDS] = {"docno", "fkey", "ord", "coff", "clen", "csum"};
const char* const kKnowledgeFileReverseFields[HV_REVERSE_FIELDS] = {"docno", "fkey"};

namespace {

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link with the right name does not count as a
    // regular file.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const char* path)
{
    struct stat st;
    // stat follows links here, so a link to a folder counts as a folder.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TrimmedPath(const char* path)
{
    // Trailing separators are stripped but the last character stays, so "/" remains "/". The path
    // must not be null.
    std::string p(path);
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

// Exists as a regular file, or is created empty now.
bool TouchRequest(const std::string& path)
{
    if (IsRegularFile(path)) return true;
    // O_NONBLOCK makes opening a named pipe without a reader fail at once instead of hanging;
    // fstat then refuses anything else that is not a regular file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool synced = ok && fsync(fd) == 0;
    close(fd);
    return synced;
}

// Removes the folder and everything in it; links are removed, never followed.
int RemoveFolderTree(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    // FTW_DEPTH visits the contents before their folder, because remove fails on a folder that is
    // not empty. A non-zero result from the callback stops the walk.
    int r = nftw(
        path, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : -1; }, 16,
        FTW_DEPTH | FTW_PHYS);
    // A walk that failed still counts as success when the folder can no longer be found
    // afterwards.
    if (r == 0 || lstat(path, &st) != 0) return 0;
    return -1;
}

}  // namespace

void ConfigureIndexEnvironment(SearchIndexEnvironment* environment, const char* const forward[HV_FORWARD_FIELDS],
                               uint64_t memoryBytes, const char* const reverse[HV_REVERSE_FIELDS])
{
    environment->Configure(forward, memoryBytes, reverse);
}

void ConfigureTicketIndexEnvironment(SearchIndexEnvironment* environment, uint64_t memoryBytes)
{
    ConfigureIndexEnvironment(environment, kTicketForwardFields, memoryBytes, kTicketReverseFields);
}

std::mutex& DocumentAdditionMutex()
{
    static std::mutex* additions = new std::mutex;  // kept for the life of the process
    return *additions;
}

// Each bad byte becomes exactly one space, so the length never changes: the three bytes 'a', NUL,
// 'b' become "a b". After a bad byte the scan resumes at the next one, so valid text behind it is
// kept.
std::string RepairIndexText(const std::string& text)
{
    std::string copy(text);
    size_t at = 0;
    while (at < copy.size()) {
        unsigned char c = (unsigned char)copy[at];
        if (c >= 1 && c < 128) {
            at++;
            continue;
        }
        int n = c ? Utf8SequenceLength(copy.data(), copy.size(), at) : 0;
        if (n) {
            at += (size_t)n;
            continue;
        }
        copy[at++] = ' ';
    }
    return copy;
}

int AddIndexText(SearchIndexEnvironment* environment, const std::string& text, const IndexMetadataPair* pairs,
                 int pairCount, SearchEngineError* error)
{
    bool plain = true;
    for (unsigned char c : text)
        if (c == 0 || c >= 128) {
            plain = false;
            break;
        }
    // Plain ASCII without NUL needs no repair, folding or spacing and is added without a copy.
    if (plain) {
        std::lock_guard<std::mutex> guard(DocumentAdditionMutex());
        return environment->AddPreparedText(text, pairs, pairCount, error);
    }
    std::string copy = RepairIndexText(text);
    // Repair may have replaced every non-ASCII byte with a space; folding runs only if some are
    // left.
    for (unsigned char c : copy)
        if (c >= 128) {
            NormalizeSearchText(&copy);
            break;
        }
    SpaceCjkBigrams(&copy);
    // Taken only now, so that threads can prepare their texts in parallel and wait for each other
    // just for the addition.
    std::lock_guard<std::mutex> guard(DocumentAdditionMutex());
    return environment->AddPreparedText(copy, pairs, pairCount, error);
}

void SearchIndexStatusMonitor(int code, const char* path, const char* text)
{
    if (code != 2) return;
    printf("Search index error in %s: %s\n", path, text);
    fflush(stdout);
}

bool RepositoryExists(const char* path)
{
    return IsRegularFile(TrimmedPath(path) + "/iamglass");
}

// "/data/idx/kb/" gives "/data/idx/hvrebuild-kb"; a bare "kb" gives "hvrebuild-kb", relative to
// the working directory.
std::string BesideRebuildRequestPath(const char* path)
{
    std::string p = TrimmedPath(path);
    size_t cut = p.find_last_of("/\\");
    std::string parent = cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    return parent + HV_REBUILD_BESIDE_PREFIX + name;
}

bool HasInnerRebuildRequest(const char* path)
{
    return IsRegularFile(TrimmedPath(path) + "/" HV_REBUILD_REQUEST_FILE);
}

bool HasBesideRebuildRequest(const char* path)
{
    return IsRegularFile(BesideRebuildRequestPath(path));
}

bool RequestRepositoryRebuild(const char* path, int* code)
{
    *code = 0;
    // A missing folder needs no request, since OpenOrCreateRepository creates the index anyway.
    if (!IsFolder(path)) {
        *code = 3;
        return true;
    }
    if (TouchRequest(TrimmedPath(path) + "/" HV_REBUILD_REQUEST_FILE)) {
        *code = 1;
        return true;
    }
    if (TouchRequest(BesideRebuildRequestPath(path))) {
        *code = 2;
        return true;
    }
    return false;
}

bool RecoverRepository(const char* path, RepositoryOpenReport* report)
{
    SearchIndexEnvironment environment;
    SearchEngineError error;
    // Runs before the open below. Only an error recognised as damage ends the recovery here; any
    // other failure is noted in the report and the open is still tried.
    if (CheckIndexStructure(path, &error) != 0) {
        if (IsIndexDamage(error)) {
            report->message = "its posting lists are damaged (" + error.text + ")";
            return false;
        }
        // Not checked, not known to be damaged: used as it is, as after a
        // failed recovery.
        report->recoveryFailed = 1;
        report->message = "its structure could not be checked: " + error.text;
    }
    if (environment.Open(path, &error) != 0) {
        report->message = error.text;
        return false;
    }
    report->checked = 1;
    report->diskIndexCount = 1;
    report->highestIndexedDocument = environment.LastDocument();
    if (environment.Close(&error) != 0) {
        report->closeFailed = 1;
        report->message = error.text;
        return false;
    }
    return true;
}

int OpenOrCreateRepository(SearchIndexEnvironment* environment, const char* path, SearchStatusMonitor monitor,
                           RepositoryOpenReport* report, bool forceCreate, SearchEngineError* error)
{
    RepositoryOpenReport ignored;
    if (!report) report = &ignored;
    environment->SetStatusMonitor(monitor);
    report->besideRequestFound = HasBesideRebuildRequest(path) ? 1 : 0;
    if (RepositoryExists(path)) {
        // A request takes precedence over forceCreate, so the report names one cause, not both.
        if (HasInnerRebuildRequest(path) || report->besideRequestFound) {
            report->rebuildRequested = 1;
        } else if (forceCreate) {
            report->forcedRebuild = 1;
        } else if (RecoverRepository(path, report)) {
            // The recovery used an environment of its own and closed it, so the caller's is opened
            // here. A failure at this point returns -1 and does not lead to a rebuild.
            if (environment->Open(path, error) != 0) {
                report->message = error->text;
                return -1;
            }
            return 0;
        }
    }

    std::string folder = TrimmedPath(path);
    if (RemoveFolderTree(folder.c_str()) != 0) {
        // Saved first, because building the message could change errno.
        int saved = errno;
        error->kind = kEngineErrorDatabase;
        error->text = "the folder " + folder + " could not be removed (error " + std::to_string(saved) + ")";
        report->message = error->text;
        return -1;
    }
    if (environment->Create(folder.c_str(), error) != 0) {
        report->message = error->text;
        return -1;
    }
    report->created = 1;
    // Deleted only after the creation succeeded, so a failed attempt leaves the request in place
    // for the next opening.
    if (report->besideRequestFound) {
        std::string beside = BesideRebuildRequestPath(path);
        unlink(beside.c_str());
        if (IsRegularFile(beside)) report->besideRequestNotDeleted = 1;
    }
    return 1;
}

std::string TicketDocno(int messageType, uint64_t messageId)
{
    // Type 200 with id 15 gives "s15"; a type without a letter of its own gets 'a'.
    char letter = messageType == 200 ? 's' : messageType == 300 ? 'n' : messageType == 400 ? 'l' : 'a';
    return letter + std::to_string(messageId);
}

bool MessageIdFromTicketDocno(const std::string& docno, uint64_t* messageId)
{
    // The test for a zero byte is needed because strchr also finds the terminator of its string
    // and would accept it as a letter.
    if (docno.size() < 2 || !docno[0] || !strchr("asnl", docno[0])) return false;
    uint64_t id = 0;
    for (size_t i = 1; i < docno.size(); i++) {
        char c = docno[i];
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        if (id > (UINT64_MAX - d) / 10) return false;
        id = id * 10 + d;
    }
    *messageId = id;
    return true;
}
