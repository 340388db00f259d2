// hv_known_texts.cpp - what the system already said or received in a
// conversation, for the mail worker's matching of quoted text in a
// requester's reply: the newest sent copies and messages of one ticket, and
// the gathering over a ticket and the tickets merged into it, bounded in
// count and bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "db/hv_db_types.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_mail_records.h"
#include "store/hv_message_text.h"
#include "store/hv_store_statements.h"

namespace {

// Gathers known texts of a ticket and its merged tickets into one list, limited by a number of
// texts and a byte budget. ReadKnownTicketTexts picks the tickets and divides the limits;
// ReadRecentTicketTexts merges one ticket's sent copies and messages, newest first;
// AppendKnownText adds a text and charges it to the budget. The budget travels by pointer through
// all three, and a text that has to be cut sets it to 0, which ends the loops that depend on it.
// The scoped lists free their rows on every early return.
struct ScopedSent {
    EmailSentRowList list;
    ~ScopedSent() { FreeEmailSentRowList(&list); }
};
struct ScopedMessages {
    MessageRowList list;
    ~ScopedMessages() { FreeMessageRowList(&list); }
};
struct ScopedItems {
    TextItemList list;
    ScopedItems() { InitRowList(&list); }
    ~ScopedItems() { FreeTextItemList(&list); }
};

// Appends the text, cut to the remaining budget, as an item that takes over
// its storage where the row owns it (the texts run to 256 KiB); a text that
// borrows its row block's bytes is copied. False when memory failed.
bool AppendKnownText(TextItemList* list, TextBuffer* text, int32_t code, int32_t flag, int64_t* budget,
                     int32_t* appended)
{
    TextItemNode* item = AppendTextItem(list);
    if (!item) return false;
    item->code = code;
    item->flag = flag;
    item->text.TakeFrom(text);
    if (item->text.Failed()) return false;
    // With 300 bytes left, a text of 1000 is cut to 300 and perhaps a little less, so that it does
    // not end inside a character. The terminator fits because the cut length is below the old one.
    bool cut = item->text.length > *budget;
    if (cut) {
        item->text.length = static_cast<int32_t>(*budget);
        item->text.data[item->text.length] = '\0';
        DropIncompleteLastChar(&item->text);
    }
    // Nothing to keep still counts as success, with appended unchanged. If the cut itself emptied
    // the text, as when one byte is left before a two-byte character, the budget drops to 0 so the
    // caller's loop stops.
    if (item->text.length == 0) {
        RemoveTextItemNode(list, item);
        if (cut) *budget = 0;
        return true;
    }
    *budget = cut ? 0 : *budget - item->text.length;
    (*appended)++;
    return true;
}

// Relinks the nodes in their order without copying texts. The source ends up empty, so its
// destructor has nothing of them left to free.
void MoveItems(TextItemList* to, TextItemList* from)
{
    while (TextItemNode* node = from->first) {
        RowListUnlink(from, node);
        RowListLinkLast(to, node);
    }
}

}  // namespace

// Both branches select the same columns and differ in where the limit stands: TOP at the front for
// SQL Server, LIMIT at the end otherwise. The limit is printed as a number, while qid stays a
// parameter.
void BuildRecentSentMailSql(TextBuffer* out, int32_t backEnd, int32_t limit)
{
    char head[32];
    out->Free();
    if (backEnd == DBBackEndMSSQL) {
        snprintf(head, sizeof head, "SELECT TOP %d ", limit);
        out->AppendCStr(head);
        out->AppendCStr("esid, adddate, qid, mid, emid, textbody, htmltext FROM helvn_s_emailsent");
        out->AppendCStr(" WHERE qid = ? ORDER BY esid DESC;");
        return;
    }
    char tail[64];
    snprintf(tail, sizeof tail, " WHERE qid = ? ORDER BY esid DESC LIMIT %d;", limit);
    out->AppendCStr("SELECT esid, adddate, qid, mid, emid, textbody, htmltext FROM helvn_s_emailsent");
    out->AppendCStr(tail);
}

// Returns how many texts were appended, or -1, in which case the list may already hold some.
// Through firstEsid the caller learns which sent copy was taken first, 0 for none, and can pass it
// as excludedEsid in a later call.
int32_t ReadRecentTicketTexts(CDBU* connection, int32_t sentOnly, uint64_t qid, uint64_t excludedEsid,
                              int32_t textLimit, int64_t* budget, TextItemList* list, uint64_t* firstEsid)
{
    if (firstEsid) *firstEsid = 0;
    if (!connection || !budget || !list) return -1;
    if (qid == 0 || textLimit < 1 || *budget < 1) return 0;
    const int32_t backEnd = connection->GetBackEndType();

    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ScopedSent sent;
    ScopedTextBuffer sql;
    // The excluded copy may be among the newest rows, so one more is read: with a textLimit of 3,
    // four rows still leave three to use.
    BuildRecentSentMailSql(sql.get(), backEnd, textLimit + (excludedEsid != 0 ? 1 : 0));
    if (SelectRowsWithRetry<EmailSentRow>(connection, sql.get(), params.get(), &sent.list) < 0) return -1;

    const int32_t cap = static_cast<int32_t>(std::min<int64_t>(*budget, kSentMailTextLimit));
    ScopedMessages messages;
    if (!sentOnly) {
        BuildMessageListSelect(sql.get(), backEnd, textLimit, cap,
                               " WHERE qid = ? AND msgtype IN (100, 200, 400) ORDER BY mid DESC");
        if (SelectRowsWithRetry<MessageRow>(connection, sql.get(), params.get(), &messages.list) < 0) return -1;
    }

    int32_t appended = 0;
    EmailSentRowNode* s = sent.list.first;
    MessageRowNode* m = messages.list.first;
    while (*budget > 0 && appended < textLimit && (s || m)) {
        // Merges two lists that are both read newest first: sent copies dated 50 and 30 and a
        // message dated 40 come out as 50, 40, 30. On equal dates the sent copy goes first.
        if (s && (!m || s->adddate >= m->adddate)) {
            EmailSentRowNode* row = s;
            s = s->next;
            if (excludedEsid != 0 && row->esid == excludedEsid) continue;
            TextBuffer* body = &row->textbody;
            const TextBuffer& html = row->htmltext;
            bool sameAsText =
                html.length == body->length && memcmp(html.CStr(), body->CStr(), static_cast<size_t>(html.length)) == 0;
            // Both forms are kept when they differ, since a quote may match either: a text of 10
            // bytes and an html of 30 become one item of 41 with the line break. Identical ones
            // are not doubled.
            if (html.length > 0 && !sameAsText) {
                if (body->length > 0) body->AppendChar('\n');
                body->Append(html.CStr(), html.length);
            }
            if (body->Failed() || html.Failed()) return -1;
            if (body->length == 0) continue;
            int32_t before = appended;
            if (!AppendKnownText(list, body, KnownTextSentMail, 0, budget, &appended)) return -1;
            // Success alone does not mean an item was added, so the count is compared before the
            // esid is noted.
            if (appended > before && firstEsid && *firstEsid == 0) *firstEsid = row->esid;
            continue;
        }
        MessageRowNode* row = m;
        m = m->next;
        bool mailed = false;
        // Searches from the start of the sent list, not from s, so copies already passed count as
        // well, and so does the excluded one, whose text an earlier call took. A mid of 0 links to
        // nothing.
        for (EmailSentRowNode* copy = sent.list.first; copy && row->mid != 0; copy = copy->next)
            if (copy->mid == row->mid) mailed = true;
        if (mailed) continue;  // its sent copy stands for it
        TextBuffer* body = &row->textcontent;
        if (body->Failed()) return -1;
        CutTextAtCharBoundary(body, cap);
        // The SELECT is given cap too, so a text of exactly that length may have been cut inside
        // its last character.
        if (body->length == cap) DropIncompleteLastChar(body);
        if (body->length == 0) continue;
        if (!AppendKnownText(list, body, KnownTextMessage, row->msgtype == 100 ? 1 : 0, budget, &appended)) return -1;
    }
    return appended;
}

// The first id is the main ticket, the rest are those merged into it. Items move to out after all
// reads have succeeded, so a failure returns -1 with out empty.
int32_t SupportStore::ReadKnownTicketTexts(const uint64_t* qids, int32_t count, TextItemList* out)
{
    if (!out) return -1;
    FreeTextItemList(out);
    if (!qids) return -1;
    if (count < 1 || qids[0] == 0) return 0;

    std::vector<uint64_t> others;
    for (int32_t i = 1; i < count && others.size() < 8; i++) {
        uint64_t id = qids[i];
        // Zeros and repeats are dropped so that no ticket is read twice: 5, 7, 5, 0, 7, 9 leaves 7
        // and 9 beside the main ticket 5. At most eight are kept.
        if (id == 0 || id == qids[0] || std::find(others.begin(), others.end(), id) != others.end()) continue;
        others.push_back(id);
    }
    const size_t k = others.size();
    std::unique_ptr<ScopedItems[]> lists(new ScopedItems[k > 0 ? k : 1]);
    std::vector<uint64_t> takenEsid(k, 0);
    int64_t budget = kKnownTextBudget;
    int32_t textsLeft = kKnownTextCount;

    // First pass: the newest sent copy of each merged ticket, on a share of
    // half the budget, so the first ticket cannot crowd them all out.
    if (k > 0) {
        // With four merged tickets each may use an eighth of the budget, together no more than
        // half.
        const int64_t share = kKnownTextBudget / static_cast<int64_t>(2 * k);
        int32_t firstPass = 0;
        // The limit of six counts copies found, so a ticket without sent mail does not use up a
        // place.
        for (size_t i = 0; i < k && firstPass < 6 && budget > 0 && share >= 1; i++) {
            int64_t allowed = std::min(share, budget);
            int64_t left = allowed;
            int32_t n = ReadRecentTicketTexts(connection, 1, others[i], 0, 1, &left, &lists[i].list, &takenEsid[i]);
            if (n < 0) return -1;
            // Charges what was used, not the whole share; a short text leaves the rest for the
            // reads below. After a cut, left is 0 and the full share is charged.
            budget -= allowed - left;
            textsLeft -= n;
            firstPass += n;
        }
    }
    ScopedItems first;
    int32_t n = ReadRecentTicketTexts(connection, 0, qids[0], 0, textsLeft, &budget, &first.list, nullptr);
    if (n < 0) return -1;
    textsLeft -= n;
    for (size_t i = 0; i < k && textsLeft > 0 && budget > 0; i++) {
        ScopedItems more;
        // Leaves out the copy taken in the first pass. If none was taken the id is 0 and nothing
        // is excluded.
        n = ReadRecentTicketTexts(connection, 0, others[i], takenEsid[i], textsLeft, &budget, &more.list, nullptr);
        if (n < 0) return -1;
        textsLeft -= n;
        MoveItems(&lists[i].list, &more.list);
    }
    // The main ticket's texts come first, then those of the merged tickets in the order of qids,
    // each led by its copy from the first pass.
    MoveItems(out, &first.list);
    for (size_t i = 0; i < k; i++) MoveItems(out, &lists[i].list);
    return out->count;
}
