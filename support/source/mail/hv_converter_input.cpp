// hv_converter_input.cpp - hvmail_input_from_recv and hvmail_input_from_held: the
// bodies and the parts a message brings, within the part limits.
#include "mail/hv_converter_input.h"

#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_message_parse.h"
#include "mail/hv_message_parts.h"

namespace {

// Fills one converter input from either a parsed message or a held mail's stored fields. Both
// entry points first empty the fields and counts of an earlier fill, then copy the bodies, then
// append the parts, and stop at the first failed copy. Since they begin by clearing the lists, the
// input must have been initialised before. Each way out, success or failure, ends with
// hvmail_input_sync_view, so the view matches the buffers as they finally stand.
void EmptyFilledFields(hvmail_input* in)
{
    in->html.Free();
    in->text.Free();
    hvmail_attachments_clear(&in->parts);
    in->texthtml.Free();
    hvmail_attachments_clear(&in->skippednames);
}

// Kept apart from emptying the fields because a failed receive clears the fields a second time but
// keeps the counts gathered so far.
void ZeroCounts(hvmail_input* in)
{
    in->htmltoolarge = in->partsskipped = in->skippedoverflow = 0;
    in->partsunsplit = in->partstoodeep = 0;
}

// Lets the callers assign all four fields first and test for a failed copy once.
bool AnyFailed(const hvmail_part* p)
{
    return p->filename.Failed() || p->mime.Failed() || p->contentid.Failed() || p->bytes.Failed();
}

// Records the name of a part over the limits.
bool NoteSkippedName(hvmail_input* in, const TextBuffer& name)
{
    // A part without a name leaves no entry; only partsskipped tells of it.
    if (name.Length() == 0) return true;
    // A full list is no failure: the flag records that more names were left out.
    if (in->skippednames.count >= HVMAIL_SKIPPED_NAMES_MAX) {
        in->skippedoverflow = 1;
        return true;
    }
    hvmail_part* entry = hvmail_attachments_append(&in->skippednames);
    if (!entry) return false;
    entry->filename.Assign(name.CStr(), Utf8CutLength(name.CStr(), name.Length(), HVMAIL_SKIPPED_NAME_BYTES));
    return !entry->filename.Failed();
}

// Text body: the plain part decoded, unwrapped when it is format=flowed.
bool FillText(FetchedMessage* msg, hvmail_input* in)
{
    MimePart* main = MessageMainPart(msg);
    MimePart* plain = FindTextPlainPart(main);
    // A message without a single plain part is no error; the text just stays empty.
    if (!plain || plain->kind != kMimeSingle) return true;
    TextBuffer decoded;
    decoded.Init();
    bool ok = DecodePartText(plain, &decoded) >= 0;
    if (ok && decoded.Length() > 0) {
        MimePart* flowedPart = hvmail_find_text_part(main, 0);
        if (flowedPart && flowedPart->kind == kMimeSingle && flowedPart->format == "flowed") {
            ok = hvmail_unflow_text(decoded.CStr(), decoded.Length(), flowedPart->delsp == "yes", &in->text) == 1;
        } else {
            in->text.Assign(decoded.CStr(), decoded.Length());
            ok = !in->text.Failed();
        }
    }
    decoded.Release();
    return ok;
}

// Parts without data bytes are passed over uncounted, and parts over a limit are counted and noted
// by name. A failed copy ends the loop, and the caller then empties the input.
bool FillParts(FetchedMessage* msg, hvmail_input* in)
{
    MimePart* main = MessageMainPart(msg);
    int32_t count = FetchedMessageCountAttachments(msg);
    int64_t total = 0;
    TextBuffer name;
    name.Init();
    bool ok = true;
    for (int32_t i = 0; i < count && ok; i++) {
        MimePart* part = FetchedMessageAttachment(msg, i);
        if (!part || part->kind != kMimeSingle) continue;
        const TextBuffer* data = MimePartData(part);
        if (!data) {
            ok = false;
            break;
        }
        int64_t size = data->Length();
        if (size <= 0) continue;
        // Read before the limits are tested, because a refused part is recorded by this name. The
        // one buffer serves all parts.
        FetchedMessageAttachmentFileName(msg, i, &name);
        // total grows only with parts that are taken, so after a large part is refused a smaller
        // later one can still fit.
        if (in->parts.count >= HVMAIL_PARTS_MAX || size > HVMAIL_FILE_BYTES_MAX ||
            total + size > HVMAIL_MSG_BYTES_MAX) {
            in->partsskipped++;
            ok = NoteSkippedName(in, name);
            continue;
        }
        hvmail_part* p = hvmail_attachments_append(&in->parts);
        if (!p) {
            ok = false;
            break;
        }
        p->filename.Assign(name.CStr(), name.Length());
        p->mime.Assign(part->type.data(), static_cast<int32_t>(part->type.size()));
        FetchedMessageAttachmentContentId(msg, i, &p->contentid);
        p->bytes.Assign(data->CStr(), data->Length());
        p->inline_ = part->isInline || IsRelatedInlinePart(main, part, 0) ? 1 : 0;
        // The length comparison also catches a copy that came out short without reporting a
        // failure.
        if (AnyFailed(p) || p->bytes.Length() != size) ok = false;
        total += size;
    }
    name.Release();
    return ok;
}

}  // namespace

int hvmail_input_from_recv(FetchedMessage* msg, hvmail_input* in)
{
    EmptyFilledFields(in);
    ZeroCounts(in);
    if (!msg || !msg->parse) {
        hvmail_input_sync_view(in);
        return -1;
    }
    // Structure the parse read as text instead of parts; the ingest's audit line
    // and the self-test report it.
    in->partsunsplit = msg->parse->partsUnsplit;
    in->partstoodeep = msg->parse->partsTooDeep;
    int tooLarge = 0;
    bool ok = FetchedMessageHtmlBody(msg, &in->html, &tooLarge) == 0 && !in->html.Failed();
    in->htmltoolarge = tooLarge;
    if (ok) ok = FillText(msg, in);
    // Only when the HTML was too large and there is no plain text is the HTML part decoded into
    // texthtml, as a source for text.
    if (ok && in->htmltoolarge && in->text.Length() == 0) {
        MimePart* html = FindSingleHtmlPart(msg);
        if (html) ok = DecodePartText(html, &in->texthtml) >= 0;
    }
    if (ok) ok = FillParts(msg, in);
    if (!ok) {
        EmptyFilledFields(in);
        hvmail_input_sync_view(in);
        return -1;
    }
    // The view borrows pointers into the buffers, so it is taken after the last assignment that
    // could move them.
    hvmail_input_sync_view(in);
    return in->parts.count;
}

int hvmail_input_from_held(const char* html, const char* text, const AttachmentPartList* parts, hvmail_input* in)
{
    EmptyFilledFields(in);
    ZeroCounts(in);
    bool ok = true;
    // An empty string is treated like null and leaves the body empty.
    if (html && *html) ok = AssignCStringToBuffer(&in->html, html) >= 0 && !in->html.Failed();
    if (ok && text && *text) ok = AssignCStringToBuffer(&in->text, text) >= 0 && !in->text.Failed();
    for (const AttachmentPartNode* a = parts ? parts->first : nullptr; a && ok; a = a->next) {
        if (a->content.Length() < 1) continue;
        // Only the number of parts is limited here; sizes are not checked, and the names of
        // skipped parts are not recorded.
        if (in->parts.count >= HVMAIL_PARTS_MAX) {
            in->partsskipped++;
            continue;
        }
        hvmail_part* p = hvmail_attachments_append(&in->parts);
        if (!p) {
            ok = false;
            break;
        }
        p->filename.Assign(a->filename.CStr(), a->filename.Length());
        p->mime.Assign(a->contenttype.CStr(), a->contenttype.Length());
        // An id that is too long is dropped, but its part is still taken with an empty contentid.
        if (a->srccid.Length() >= 1 && a->srccid.Length() <= HVMAIL_CONTENT_ID_MAX)
            p->contentid.Assign(a->srccid.CStr(), a->srccid.Length());
        p->bytes.Assign(a->content.CStr(), a->content.Length());
        p->inline_ = a->isinline ? 1 : 0;
        if (AnyFailed(p)) ok = false;
    }
    // texthtml and skippednames were emptied at the start and are not filled on this path, so they
    // need no clearing here.
    if (!ok) {
        in->html.Free();
        in->text.Free();
        hvmail_attachments_clear(&in->parts);
        hvmail_input_sync_view(in);
        return -1;
    }
    hvmail_input_sync_view(in);
    return in->parts.count;
}
