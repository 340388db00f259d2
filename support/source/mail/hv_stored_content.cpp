// hv_stored_content.cpp - attachment links and the display rendering of stored messages.
#include "mail/hv_stored_content.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_escape.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_id_list.h"

#include <cstdio>
#include <cstring>

namespace {

bool TokenOk(const char* token)
{
    if (!token) return false;
    size_t n = 0;
    for (; token[n]; n++) {
        char c = token[n];
        if (n >= static_cast<size_t>(kDownloadTokenMax)) return false;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return n >= 1;
}

bool AddOnce(IdList* list, uint64_t id)
{
    if (list->Contains(id)) return true;
    IdListNode* node = list->Append();
    if (!node) return false;
    node->id = id;
    return true;
}

}  // namespace

int BuildAttachmentLink(TextBuffer* out, int32_t kind, uint64_t qid, uint64_t attid, const char* token)
{
    if (!out) return 0;
    char link[128];
    if (kind == kAgentLink) {
        if (qid == 0) return 0;
        snprintf(link, sizeof link, "/agent/%d?qid=%llu&attid=%llu", kAgentAttachmentPage,
                 static_cast<unsigned long long>(qid), static_cast<unsigned long long>(attid));
        out->Assign(link, static_cast<int32_t>(strlen(link)));
    } else if (kind == kPortalLink) {
        if (!TokenOk(token)) return 0;
        snprintf(link, sizeof link, "/?oid=%d&attdl=%llu&atok=", kPortalStatusPage,
                 static_cast<unsigned long long>(attid));
        out->Assign(link, static_cast<int32_t>(strlen(link)));
        out->AppendCStr(token);
    } else {
        return 0;
    }
    return out->Failed() ? 0 : 1;
}

int ResolveAttachmentPicture(void* context, const char* contentId, TextBuffer* src, int*, int*, TextBuffer*)
{
    StoredContentWork* work = static_cast<StoredContentWork*>(context);
    if (!work || !work->message || !work->attachments || !contentId || !contentId[0]) return 0;
    size_t n = strlen(contentId);
    for (const AttachmentRowNode* row = work->attachments->first; row; row = row->next) {
        if (row->mid != work->message->mid || row->attrole != 0) continue;
        if (static_cast<size_t>(row->contentid.Length()) != n || memcmp(row->contentid.CStr(), contentId, n) != 0)
            continue;
        if (!BuildAttachmentLink(src, work->kind, work->qid, row->attachid, work->token)) return 0;
        if (work->resolved && !AddOnce(work->resolved, row->attachid)) return 0;
        return 1;
    }
    return 0;
}

int RenderStoredContent(TextBuffer* out, const MessageRow* message, const AttachmentRowList* attachments, int32_t kind,
                        uint64_t qid, const char* token, IdList* shown)
{
    if (!out || !message || message->content.Length() <= 0) return 0;
    IdList resolved;
    StoredContentWork work = {message, attachments, kind, qid, token, &resolved};
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 2);
    if (kind == kAgentLink) opts.flags |= HVMAIL_HTML_NEWTAB;
    if (message->format == 5) {
        opts.flags |= HVMAIL_HTML_RICH;
        if (kind == kPortalLink) opts.flags |= HVMAIL_HTML_NOSTYLE;
        if (kind == kAgentLink) opts.flags |= HVMAIL_HTML_NOLAZY;
    }
    if (!attachments && message->format != 4 && message->format != 5) opts.flags |= HVMAIL_HTML_LONGLINKS;
    opts.resolve_cid = ResolveAttachmentPicture;
    opts.resolver_ctx = &work;
    TextBuffer html;
    html.Init();
    if (hvmail_sanitize_html(&html, message->content.CStr(), message->content.Length(), &opts, nullptr) < 0) {
        html.Release();
        AppendHtmlEscapedBytes(out, message->textcontent.CStr(), message->textcontent.Length());
        return 0;
    }
    int32_t before = out->Length();
    out->Append(html.CStr(), html.Length());
    if (out->Failed() || out->Length() != before + html.Length()) {
        html.Release();
        return 0;
    }
    int count = 0;
    TextBuffer link, pattern;
    link.Init();
    pattern.Init();
    for (IdListNode* node = resolved.head; node; node = node->next) {
        if (!BuildAttachmentLink(&link, kind, qid, node->id, token)) continue;
        pattern.Assign("src=\"", 5);
        AppendHtmlEscapedBytes(&pattern, link.CStr(), link.Length());
        pattern.AppendChar('"');
        if (pattern.Failed()) break;
        if (!memmem(html.CStr(), static_cast<size_t>(html.Length()), pattern.CStr(),
                    static_cast<size_t>(pattern.Length())))
            continue;
        count++;
        if (shown) AddOnce(shown, node->id);
    }
    link.Release();
    pattern.Release();
    html.Release();
    return count;
}
