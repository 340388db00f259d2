// hv_support_store.h - SupportStore, the data-store object of one thread.
//
// A store owns one CDBU connection (created by Open for the requested back end,
// with UTF-8 repair switched on, and destroyed by Close), the cached
// configuration lists, and a borrowed pointer to the process's SearchService.
// The run sequence opens the main store, shared by the web request threads;
// every background worker opens its own.  Store operations of the other
// subsystems are declared in the marked sections below by their owners.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"

struct SearchService;
struct AutoResetEvent;
struct NewTicketRequest;
struct ReplyOutcome;
class AttachmentReceiver;

class SupportStore {
public:
    SupportStore() = default;
    // A store owns its connection and lists: never copied.
    SupportStore(const SupportStore&) = delete;
    SupportStore& operator=(const SupportStore&) = delete;

    // ---- configuration cache: the 27 cached lists, in load order ----
    // Each list owns its rows; the order and load statements are described in
    // hv_config_cache_lists.h.
#define HV_CACHED_LIST(Row, field, suffix) Row##List field;
#include "db/hv_config_cache_lists.h"
    // ---- end of the cached lists ----

    CDBU* connection = nullptr;              // owned; null when it was not created
    SearchService* searchService = nullptr;  // not owned; set on the main and mail stores
    // Not owned: the search service's indexer wake event, set beside
    // searchService so the ticket store can wake the indexer without
    // depending on the search library.
    AutoResetEvent* indexerWakeEvent = nullptr;
    int32_t backEndType = 0;  // the type Open was given

    // Empties the lists, records the type, creates the connection (repairUtf8 1).
    // The first store of the process seeds rand() with the time.  Returns this.
    SupportStore* Open(int32_t backEnd);
    // Shuts down and deletes the connection, then clears the lists.
    void Close();

    // Every cached list becomes empty without freeing anything.
    void InitLists();
    // Frees every cached list.
    void ClearLists();

    // ---- schema creation, seeds, upgrades and their helpers ----
    // Brings the database to the current schema: missing tables, seed rows,
    // column upgrades, indexes.  0 no step failed, 1 otherwise; tablesCreated
    // and failures (both optional) receive the counts of this call.
    int32_t CreateSchema(int32_t* tablesCreated, int32_t* failures);
    // Column upgrades and data steps; 0 every counted step succeeded, else 1.
    int32_t RunSchemaUpgrades();
    // The six secondary indexes; the number whose creation failed.
    int32_t CreateIndexes();
    // Stores one AI connection (no grounding, an empty product brief).  The API
    // key and the auth header are credentials: each is sealed when not empty,
    // and one that cannot be sealed stores nothing.  The new hookid, or 0.
    uint64_t InsertAIHook(int32_t isnotactive, int32_t displayorder, const char* name, int32_t hooktype,
                          const char* endpoint, const char* authheader, const char* instructions, int32_t providertype,
                          const char* model, const char* apikey);
    // ---- end of schema section ----

    // ---- configuration cache: load, lookups, utilities ----
    // Stop test of a load: non-zero asks the load to stop.
    typedef int32_t (*LoadStopTest)(void* stopContext);
    // Loads the 27 cached lists in order, each by one select with retry.  The
    // stop test (optional) is asked before each table.  0 every table loaded;
    // 1 at least one table failed (its list empty, the others loaded); 2 the
    // stop test asked to stop (every list empty).
    int32_t LoadConfiguration(LoadStopTest stopTest = nullptr, void* stopContext = nullptr);
    // The store's connection (may be null).
    CDBU* GetConnection() const
    {
        return connection;
    }
    // First cached row with the key, or null (inactive rows included).
    PriorityRow* FindPriorityById(uint32_t priorityid);
    StatusRow* FindStatusById(uint32_t statusid);
    // statusid of the first cached status with the code, or 0.
    uint32_t FindStatusIdByCode(int32_t code);
    // Always from the database: 1 found (*flags = sflags), 0 not found or sid 0
    // or no flags pointer, -1 the select failed.  *flags is 0 unless found.
    int32_t ReadSolverById(uint64_t sid, int32_t* flags);
    // Always from the database: 1 when a row exists (the lowest key is copied
    // into out), else 0 with out untouched; a failed read also gives 0.
    int32_t ReadAuthConf(AuthConfRow* out);
    int32_t ReadBranding(BrandingRow* out);
    // ---- end of configuration cache section ----

    // ---- configuration save (store/hv_config_save.cpp) ----
    // Writes the control panel's edited lists (another store's lists, the
    // caller holding the configuration-edit lock) back through this store's
    // connection: rows with temporary ids inserted and their new ids carried
    // into the edited lists, changed rows updated, and the rows of the eleven
    // tables that lose rows deleted when missing. Every statement is tried;
    // no transaction. 0 every row stored; 1 the stored configuration could not
    // be read (nothing sent) or at least one row failed.
    int32_t SaveConfiguration(SupportStore* edited);
    // ---- end of configuration save section ----

    // ---- ticket store (store/): requester reads, events, attachments ----
    // Results: 1 done, 0 not found or refused, -1 a statement failed (see
    // store/hv_store_types.h).  Defined in support/source/store/.

    // The requester row (every column copied into out when out is given);
    // 0 for aid 0 without a statement.  db null means the store's connection.
    int32_t ReadAskerById(AskerRow* out, CDBU* db, uint64_t aid);
    // The requester's login e-mail into email (may be null); -1 also when the
    // copy could not be made (email then empty).
    int32_t GetAskerLoginEmail(uint64_t aid, TextBuffer* email);
    // The lowest aid whose login e-mail is exactly this text (no case folding);
    // *aid 0 unless found.  An empty e-mail answers 0 without a statement.
    int32_t ListAskersByLoginEmail(const char* email, uint64_t* aid);

    // Records one ticket change: the event row (ticket state after the change,
    // agent, requester), the AUDIT ticket line, one webhook delivery per active
    // webhook taking the code, and an agent notification for assignments and
    // SLA breaches.  A null requester text has all three read from the
    // requester row; null agent texts are empty.  1 when the event row was
    // stored, whatever became of its deliveries; -1 when it was not (one AUDIT
    // line says which, nothing else is done).
    // eventTime is the caller's time of the change, taken before long work (a
    // reply with large files): adddate order is therefore not commit order.
    // Readers that resume from a cursor page by qeid, never by adddate.
    int32_t RecordTicketEvent(int32_t code, const QueryRow* ticket, int64_t eventTime, uint64_t agentId,
                              const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                              const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail,
                              uint64_t actingAgentId);
    // Every event at or after the time, by adddate then qeid; row count, or
    // -1 with out empty.
    int32_t ListTicketEventsSince(int64_t since, QueryEventRowList* out);
    // The ticket's custom-field values; row count, 0 when none or on failure.
    int32_t ListTicketCustomFields(uint64_t qid, QueryCFieldRowList* out);

    // Stores each part of the list in order (StoreAttachment); the number
    // stored, *firstId (may be null) the first new id.  mid 0, qid 0 or no
    // list answer 0.
    int32_t StoreMessageAttachments(uint64_t mid, uint64_t qid, int64_t adddate, AttachmentPartList* parts,
                                    uint64_t* firstId);
    // The attachment row into out (may be null); 0 for attachid 0.
    int32_t ReadAttachmentById(uint64_t attachid, AttachmentRow* out);
    // The row and its decoded bytes (bytes emptied first); -1 for a failed
    // read, a broken blob reference, a file over the read ceiling or blocks
    // that do not add up.
    int32_t ReadAttachmentContent(uint64_t attachid, AttachmentRow* out, TextBuffer* bytes);
    // The same bytes handed to receiver one stored block at a time, so a
    // download holds one block instead of the file (store/hv_attachment_blocks.h):
    // 1 every byte delivered; 0 the receiver refused the row; -1 the attachment
    // cannot be read (the cases of ReadAttachmentContent; nothing was handed
    // over); -2 a block failed or the receiver stopped after the first piece.
    int32_t SendAttachmentContent(uint64_t attachid, AttachmentReceiver* receiver);
    // The message's attachments by attachid (out emptied first); count or -1.
    int32_t ListMessageAttachments(uint64_t mid, AttachmentRowList* out);
    // Files the requester sent to the ticket (role 0, not on agent replies or
    // notes): count or -1, *totalBytes their summed sizes.
    int32_t CountRequesterFiles(uint64_t qid, uint64_t* totalBytes);
    // An earlier complete copy of the same bytes in the ticket (one of the 8
    // lowest matching ids whose blocks check out): 1 with *attachid, 0 none,
    // -1 a select failed.
    int32_t FindTicketAttachmentBySha256(uint64_t qid, const char* sha256, uint64_t size, uint64_t* attachid);

    // Creates a ticket with its requester (found or made by login e-mail),
    // number, first message, custom-field values and files, and records its
    // event.  The new qid, or 0 with the request's outcome telling why.
    uint64_t CreateTicket(const NewTicketRequest* request);

    // Ticket reads: 1 found (copied into out when given), 0 none, -1 failed or
    // a number or subject text that could not be copied.
    int32_t ReadTicketById(uint64_t qid, QueryRow* out);  // qid 0: 0 without a statement
    int32_t FindTicketById(uint64_t qid, QueryRow* out);  // 1 or 0 (a failure too)
    // 0 also when several tickets carry the number (never the wrong one).
    int32_t ReadTicketByTag(const char* qtag, QueryRow* out);
    int32_t ListTicketsOfRequesterEmail(const char* email, QueryRowList* out);
    int32_t ListUnmergedTickets(QueryRowList* out);

    // Message reads.
    int32_t ListTicketMessages(uint64_t qid, MessageRowList* out);
    int32_t ReadMessageById(uint64_t mid, MessageRow* out);
    int32_t GetMessageTicketAndType(uint64_t mid, uint64_t* qid, int32_t* msgtype);
    int32_t ListTicketMessagesAfter(uint64_t qid, uint64_t afterMid, MessageRowList* out);
    int32_t ListMessagesAfterId(uint64_t afterMid, int32_t limit, MessageRowList* out);
    int32_t GetNewestMessageId(uint64_t* mid);

    // A chat turn: the message alone, then the ticket's stamp and event.
    uint64_t InsertTicketMessage(uint64_t qid, int32_t msgtype, uint64_t authorid, const char* firstname,
                                 const char* lastname, const char* email, const TextBuffer* text, uint32_t chid,
                                 int32_t attachcount, int64_t adddate);
    void StampChatTurn(uint64_t qid, int32_t msgtype, uint64_t authorid, int64_t time);

    // Ticket updates.  Replies answer the new message id or 0; the single-step
    // updates 1 changed, 2 nothing to change, 0 refused (escalation also 3:
    // already at the top level), -1 failed (nothing changed).  Each change
    // commits with its event, or neither stays.
    uint64_t AddAgentReply(QueryRow* ticket, uint64_t sid, const char* firstname, const char* lastname,
                           const char* email, const TextBuffer* content, const TextBuffer* plaintext, int32_t isNote,
                           uint32_t statusid, AttachmentPartList* parts, int32_t* filesStored, int32_t* ticketUpdated);
    int32_t AssignTicket(uint64_t qid, uint64_t newSid, uint64_t actingSid, const char* firstname, const char* lastname,
                         const char* email, int32_t onlyIfUnassigned);
    int32_t SetTicketPriority(uint64_t qid, uint32_t priorityid, uint32_t seenDeptid, uint64_t actingSid,
                              const char* firstname, const char* lastname, const char* email);
    int32_t SetTicketEscalation(uint64_t qid, int32_t reset, uint32_t seenDeptid, uint64_t actingSid,
                                const char* firstname, const char* lastname, const char* email);
    int32_t SetTicketStatus(uint64_t qid, uint32_t statusid, uint32_t seenDeptid, uint64_t actingSid,
                            const char* firstname, const char* lastname, const char* email);
    int32_t TransferTicketDepartment(uint64_t qid, uint32_t deptid, uint32_t seenDeptid, uint64_t actingSid,
                                     const char* firstname, const char* lastname, const char* email);
    uint64_t AddRequesterReply(QueryRow* ticket, uint64_t aid, const char* firstname, const char* lastname,
                               const char* email, const TextBuffer* content, const TextBuffer* plaintext,
                               int32_t format, AttachmentPartList* parts, uint64_t* outMid, ReplyOutcome* outcome);
    // ---- end of ticket store section ----

    // ---- merge, split, link tags and SLA state records ----
    // (store/hv_ticket_merge.cpp, store/hv_link_tags.cpp, store/hv_sla_state*.cpp)
    // Merge, link and unlink run under the connection's sequence lock and are
    // refused (0) on a connection that has none.

    // Folds source into target: 1 merged (partlyDone, may be null, 1 when the
    // new subject or the note was not stored), 2 source already merged, 3
    // different requesters, 0 refused, -1 failed (nothing changed).  The
    // updates, the note and the event commit together.  Messages never move.
    int32_t MergeTicket(uint64_t sourceQid, uint64_t targetQid, const char* newSubject, const char* note,
                        uint32_t seenSourceDeptid, uint32_t seenTargetDeptid, uint64_t sid, const char* firstname,
                        const char* lastname, const char* email, int32_t* partlyDone);
    // Opens a new ticket for the source's requester; the new qid (its number
    // into outTag, may be null) or 0.
    uint64_t SplitTicket(uint64_t sourceQid, const char* subject, const char* content, uint32_t seenDeptid,
                         uint64_t sid, const char* firstname, const char* lastname, const char* email,
                         TextBuffer* outTag);
    // Puts both tickets under the tag (matched with A-Z folded only): 1 one
    // was added, 2 both were already under it, 0 refused, -1 a statement
    // failed (a ticket added before it stays added).
    int32_t LinkTickets(uint64_t qidA, uint64_t qidB, const char* tag, uint32_t seenDeptidA, uint32_t seenDeptidB,
                        uint64_t sid, const char* firstname, const char* lastname, const char* email);
    // 1 removed (the tag goes with its last ticket), 2 not under the tag, 0
    // refused, -1 a statement failed (the ticket may be removed already).
    int32_t UnlinkTicket(uint64_t linkid, uint64_t qid, uint64_t sid, const char* firstname, const char* lastname,
                         const char* email);
    // The lists: row counts, 0 for id 0 or a failed read (out emptied first).
    int32_t ListTicketLinkTags(uint64_t qid, LinkTagRowList* out);
    int32_t ListLinkTagMembers(uint64_t linkid, QueryLinkTagRowList* out);
    int32_t ListSplitsFromTicket(uint64_t qid, QuerySplitTagRowList* out);
    // 1 with the first split record naming qid as the new ticket, else 0.
    int32_t ListSplitOrigin(uint64_t qid, QuerySplitTagRow* out);
    // At most 10 tickets merged into qid, highest qid first.
    int32_t ListMergedInto(uint64_t qid, QueryRowList* out);

    // SLA state reads: 1 found, 0 none, -1 failed unless said otherwise.
    int32_t ReadSlaRunState(SLARunStateRow* out);
    int32_t ReadSlaStateOfTicket(uint64_t qid, SLAStateRow* out);
    int32_t HasSlaState(uint64_t qid, SLAStateRow* out);  // 1 or 0 (a failure too)
    int32_t ListSlaStates(SLAStateRowList* out);          // count or -1
    // On the connection given (db null: the store's).
    int32_t ReadSlaStateById(CDBU* db, uint64_t slastateid, SLAStateRow* out);
    // Rows with a clock overdue at time t; a failed read also gives 0.
    int32_t ListOverdueSlaStates(SLAStateRowList* out, int64_t t);
    // At most maxRows events after the id, by qeid; count or -1.
    int32_t ListTicketEventsAfterId(QueryEventRowList* out, uint64_t afterQeid, int32_t maxRows);
    // The oldest agent reply (author not 0) at or after since: 1 with its time.
    int32_t FindFirstAgentReplySince(uint64_t qid, int64_t since, int64_t* replyTime);
    // SLA state writes.  The new (or re-found) slastateid, or 0 (also when the
    // ticket already has a row).
    uint64_t CreateSlaState(const SLAStateRow* row);
    // 1 changed, 0 no such row, -1 failed.
    int32_t SetSlaDueTimes(uint64_t slastateid, uint32_t slalotid, int32_t prioweight, int64_t firstrespdue,
                           int64_t resolvedue, int64_t nextrespdue, int64_t statrespdue);
    int32_t RestartSlaResolution(uint64_t slastateid, int64_t resolvedue, int64_t resolvestart);
    int32_t DisarmSlaNextResponse(uint64_t slastateid);
    int32_t SetSlaStatusUpdateClock(uint64_t slastateid, int64_t armed, int64_t due);
    // Guarded: 1 set by this call (or by its lost first attempt), 0 already set.
    int32_t SetSlaFirstResponseAt(uint64_t slastateid, int64_t responseTime);
    int32_t RecordFirstResponseBreach(uint64_t slastateid, int64_t value, int64_t lastcalc);
    int32_t RecordResolutionBreach(uint64_t slastateid, int64_t value, int64_t lastcalc);
    int32_t RecordNextResponseBreach(uint64_t slastateid, int64_t value, int64_t lastcalc);
    int32_t RecordStatusUpdateBreach(uint64_t slastateid, int64_t value, int64_t lastcalc);
    // Compare-and-set of one breach stamp: 1 swapped, 0 it did not hold
    // expected, -1 failed (id 0, unknown kind, lost connection).
    int32_t SwapSlaBreachStamp(uint64_t slastateid, int32_t kind, int64_t expected, int64_t value);
    // ---- end of merge, link and SLA section ----
    // ---- live chat, requester quotas, ratings, held mail (store/hv_chat_records.cpp,
    // hv_requester_quota.cpp, hv_ratings.cpp, hv_held_mail*.cpp) ----
    // Chat sessions: reads 1 found (copied into out when given), 0 none, -1
    // failed or a visitor token that could not be copied.
    int32_t ReadChatSessionById(uint64_t sessid, ChatSessionRow* out);
    int32_t FindChatSessionByToken(const char* vistoken, ChatSessionRow* out);
    // At most 200 rows, newest first (out emptied first); 0 on failure.
    int32_t ListAgentChatSessions(ChatSessionRowList* out, uint64_t sid);
    int32_t ListWaitingChatSessions(ChatSessionRowList* out, int64_t activeSince);
    int32_t TouchChatSession(uint64_t sessid, int64_t time);
    int32_t LinkChatSessionTicket(uint64_t sessid, uint64_t qid, uint64_t aid);
    int32_t SetChatSessionState(uint64_t sessid, int32_t state);
    // Ends the session: 1 ended, 0 unknown or already ended, -1 failed, -2
    // ended but perhaps by a statement whose answer was lost.
    int32_t ChangeChatSessionState(uint64_t sessid);
    // 1 when this call took the unclaimed session, else 0 (an ended one is never taken).
    int32_t ClaimChatSession(uint64_t sessid, uint64_t sid);
    // Starts an assistant turn (2 -> 4): 1, 0 not with the assistant, -1, -2 unsure.
    int32_t SetChatBotTurn(uint64_t sessid);
    // Ends unclaimed waiting sessions idle before the time (the count) and sends
    // assistant turns older than 120 s back to the agents.
    int32_t ExpireChatSessions(int64_t idleBefore);
    // The session's ticket, made on the first call (under ChatTicketLock); 0
    // when it could not be made or linked.
    uint64_t EnsureChatTicket(uint64_t sessid, const char* firstname, const char* lastname, const char* email,
                              const TextBuffer* firstText, uint32_t deptid, uint64_t* aid, int32_t* created);
    int32_t UpdateAgentPresence(uint64_t sid, int32_t status, int64_t time);
    int32_t ListAgentPresence(AgentPresenceRowList* out);
    // Agents with status 1 whose heartbeat is at most 45 s old.
    int32_t CountOnlineAgents(int64_t now);

    // Requester files under the per-ticket quota: 1 stored, -1 the quota count
    // failed, -2 too many files, -3 too many bytes, -4 not stored.
    int32_t AddChatFileTurn(uint64_t qid, uint64_t authorid, const char* firstname, const char* email,
                            const TextBuffer* text, int64_t filesAdddate, AttachmentPartList* parts,
                            uint64_t declaredSize, uint64_t* mid, uint64_t* attachid);
    int32_t AddRequesterReplyWithFiles(QueryRow* ticket, uint64_t aid, const char* firstname, const char* lastname,
                                       const char* email, const TextBuffer* text, const TextBuffer* richContent,
                                       AttachmentPartList* parts, uint64_t declaredTotal, uint64_t* mid,
                                       ReplyOutcome* outcome);

    // Rating invites and ratings.
    int32_t FindRatingInviteByToken(const char* token, CSATInviteRow* out);
    // 1 used by this call, 0 already used or missing, -1 failed (still unused),
    // -2 used now but perhaps not by this call.
    int32_t UseRatingInvite(uint64_t inviteid);
    // Gives a used invite back after its rating could not be stored (1 given
    // back, 0 not used or missing, -1 failed).
    int32_t ReleaseRatingInvite(uint64_t inviteid);
    int32_t ReadRatingInviteById(CDBU* db, uint64_t inviteid, int32_t* isused);
    // 1 stored (event 280 recorded), 0 refused, -1 failed with *reason.
    int32_t StoreTicketRating(uint64_t qid, int32_t rating, const char* ratingText, int32_t* reason);

    // Held mail.  The callers hold HeldMailLock (store/hv_held_mail_lock.h)
    // where they must; these operations take only the in-flight table's lock.
    uint64_t StoreHeldMail(int64_t adddate, uint64_t mrid, int32_t risklevel, uint32_t deptid, uint32_t priorityid,
                           const char* fromemail, const char* fromname, const char* subject, const char* msgid,
                           const char* rulelabel, const TextBuffer* body, const TextBuffer* bodyhtml, int32_t* reason);
    int32_t StoreHeldAttachments(uint64_t heldid, const AttachmentPartList* parts, int32_t* reason);
    int32_t ListHeldMail(HeldMailRowList* out);  // the newest 500; -1 (empty list) after a failed read
    int32_t ReadHeldMailById(uint64_t heldid, HeldMailRow* out);
    int32_t FindHeldMailByMessageId(const char* msgid, uint64_t* heldid);
    int32_t FindHeldMailHtml(uint64_t heldid);
    int32_t ListHeldAttachments(uint64_t heldid);
    int32_t ReadHeldAttachmentsWithContent(uint64_t heldid, AttachmentPartList* out);
    // 1 deleted, 0 none, -2 gone but perhaps by a lost statement, -1 failed.
    int32_t DeleteHeldMail(uint64_t heldid);
    int32_t DeleteHeldAttachments(uint64_t heldid);
    int32_t DeleteHeldAttachmentsOrZero(uint64_t heldid);
    int32_t MoveHeldMailParts(uint64_t fromHeldid, uint64_t toHeldid);
    // Held mails older than the cut-off deleted (their parts swept as orphans).
    int32_t PurgeHeldMail(int64_t cutoff);
    // ---- end of live chat, quotas, ratings, held mail section ----
    // ---- knowledge base, predefined replies, mail records (store/hv_kb_store.cpp,
    // store/hv_canned_replies.cpp, store/hv_mail_records.cpp, store/hv_known_texts.cpp) ----
    // Active categories by displayorder: count, or -1 with out empty.
    int32_t ListKBCategories(KBCategoryRowList* out);
    int32_t ListKBCategoriesOrEmpty(KBCategoryRowList* out);  // 0 for no list or a failure
    // Articles, newest change first, filtered in memory: category (0 any),
    // internal and hidden ones only when asked, the search text (ASCII folded)
    // in title, summary, tags or content.  The count (0 also after a failure).
    int32_t ListKBArticles(uint32_t kbcatid, int32_t includeInternal, int32_t includeHidden, const char* search,
                           KBArticleRowList* out);
    int32_t ListKBArticlesById(KBArticleRowList* out);  // count, or -1 with out empty
    int32_t ReadKBArticleById(uint64_t kbid, KBArticleRow* out);
    // Publishes (internal 0) or unpublishes an article and ends its draft
    // state: 1 changed (and reindexed), 0 no such article, -1 failed.
    int32_t SetKBArticleFlags(uint64_t kbid, int32_t internal);
    // Hands the stored article to the search service; an article that cannot
    // be read marks the knowledge-base index for a rebuild.  Nothing without
    // a search service.
    void ReindexKBArticle(uint64_t kbid);

    // Predefined replies an agent may insert: shared or his own, for the
    // department or every one.  The count (0 also after a failure).
    int32_t ListCannedRepliesForAgent(uint32_t deptid, uint64_t sid, CannedReplyRowList* out);
    int32_t ListCannedReplyFolders(CannedReplyFolderRowList* out);  // active folders, or -1
    int32_t ListActiveCannedReplies(CannedReplyRowList* out);       // count, or -1 with out empty
    int32_t ReadCannedReplyById(uint32_t crid, CannedReplyRow* out);
    // A new reply at the end of the list; its crid, or 0 (*limitReached 1
    // when the scope already holds scopeLimit active replies).
    uint32_t InsertCannedReply(uint32_t deptid, uint64_t sid, const char* title, const char* body, int32_t scopeLimit,
                               int32_t* limitReached);
    // Changes a reply whose owner, department (and title, body when given)
    // are still the expected ones: 1 changed, 2 nothing to change, 3 the new
    // scope is full, 0 missing, retired or changed by someone else, -1 failed.
    int32_t UpdateCannedReply(uint32_t crid, uint64_t expectedSid, uint32_t expectedDeptid, const char* expectedTitle,
                              const char* expectedBody, uint64_t newSid, uint32_t newDeptid, const char* newTitle,
                              const char* newBody, int32_t scopeLimit);
    // Swaps the display orders of A (the later reply) and B (the one before
    // it), each guarded by its expected owner, department and order:
    // 1 swapped, 2 A already first, 0 refused, -1 failed.
    int32_t SwapCannedReplyOrder(uint32_t cridA, uint64_t sidA, uint32_t deptidA, int32_t orderA, uint32_t cridB,
                                 uint64_t sidB, uint32_t deptidB, int32_t orderB);

    // Records a Message-ID (without brackets) for a ticket: its emid, or 0.
    uint64_t RecordMessageId(uint64_t qid, uint64_t mid, int32_t direction, const char* msgid);
    // The ticket whose newest record carries the Message-ID, inbound or
    // outbound: 1 (*qid set), 0 none, -1 failed.  Outbound ids follow a
    // guessable pattern, so a match is only a hint: the mail worker adds a
    // requester reply through it only when the sender is the ticket's
    // requester.
    int32_t FindMessageIdRows(const char* msgid, uint64_t* qid);
    // The ticket's newest inbound Message-ID: 1, or 0 (out empty).
    int32_t ListTicketMessageIds(uint64_t qid, TextBuffer* out);
    // A copy of a mail sent for a ticket (each body cut to 262,144 bytes at a
    // character boundary): its esid, or 0.
    uint64_t RecordSentMail(uint64_t qid, uint64_t mid, uint64_t emid, const TextBuffer* textbody,
                            const TextBuffer* htmltext);
    // The texts the system already knows of a conversation: the first ticket,
    // then the other non-zero ids (merged tickets).  Count, or -1 (out empty).
    int32_t ReadKnownTicketTexts(const uint64_t* qids, int32_t count, TextItemList* out);
    int32_t LoadMailRules(MailRuleRowList* out);  // active rules in order, or -1
    int32_t ListMailRules(MailRuleRowList* out);  // every rule; -1 (empty list) after a failed read
    // Logs a dropped mail (and its AUDIT line): the dmid, or 0.
    uint64_t RecordDroppedMail(const char* fromemail, const char* subject, const char* reason);
    int32_t ListDroppedMail(DroppedMailRowList* out);  // the newest 200; -1 (empty list) after a failed read
    // ---- end of knowledge base, predefined replies, mail records ----
    // ---- delivery queues, AI records, social records, agent progress (store/) ----
    // Webhook deliveries and agent notifications (store/hv_delivery_queues.cpp).
    // States: 0 waiting (due at nextattempt), 1 claimed (nextattempt is the
    // claim's deadline), 2 final, 3 given up.  Claims are guarded by the
    // waiting state, so two sweeps never send one row at the same time.
    // Due rows, lowest id first, at most 50 (deliveries) or 20 (notifications);
    // 0 also after a failed read.
    int32_t ListDueWebhookDeliveries(WebhookDeliveryRowList* out, int64_t now);
    int32_t ListDueAgentNotifications(AgentNotifyRowList* out, int64_t now);
    // 1 this call holds the claim, 0 not claimable, -1 unknown or failed (the
    // row must not be sent; a recovery puts it back after the deadline).
    int32_t ClaimWebhookDelivery(uint64_t wdid, int64_t deadline);
    int32_t ClaimAgentNotification(uint64_t anid, int64_t deadline);
    // Writes the outcome of an attempt (lasterr cut to 624 bytes); 1 written,
    // 0 no such row, -1 failed.
    int32_t SaveWebhookDeliveryResult(uint64_t wdid, int32_t wstatus, int32_t attempts, int64_t nextattempt,
                                      int32_t lastcode, const char* lasterr);
    int32_t SaveAgentNotificationResult(uint64_t anid, int32_t nstatus, int32_t attempts, int64_t nextattempt,
                                        const char* lasterr);
    // Claims whose deadline passed before now: the sixth attempt is given up
    // (state 3, counted in *givenUp, may be null), the others wait again.
    // Returns the number put back to waiting.
    int32_t RecoverWebhookClaims(int64_t now, int32_t* givenUp);
    int32_t RecoverAgentNotificationClaims(int64_t now, int32_t* givenUp);
    // 1 found (inactive too), 0 none, -1 failed.
    int32_t ReadWebhookById(uint64_t whid, WebhookRow* out);

    // AI hooks, agents' AI prompts, the knowledge-file register
    // (store/hv_ai_records.cpp).  Hooks leave the store with apikey and
    // authheader sealed; callers open them (OpenSealedSecret) only for the
    // request that needs them.
    int32_t ListAIHooks(AIHookRowList* out);                  // active hooks by order; -1 failed
    int32_t ReadAIHookById(uint32_t hookid, AIHookRow* out);  // 1 exists and active, else 0
    // part: 0 instructions, 1 product brief.  1 + 2 bits of the parts set.
    int32_t GetAgentAIPrompt(uint64_t sid, uint32_t aihookid, int64_t hookadddate, TextBuffer* instructions,
                             TextBuffer* productbrief);
    int32_t SaveAgentAIPrompt(uint64_t sid, uint32_t aihookid, int64_t hookadddate, const char* text, int32_t length,
                              int32_t part);
    int32_t ResetAgentAIPrompt(uint64_t sid, uint32_t aihookid, int32_t part);
    int32_t SaveKnowledgeFile(const AIKnowFileRow* file);
    int32_t DeleteKnowledgeFile(const char* namekey);

    // Social channel records (store/hv_social_records.cpp).  A message whose
    // claim could not be completed (SetSocialMessageTicket failed after it was
    // stored) keeps its claimed row and would be stored again by the next
    // sweep, and two claimers of one new message both get 1: one social worker
    // thread per process makes the second impossible, and the worker retries
    // SetSocialMessageTicket for a stored message before it claims more.
    int32_t ListActiveSocialChannels(SocialChannelRowList* out);
    int32_t ReadSocialChannelById(uint32_t chanid, SocialChannelRow* out);
    int32_t ListDepartments(DeptRowList* out);
    int32_t ListActiveSocialRoutes(SocialRouteRowList* out);
    int32_t SaveSocialPollState(uint32_t chanid, const char* cursor, int64_t polltime);
    int32_t FindSocialThread(uint32_t chanid, const char* platformthreadid, SocialThreadRow* out);
    int32_t FindSocialThreadByTicket(uint64_t qid, SocialThreadRow* out);
    uint64_t FindOrCreateSocialThread(uint32_t chanid, uint64_t qid, const char* platformthreadid,
                                      const char* platformuserid);
    int32_t SetSocialThreadLastSeen(uint64_t stid, const char* platformmsgid);
    int32_t SetSocialThreadTicket(uint64_t stid, uint64_t qid);
    int32_t FindSocialMessageKey(CDBU* db, const char* msgkey, SocialMsgIdRow* out);
    // 1 the caller stores the message (*smid names the claim), 0 already
    // stored (*qid, *mid name it), -1 failed.
    int32_t ClaimSocialMessageKey(uint32_t chanid, const char* platformmsgid, uint64_t* smid, uint64_t* qid,
                                  uint64_t* mid);
    int32_t SetSocialMessageTicket(uint64_t smid, uint64_t qid, uint64_t mid);
    uint64_t AddSocialMessage(uint64_t qid, const char* sendername, const char* senderemail, const TextBuffer* text);

    // Agent progress records and event reads (store/hv_agent_progress.cpp).
    uint64_t SaveAgentProgress(AgentGameRow* row);
    int32_t ReadAgentProgressRunState(GameRunStateRow* out);
    int32_t SaveAgentProgressRunState(uint32_t grsid, uint64_t lastqeid, int64_t lastfold);
    int32_t ListPublishedKBArticlesOfAuthor(uint64_t authorid);
    int32_t ListRecentTicketEvents(uint64_t qid, int32_t maximum, QueryEventRowList* out);
    // ---- end of delivery queues, AI, social and progress section ----
    // ---- webhook delivery upkeep (store/hv_webhook_upkeep.cpp) ----
    // Deletes every delivery queued before cutoff, whatever its state (the
    // single retry); rows removed or -1.
    int32_t DeleteOldWebhookDeliveries(int64_t cutoff);
    // Deletes the unfinished deliveries whose webhook no longer exists, once,
    // without a retry; rows removed or -1.
    int32_t DeleteOrphanWebhookDeliveries();
    // ---- end of webhook delivery upkeep ----
    // ---- report reads (store/hv_report_reads.cpp) ----
    // The rows of ListUnmergedTickets and ListTicketEventsSince with the text
    // columns the reports never show left empty (a ticket keeps its number),
    // events only of the codes the reports count (280, 300, 400, 500, 650):
    // the reports read every ticket and up to 180 days of events per request.
    int32_t ListUnmergedTicketsForReport(QueryRowList* out);                   // count or -1 (out empty)
    int32_t ListTicketEventsForReport(int64_t since, QueryEventRowList* out);  // count or -1
    // ---- end of report reads ----
    // ---- SLA breach events (store/hv_ticket_events.cpp) ----
    // For a caller holding a transaction on the store's connection (the SLA
    // worker): the event row with the SLA monitor as actor, one delivery per
    // webhook taking it and, for an assigned ticket, the agent notification.
    // 1 when every one was stored; -1 when any step failed (the caller rolls
    // back). Nothing is repeated or re-checked and no line is written.
    int32_t RecordTicketEventAllOrNothing(int32_t code, const QueryRow* ticket, int64_t eventTime);
    // The event's AUDIT ticket line, written once the transaction committed.
    void WriteTicketEventAuditLine(int32_t code, const QueryRow* ticket);
    // ---- end of SLA breach events ----
    // ---- knowledge-base editor writes (store/hv_kb_edits.cpp) ----
    // New article or category with the re-check after a lost connection: the
    // new id, or 0 on failure.
    uint64_t InsertKBArticle(const KBArticleRow* row);
    uint32_t InsertKBCategory(const KBCategoryRow* row);
    // Saves lastupdated, category, texts, isinternal, isfeatured, isdraft of
    // row->kbid. Rows changed, or -1. The caller re-indexes.
    int32_t UpdateKBArticle(const KBArticleRow* row);
    // ishidden (stamping lastupdated) or needsupdate: rows changed, or -1.
    int32_t SetKBArticleHidden(uint64_t kbid, int32_t hidden, int64_t now);
    int32_t SetKBArticleNeedsUpdate(uint64_t kbid, int32_t flag);
    // ---- end of knowledge-base editor writes ----
    // ---- rating invites of reply mails (store/hv_rating_invites.cpp) ----
    uint64_t AddRatingInvite(uint64_t qid, uint64_t aid, const char* token);  // inviteid or 0
    // ---- end of rating invites ----
    // ---- agent chat console reads (store/hv_attachment_reads.cpp) ----
    // The attachments of the ticket's messages after afterMid, by mid then
    // attachid (out emptied first): one read for a whole chat poll. Count or -1.
    int32_t ListMessageAttachmentsAfter(uint64_t qid, uint64_t afterMid, AttachmentRowList* out);
    // ---- end of agent chat console reads ----
    // ---- social poll states (store/hv_social_poll_state.cpp) ----
    // The channel's poll state (lowest spsid): 1 read, 0 none, -1 failed.
    int32_t ReadSocialPollState(uint32_t chanid, SocialPollStateRow* out);
    // Deletes the poll states of channels that no longer exist (the single
    // retry); rows removed or -1.
    int32_t DeleteOrphanSocialPollStates();
    // ---- end of social poll states ----
    // ---- visitor chat: new sessions and guarded state moves (store/hv_chat_turns.cpp) ----
    // A new chat session row, re-found by its vistoken after a lost
    // connection: the new sessid, or 0.
    uint64_t InsertChatSession(const ChatSessionRow* row);
    // Sets the state to `to` only while it is fromA or fromB: 1 moved, 0 it was
    // neither (or no such session), -1 failed, -2 the answer was lost and the
    // re-read finds `to` (not known by whom).
    int32_t MoveChatSessionState(uint64_t sessid, int32_t fromA, int32_t fromB, int32_t to);
    // ---- end of visitor chat ----
    // ---- public knowledge base of the portal (store/hv_kb_public_reads.cpp) ----
    // Counts one view of the article (single retry after a transient
    // conflict; a failure is logged by the database layer): rows changed or -1.
    int32_t CountKBArticleView(uint64_t kbid);
    // Public articles (not internal, hidden or draft), newest change first, of
    // one category (0 any) and, with a text, holding it (ASCII letters folded)
    // in title, summary or content: count, or -1 with out empty.
    int32_t ListPublicKBArticles(uint32_t kbcatid, const char* text, KBArticleRowList* out);
    // ---- end of public knowledge base of the portal ----
    // ---- knowledge-file register listing (store/hv_ai_records.cpp) ----
    // Every row of helvn_s_aiknowfile by fileid (a failed select is tried
    // once more by the layer's rule): the count, or -1 (list empty).
    int32_t ListKnowledgeFiles(AIKnowFileRowList* out);
    // ---- end of knowledge-file register listing ----
};
