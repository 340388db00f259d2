// hv_feed_host.cpp - the indexer's host, message documents, the presence
// lookup and batch addition of the ticket index, and the wait between passes.
#include "search/hv_feed_host.h"

#include <string.h>
#include <unistd.h>

#include <map>

#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "platform/hv_event.h"
#include "search/hv_knowledge_watch.h"
#include "search/hv_search_service.h"
#include "search/hv_ticket_feed_reads.h"

namespace {

// Caps only the message text of a document; tag, subject, name and address are added in full
// before it.
const size_t kDocTextCap = 262144;
// Measured from the end of the last pass, not from its start. A wake event is not held to this
// spacing.
const uint64_t kPassSpacingMs = 5000;
const uint32_t kWakeSettleMs = 200;

// Empty parts are skipped before the blank is added, so a missing field never leaves a double or
// leading blank.
void AppendPart(std::string* text, const char* part, size_t length)
{
    if (length == 0) return;
    if (!text->empty()) text->push_back(' ');
    text->append(part, length);
}

// Length without an incomplete UTF-8 sequence at the end.
size_t CompleteUtf8Length(const char* text, size_t length)
{
    // Steps back over trailing continuation bytes (10xxxxxx) to the byte before them, then
    // compares the length that lead byte announces with the bytes present. A text ending in E2 82
    // has back 1 and need 3, so both bytes are dropped; ending in E2 82 AC it has back 2 and is
    // kept whole.
    size_t start = length;
    int back = 0;
    while (start > 0 && back < 4 && ((unsigned char)text[start - 1] & 0xC0) == 0x80) {
        start--;
        back++;
    }
    // Empty text, or nothing but a few continuation bytes: there is no lead byte to judge by, so
    // nothing is cut.
    if (start == 0) return length;
    unsigned char lead = (unsigned char)text[start - 1];
    size_t need = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (lead < 0x80) return length;
    if (need == 0) return length;  // not a lead byte: left to the text repair
    return (size_t)back + 1 >= need ? length : start - 1;
}

const char* Text(const TextBuffer& buffer)
{
    return buffer.data ? buffer.data : "";
}

size_t TextLength(const TextBuffer& buffer)
{
    // Stops at the first NUL but never reads past the buffer's stated length, so the data need not
    // be terminated.
    return buffer.data ? strnlen(buffer.data, (size_t)buffer.length) : 0;
}

}  // namespace

// The letter becomes the first character of the docno that AddMessageDocuments writes.
// LookUpIndexedMessages tries a fixed list of these letters, so a new one must be added there too,
// or its documents will not be found.
char MessageDocLetter(uint32_t msgtype)
{
    switch (msgtype) {
    case 200: return 's';
    case 300: return 'n';
    case 400: return 'l';
    default: return 'a';
    }
}

std::string BuildMessageDocText(const std::string& qtag, const std::string& subject, const char* firstname,
                                const char* lastname, const char* email, const char* text, size_t textLength)
{
    std::string out;
    AppendPart(&out, qtag.c_str(), strlen(qtag.c_str()));
    AppendPart(&out, subject.c_str(), strlen(subject.c_str()));
    std::string name = firstname ? firstname : "";
    std::string last = lastname ? lastname : "";
    // The blank goes in only when both names are present: "Ann" and "Lee" give "Ann Lee", "Ann"
    // alone gives "Ann".
    if (!name.empty() && !last.empty()) name += ' ';
    name += last;
    AppendPart(&out, name.c_str(), name.size());
    AppendPart(&out, email ? email : "", email ? strlen(email) : 0);
    if (text) {
        size_t length = strnlen(text, textLength);
        if (length > kDocTextCap) length = kDocTextCap;
        // The cap may fall inside a multi-byte character, so the cut is moved back to the last
        // complete one.
        AppendPart(&out, text, CompleteUtf8Length(text, length));
    }
    return out;
}

int hv_search_feedhost::ReadMessageDocs(uint64_t afterId, int count, std::vector<MessageDoc>* out)
{
    out->clear();
    if (StopRequested()) {
        interrupted = 1;
        return -1;
    }
    // Zeroed so that the list can be freed even when there is no store and nothing was read into
    // it.
    MessageRowList rows{};
    if (!store || store->ListMessagesAfterId(afterId, count, &rows) < 0) {
        FreeMessageRowList(&rows);
        return -1;
    }
    // Keeps each ticket's details for this batch, so many messages of one ticket cost a single
    // read.
    std::map<uint64_t, TicketIndexInfo> tickets;
    int result = 0;
    for (MessageRowNode* row = rows.first; row; row = row->next) {
        MessageDoc doc;
        doc.mid = row->mid;
        doc.qid = row->qid;
        doc.adddate = row->adddate;
        doc.letter = MessageDocLetter(row->msgtype);
        // A message without a ticket keeps its default department and empty text but stays in the
        // list, so its id still reaches the caller.
        if (doc.qid != 0) {
            auto found = tickets.find(doc.qid);
            if (found == tickets.end()) {
                // Checked again before each ticket read. The interrupted flag is what tells a stop
                // from a database failure, since both return -1.
                if (StopRequested()) {
                    interrupted = 1;
                    result = -1;
                    break;
                }
                TicketIndexInfo info;
                int r = ReadTicketIndexInfo(store, &info, doc.qid);
                if (r < 0) {
                    result = -1;
                    break;
                }
                // A ticket that is not found is no failure: the message is still built from blank
                // ticket details plus its own author and text.
                if (r == 0) info = TicketIndexInfo();
                found = tickets.emplace(doc.qid, info).first;
            }
            doc.deptid = found->second.deptid;
            doc.text = BuildMessageDocText(found->second.qtag, found->second.subject, Text(row->firstname),
                                           Text(row->lastname), Text(row->email), Text(row->textcontent),
                                           TextLength(row->textcontent));
        }
        out->push_back(std::move(doc));
    }
    FreeMessageRowList(&rows);
    // All or nothing: a partly built batch is discarded, so the caller cannot take it for the
    // complete one.
    if (result < 0) {
        out->clear();
        return -1;
    }
    return (int)out->size();
}

uint64_t hv_search_feedhost::NowMilliseconds()
{
    return MillisecondClock();
}

bool hv_search_feedhost::StopRequested()
{
    return SearchIndexerStopRequested(service) != 0;
}

void hv_search_feedhost::LockTicketShared()
{
    service->ticketLock.LockRead();
}

void hv_search_feedhost::UnlockTicketShared()
{
    service->ticketLock.UnlockRead();
}

void hv_search_feedhost::LockTicketExclusive()
{
    service->ticketLock.LockWrite();
}

void hv_search_feedhost::UnlockTicketExclusive()
{
    service->ticketLock.UnlockWrite();
}

void hv_search_feedhost::MarkTicketBuilding()
{
    service->ticketIndexState.exchange(kSearchIndexBuilding);
}

int hv_search_feedhost::NextMessageId(uint64_t afterId, uint64_t* id)
{
    *id = 0;
    if (StopRequested()) {
        interrupted = 1;
        return -1;
    }
    int r = store ? ReadNextMessageId(store, id, afterId) : -1;
    if (r <= 0) *id = 0;
    return r < 0 ? -1 : r;
}

bool hv_search_feedhost::TicketIndexDamaged()
{
    return service->ticketIndexDamaged.load() != 0;
}

void hv_search_feedhost::ReportTicketIndexDamage(const std::string& text)
{
    ::ReportTicketIndexDamage(service, text);
}

void hv_search_feedhost::ClearTicketIndexDamage()
{
    service->ticketIndexDamaged.exchange(0);
}

bool LookUpIndexedMessages(std::set<uint64_t>* present, const std::vector<uint64_t>& ids, const char* indexPath,
                           SearchEngineError* error)
{
    present->clear();
    // With no ids the answer is known, and the index is not opened.
    if (ids.empty()) return true;
    SearchIndexReader reader;
    if (reader.Open(indexPath, kTicketForwardFields, error) != 0) return false;
    static const char kLetters[] = {'a', 's', 'n', 'l'};
    // An id does not tell its message type, so every letter is tried: id 57 is looked up as a57,
    // s57, n57 and l57.
    for (uint64_t id : ids) {
        for (char letter : kLetters) {
            std::string docno = letter + std::to_string(id);
            std::vector<uint32_t> documents;
            if (reader.FindByTerm("docno", docno, &documents, error) != 0) {
                // Every failure empties the set, so a partial result cannot pass for a list of
                // what the index holds.
                reader.Close();
                present->clear();
                return false;
            }
            for (uint32_t document : documents) {
                std::string value;
                if (reader.ReadValue(document, "docno", &value, error) != 0) {
                    reader.Close();
                    present->clear();
                    return false;
                }
                uint64_t mid = 0;
                if (value.size() >= 2 && MessageIdFromTicketDocno(value, &mid)) present->insert(mid);
            }
        }
    }
    reader.Close();
    return true;
}

int AddMessageDocuments(const char* indexPath, const std::vector<MessageDoc>& docs, uint64_t memory,
                        SearchStatusMonitor monitor, int* refused, int* handled, hv_search_indexer_host* host,
                        SearchEngineError* error)
{
    *refused = 0;
    *handled = 0;
    if (docs.empty()) return 0;
    if (host && host->StopRequested()) return 0;
    SearchIndexEnvironment environment;
    ConfigureTicketIndexEnvironment(&environment, memory);
    environment.SetStatusMonitor(monitor);
    if (environment.Open(indexPath, error) != 0) return -1;
    int added = 0;
    size_t reached = 0;
    for (; reached < docs.size(); reached++) {
        const MessageDoc& doc = docs[reached];
        // The stop was already checked before opening, so the first document is always tried once
        // the index is open.
        if (reached > 0 && host && host->StopRequested()) break;
        char docno[32];
        snprintf(docno, sizeof docno, "%c%llu", doc.letter, (unsigned long long)doc.mid);
        IndexMetadataPair pairs[] = {
            {"docno", docno}, {"qid", std::to_string(doc.qid)}, {"deptid", std::to_string(doc.deptid)}};
        // A separate error object keeps one refused document's error out of the caller's; only
        // index damage is copied there.
        SearchEngineError one;
        if (AddIndexText(&environment, doc.text.empty() ? std::string(" ") : doc.text, pairs, 3, &one) == 0) {
            added++;
        } else if (IsIndexDamage(one)) {
            *error = one;
            return -1;
        } else {
            (*refused)++;
        }
    }
    // The commit is the write: a batch that could not be committed is not in
    // the index, whatever the additions answered.
    if (environment.Close(error) != 0) return -1;
    *handled = (int)reached;
    // Of 10 documents with a stop after 6 and one refused, handled is 6, refused 1 and the result
    // 5. On -1 handled stays 0.
    return added;
}

int WaitForNextPass(hv_search_feedhost* host, int* watchFd, int* ticketDue, uint64_t lastPassEnd)
{
    SearchService* service = host->service;
    uint64_t now = MillisecondClock();
    uint64_t timeout = kPassSpacingMs;
    // With the last pass ended at 10000 and now 12000, the wait is 3000 ms. Without an earlier
    // pass, or with a clock reading before its end, the full 5000 stands.
    if (lastPassEnd != 0 && now >= lastPassEnd)
        timeout = now - lastPassEnd >= kPassSpacingMs ? 0 : kPassSpacingMs - (now - lastPassEnd);
    // The knowledge-folder scan's due time shortens the wait.
    uint64_t knowledgeDue = KnowledgeScanDueIn(service, host->knowledgeScanWantsMore, now);
    if (knowledgeDue < timeout) timeout = knowledgeDue;
    // The order matters: result 0 is the stop event, 1 the wake event and 2 the folder watch that
    // follows them.
    ThreadEvent* events[2] = {service->indexer.stopEvent, service->indexerWake.Handle()};
    int fds[1] = {watchFd ? *watchFd : -1};
    int fdCount = fds[0] >= 0 ? 1 : 0;
    int r = WaitForThreadEvents(events, 2, fds, fdCount, (uint32_t)timeout);
    if (r == 0) return 0;
    if (r == 1) {
        if (service->stopFlag.load()) return 0;
        // Lets further changes gather for 200 ms before the pass, while waiting on the stop event
        // so that a stop still ends it at once.
        if (service->indexer.stopEvent && WaitThreadEvent(service->indexer.stopEvent, kWakeSettleMs) == 0) return 0;
        *ticketDue = 1;
        return 1;
    }
    if (r == 2 && watchFd) {
        // A folder change: noted for the scan's quiet-time rule; the ticket
        // pass is then due as after a timeout, when its spacing allows.
        NoteKnowledgeFolderChange(service, watchFd, MillisecondClock());
    } else if (r == kEventWaitFailed) {
        // The watch may be what broke the wait: give it up rather than fail
        // (and leak it) on every later wait.
        if (watchFd && *watchFd >= 0) {
            close(*watchFd);
            *watchFd = -1;
        }
        // The pause keeps a wait that fails repeatedly from spinning.
        if (service->indexer.stopEvent && WaitThreadEvent(service->indexer.stopEvent, kWakeSettleMs) == 0) return 0;
    }
    uint64_t after = MillisecondClock();
    // The wait may have ended early for the knowledge scan or a folder change. The caller then
    // goes on with *ticketDue untouched, until 5000 ms have passed since the last pass.
    if (lastPassEnd != 0 && after >= lastPassEnd && after - lastPassEnd < kPassSpacingMs) return 1;
    *ticketDue = 1;
    return 1;
}
