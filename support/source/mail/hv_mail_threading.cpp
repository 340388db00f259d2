// hv_mail_threading.cpp - received mail to its ticket.
#include "mail/hv_mail_threading.h"

#include <string.h>

#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_message_parts.h"

namespace {

// Finds the ticket that a received message answers. FindThreadTicket gathers the ids of
// In-Reply-To and References, brings each into the stored form with PrepareMessageId and looks it
// up, stopping at the first one that has a ticket. Only when no id leads to a ticket does it
// search the subject for a tag and read the ticket by that.
bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Needs 16 characters at s plus the one after them, which may be the terminator. Look-alikes are
// folded before the checks: "cfh-0o1l2-123456" becomes "CFH-00112-123456" and passes.
bool TagCandidate(const char* s, char tag[17])
{
    for (int i = 0; i < 16; i++) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        tag[i] = c;
    }
    tag[16] = 0;
    static const char kLetters[] = "CFHMPRTWXY";
    // strchr also finds the terminating zero of kLetters, so a zero byte needs its own test.
    for (int i = 0; i < 3; i++)
        if (!strchr(kLetters, tag[i]) || tag[i] == 0) return false;
    if (tag[3] != '-' || tag[9] != '-') return false;
    for (int i = 4; i < 9; i++) {
        char c = tag[i];
        if (!(IsDigit(c) || (c >= 'A' && c <= 'Z' && c != 'U'))) return false;
    }
    for (int i = 10; i < 16; i++)
        if (!IsDigit(tag[i])) return false;
    // A letter or digit right behind means a longer word, for example a seventh digit, and no tag.
    return !IsAlnum(s[16]);
}

}  // namespace

int PrepareMessageId(const char* raw, TextBuffer* out)
{
    out->Free();
    if (!raw) return 0;
    while (*raw == ' ' || *raw == '\t') raw++;
    if (*raw == '<') raw++;
    const char* end = strchr(raw, '>');
    // Without a ">" the rest of the text is the id; " <a@b> x" gives "a@b".
    size_t n = end ? static_cast<size_t>(end - raw) : strlen(raw);
    if (n == 0) return 0;
    if (n <= HV_MESSAGE_ID_KEPT_MAX) {
        out->Assign(raw, static_cast<int32_t>(n));
        return out->Failed() ? -1 : 1;
    }
    char hex[65];
    if (Sha256Hex(raw, static_cast<int64_t>(n), hex) != 64) return -1;
    out->AppendCStr(hex);
    out->AppendChar('@');
    out->AppendCStr(HV_HASHED_MESSAGE_ID_DOMAIN);
    return out->Failed() ? -1 : 1;
}

int FindTicketTagInSubject(const char* subject, char tag[17])
{
    tag[0] = 0;
    if (!subject) return 0;
    size_t n = strlen(subject);
    for (size_t i = 0; i + 16 <= n; i++) {
        if (i > 0 && IsAlnum(subject[i - 1])) continue;
        if (TagCandidate(subject + i, tag)) return 1;
    }
    // TagCandidate writes into tag even when it refuses, so the leftovers of the last attempt are
    // cleared.
    tag[0] = 0;
    return 0;
}

int FindThreadTicket(SupportStore* store, FetchedMessage* message, uint64_t* qid)
{
    *qid = 0;
    TextItemList ids = {};
    if (FetchedMessageHeaderIds(message, "In-Reply-To", &ids) < 0 ||
        FetchedMessageHeaderIds(message, "References", &ids) < 0) {
        FreeTextItemList(&ids);
        return -1;
    }
    int result = 0;
    TextBuffer id = {};
    for (TextItemNode* item = ids.first; item && result == 0; item = item->next) {
        int prepared = PrepareMessageId(item->text.CStr(), &id);
        if (prepared < 0) {
            result = -1;
            break;
        }
        if (prepared == 0) continue;
        uint64_t found = 0;
        // A row with ticket number 0 is no match, and the loop goes on to the next id.
        int rc = store->FindMessageIdRows(id.CStr(), &found);
        if (rc < 0)
            result = -1;
        else if (rc == 1 && found != 0) {
            *qid = found;
            result = 1;
        }
    }
    id.Release();
    FreeTextItemList(&ids);
    // A failed lookup ends here too; the subject is tried only after a clean miss.
    if (result != 0) return result;

    TextBuffer subject = {};
    FetchedMessageSubject(message, &subject);
    char tag[17];
    int hasTag = !subject.Failed() && FindTicketTagInSubject(subject.CStr(), tag);
    subject.Release();
    if (!hasTag) return 0;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    int rc = store->ReadTicketByTag(tag, &ticket);
    if (rc == 1) *qid = ticket.qid;
    FreeQueryRowStrings(&ticket);
    return rc < 0 ? -1 : (rc == 1 ? 1 : 0);
}
