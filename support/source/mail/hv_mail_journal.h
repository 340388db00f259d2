// hv_mail_journal.h - the mail worker's crash-loop journal: per mailbox
// message, how often the service stopped while handling it and how many
// sweeps failed on it, kept in "mailingest_journal.txt" in the data folder;
// and the in-progress marker "mailingest_inprogress.txt" that names the
// message being handled, so a marker found at start names a message during
// which the service stopped. Without a data folder the journal is off.
#pragma once

#include <stdint.h>

#include <vector>

class MailboxSession;
struct FetchedMessage;

#define HV_JOURNAL_KEY_MAX     150
#define HV_JOURNAL_PATH_MAX    390
#define HV_JOURNAL_ENTRIES_MAX 2000
#define HV_JOURNAL_HEADER      "HVMAILJOURNAL 1"

struct MailJournalEntry {
    uint32_t channelId = 0;
    char key[HV_JOURNAL_KEY_MAX + 1] = {};
    int32_t crashCount = 0;
    int32_t failedAttempts = 0;  // in the check counters: database-check failures in a row
    int32_t skipNoted = 0;
    int seen = 0;  // listed in the current sweep of its channel (memory only)
};

struct MailJournal {
    std::vector<MailJournalEntry> entries;        // saved, in insertion order
    std::vector<MailJournalEntry> checkCounters;  // memory only
    char journalPath[HV_JOURNAL_PATH_MAX + 1] = {};
    char progressPath[HV_JOURNAL_PATH_MAX + 1] = {};
    int on = 0;
};

// Loads both files (a marker raises its message's crash count, logs, saves
// and is deleted). The journal is on afterwards unless there is no data
// folder or its path is too long.
void LoadMailJournal(MailJournal* journal);
MailJournalEntry* FindJournalEntry(MailJournal* journal, uint32_t channelId, const char* key);
MailJournalEntry* FindOrAddJournalEntry(MailJournal* journal, uint32_t channelId, const char* key);
// Writes the temporary file, syncs it, renames it over the journal and syncs
// the folder, so the file is always a complete old or new version. 0 saved
// (or off), -1 the old version stays.
int SaveMailJournal(MailJournal* journal);
// True when the journal is off or the count allows storing with files missing.
bool IsLastIngestAttempt(const MailJournal* journal, int32_t failedAttempts);
void AppendJournalEntry(std::vector<MailJournalEntry>* list, const MailJournalEntry& entry);
void RemoveJournalEntry(std::vector<MailJournalEntry>* list, uint32_t channelId, const char* key);
void ClearJournalEntries(MailJournal* journal);

// "u:<server id>:<size>" or "n:<number>:<size>", at most 150 bytes.
void MakeMessageKey(const MailboxSession* session, uint32_t number, int64_t size, char out[HV_JOURNAL_KEY_MAX + 1]);

enum IngestOutcome {
    kIngestDone = 0,
    kIngestFailed = 1,
    kIngestLeftAlone = 2,
    kIngestCheckFailed = 3,
};

struct IngestGuard {
    MailboxSession* session = nullptr;
    FetchedMessage* message = nullptr;
    MailJournal* journal = nullptr;
    uint32_t channelId = 0;
    char key[HV_JOURNAL_KEY_MAX + 1] = {};
    int outcome = kIngestFailed;
};

// Outcome "failed attempt", the marker written when the journal is on.
void BeginIngestGuard(IngestGuard* guard, MailboxSession* session, MailJournal* journal, uint32_t channelId,
                      const char* key);
// Releases the fetched message, deletes the marker and applies the outcome.
void FinishIngestGuard(IngestGuard* guard);
