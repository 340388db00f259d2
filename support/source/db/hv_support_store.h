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
    // The five secondary indexes; the number whose creation failed.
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
    // updates 1 changed, 2 nothing to change, 0 refused or failed (escalation
    // also 3: already at the top level).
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
};
