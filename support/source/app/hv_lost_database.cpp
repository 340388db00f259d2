// hv_lost_database.cpp - the start's check for an empty database beside a
// ticket index that holds messages (hv_lost_database.h).
#include "app/hv_lost_database.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "db/hv_db_types.h"
#include "db/hv_support_store.h"
#include "platform/hv_syslog.h"
#include "search/hv_search_service.h"
#include "search/hv_ticket_index_start.h"

namespace {

// What is wrong with the database, or empty when nothing is: an SQLite file
// missing or of 0 bytes (store none), or a database with no message.
std::string DescribeEmptyDatabase(const ServiceConfig& config, SupportStore* store)
{
    if (!store) {
        if (config.dbtype != DBBackEndSQLite || config.dbpath.Length() == 0) return std::string();
        struct stat st;
        std::string path = config.dbpath.CStr();
        if (stat(path.c_str(), &st) != 0)
            return errno == ENOENT ? "The database file " + path + " does not exist" : std::string();
        if (S_ISREG(st.st_mode) && st.st_size == 0) return "The database file " + path + " is empty (0 bytes)";
        return std::string();
    }
    uint64_t newest = 0;
    if (store->GetNewestMessageId(&newest) != 0) return std::string();  // a message, or the read failed
    return "The support server database holds no message";
}

}  // namespace

int RefuseLostDatabase(bool serviceMode, const ServiceConfig& config, SupportStore* store)
{
    std::string empty = DescribeEmptyDatabase(config, store);
    if (empty.empty()) return 0;
    std::string folder = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    TicketIndexContents index = ReadTicketIndexContents(folder.c_str());
    if (!index.HoldsMessages()) return 0;

    char holds[96];
    if (index.counted)
        snprintf(holds, sizeof holds, "%" PRIu64 " message document(s)", index.documents);
    else
        snprintf(holds, sizeof holds, "messages up to message %" PRIu64 " (it could not be opened to count them)",
                 index.recordTop);
    // Before the first connection nothing has touched the file; after the
    // database start its schema pass may have filled an empty database.
    const char* kept = store ? "The index was left unchanged" : "Both were left unchanged";
    std::string line = "Helvane Support Service stopped: " + empty + ", but the ticket search index " + folder +
                       " holds " + holds + " - the database was lost or replaced, this is not a new installation. " +
                       kept +
                       ". Restore the database from a backup, or, to start over with an empty database, move the "
                       "folder " +
                       folder + " out of the data folder; then start the service again.";
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    LogAtLevel(kLogFail, line.c_str());
    if (serviceMode) WriteServiceEventLog(line.c_str());
    return 1;
}
