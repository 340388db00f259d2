// hv_visitor_chat_rows.cpp - the rows of the visitor's chat widget.
#include "portal/hv_visitor_chat_rows.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_portal_frame.h"
#include "store/hv_store_statements.h"
#include "web/hv_download_names.h"

namespace {

// Turns a list of ticket messages into the HTML rows of the chat widget. RenderVisitorChatRows
// walks the list once and draws each row on the agent's or the visitor's side, with its file chips
// and time; agent rows can also carry an article card. Names, message texts and titles pass
// through HTML escaping, while fixed markup and numbers are appended directly. Nothing is kept
// between calls.
constexpr int kKnowledgePage = 17;

// Gives "1 file attached" but "3 files attached".
void AppendFileCount(TextBuffer* out, uint32_t count)
{
    char text[48];
    snprintf(text, sizeof text, "%u file%s attached", count, count == 1 ? "" : "s");
    out->AppendCStr(text);
}

// The card of the grounding article, only while it is public and published.
void AppendArticleCard(TextBuffer* out, SupportStore* store, const MessageRow* m)
{
    if (m->chtype != 3 || m->chid == 0) return;
    KBArticleRow article;
    ClearKBArticleRow(&article);
    // The article is read at each rendering, so one that has since been hidden or turned back into
    // a draft loses its card.
    if (store->ReadKBArticleById(m->chid, &article) == 1 && !article.isinternal && !article.ishidden &&
        !article.isdraft) {
        char href[64];
        // The ampersand is already written as an entity because the address goes into the
        // attribute without further escaping.
        snprintf(href, sizeof href, "/?oid=%d&amp;kbid=%llu", kKnowledgePage, (unsigned long long)m->chid);
        out->AppendCStr("<a class=\"hc-card\" href=\"");
        out->AppendCStr(href);
        // The _top target opens the article in the whole window when the widget sits in a frame.
        out->AppendCStr("\" target=\"_top\">");
        AppendHtmlEscapedText(out, article.title.CStr());
        out->AppendCStr(" &rarr;</a>");
    }
    FreeKBArticleRowStrings(&article);
}

}  // namespace

// Uses the server's local time zone; 13:05 gives "01:05 PM". The output is emptied first, so a
// failed conversion leaves no time instead of the previous row's.
void FormatChatTime(int64_t time, TextBuffer* out)
{
    out->Free();
    time_t t = (time_t)time;
    struct tm local;
    char text[32];
    if (!localtime_r(&t, &local) || strftime(text, sizeof text, "%I:%M %p", &local) == 0) return;
    out->AppendCStr(text);
}

void AppendVisitorFileChips(TextBuffer* out, SupportStore* store, const MessageRow* message)
{
    // Spares the attachment query for messages without files.
    if (message->attachcount == 0) return;
    AttachmentRowList files;
    InitRowList<AttachmentRowNode>(&files);
    // When no attachments can be listed, the message's own count is shown as plain text with
    // nothing to click.
    if (store->ListMessageAttachments(message->mid, &files) > 0) {
        out->AppendCStr("<div class=\"hc-files\">");
        ScopedTextBuffer name, size;
        char id[24];
        for (AttachmentRowNode* a = files.first; a; a = a->next) {
            // Same rule as in ChatMayServe, which refuses to serve these attachments.
            if (a->attrole != 0) continue;
            SanitizeDownloadName(name.get(), a->filename.CStr());
            FormatByteSize(size.get(), a->filesize);
            snprintf(id, sizeof id, "%llu", (unsigned long long)a->attachid);
            out->AppendCStr("<button type=\"button\" class=\"hc-file\" data-attid=\"");
            out->AppendCStr(id);
            out->AppendCStr("\" data-attname=\"");
            // The name is escaped in the attribute as well, where a quote would otherwise end the
            // value.
            AppendHtmlEscapedText(out, name.CStr());
            out->AppendCStr("\"><span class=\"hc-file-n\">");
            AppendHtmlEscapedText(out, name.CStr());
            out->AppendCStr("</span><span class=\"hc-file-s\">");
            AppendHtmlEscapedText(out, size.CStr());
            out->AppendCStr("</span></button>");
        }
        out->AppendCStr("</div>");
    } else {
        out->AppendCStr("<div class=\"hc-files\"><span class=\"hc-file hc-file--none\">");
        AppendFileCount(out, message->attachcount);
        out->AppendCStr("</span></div>");
    }
    FreeAttachmentRowList(&files);
}

// The text is appended to what the buffer already holds; a null argument leaves it untouched.
void RenderVisitorChatRows(TextBuffer* out, SupportStore* store, const MessageRowList* rows)
{
    if (!out || !store || !rows) return;
    ScopedTextBuffer when;
    for (const MessageRowNode* m = rows->first; m; m = m->next) {
        // These rows are never shown to the visitor. HandlePoll still moves its cursor past them.
        if (m->msgtype == 300) continue;
        FormatChatTime(m->adddate, when.get());
        if (m->msgtype == 200) {
            // The avatar is the first byte of the name in uppercase, or S when that is not a
            // letter or digit: "maria" gives M, an empty name S. The unsigned type matters because
            // isalnum is undefined for negative values, which bytes of UTF-8 text can be in a
            // plain char.
            unsigned char first = (unsigned char)(m->firstname.Length() > 0 ? m->firstname.CStr()[0] : 0);
            char avatar[2] = {isalnum(first) ? (char)toupper(first) : 'S', 0};
            out->AppendCStr("<div class=\"hcw-row hcw-row--them\"><span class=\"hcw-av\" aria-hidden=\"true\">");
            AppendHtmlEscapedText(out, avatar);
            out->AppendCStr("</span><div class=\"hcw-grp\"><div class=\"hc-msg hc-msg--them\"><div class=\"hc-text\">");
            AppendHtmlEscapedText(out, m->textcontent.CStr());
            out->AppendCStr("</div>");
            AppendVisitorFileChips(out, store, m);
            AppendArticleCard(out, store, m);
            out->AppendCStr("</div><div class=\"hcw-meta\">");
            AppendHtmlEscapedText(out, m->firstname.CStr());
            out->AppendCStr(" &middot; ");
            AppendHtmlEscapedText(out, when.CStr());
            out->AppendCStr("</div></div></div>");
        } else {
            // Every remaining type is drawn as the visitor's own row, without avatar, name or
            // article card.
            out->AppendCStr(
                "<div class=\"hcw-row hcw-row--me\"><div class=\"hcw-grp\"><div class=\"hc-msg hc-msg--me\"><div "
                "class=\"hc-text\">");
            AppendHtmlEscapedText(out, m->textcontent.CStr());
            out->AppendCStr("</div>");
            AppendVisitorFileChips(out, store, m);
            out->AppendCStr("</div><div class=\"hcw-meta\">");
            AppendHtmlEscapedText(out, when.CStr());
            out->AppendCStr("</div></div></div>");
        }
    }
}
