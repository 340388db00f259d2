// hv_chat_console_markup.cpp - what the chat console's list and poll answers
// carry: the waiting and own-chat lists, conversation rows and file chips.
// Every stored or visitor-given text is escaped; ids are written as numbers.
#include <cinttypes>
#include <cstdio>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_chat_console.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "web/hv_download_names.h"
#include "web/hv_page_answers.h"

namespace {

// Turns chat sessions, messages and attachment rows into the HTML that the chat console's list and
// poll answers carry. The list writer filters waiting chats through the same visibility check that
// the heartbeat count and the claim use, so the three agree on what an agent may see. The row
// writer adds file chips either from a listing the poll read once for its messages or from a read
// of its own, and both ways end in AppendChipsFrom. Everything is appended to the caller's buffer,
// which is not cleared here.
constexpr uint32_t kAgentDownloadPage = 57;

// 24 bytes hold the longest value, 20 digits and the ending zero; digits need no escaping.
void AppendNumber(TextBuffer* out, uint64_t value)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIu64, value);
    out->AppendCStr(digits);
}

void AppendVisitorName(TextBuffer* out, const ChatSessionRow* chat)
{
    AppendHtmlEscaped(out, chat->visname.Length() > 0 ? chat->visname.CStr() : "Visitor");
}

}  // namespace

// Returns exactly 0 or 1, because RecordAgentHeartbeat adds the results up as a count. Department
// 0 is answered before the permission lookup.
int ChatVisibleToAgent(SupportStore* store, uint32_t deptid, uint64_t agentId)
{
    if (deptid == 0) return 1;
    return CanViewDept(store, deptid, agentId) ? 1 : 0;
}

void RenderAgentChatLists(SupportStore* store, TextBuffer* out, uint64_t agentId, int64_t now)
{
    out->AppendCStr("<div class=\"hc-list-sec\"><h3>Waiting</h3>");
    // Counts rows written, not rows read: with three waiting chats that all belong to departments
    // hidden from the agent, the empty line still appears.
    int written = 0;
    {
        // The block ends the life of the waiting rows before the agent's own chats are read.
        ScopedRows<ChatSessionRow> waiting;
        // Same cutoff as the heartbeat: with now at 10000, the store is asked with 9700.
        store->ListWaitingChatSessions(&waiting.list, now - kChatWaitingSeconds);
        for (ChatSessionRowNode* c = waiting.list.first; c; c = c->next) {
            if (!ChatVisibleToAgent(store, c->deptid, agentId)) continue;
            out->AppendCStr(
                "<div class=\"hc-listrow\"><div class=\"hc-listrow-main\"><span class=\"hc-listrow-name\">");
            AppendVisitorName(out, c);
            out->AppendCStr("</span>");
            if (c->visemail.Length() > 0) {
                out->AppendCStr("<span class=\"hc-listrow-sub\">");
                AppendHtmlEscaped(out, c->visemail.CStr());
                out->AppendCStr("</span>");
            }
            out->AppendCStr(
                "</div><button type=\"button\" class=\"om-btn om-btn--sm om-btn--primary\" data-chatclaim=\"");
            // The button carries the session id, which is what the claim act looks the chat up by.
            AppendNumber(out, c->sessid);
            out->AppendCStr("\">Pick up</button></div>");
            written++;
        }
    }
    if (written == 0) out->AppendCStr("<p class=\"hc-empty\">No visitors waiting.</p>");
    out->AppendCStr("</div><div class=\"hc-list-sec\"><h3>Your chats</h3>");
    // Reset, or a waiting row would suppress the empty line of the second section.
    written = 0;
    {
        ScopedRows<ChatSessionRow> mine;
        store->ListAgentChatSessions(&mine.list, agentId);
        for (ChatSessionRowNode* c = mine.list.first; c; c = c->next) {
            out->AppendCStr("<button type=\"button\" class=\"hc-openrow\" data-chatopen=\"");
            AppendNumber(out, c->sessid);
            out->AppendCStr("\" data-chatqid=\"");
            AppendNumber(out, c->qid);
            out->AppendCStr("\"><span class=\"hc-listrow-name\">");
            AppendVisitorName(out, c);
            out->AppendCStr("</span><span class=\"hc-openrow-go\">Open &rarr;</span></button>");
            written++;
        }
    }
    if (written == 0) out->AppendCStr("<p class=\"hc-empty\">No active chats. Pick up a waiting visitor to start.</p>");
    out->AppendCStr("</div>");
}

namespace {

// name and size are scratch buffers that the caller owns, reuses from chip to chip and releases.
void AppendChip(TextBuffer* out, uint64_t qid, const AttachmentRow* a, TextBuffer* name, TextBuffer* size)
{
    SanitizeDownloadName(name, a->filename.CStr());
    FormatByteSize(size, a->filesize);
    // With the two-digit page number the link is at most 7 + 2 + 5 + 20 + 11 + 20 = 65 characters,
    // so it is not cut. Its ampersand is already written as an entity, which is why it is appended
    // without escaping.
    char href[96];
    snprintf(href, sizeof href, "/agent/%u?qid=%" PRIu64 "&amp;attid=%" PRIu64, kAgentDownloadPage, qid, a->attachid);
    out->AppendCStr("<a class=\"hc-file\" data-navauth href=\"");
    out->AppendCStr(href);
    out->AppendCStr("\" data-navdl=\"");
    AppendHtmlEscaped(out, name->CStr());
    out->AppendCStr("\" download=\"");
    AppendHtmlEscaped(out, name->CStr());
    out->AppendCStr("\"><span class=\"hc-file-n\">");
    AppendHtmlEscaped(out, name->CStr());
    out->AppendCStr("</span><span class=\"hc-file-s\">");
    AppendHtmlEscaped(out, size->CStr());
    out->AppendCStr("</span></a>");
}

// The chips of the message from a listing that holds its files (others' too,
// in mid order), or the count line when none of them is there.
void AppendChipsFrom(TextBuffer* out, uint64_t qid, const MessageRow* message, const AttachmentRowList* files)
{
    TextBuffer name = {}, size = {};
    int written = 0;
    for (const AttachmentRowNode* a = files ? files->first : nullptr; a; a = a->next) {
        // A poll's listing covers several messages, so rows of the others are passed over.
        if (a->mid != message->mid) continue;
        // The wrapper opens only at the first match; without a match nothing is left open and the
        // count line brings its own wrapper.
        if (written++ == 0) out->AppendCStr("<div class=\"hc-files\">");
        AppendChip(out, qid, a, &name, &size);
    }
    // These buffers are not scoped, so they are released here, ahead of both ways out.
    name.Release();
    size.Release();
    if (written) {
        out->AppendCStr("</div>");
        return;
    }
    char count[64];
    snprintf(count, sizeof count, "%u file%s attached", message->attachcount, message->attachcount == 1 ? "" : "s");
    out->AppendCStr("<div class=\"hc-files\"><span class=\"hc-file hc-file--none\">");
    AppendHtmlEscaped(out, count);
    out->AppendCStr("</span></div>");
}

}  // namespace

// Reads one message's files. A failed read and an empty one both pass no list, which makes
// AppendChipsFrom write the count line, such as "1 file attached" or "3 files attached".
void AppendAgentFileChips(TextBuffer* out, SupportStore* store, uint64_t qid, const MessageRow* message)
{
    ScopedRows<AttachmentRow> files;
    bool listed = store->ListMessageAttachments(message->mid, &files.list) > 0;
    AppendChipsFrom(out, qid, message, listed ? &files.list : nullptr);
}

void AppendAgentChatRow(TextBuffer* out, SupportStore* store, uint64_t qid, const MessageRow* message,
                        const AttachmentRowList* ticketFiles)
{
    // Type 200 is what the console's send act stores for an agent's reply; other types, notes
    // included, get the other side's style.
    out->AppendCStr(message->msgtype == 200 ? "<div class=\"hc-msg hc-msg--me\"><div class=\"hc-text\">"
                                            : "<div class=\"hc-msg hc-msg--them\"><div class=\"hc-text\">");
    AppendHtmlEscaped(out, message->textcontent.CStr());
    out->AppendCStr("</div>");
    if (message->attachcount > 0) {
        // A given listing is final: if it lacks this message's files, the count line appears and
        // no second read is made. The poll passes none when its joint read failed.
        if (ticketFiles)
            AppendChipsFrom(out, qid, message, ticketFiles);
        else
            AppendAgentFileChips(out, store, qid, message);
    }
    out->AppendCStr("</div>");
}
