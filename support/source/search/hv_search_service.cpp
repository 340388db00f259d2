// search/ - full-text search over the store: the search service and its indexes.
//
// hv_search_service.cpp - construction, start and stop of the search service,
// the lock file and the routines every index opening shares.
//
// The lock file stands in for a file deleted on close: the holder has it
// locked (flock, so a killed holder lets go at once) and unlinks it before it
// closes. A process that opened the name just before that unlink may lock a
// file no longer in the folder, so after locking it checks that the path
// still names its file and starts over when not. A file left behind by a
// killed process is harmless: only the lock decides.
#include "search/hv_search_service.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hv_data_folder.h"
#include "core/hv_log.h"
#include "platform/hv_clock.h"

namespace {

// Byte limits for finished log lines, applied by Cut after formatting, so a long folder path or
// error text cannot make a line grow without bound.
const size_t kRefusedLineCut = 589;
const size_t kMissedLineCut = 709;
const int kLockAttempts = 8;

// One flag per kind of index: its missed-write line has reached the log.
std::atomic<int> g_missedLogged[3];

std::string Cut(std::string text, size_t limit)
{
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // Most lines fit the stack buffer. vsnprintf returns the length the whole text needs, so a
    // result of 1024 or more means the buffer holds a shortened text and the line is formatted
    // again into a string of n + 1 bytes, the extra one for the terminator. A formatting error
    // gives an empty string.
    char small[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started afresh before the
    // second pass.
    va_start(args, format);
    vsnprintf(&big[0], big.size(), format, args);
    va_end(args);
    big.resize((size_t)n);
    return big;
}

std::string DataFolder()
{
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    return data;
}

// 0 held, 1 held by another process, -1 failed (*error set).
int TakeLockFile(SearchService* service, const std::string& path, int* error)
{
    // Checked before open, so an overlong path is reported as ENAMETOOLONG and no lock file is
    // created for it.
    if (path.size() > HV_INDEX_FOLDER_PATH_LIMIT) {
        *error = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        // O_CLOEXEC matters for the lock itself: flock belongs to the open file, so a program
        // started from this process would otherwise inherit it and keep the lock after this
        // process closed its own descriptor. O_NOFOLLOW makes open fail when the name is a
        // symbolic link.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = errno;
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // close may overwrite errno, so the reason is saved first. EWOULDBLOCK alone means
            // that somebody else has the lock; other errors are failures and give -1.
            int saved = errno;
            close(fd);
            if (saved == EWOULDBLOCK) return 1;
            *error = saved;
            return -1;
        }
        struct stat held, named;
        // Device and inode together identify the file. A failing stat, as when the name is gone,
        // counts as a mismatch too and leads to another attempt; after eight of them the caller
        // gets EAGAIN.
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            service->lockFd = fd;
            service->lockPath = path;
            return 0;
        }
        close(fd);  // its holder removed it meanwhile: lock the new one
    }
    *error = EAGAIN;
    return -1;
}

// Slot in g_missedLogged. Names other than the first two share slot 2, so the result stays within
// the array's three entries; a fourth kind of index needs a larger array and its own case here.
int KindSlot(const char* kindName)
{
    if (!strcmp(kindName, "ticket")) return 0;
    if (!strcmp(kindName, "knowledge-base")) return 1;
    return 2;
}

const char* SourceName(const char* kindName)
{
    return strcmp(kindName, "knowledge-file") == 0 ? "the knowledge folder" : "the database";
}

void ResetTicketFeed(TicketFeedState* feed)
{
    *feed = TicketFeedState();
}

}  // namespace

void LogSearchLine(const char* text)
{
    PrintSearchLine(text);
    WriteLogSinkLine(text);
}

void WarnSearchLine(const char* text)
{
    PrintSearchLine(text);
    LogAtLevel(kLogWarn, text);
}

void PrintSearchLine(const char* text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
    // Standard output is buffered in blocks when it goes to a pipe or file; flushing lets each
    // line appear at once.
    fflush(stdout);
}

std::string SearchDataFolderForLines()
{
    std::string data = DataFolder();
    if (!data.empty()) return data;
    // Room for a path of 390 bytes and its terminator. getcwd fails on a longer one and the line
    // then says ".".
    char here[391];
    if (getcwd(here, sizeof here)) return here;
    return ".";
}

std::string SearchIndexFolderPath(const char* folderName)
{
    std::string data = DataFolder();
    if (data.empty()) return folderName;
    // Keeps a data folder that already ends in a slash from giving a doubled one. The empty case
    // has returned above, so back() has a character to read.
    if (data.back() != '/') data += '/';
    return data + folderName;
}

bool CheckIndexPathLength(const char* folderPath, const char* kindName, const char* folderName)
{
    // The absolute path as written: links are not resolved, as the limit is
    // about the text the engine is handed.
    size_t length = strlen(folderPath);
    // A relative path is measured as current directory, slash and path. When getcwd fails, the
    // relative length alone is tested.
    if (folderPath[0] != '/') {
        char here[1024];
        if (getcwd(here, sizeof here)) {
            size_t full = strlen(here) + 1 + length;
            if (full > length) length = full;
        }
    }
    if (length <= HV_INDEX_PATH_LIMIT) return true;
    // The line speaks of the data folder, which the user can change, so the index folder's name
    // and its slash are taken off both numbers. For "hvtindex" that is 9: a full path of 230 is
    // reported as 221 characters long with at most 214 supported.
    int less = (int)strlen(folderName) + 1;
    std::string line = Format("Search: the %s index is disabled - the data folder path is %d characters long, at most "
                              "%d are supported",
                              kindName, (int)length - less, HV_INDEX_PATH_LIMIT - less);
    LogSearchLine(line.c_str());
    return false;
}

int OpenIndexRepository(SearchIndexEnvironment* environment, const char* folderPath, SearchStatusMonitor monitor,
                        bool forceRebuild, bool knowledgeFileFields, SearchEngineError* error)
{
    if (knowledgeFileFields)
        ConfigureIndexEnvironment(environment, kKnowledgeFileForwardFields, HV_INDEX_MEMORY_BYTES,
                                  kKnowledgeFileReverseFields);
    else
        ConfigureTicketIndexEnvironment(environment, HV_INDEX_MEMORY_BYTES);
    // Filled by OpenOrCreateRepository and read below whatever r is. A requested rebuild takes
    // precedence over the line about dropped documents, since the old documents are not kept in
    // that case.
    RepositoryOpenReport report;
    int r = OpenOrCreateRepository(environment, folderPath, monitor, &report, forceRebuild, error);
    if (report.rebuildRequested) {
        PrintSearchLine(
            (report.besideRequestFound
                 ? Format("Search: rebuilding search repository %s (a write to it failed in an earlier "
                          "run; the request was left in the data folder)",
                          folderPath)
                 : Format("Search: rebuilding search repository %s (a write to it failed in an earlier run)",
                          folderPath))
                .c_str());
    } else if (report.droppedDocuments > 0) {
        PrintSearchLine(Format("Search: recovered search repository %s. Deleted %d uncommitted documents above "
                               "document %lld",
                               folderPath, report.droppedDocuments, (long long)report.highestIndexedDocument)
                            .c_str());
    }
    if (report.recoveryFailed) {
        // The index is searched unchecked: the log says so, not the console alone.
        WarnSearchLine(Format("Search: recovering search repository %s failed, it is used as it is: %s", folderPath,
                              report.message.c_str())
                           .c_str());
    } else if (report.created && !report.rebuildRequested && !report.forcedRebuild && !report.message.empty()) {
        LogSearchLine(Format("Search: search repository %s could not be recovered and is rebuilt: %s", folderPath,
                             report.message.c_str())
                          .c_str());
    }
    // Tested apart from the branches above because it can accompany the rebuild line: the request
    // file that is still there will ask again at the next start.
    if (report.besideRequestFound && report.besideRequestNotDeleted) {
        std::string beside = BesideRebuildRequestPath(folderPath);
        LogSearchLine(Format("Search: the rebuild request %s could not be deleted - the index is rebuilt again at "
                             "every start until it is removed",
                             beside.c_str())
                          .c_str());
    }
    return r;
}

// Asks for the rebuild first and then words the line by the code that came back: 1 and 2 differ in
// where the request was left, 3 means the folder is missing, and the rest tell the operator to
// rebuild by hand.
void ReportMissedIndexWrite(const char* folderPath, const char* kindName)
{
    int code = 0;
    RequestRepositoryRebuild(folderPath, &code);
    const char* source = SourceName(kindName);
    std::string line;
    switch (code) {
    case 1:
        line =
            Format("Search: the %s index missed a write - it is rebuilt from %s at the next start", kindName, source);
        break;
    case 2:
        line = Format("Search: the %s index missed a write - its folder could not be written, so the rebuild request "
                      "was left in the data folder (%s); it is rebuilt from %s at the next start",
                      kindName, BesideRebuildRequestPath(folderPath).c_str(), source);
        break;
    case 3:
        line = Format("Search: the %s index missed a write - its folder is missing (%s), so it is created and rebuilt "
                      "from %s at the next start",
                      kindName, folderPath, source);
        break;
    default:
        line = Format("Search: the %s index missed a write and could not be marked for a rebuild (%s) - rebuild it by "
                      "hand: stop the service, delete that folder, start the service",
                      kindName, folderPath);
        break;
    }
    line = Cut(line, kMissedLineCut);
    // exchange hands the old value to exactly one caller as 0, so among several threads failing at
    // once one writes to the log and the others print. Nothing here resets the flag, so it holds
    // for the life of the process.
    if (g_missedLogged[KindSlot(kindName)].exchange(1) == 0)
        LogSearchLine(line.c_str());
    else
        PrintSearchLine(line.c_str());
}

void ReportTicketIndexDamage(SearchService* service, const std::string& text)
{
    // Searches and the feed may report the same damage at the same time; the first one through
    // does the work and later ones return until the flag is cleared.
    if (service->ticketIndexDamaged.exchange(1) != 0) return;
    int32_t state = service->ticketIndexState.load();
    // Moves ready to building and leaves the other states alone, so an unavailable index does not
    // appear to be open. The weak exchange may fail without cause; it then reloads state and the
    // loop tests it again.
    while (state == kSearchIndexReady &&
           !service->ticketIndexState.compare_exchange_weak(state, kSearchIndexBuilding)) {}
    std::string folder = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    int code = 0;
    RequestRepositoryRebuild(folder.c_str(), &code);
    LogSearchLine(Cut(Format("Search: the ticket index is damaged (%s) - it is made anew and filled from the database "
                             "in the background; until then agent search says that it is being rebuilt",
                             text.empty() ? "unknown error" : text.c_str()),
                      kMissedLineCut)
                      .c_str());
    // Comes last, so that the woken indexer finds the damage flag, the state and the rebuild
    // request already in place.
    service->SetIndexerWakeEvent();
}

// Puts the object back to its state before a start. It must not run while the lock file is held:
// lockFd is overwritten without being closed, and the lock would stay until the process ends.
void InitSearchService(SearchService* service)
{
    DocumentAdditionMutex();  // exists before any thread can add a document
    service->knowledgeFileIndexState.exchange(kSearchIndexUnavailable);
    service->ticketIndexState.exchange(kSearchIndexUnavailable);
    service->kbIndexState.exchange(kSearchIndexUnavailable);
    service->KbIndexStale.exchange(0);
    service->KbFingerprintsValid = 0;
    service->KbFingerprintMap.clear();
    service->lockFd = -1;
    service->lockRefused = 0;
    service->lockPath.clear();
    service->startDuration = 0;
    service->indexerContext = nullptr;
    ResetTicketFeed(&service->ticketFeed);
    // Takes away a wake-up left from before, so the indexer does not start with a stale signal.
    service->indexerWake.TakeIfSet();
    service->stopFlag.exchange(0);
    service->ticketIndexDamaged.exchange(0);
    service->CatchingUp = 0;
    service->messagesAdded = 0;
    service->lastRestartLine = 0;
}

int TakeSearchLock(SearchService* service)
{
    // flock through a newly opened descriptor conflicts even with a lock of the same process, so
    // without this test a second call would report this process as the other holder.
    if (service->lockFd >= 0) return 0;
    std::string path = SearchIndexFolderPath(HV_SEARCH_LOCK_FILE);
    int error = 0;
    int r = TakeLockFile(service, path, &error);
    // StartSearchService gives up on 1 alone. A failure to open the file is printed and returned
    // as -1, and the openings go ahead with lockFd still at -1.
    if (r == 1) {
        service->lockRefused = 1;
        std::string line = Format("Search: another Helvane service process is using the search indexes in %s - "
                                  "full-text search is disabled in this process",
                                  SearchDataFolderForLines().c_str());
        LogSearchLine(Cut(line, kRefusedLineCut).c_str());
        return 1;
    }
    if (r < 0)
        PrintSearchLine(Format("Search: the single-instance file %s could not be opened (error %lu) - search "
                               "starts without it",
                               path.c_str(), (unsigned long)error)
                            .c_str());
    return r;
}

void DestroySearchService(SearchService* service)
{
    // The indexer has to be at rest before the lock file goes, because from then on another
    // process may take the lock and open the same indexes.
    StopSearchIndexer(service);
    std::lock_guard<std::mutex> guard(service->lock);
    // A process that was refused the lock has -1 here and therefore does not unlink the file of
    // the process that holds it.
    if (service->lockFd >= 0) {
        // Removed while still locked: a starter that opened the name before
        // this sees that its file is gone and opens a new one.
        unlink(service->lockPath.c_str());
        close(service->lockFd);
        service->lockFd = -1;
    }
    service->lockPath.clear();
    service->indexerWake.TakeIfSet();
    ResetTicketFeed(&service->ticketFeed);
    service->KbFingerprintMap.clear();
    service->KbFingerprintsValid = 0;
}
