// hv_mail_journal.cpp - the crash-loop journal's files, entries and the
// per-message guard.
#include "mail/hv_mail_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/hv_data_folder.h"
#include "core/hv_log.h"
#include "mail/hv_mailbox_session.h"
#include "platform/hv_kill_point.h"
#include "store/hv_worker_lines.h"

namespace {

// Counts crashes and failed sweeps per mailbox message, so that a message which stops the service
// is recognised after a restart. BeginIngestGuard writes a marker naming the message, and
// FinishIngestGuard deletes it and books the outcome; a marker still present when LoadMailJournal
// runs therefore raises that message's crash count. Entries are found by channel id plus the key
// from MakeMessageKey. LoadMailJournal must run first, because until it sets on, lookups, saves
// and markers are skipped. Failed database checks are counted in a second list that is not saved.
const int kLineMax = 511;

void CopyKey(char out[HV_JOURNAL_KEY_MAX + 1], const char* key)
{
    size_t n = key ? strlen(key) : 0;
    if (n > HV_JOURNAL_KEY_MAX) n = HV_JOURNAL_KEY_MAX;
    memcpy(out, key ? key : "", n);
    out[n] = 0;
}

MailJournalEntry* FindIn(std::vector<MailJournalEntry>* list, uint32_t channelId, const char* key)
{
    for (MailJournalEntry& e : *list)
        if (e.channelId == channelId && strcmp(e.key, key) == 0) return &e;
    return nullptr;
}

// The returned pointer goes into the vector: the next add or removal can move or drop the entry,
// so it must be used at once. A key above 150 bytes would be stored cut and not be found again.
MailJournalEntry* FindOrAddIn(std::vector<MailJournalEntry>* list, uint32_t channelId, const char* key)
{
    MailJournalEntry* found = FindIn(list, channelId, key);
    if (found) return found;
    MailJournalEntry entry;
    entry.channelId = channelId;
    CopyKey(entry.key, key);
    AppendJournalEntry(list, entry);
    return &list->back();
}

// One line of at most 511 bytes without its trailing CR and LF; false at the end.
bool ReadLine(FILE* file, char line[kLineMax + 1])
{
    if (!fgets(line, kLineMax + 1, file)) return false;
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (!whole) {
        // Skip the rest of an over-long line.
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n') {}
    }
    return true;
}

void LoadEntries(MailJournal* journal)
{
    FILE* file = fopen(journal->journalPath, "rb");
    if (!file) return;
    char line[kLineMax + 1];
    if (!ReadLine(file, line) || strcmp(line, HV_JOURNAL_HEADER) != 0) {
        fclose(file);
        return;
    }
    while (ReadLine(file, line)) {
        char* fields[5];
        int count = 0;
        char* p = line;
        fields[count++] = p;
        // Splitting stops at the fifth field, so the key takes the rest of the line. The fields 7,
        // 1, 3, 0 and u:abc:900 load as channel 7, one crash, three failed attempts, no skip noted
        // and the key "u:abc:900".
        while (count < 5 && (p = strchr(p, '\t')) != nullptr) {
            *p++ = 0;
            fields[count++] = p;
        }
        if (count < 5) continue;
        const char* key = fields[4];
        if (!*key || strlen(key) > HV_JOURNAL_KEY_MAX) continue;
        uint32_t channel = static_cast<uint32_t>(strtoul(fields[0], nullptr, 10));
        // A repeated key overwrites the earlier counts instead of making a second entry.
        MailJournalEntry* entry = FindOrAddIn(&journal->entries, channel, key);
        entry->crashCount = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
        entry->failedAttempts = static_cast<int32_t>(strtol(fields[2], nullptr, 10));
        entry->skipNoted = static_cast<int32_t>(strtol(fields[3], nullptr, 10));
    }
    fclose(file);
}

void LoadMarker(MailJournal* journal)
{
    FILE* file = fopen(journal->progressPath, "rb");
    if (!file) return;
    char line[kLineMax + 1];
    bool read = ReadLine(file, line);
    fclose(file);
    char* tab = read ? strchr(line, '\t') : nullptr;
    if (tab && tab[1] && strlen(tab + 1) <= HV_JOURNAL_KEY_MAX) {
        *tab = 0;
        uint32_t channel = static_cast<uint32_t>(strtoul(line, nullptr, 10));
        MailJournalEntry* entry = FindOrAddIn(&journal->entries, channel, tab + 1);
        entry->crashCount++;
        // The count was just raised: a first stop gives 1 and one more try, a second gives 2 and
        // the skip text.
        bool again = entry->crashCount < 2;
        char text[400];
        snprintf(text, sizeof text,
                 "AUDIT mail ingest: the mail service stopped while reading a message (channel %u, %d time(s)) - %s",
                 channel, entry->crashCount,
                 again ? "it is tried once more" : "it is skipped and left in the mailbox from now on");
        WriteLogSinkLine(text);
        snprintf(text, sizeof text,
                 "Mail handler: the service stopped while reading a message last time (%d time(s)) - %s",
                 entry->crashCount, again ? "trying it once more" : "skipping it");
        WriteWorkerLine(text, 1);
    }
    // Saved before the marker goes, so a stop between the two steps counts the crash twice rather
    // than losing it. A marker that could not be parsed is deleted here as well.
    SaveMailJournal(journal);
    unlink(journal->progressPath);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable.
void SyncFolderOf(const char* path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // "/data/j.txt" gives "/data", "/j.txt" gives "/", and a bare name gives ".".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

// Drops the oldest entries until there is room, so at 2000 the first one goes before the new one
// is added. entry must not refer into list, since the erase shifts its elements.
void AppendJournalEntry(std::vector<MailJournalEntry>* list, const MailJournalEntry& entry)
{
    while (list->size() >= HV_JOURNAL_ENTRIES_MAX) list->erase(list->begin());
    list->push_back(entry);
}

void RemoveJournalEntry(std::vector<MailJournalEntry>* list, uint32_t channelId, const char* key)
{
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->channelId == channelId && strcmp(it->key, key) == 0) {
            list->erase(it);
            return;
        }
    }
}

void ClearJournalEntries(MailJournal* journal)
{
    journal->entries.clear();
    journal->checkCounters.clear();
}

void LoadMailJournal(MailJournal* journal)
{
    journal->on = 0;
    char folder[HV_DATA_FOLDER_SIZE];
    GetDataFolder(folder);
    size_t n = strlen(folder);
    if (n == 0 || n > HV_DATA_FOLDER_LIMIT) return;
    snprintf(journal->journalPath, sizeof journal->journalPath, "%s/mailingest_journal.txt", folder);
    snprintf(journal->progressPath, sizeof journal->progressPath, "%s/mailingest_inprogress.txt", folder);
    // Must be set before LoadMarker, whose save would otherwise return without writing. The
    // entries are read first so that the marker adds to the saved count.
    journal->on = 1;
    ClearJournalEntries(journal);
    LoadEntries(journal);
    LoadMarker(journal);
}

MailJournalEntry* FindJournalEntry(MailJournal* journal, uint32_t channelId, const char* key)
{
    if (!journal || !journal->on || !key) return nullptr;
    return FindIn(&journal->entries, channelId, key);
}

MailJournalEntry* FindOrAddJournalEntry(MailJournal* journal, uint32_t channelId, const char* key)
{
    if (!journal || !journal->on || !key) return nullptr;
    return FindOrAddIn(&journal->entries, channelId, key);
}

int SaveMailJournal(MailJournal* journal)
{
    if (!journal || !journal->on) return 0;
    std::string text = HV_JOURNAL_HEADER "\n";
    char line[64];
    for (const MailJournalEntry& e : journal->entries) {
        // Numbers of at most 10, 11, 11 and 11 characters plus four tabs take 47 bytes, so line
        // holds them; the key is appended separately.
        snprintf(line, sizeof line, "%u\t%d\t%d\t%d\t", e.channelId, e.crashCount, e.failedAttempts, e.skipNoted);
        text += line;
        text += e.key;
        text += '\n';
    }
    std::string temp = std::string(journal->journalPath) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Without this sync the rename could reach the disk before the data and leave a partial
    // journal after a power loss.
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) KillPoint("rename");
    if (!ok || rename(temp.c_str(), journal->journalPath) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    SyncFolderOf(journal->journalPath);
    return 0;
}

// failedAttempts counts earlier failures: with 8 this is the ninth try and the answer is false,
// with 9 it is the tenth and the answer is true.
bool IsLastIngestAttempt(const MailJournal* journal, int32_t failedAttempts)
{
    if (!journal || !journal->on) return true;
    return failedAttempts >= 9 && failedAttempts <= 2147483646;
}

void MakeMessageKey(const MailboxSession* session, uint32_t number, int64_t size, char out[HV_JOURNAL_KEY_MAX + 1])
{
    char identity[128] = {};
    const MailboxListEntry* listed = (session && number > 0) ? session->FindListed(number) : nullptr;
    // An empty id or "0" is not taken as an identity; the key then falls back to the message
    // number.
    if (listed && listed->uid[0] && strcmp(listed->uid, "0") != 0) {
        size_t n = strnlen(listed->uid, sizeof listed->uid);
        if (n > 127) n = 127;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(listed->uid[i]);
            // A tab or line break in the id would split the journal or marker line, so such bytes
            // become "_".
            identity[i] = (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
        }
        identity[n] = 0;
        // The longest result just fits: 2 for "u:", 127 for the id, 1 for ":" and 20 for a 64-bit
        // size make 150.
        snprintf(out, HV_JOURNAL_KEY_MAX + 1, "u:%s:%lld", identity, static_cast<long long>(size));
    } else {
        snprintf(out, HV_JOURNAL_KEY_MAX + 1, "n:%u:%lld", number, static_cast<long long>(size));
    }
}

void BeginIngestGuard(IngestGuard* guard, MailboxSession* session, MailJournal* journal, uint32_t channelId,
                      const char* key)
{
    guard->session = session;
    guard->message = nullptr;
    guard->journal = journal;
    guard->channelId = channelId;
    CopyKey(guard->key, key);
    // Failure is the starting outcome, so a caller that leaves early without setting one books a
    // failed attempt.
    guard->outcome = kIngestFailed;
    if (!journal || !journal->on) return;
    int fd = open(journal->progressPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[HV_JOURNAL_KEY_MAX + 32];
    snprintf(line, sizeof line, "%u\t%s\n", channelId, guard->key);
    WriteAll(fd, line);
    close(fd);
    KillPoint("marker");
}

void FinishIngestGuard(IngestGuard* guard)
{
    // Released while the marker still exists, so a stop inside the release also counts against
    // this message.
    if (guard->session && guard->message) guard->session->ReleaseMessage(guard->message);
    guard->message = nullptr;
    MailJournal* journal = guard->journal;
    if (!journal || !journal->on) return;
    unlink(journal->progressPath);
    int outcome = guard->outcome;
    if (outcome == kIngestDone || outcome == kIngestFailed) {
        RemoveJournalEntry(&journal->checkCounters, guard->channelId, guard->key);
    } else if (outcome == kIngestCheckFailed) {
        MailJournalEntry* counter = FindOrAddIn(&journal->checkCounters, guard->channelId, guard->key);
        counter->failedAttempts++;
        // Check failures 1 to 9 leave the saved entries alone. For a message without earlier
        // failures, the 10th is logged and becomes failed attempt 1, and the 11th becomes 2
        // without another log line, since the counter is kept.
        if (counter->failedAttempts < 10) return;
        if (counter->failedAttempts == 10) {
            char text[300];
            snprintf(text, sizeof text,
                     "AUDIT mail ingest: a message could not be checked against the database %d sweeps in a row - "
                     "from now on each such sweep counts as a failed attempt (channel %u)",
                     10, guard->channelId);
            WriteLogSinkLine(text);
        }
        outcome = kIngestFailed;
    }
    // kIngestLeftAlone matches neither branch, so the counts stay as they are.
    if (outcome == kIngestDone) {
        // Saved only when there was an entry, so ordinary messages cost no journal write.
        if (FindIn(&journal->entries, guard->channelId, guard->key)) {
            RemoveJournalEntry(&journal->entries, guard->channelId, guard->key);
            SaveMailJournal(journal);
        }
    } else if (outcome == kIngestFailed) {
        MailJournalEntry* entry = FindOrAddIn(&journal->entries, guard->channelId, guard->key);
        entry->failedAttempts++;
        entry->seen = 1;
        SaveMailJournal(journal);
    }
}
