// hv_feed_host.h - the background indexer's host object: the one door through
// which the ticket feed and the knowledge-base resync reach the database, the
// clock, the stop signal and the ticket index lock; the message document the
// host builds from a stored message; the two index operations the feed needs
// on message documents; and the indexer's wait between passes.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "search/hv_index_repository.h"
#include "search/hv_ticket_index_start.h"

class SupportStore;
struct SearchService;

// One message as a ticket-index document.
struct MessageDoc {
    uint64_t mid = 0;
    uint64_t qid = 0;  // 0: a message without a ticket (no document)
    uint64_t adddate = 0;
    uint32_t deptid = 0;
    char letter = 'a';
    std::string text;
};

// What the feed, the resync and the folder scan ask of their surroundings; a
// test host scripts it.
class hv_search_indexer_host : public hv_search_start_db {
public:
    // Up to count documents of the messages above afterId, in id order: the
    // number, or -1 (list empty).
    virtual int ReadMessageDocs(uint64_t afterId, int count, std::vector<MessageDoc>* out) = 0;
    virtual uint64_t NowMilliseconds() = 0;
    virtual bool StopRequested() = 0;
    virtual void LockTicketShared() = 0;
    virtual void UnlockTicketShared() = 0;
    virtual void LockTicketExclusive() = 0;
    virtual void UnlockTicketExclusive() = 0;
    virtual void Reserved10() {}
    virtual void MarkTicketBuilding() = 0;
    // 1 found (*id), 0 no further message, -1 failure or stop.
    virtual int NextMessageId(uint64_t afterId, uint64_t* id) = 0;
    // Whether a search or a pass found the ticket index damaged since it was
    // last made anew; a pass reports what it found, and clears the mark under
    // the exclusive lock once it has made the index anew.
    virtual bool TicketIndexDamaged() = 0;
    virtual void ReportTicketIndexDamage(const std::string& text) = 0;
    virtual void ClearTicketIndexDamage() = 0;
};

// The indexer's host over its own store and the process's search service.
class hv_search_feedhost : public hv_search_indexer_host {
public:
    hv_search_feedhost(SearchService* service, SupportStore* store) : service(service), store(store), reader(store) {}
    int NewestMessageId(uint64_t* id) override { return reader.NewestMessageId(id); }
    int MessageIdentity(uint64_t mid, uint64_t* qid, uint64_t* adddate) override
    {
        return reader.MessageIdentity(mid, qid, adddate);
    }
    int ReadMessageDocs(uint64_t afterId, int count, std::vector<MessageDoc>* out) override;
    uint64_t NowMilliseconds() override;
    bool StopRequested() override;
    void LockTicketShared() override;
    void UnlockTicketShared() override;
    void LockTicketExclusive() override;
    void UnlockTicketExclusive() override;
    void MarkTicketBuilding() override;
    int NextMessageId(uint64_t afterId, uint64_t* id) override;
    bool TicketIndexDamaged() override;
    void ReportTicketIndexDamage(const std::string& text) override;
    void ClearTicketIndexDamage() override;

    SearchService* service;
    SupportStore* store;
    hv_search_chvdb_start reader;
    int interrupted = 0;
    int kbReadFailureReported = 0;
    int knowledgeScanWantsMore = 0;
    int knowledgeAdded = 0;
    int knowledgeRemoved = 0;
};

// "s" for type 200, "n" 300, "l" 400, "a" every other type.
char MessageDocLetter(uint32_t msgtype);
// Tag, subject, author name, address and text (cut to 262,144 bytes at a
// character boundary), the non-empty ones joined by single blanks.
std::string BuildMessageDocText(const std::string& qtag, const std::string& subject, const char* firstname,
                                const char* lastname, const char* email, const char* text, size_t textLength);

// The message ids among ids whose document the index at path holds. False
// with *error when the engine failed.
bool LookUpIndexedMessages(std::set<uint64_t>* present, const std::vector<uint64_t>& ids, const char* indexPath,
                           SearchEngineError* error);
// Opens the index for writing, adds the documents (a stop with a host ends
// the batch after the current one), commits and closes. The number added, or
// -1 with *error when opening or committing failed, or when an addition found
// the index damaged (the rest would meet the same damage).
int AddMessageDocuments(const char* indexPath, const std::vector<MessageDoc>& docs, uint64_t memory,
                        SearchStatusMonitor monitor, int* refused, int* handled, hv_search_indexer_host* host,
                        SearchEngineError* error);

// The indexer's wait between passes on the stop event, the wake event and the
// knowledge folder's watch (*watchFd, -1 none). 0 stop, 1 go on; *ticketDue
// is set when a ticket pass is due.
int WaitForNextPass(hv_search_feedhost* host, int* watchFd, int* ticketDue, uint64_t lastPassEnd);
