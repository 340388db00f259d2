// hv_ticket_prompt.cpp - assembles the ticket prompt for AI hooks.
#include "search/hv_ticket_prompt.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "mail/hv_mail_ids.h"

// The prompt is built in one buffer in a fixed order: optional leading text, ticket fields,
// conversation, optional reference, task. The ticket's status, priority and department ids are
// resolved to names through the store, and a value that cannot be found leaves its label blank.
// The conversation is first weighed as a whole, then shortened from its oldest end, and only then
// written, so the note on omitted messages can stand before the first one kept.
const char kDefaultPromptTask[] = "Write the next reply from the support agent to the requester.";

namespace {

constexpr int32_t kSingleMessageCut = 49048;

void AppendText(TextBuffer* out, const TextBuffer* text)
{
    if (text && text->length > 0) out->Append(text->data, text->length);
}

// "%b %d, %Y %H:%M" in the server's zone, with English month names whatever
// the process locale says.
void AppendMessageTime(TextBuffer* out, uint64_t seconds)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // The month is checked before it indexes the table; a time that cannot be converted adds
    // nothing, and the message heading simply ends after its dash.
    if (!localtime_r(&t, &local) || local.tm_mon < 0 || local.tm_mon > 11) return;
    char text[64];
    int n = snprintf(text, sizeof text, "%s %02d, %d %02d:%02d", kMonths[local.tm_mon], local.tm_mday,
                     local.tm_year + 1900, local.tm_hour, local.tm_min);
    // snprintf returns the length the full text would have had, so a value at or above the buffer
    // size means it was cut and is not appended.
    if (n > 0 && n < static_cast<int>(sizeof text)) out->Append(text, n);
}

const char* LabelOf(uint32_t msgtype)
{
    if (msgtype == 100) return "Requester";
    if (msgtype == 300) return "Internal note";
    // Every type other than 100 and 300 is labelled as the agent's.
    return "Agent";
}

}  // namespace

void BuildTicketPrompt(TextBuffer* prompt, SupportStore* store, const QueryRow* ticket, const MessageRowList* messages,
                       const char* leading, const char* task, const char* reference)
{
    if (!prompt) return;
    // Whatever the caller's buffer held is dropped, so the prompt never follows older text.
    prompt->Free();
    if (leading && *leading) {
        // Looks no further than the limit, so longer leading text is cut there and the length fits
        // the 32-bit count.
        int32_t length = static_cast<int32_t>(strnlen(leading, kPromptLeadingLimit));
        prompt->Append(leading, length);
        prompt->AppendCStr("\n\n");
    }
    prompt->AppendCStr("=== TICKET ===\nTag: ");
    if (ticket) AppendText(prompt, &ticket->qtag);
    prompt->AppendCStr("\nSubject: ");
    if (ticket) AppendText(prompt, &ticket->subject);
    prompt->AppendCStr("\nStatus: ");
    // Without a ticket or a store the lookup is skipped and the label stays, so the layout is the
    // same for each ticket.
    const StatusRow* status = ticket && store ? store->FindStatusById(ticket->statusid) : nullptr;
    if (status) AppendText(prompt, &status->name);
    prompt->AppendCStr("\nPriority: ");
    const PriorityRow* priority = ticket && store ? store->FindPriorityById(ticket->priorityid) : nullptr;
    if (priority) AppendText(prompt, &priority->name);
    prompt->AppendCStr("\nDepartment: ");
    const DeptRow* dept = ticket && store ? FindCachedDepartment(store, ticket->deptid) : nullptr;
    if (dept) AppendText(prompt, &dept->deptname);
    prompt->AppendCStr("\n\n=== CONVERSATION (oldest first) ===\n");

    // Oldest messages go first when the conversation is too heavy; the newest stays.
    int64_t total = 0;
    // A message weighs its text length plus a fixed overhead, so many short messages can exceed
    // the limit too.
    for (const MessageRowNode* m = messages ? messages->first : nullptr; m; m = m->next)
        total += static_cast<int64_t>(m->textcontent.length) + kPromptMessageOverhead;
    int32_t dropped = 0;
    const MessageRowNode* start = messages ? messages->first : nullptr;
    if (total > kPromptConversationWeight) {
        int64_t excess = total - kPromptConversationWeight;
        int64_t removed = 0;
        // Removes whole messages until the excess is covered. With an excess of 500 and oldest
        // weights of 300 and 400, the first leaves 300 removed, the second makes it 700, and the
        // loop stops with two dropped. The test of start->next keeps the last message however
        // heavy it is.
        while (start && start->next && removed < excess) {
            removed += static_cast<int64_t>(start->textcontent.length) + kPromptMessageOverhead;
            start = start->next;
            ++dropped;
        }
    }
    // True only when a single message is left and is too heavy by itself; its text is then
    // shortened, as dropping it would leave no conversation.
    bool cutSingle =
        start && !start->next &&
        static_cast<int64_t>(start->textcontent.length) + kPromptMessageOverhead > kPromptConversationWeight;
    if (dropped > 0) {
        char line[64];
        snprintf(line, sizeof line, "(%d earlier messages omitted)\n\n", dropped);
        prompt->AppendCStr(line);
    }
    for (const MessageRowNode* m = start; m; m = m->next) {
        prompt->AppendChar('[');
        prompt->AppendCStr(LabelOf(m->msgtype));
        prompt->AppendCStr("] ");
        if (m->firstname.length > 0) {
            AppendText(prompt, &m->firstname);
            prompt->AppendChar(' ');
        }
        AppendText(prompt, &m->lastname);
        prompt->AppendCStr(" - ");
        AppendMessageTime(prompt, m->adddate);
        prompt->AppendChar('\n');
        if (cutSingle) {
            prompt->Append(m->textcontent.data,
                           Utf8CutLength(m->textcontent.data, m->textcontent.length, kSingleMessageCut));
            prompt->AppendCStr(" [...]");
        } else {
            AppendText(prompt, &m->textcontent);
        }
        prompt->AppendCStr("\n\n");
    }
    // The task heading follows the reference directly, so the reference text has to bring its own
    // closing line break.
    if (reference && *reference) {
        prompt->AppendCStr("=== REFERENCE (retrieved for this ticket - verify before relying on it) ===\n");
        prompt->AppendCStr(reference);
    }
    prompt->AppendCStr("=== TASK ===\n");
    // A null or empty task falls back to the default sentence, so the section is never blank.
    prompt->AppendCStr(task && *task ? task : kDefaultPromptTask);
    prompt->AppendChar('\n');
}
