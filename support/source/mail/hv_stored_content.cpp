// hv_stored_content.cpp - attachment links and the display rendering of stored messages.
#include "mail/hv_stored_content.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_escape.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_id_list.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The token is placed in the link without escaping, so only ASCII letters and digits may pass, at
// least one and at most kDownloadTokenMax of them. Allowing "&" or a quote would let it change the
// link.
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

// True means the id is in the list now, whether it was added or already there; false means only
// that no node could be appended.
bool AddOnce(IdList* list, uint64_t id)
{
    if (list->Contains(id)) return true;
    IdListNode* node = list->Append();
    if (!node) return false;
    node->id = id;
    return true;
}

// Writes no terminator and checks no bound. The caller must have room and continue from the
// returned end.
char* AppendText(char* p, const char* text)
{
    size_t n = strlen(text);
    memcpy(p, text, n);
    return p + n;
}

char* AppendDecimal(char* p, uint64_t value)
{
    // Twenty digits hold the largest 64-bit value, 18446744073709551615. Digits come out lowest
    // first, so 305 is stored as 5, 0, 3 and copied back in reverse; the do loop makes 0 print as
    // "0".
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *p++ = digits[--n];
    return p;
}

}  // namespace

int BuildAttachmentLink(TextBuffer* out, int32_t kind, uint64_t qid, uint64_t attid, const char* token)
{
    if (!out) return 0;
    // Formatted by hand: links are built twice for every picture of every message shown.
    char link[96];
    char* p;
    if (kind == kAgentLink) {
        if (qid == 0) return 0;
        // The fixed parts take 7 + 5 + 7 = 19 bytes and three numbers at most 20 each, so 79 of
        // the 96 bytes are used at worst. The portal form below needs at most 59. Recount when
        // adding a part.
        p = AppendText(link, "/agent/");
        p = AppendDecimal(p, kAgentAttachmentPage);
        p = AppendText(p, "?qid=");
        p = AppendDecimal(p, qid);
        p = AppendText(p, "&attid=");
        p = AppendDecimal(p, attid);
        out->Assign(link, static_cast<int32_t>(p - link));
    } else if (kind == kPortalLink) {
        if (!TokenOk(token)) return 0;
        p = AppendText(link, "/?oid=");
        p = AppendDecimal(p, kPortalStatusPage);
        p = AppendText(p, "&attdl=");
        p = AppendDecimal(p, attid);
        p = AppendText(p, "&atok=");
        out->Assign(link, static_cast<int32_t>(p - link));
        // The token goes straight into out, so the size of link doesn't depend on
        // kDownloadTokenMax.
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
        // Content ids are matched only within the message being rendered, so the same id in
        // another message of the list can't supply the picture.
        if (row->mid != work->message->mid || row->attrole != 0) continue;
        // The match is exact, byte for byte and with case. The first matching row decides the
        // result, even when building its link fails.
        if (static_cast<size_t>(row->contentid.Length()) != n || memcmp(row->contentid.CStr(), contentId, n) != 0)
            continue;
        if (!BuildAttachmentLink(src, work->kind, work->qid, row->attachid, work->token)) return 0;
        // The id is noted only after its link was built. RenderStoredContent later rebuilds the
        // links from this list to see which ones reached the output.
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
    // The work record and the resolved list live on this stack frame; the resolver uses them
    // through resolver_ctx while the sanitizer runs below.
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
    // An empty `out` takes the sanitizer's output directly; otherwise it is appended.
    int32_t before = out->Length();
    TextBuffer html;
    html.Init();
    TextBuffer* target = before == 0 ? out : &html;
    // When sanitizing fails, the message's plain text is added in escaped form instead. The result
    // is 0 because that text shows no pictures.
    if (hvmail_sanitize_html(target, message->content.CStr(), message->content.Length(), &opts, nullptr) < 0) {
        html.Release();
        AppendHtmlEscapedBytes(out, message->textcontent.CStr(), message->textcontent.Length());
        return 0;
    }
    if (target == &html) {
        out->Append(html.CStr(), html.Length());
        // The length check confirms that the whole rendering arrived, and it must run before html
        // is released because it needs html.Length().
        bool appended = !out->Failed() && out->Length() == before + html.Length();
        html.Release();
        if (!appended) return 0;
    }
    // One pass over the output: each picture source is compared with the links of the
    // attachments resolved, so the work does not grow with pictures times output size.
    int count = 0;
    std::vector<std::string> links;
    std::vector<char> found;
    TextBuffer link, escaped;
    link.Init();
    escaped.Init();
    // links and found run parallel to the resolved list, one entry per node. A link that can't be
    // built still gets an empty entry, which keeps the indexes aligned and is skipped in the
    // comparison. Links are escaped first, since the "&" before attid stands as "&amp;" in an
    // attribute value.
    for (IdListNode* node = resolved.head; node; node = node->next) {
        escaped.Free();
        if (BuildAttachmentLink(&link, kind, qid, node->id, token))
            AppendHtmlEscapedBytes(&escaped, link.CStr(), link.Length());
        links.emplace_back(escaped.CStr(), static_cast<size_t>(escaped.Length()));
        found.push_back(0);
    }
    link.Release();
    escaped.Release();
    const char* text = out->CStr() + before;
    const char* end = out->CStr() + out->Length();
    for (const char* p = text; !links.empty() && p < end;) {
        const char* hit = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "src=\"", 5));
        if (!hit) break;
        const char* value = hit + 5;
        const char* close = static_cast<const char*>(memchr(value, '"', static_cast<size_t>(end - value)));
        if (!close) break;
        size_t n = static_cast<size_t>(close - value);
        // An entry already found is not compared again, so a picture used twice still counts as
        // one attachment. Sizes are compared before bytes, which rules out a link that is only a
        // prefix of another.
        for (size_t i = 0; i < links.size(); i++)
            if (!found[i] && !links[i].empty() && links[i].size() == n && memcmp(links[i].data(), value, n) == 0)
                found[i] = 1;
        // The search resumes after the closing quote, so text inside an attribute value is never
        // taken for another src.
        p = close + 1;
    }
    size_t i = 0;
    for (IdListNode* node = resolved.head; node; node = node->next, i++) {
        // An attachment can be resolved and still not appear in the final output; only links
        // really present there are counted.
        if (!found[i]) continue;
        count++;
        // shown may already hold ids from earlier calls. Such an id is not added twice but still
        // counts for this message.
        if (shown && !AddOnce(shown, node->id)) break;
    }
    return count;
}
