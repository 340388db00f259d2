// hv_ticket_content.cpp - the assembly of one ticket message's content: the rich
// attempt, the plain-text fallback, the remaining parts as rows, the source copy and
// the notes on what was left out.
#include "mail/hv_ticket_content.h"

#include "mail/hv_content_ids.h"
#include "mail/hv_content_rows.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_quote_trim.h"
#include "mail/hv_visible_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds one ticket message from one mail: TryRich sanitizes the HTML and, if accepted, gives
// format 5; otherwise AssemblePlainText gives format 1. The steps share one hvmail_build_ctx,
// whose candidates record which mail parts became pictures, so that the remaining ones can be
// stored as files afterwards. Order matters: unreferenced pictures are dropped before file rows
// are made, and file rows come before the notes, because the notes report the skipped files.
// Errors gather in fail and ctx->failed, and the build then ends in Fail, which resets the result.
constexpr int32_t kContextBudget = 600;
const char kQuoteNote[] = "[Earlier quoted text was hidden.]";

// The whole tail is replaced except origtxt_kept, which tells whether original.txt was stored and
// does not come from quote detection, so the target's own value is put back.
void CopyQuoteCounters(hvmail_counters* to, const hvmail_counters& from)
{
    to->stats.quote_cut = from.stats.quote_cut;
    int32_t origtxt = to->tail.origtxt_kept;
    to->tail = from.tail;
    to->tail.origtxt_kept = origtxt;
}

void ZeroQuoteCounters(hvmail_counters* c)
{
    hvmail_counters zero;
    hvmail_counters_init(&zero);
    CopyQuoteCounters(c, zero);
}

// Forgets every picture: rows, candidate marks, totals and the picture counters.
void DropPictures(hvmail_build_ctx* ctx, bool clearSeen)
{
    // The next pointer is read before the row is freed. A picture row is recognised by a content
    // id without the source mark.
    hvmail_row* row = ctx->result->atts.first;
    while (row) {
        hvmail_row* next = row->next;
        if (row->contentid.Length() > 0 && !row->source) {
            RowListUnlink(&ctx->result->atts, row);
            hvmail_row_free(row);
        }
        row = next;
    }
    // With clearSeen false the seen marks of the scan pass survive, so a second sanitizer pass
    // still knows which pictures the full HTML referred to. A rejected rich attempt clears them
    // too.
    for (int32_t i = 0; i < ctx->candidatecount; i++) {
        hvmail_candidate& c = ctx->candidates[i];
        c.used = 0;
        c.state = kCandidateUntried;
        if (clearSeen) c.seen = 0;
    }
    // The totals can go straight to zero because this runs inside TryRich, before file rows and
    // source rows are added to the result.
    ctx->picturecount = 0;
    ctx->picturebytes = 0;
    ctx->rowbytes = 0;
    hvmail_counters& k = ctx->result->counters;
    k.stats.pic_as_files = k.stats.pic_placeholders = k.stats.data_images = 0;
}

bool HtmlHasVisibleText(const TextBuffer& html)
{
    // Judged on the plain-text conversion, so markup alone does not count as visible. A failed
    // conversion counts as not visible.
    TextBuffer text;
    text.Init();
    bool visible = hvmail_html_to_text(&text, html.CStr(), html.Length(), 0, HVMAIL_TEXT_MAX, nullptr) >= 0 &&
                   HasVisibleText(text.CStr());
    text.Release();
    return visible;
}

void SetSpaceIfInvisible(TextBuffer* text)
{
    if (!HasVisibleText(text->CStr())) text->Assign(" ", 1);
}

// The input's HTML, or its repaired copy when it holds C1 pairs.
int RepairedHtml(const char* html, int64_t length, TextBuffer* repaired, const char** text)
{
    *text = html;
    // Only a return of 1 switches *text to the repaired copy. The pointer then belongs to that
    // buffer, which must outlive its use.
    int rc = hvmail_repair_c1(html, length, repaired);
    if (rc == 1) *text = repaired->CStr();
    return rc;
}

// Rich attempt; true when the content was accepted. *fail set on failure.
bool TryRich(const hvmail_input_view* v, int kind, hvmail_build_ctx* ctx, bool* fail)
{
    hvmail_result* r = ctx->result;
    TextBuffer repaired, out;
    repaired.Init();
    out.Init();
    const char* html = nullptr;
    if (RepairedHtml(v->html, v->htmllen, &repaired, &html) < 0) {
        *fail = true;
        return false;
    }
    // The pointer tells which text was chosen: if it is still the input, the input's length holds,
    // otherwise the repaired copy's.
    int64_t length = html == v->html ? v->htmllen : repaired.Length();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    opts.resolve_source = hvmail_picture_callback;
    opts.resolver_ctx = ctx;
    unsigned char* actions = nullptr;
    int32_t unitCount = 0;
    hvmail_counters quotes;
    hvmail_counters_init(&quotes);
    if (kind == HVMAIL_REPLY) {
        // A first pass over the uncut HTML, with scanonly set for the picture callback; its output
        // is discarded by the real pass below. It has to run without unit states, because pictures
        // inside quotes would otherwise be missed, and the file loop later relies on the seen
        // marks to tell quoted pictures from ordinary attachments.
        ctx->scanonly = 1;
        hvmail_sanitize_html(&out, html, length, &opts, nullptr);
        ctx->scanonly = 0;
        int q = hvmail_detect_html_quotes(html, length, v->priors, &actions, &unitCount, &quotes);
        if (q < 0) {
            *fail = true;
            repaired.Release();
            out.Release();
            return false;
        }
        // Recorded at once, so the value is kept even if no quote is cut or the cut is given up
        // below.
        r->counters.tail.quote_priors = quotes.tail.quote_priors;
        if (q > 0) {
            opts.unit_states = actions;
            opts.unit_count = unitCount;
            opts.context_budget = kContextBudget;
        } else {
            free(actions);
            actions = nullptr;
        }
    }
    hvmail_rich_counters rich;
    memset(&rich, 0, sizeof rich);
    int rc = hvmail_sanitize_html(&out, html, length, &opts, &rich);
    bool actionsUsed = actions != nullptr;
    // The actions are indexed by unit, so they fit only if the sanitizer counted as many units as
    // the detection did. With 12 detected and 11 counted, states could hit the wrong blocks. The
    // pictures of that pass are then dropped and the HTML is sanitized again with nothing cut,
    // which keeps the quotes rather than losing new text.
    if (actions && !ctx->failed && (rc < 0 || rich.units != unitCount)) {
        DropPictures(ctx, false);
        opts.unit_states = nullptr;
        opts.unit_count = 0;
        opts.context_budget = 0;
        actionsUsed = false;
        rc = hvmail_sanitize_html(&out, html, length, &opts, &rich);
    }
    free(actions);
    repaired.Release();
    if (ctx->failed) {
        *fail = true;
        out.Release();
        return false;
    }
    // A result that is empty, over HVMAIL_HTML_MAX or without visible text is refused, and the
    // caller falls back to plain text.
    bool accepted = rc >= 0 && out.Length() >= 1 && out.Length() <= HVMAIL_HTML_MAX && HtmlHasVisibleText(out);
    if (accepted) {
        r->content.Release();
        // The content takes over the buffer of out, so out is not released on this path.
        r->content = out;
        r->counters.rich = rich;
        r->counters.stats.remote_blocked = rich.remote_blocked;
        r->counters.stats.tracking_dropped = rich.tracking_dropped;
        // The quote counters are taken over only when the cut was really applied; after the uncut
        // second pass they would report a removal that did not happen.
        if (actionsUsed) {
            int32_t priors = r->counters.tail.quote_priors;
            CopyQuoteCounters(&r->counters, quotes);
            r->counters.tail.quote_priors = priors;
        }
        r->counters.stats.pic_placeholders = rich.img_placeholder;
        return true;
    }
    out.Release();
    // A refused attempt must leave no picture rows or marks behind, so that the parts become
    // ordinary files in the plain-text message.
    DropPictures(ctx, true);
    return false;
}

// Drops stored pictures the content no longer references; the number dropped.
int DropUnreferencedPictures(hvmail_build_ctx* ctx)
{
    hvmail_result* r = ctx->result;
    int dropped = 0;
    hvmail_row* row = r->atts.first;
    while (row) {
        hvmail_row* next = row->next;
        if (row->contentid.Length() > 0 && !row->source &&
            !ContentReferencesCid(r->content.CStr(), r->content.Length(), row->contentid.CStr())) {
            // The picture's entry stays in the array with length -1, because candidates refer to
            // pictures by index. Candidates tied to it go back to untried, so the later file loop
            // handles them again instead of losing the part.
            for (int32_t p = 0; p < ctx->picturecount; p++) {
                hvmail_picture& pic = ctx->pictures[p];
                if (pic.length < 0 || strcmp(pic.id, row->contentid.CStr()) != 0) continue;
                for (int32_t i = 0; i < ctx->candidatecount; i++) {
                    hvmail_candidate& c = ctx->candidates[i];
                    if ((c.state == kCandidatePicture || c.state == kCandidateMatched) && c.picture == p) {
                        c.state = kCandidateUntried;
                        c.used = 0;
                    }
                }
                pic.length = -1;
            }
            ctx->picturebytes -= row->bytes.Length();
            ctx->rowbytes -= row->bytes.Length();
            RowListUnlink(&r->atts, row);
            hvmail_row_free(row);
            dropped++;
        }
        row = next;
    }
    if (dropped) {
        // The remaining pictures are renumbered in list order to close the gaps: if image2.jpg was
        // dropped, image1.png stays and image3.png becomes image2.png. A name without an extension
        // gets "bin".
        int n = 1;
        for (hvmail_row* rr = r->atts.first; rr; rr = rr->next) {
            if (rr->contentid.Length() == 0 || rr->source) continue;
            const char* dot = strrchr(rr->filename.CStr(), '.');
            char name[64];
            snprintf(name, sizeof name, "image%d.%s", n++, dot && dot[1] ? dot + 1 : "bin");
            AssignCStringToBuffer(&rr->filename, name);
            if (rr->filename.Failed()) ctx->failed = 1;
        }
    }
    return dropped;
}

// Text derived from HTML (format 1). false on failure.
bool TextFromHtml(const char* source, int64_t length, int kind, const TextItemList* priors, hvmail_result* r)
{
    TextBuffer cut, repaired, sanitized;
    cut.Init();
    repaired.Init();
    sanitized.Init();
    bool ok = true;
    if (length > HVMAIL_HTML_MAX) {
        // Moves the cut back to the start of a UTF-8 character. If a three-byte character starts
        // at HVMAIL_HTML_MAX - 1, the byte at the limit is a continuation byte, so n steps back by
        // one and the whole character is left out.
        int64_t n = HVMAIL_HTML_MAX;
        while (n > 0 && (static_cast<unsigned char>(source[n]) & 0xC0) == 0x80) n--;
        length = n;
    }
    const char* html = source;
    int rc = hvmail_repair_c1(source, length, &repaired);
    if (rc < 0) ok = false;
    if (rc == 1) {
        html = repaired.CStr();
        length = repaired.Length();
    }
    // No picture callback is set here, since the sanitized HTML is just an intermediate step
    // towards text.
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    unsigned char* actions = nullptr;
    int32_t unitCount = 0;
    hvmail_counters quotes;
    hvmail_counters_init(&quotes);
    if (ok && kind == HVMAIL_REPLY) {
        int q = hvmail_detect_html_quotes(html, length, priors, &actions, &unitCount, &quotes);
        if (q < 0) ok = false;
        if (q > 0) {
            opts.unit_states = actions;
            opts.unit_count = unitCount;
            opts.context_budget = kContextBudget;
        }
    }
    bool actionsUsed = false;
    if (ok) {
        hvmail_rich_counters rich;
        memset(&rich, 0, sizeof rich);
        int s = hvmail_sanitize_html(&sanitized, html, length, &opts, &rich);
        actionsUsed = actions != nullptr;
        // The same guard as in TryRich: on an error or a differing unit count, the pass is
        // repeated without cutting quotes.
        if (actions && (s < 0 || rich.units != unitCount)) {
            opts.unit_states = nullptr;
            opts.unit_count = 0;
            opts.context_budget = 0;
            actionsUsed = false;
            s = hvmail_sanitize_html(&sanitized, html, length, &opts, &rich);
        }
        if (s < 0) ok = false;
    }
    free(actions);
    int textCut = 0;
    if (ok && hvmail_html_to_text(&r->text, sanitized.CStr(), sanitized.Length(), 0, HVMAIL_TEXT_MAX, &textCut) < 0)
        ok = false;
    if (ok) {
        r->counters.stats.text_from_html = 1;
        if (textCut) r->counters.stats.text_cut = 1;
        // When nothing was cut, the quote counters are cleared, so leftovers of an earlier step
        // cannot lead to a note about hidden text. The priors count is set afterwards because both
        // branches overwrite it.
        if (actionsUsed)
            CopyQuoteCounters(&r->counters, quotes);
        else
            ZeroQuoteCounters(&r->counters);
        r->counters.tail.quote_priors = quotes.tail.quote_priors;
        SetSpaceIfInvisible(&r->text);
    }
    cut.Release();
    repaired.Release();
    sanitized.Release();
    return ok;
}

bool AssemblePlainText(const hvmail_input_view* v, int kind, hvmail_result* r)
{
    // HTML is used only when the mail has no text body: first the HTML body, even one too large
    // for TryRich, then texthtml. With neither, the empty text ends up as a single space.
    if (!v->text || !*v->text) {
        if (v->htmllen > 0) return TextFromHtml(v->html, v->htmllen, kind, v->priors, r);
        if (v->texthtmllen > 0) return TextFromHtml(v->texthtml, v->texthtmllen, kind, v->priors, r);
    }
    const char* text = v->text ? v->text : "";
    int64_t length = static_cast<int64_t>(strlen(text));
    TextBuffer repaired;
    repaired.Init();
    int rc = hvmail_repair_c1(text, length, &repaired);
    if (rc < 0) return false;
    if (rc == 1) {
        text = repaired.CStr();
        length = repaired.Length();
    }
    bool ok = true;
    if (kind == HVMAIL_REPLY) {
        ok = hvmail_trim_text_quotes(text, v->priors, &r->text, &r->counters) >= 0;
    } else {
        r->text.Assign(text, static_cast<int32_t>(length));
        ok = !r->text.Failed();
    }
    repaired.Release();
    if (!ok) return false;
    // The limit is applied after the quotes are trimmed, so removed quotes do not use up room
    // meant for the new text.
    int cut = hvmail_cut_text(&r->text, HVMAIL_TEXT_MAX);
    if (cut < 0) return false;
    if (cut == 1) r->counters.stats.text_cut = 1;
    SetSpaceIfInvisible(&r->text);
    return true;
}

void AppendNotesRich(hvmail_result* r, int32_t other)
{
    // The notes are appended as HTML paragraphs, and the content is then sanitized once more. That
    // pass gets no counters, so the numbers of the first pass stay valid. If it fails, the content
    // with its appended notes is kept.
    hvmail_counters& k = r->counters;
    bool any = false;
    if (k.rich.capped >= 1) {
        r->content.AppendCStr("<p>[This email was shortened.]</p>");
        any = true;
    }
    if (k.stats.quote_cut) {
        r->content.AppendCStr("<p>[Earlier quoted text was hidden.]</p>");
        k.stats.quote_note = 1;
        any = true;
    }
    if (other > 0) {
        char note[128];
        snprintf(note, sizeof note, "<p>[%d attached file(s) were over the size limits and were not stored.]</p>",
                 other);
        r->content.AppendCStr(note);
        k.stats.files_noted = other;
        any = true;
    }
    if (!any) return;
    TextBuffer again;
    again.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH | HVMAIL_HTML_SIZES;
    opts.resolve_source = hvmail_note_pass_callback;
    if (hvmail_sanitize_html(&again, r->content.CStr(), r->content.Length(), &opts, nullptr) >= 0) {
        r->content.Release();
        r->content = again;
    } else {
        again.Release();
    }
}

bool AppendNotesPlain(hvmail_result* r, int kind, int32_t other)
{
    hvmail_counters& k = r->counters;
    bool h = kind == HVMAIL_REPLY && k.stats.quote_cut;
    char f[128] = "";
    if (other > 0) snprintf(f, sizeof f, "[%d attached file(s) were over the size limits and were not stored.]", other);
    if (!h && !f[0]) return true;
    if (HasVisibleText(r->text.CStr())) {
        // Room for the notes is taken off before they are appended, so the text with its notes
        // stays within the limit. The quote note is 33 characters plus two line feeds, hence 35;
        // the file note for 3 files is 67 plus 2. With both, the text is cut to HVMAIL_TEXT_MAX -
        // 104.
        int32_t budget = HVMAIL_TEXT_MAX - (h ? 35 : 0) - (f[0] ? static_cast<int32_t>(strlen(f)) + 2 : 0);
        int cut = hvmail_cut_text(&r->text, budget);
        if (cut < 0) return false;
        if (cut == 1) k.stats.text_cut = 1;
        if (h) {
            r->text.AppendCStr("\n\n");
            r->text.AppendCStr(kQuoteNote);
        }
        if (f[0]) {
            r->text.AppendCStr("\n\n");
            r->text.AppendCStr(f);
        }
    } else {
        // The text is just blanks here, so it is replaced by the notes instead of leaving empty
        // lines above them.
        r->text.Free();
        if (h) r->text.AppendCStr(kQuoteNote);
        if (h && f[0]) r->text.AppendCStr("\n\n");
        if (f[0]) r->text.AppendCStr(f);
    }
    if (h) k.stats.quote_note = 1;
    if (f[0]) k.stats.files_noted = other;
    return true;
}

int Fail(hvmail_result* r)
{
    // The reset also discards rows and content that were already built, so a caller never sees
    // half a message.
    hvmail_result_reset(r);
    r->text.Assign(" ", 1);
    return -1;
}

}  // namespace

int hvmail_build_ticket_content(const hvmail_input_view* v, int kind, hvmail_result* r)
{
    if (!r) return -1;
    hvmail_result_reset(r);
    if ((kind != HVMAIL_NEWTICKET && kind != HVMAIL_REPLY) || !v || v->htmllen < 0 || (v->htmllen > 0 && !v->html))
        return Fail(r);
    // Zeroed memory matters: the counts, totals and flags such as failed and scanonly have to
    // start at 0.
    hvmail_build_ctx* ctx = static_cast<hvmail_build_ctx*>(calloc(1, sizeof(hvmail_build_ctx)));
    if (!ctx) return Fail(r);
    ctx->result = r;
    hvmail_counters& k = r->counters;
    // Parts without bytes are ignored and not counted. Parts beyond HVMAIL_PARTS_MAX are counted
    // as skipped and show up in the note about files not stored.
    for (const hvmail_part* p = v->parts ? v->parts->first : nullptr; p; p = p->next) {
        if (p->bytes.Length() < 1) continue;
        if (ctx->candidatecount >= HVMAIL_PARTS_MAX) {
            k.stats.files_skipped++;
            continue;
        }
        ctx->candidates[ctx->candidatecount++].part = p;
    }
    // Includes HTML that was too large to be passed on, so html_fallback is also set for mails
    // whose rich version was never tried.
    bool hadHtml = v->htmllen > 0 || v->htmltoolarge;
    bool fail = false;
    bool rich = false;
    if (v->htmllen >= 1 && v->htmllen <= HVMAIL_HTML_MAX && !v->htmltoolarge) rich = TryRich(v, kind, ctx, &fail);
    int dropped = 0;
    if (!fail && rich) {
        r->format = 5;
        dropped = DropUnreferencedPictures(ctx);
    } else if (!fail) {
        if (hadHtml) k.stats.html_fallback = 1;
        r->format = 1;
        r->content.Free();
        if (!AssemblePlainText(v, kind, r)) fail = true;
    }
    int32_t fileCounter = 0;
    for (int32_t i = 0; i < ctx->candidatecount && !fail && !ctx->failed; i++) {
        hvmail_candidate& c = ctx->candidates[i];
        // These candidates are already in the message as pictures, so a file row would store them
        // twice.
        if (c.state == kCandidatePicture || c.state == kCandidateMatched) continue;
        // In a reply, a picture that was seen in the full HTML but not used after the cut belonged
        // to the quoted part. It is merely counted when its id was minted by this service or when
        // a stored picture has the same length and SHA-256; otherwise it is kept as a row with the
        // last argument 1.
        if (r->format == 5 && kind == HVMAIL_REPLY && c.seen && !c.used) {
            const TextBuffer& id = c.part->contentid;
            if (IsServiceMintedId(id.CStr(), id.Length())) {
                k.stats.pic_quoted++;
                continue;
            }
            if (!HashCandidate(ctx, &c)) break;
            bool stored = false;
            // Dropped pictures have length -1 and cannot match, since candidates hold at least one
            // byte.
            for (int32_t p = 0; p < ctx->picturecount; p++)
                if (ctx->pictures[p].length == c.part->bytes.Length() &&
                    strcmp(ctx->pictures[p].sha256hex, c.sha256hex) == 0)
                    stored = true;
            if (stored) {
                k.stats.pic_quoted++;
                continue;
            }
            hvmail_add_file_row(ctx, &c, &fileCounter, 1);
            continue;
        }
        hvmail_add_file_row(ctx, &c, &fileCounter, 0);
    }
    if (!fail && !ctx->failed) {
        if (v->htmllen > 0) {
            int s = hvmail_add_source_row(ctx, v->html, v->htmllen, "original.html", "text/html");
            if (s == 1) k.stats.orig_kept = 1;
            if (s == 0) k.stats.orig_skipped = 1;
        } else if (v->htmltoolarge) {
            k.stats.orig_skipped = 1;
        }
    }
    // Keeps the untrimmed text when quotes were removed from a plain-text reply and original.html
    // was not stored, since the removed part would otherwise be lost.
    if (!fail && !ctx->failed && r->format == 1 && kind == HVMAIL_REPLY && !k.stats.text_from_html &&
        k.tail.quote_units_removed > 0 && !k.stats.orig_kept && v->text && *v->text) {
        if (hvmail_add_source_row(ctx, v->text, static_cast<int64_t>(strlen(v->text)), "original.txt", "text/plain") ==
            1)
            k.tail.origtxt_kept = 1;
    }
    if (!fail && !ctx->failed) {
        // Read after the file loop, so that files skipped there are included. A negative
        // partsskipped counts as 0.
        int32_t other = (v->partsskipped > 0 ? v->partsskipped : 0) + k.stats.files_skipped;
        if (r->format == 5) {
            AppendNotesRich(r, other);
            int textCut = 0;
            // The text version is derived after the notes were added, so it contains them too.
            if (hvmail_html_to_text(&r->text, r->content.CStr(), r->content.Length(), 0, HVMAIL_TEXT_MAX, &textCut) < 0)
                fail = true;
            if (textCut) k.stats.text_cut = 1;
            SetSpaceIfInvisible(&r->text);
        } else if (!AppendNotesPlain(r, kind, other)) {
            fail = true;
        }
    }
    // picturecount still includes dropped pictures, because their entries stay in the array.
    k.stats.pictures = ctx->picturecount - dropped;
    bool failed = fail || ctx->failed || r->content.Failed() || r->text.Failed();
    free(ctx);
    if (failed) return Fail(r);
    // Rows alone are enough for a 1, even if the text is a single space.
    if (r->format == 5 || r->atts.count > 0 || r->quoted.count > 0) return 1;
    return HasVisibleText(r->text.CStr()) ? 1 : 0;
}
