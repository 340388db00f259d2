// hv_converter_records.cpp - lifetimes of the converter's input and result records
// and the move of result rows into attachment parts.
#include "mail/hv_converter_records.h"

#include <cstdlib>
#include <cstring>

namespace {

// Manages the lifetime of the converter's input and result records and moves finished rows into
// attachment parts. List nodes are zeroed allocations that own their text buffers, and one shared
// routine frees all nodes of a list through the function for their type. The input's view only
// borrows from its buffers and has to be refreshed after they change. Moving a row copies its
// fields into a new part, then gives up the row's bytes while the row stays in the result.
template <class Node> void ClearNodes(RowList<Node>* list, void (*freeNode)(Node*))
{
    Node* n = list->first;
    while (n) {
        // freeNode releases the node, so its link has to be read first.
        Node* next = n->next;
        freeNode(n);
        n = next;
    }
    // The index cache is an allocation of its own and must go before the list is reset and the
    // pointer to it lost.
    free(list->indexCache);
    InitRowList(list);
}

// Gives null for an empty buffer, so readers of the view can test the pointer alone. The pointer
// is borrowed and ends with the buffer.
const char* ViewText(const TextBuffer& b)
{
    if (b.Length() <= 0) return nullptr;
    return b.CStr();
}

// Reports nothing itself; the caller has to ask the target for Failed afterwards.
void CopyField(TextBuffer* to, const TextBuffer& from)
{
    to->Assign(from.CStr(), from.Length());
}

}  // namespace

// For fresh storage only: the memset would drop the pointers of a filled input without freeing
// them.
void hvmail_input_init(hvmail_input* in)
{
    memset(in, 0, sizeof(*in));
    InitRowList(&in->parts);
    InitRowList(&in->skippednames);
    InitRowList(&in->priors);
}

// The view also points at the lists inside this same record, so a record copied or moved elsewhere
// needs a new sync.
void hvmail_input_sync_view(hvmail_input* in)
{
    hvmail_input_view& v = in->view;
    v.html = ViewText(in->html);
    v.htmllen = in->html.Length();
    v.htmltoolarge = in->htmltoolarge;
    v.text = ViewText(in->text);
    v.parts = &in->parts;
    v.texthtml = ViewText(in->texthtml);
    v.texthtmllen = in->texthtml.Length();
    v.partsskipped = in->partsskipped;
    v.priors = &in->priors;
}

void hvmail_input_free(hvmail_input* in)
{
    FreeTextItemList(&in->priors);
    hvmail_attachments_clear(&in->skippednames);
    in->texthtml.Release();
    hvmail_attachments_clear(&in->parts);
    in->text.Release();
    in->html.Release();
    in->texthtml.Init();
    in->text.Init();
    in->html.Init();
    // Without this the view would keep pointers into the released buffers.
    hvmail_input_sync_view(in);
}

// The node is linked while still empty, so if filling it fails, clearing the list frees it too.
hvmail_part* hvmail_attachments_append(hvmail_part_list* list)
{
    hvmail_part* part = static_cast<hvmail_part*>(calloc(1, sizeof(hvmail_part)));
    if (!part) return nullptr;
    RowListLinkLast(list, part);
    return part;
}

// Does not unlink the node; it suits nodes outside a list or a list that is being cleared as a
// whole.
void hvmail_attachment_free(hvmail_part* part)
{
    if (!part) return;
    part->filename.Release();
    part->mime.Release();
    part->contentid.Release();
    part->bytes.Release();
    free(part);
}

void hvmail_attachments_clear(hvmail_part_list* list)
{
    ClearNodes(list, hvmail_attachment_free);
}

void hvmail_row_free(hvmail_row* row)
{
    if (!row) return;
    row->filename.Release();
    row->mime.Release();
    row->bytes.Release();
    row->contentid.Release();
    row->sha256hex.Release();
    free(row);
}

void hvmail_rows_clear(hvmail_row_list* list)
{
    ClearNodes(list, hvmail_row_free);
}

void hvmail_result_init(hvmail_result* result)
{
    memset(result, 0, sizeof(*result));
    result->format = 1;
    InitRowList(&result->atts);
    InitRowList(&result->quoted);
    hvmail_counters_init(&result->counters);
}

// Makes a used result ready for another build: unlike the init, it releases what the result holds
// before starting over.
void hvmail_result_reset(hvmail_result* result)
{
    result->format = 1;
    result->content.Release();
    result->content.Init();
    result->text.Release();
    result->text.Init();
    hvmail_rows_clear(&result->atts);
    hvmail_rows_clear(&result->quoted);
    hvmail_counters_init(&result->counters);
}

void hvmail_result_free(hvmail_result* result)
{
    hvmail_rows_clear(&result->quoted);
    hvmail_rows_clear(&result->atts);
    result->text.Release();
    result->content.Release();
    result->text.Init();
    result->content.Init();
}

// The order matters: a quoted file also has an empty content id and would otherwise be called
// "file". Stored pictures carry a minted id and so come out as "inline".
const char* hvmail_row_kind(const hvmail_row* row)
{
    if (row->quotedonly) return "quoted";
    if (row->source == 1) return "source";
    if (row->contentid.Length() == 0) return "file";
    return "inline";
}

namespace {

// Fills a linked part from the row; false when a copy ran out of memory.
bool FillPartFromRow(AttachmentPart* part, hvmail_row* row)
{
    CopyField(&part->filename, row->filename);
    CopyField(&part->contenttype, row->mime);
    CopyField(&part->content, row->bytes);
    CopyField(&part->contentid, row->contentid);
    CopyField(&part->sha256, row->sha256hex);
    part->blobid = 0;
    part->role = row->source == 1 ? 1 : 0;
    return !part->filename.Failed() && !part->contenttype.Failed() && !part->content.Failed() &&
           !part->contentid.Failed() && !part->sha256.Failed();
}

}  // namespace

// Appends a new part at the end or, given before, places it directly ahead of that node, which
// must belong to the same list. Returns 1, or 0 with the new part removed and the row intact.
int InsertResultRowAsAttachmentPart(hvmail_row* row, AttachmentPartList* list, AttachmentPartNode* before)
{
    if (!row || !list) return 0;
    AttachmentPartNode* part = AppendAttachmentPart(list);
    if (!part) return 0;
    if (before && before != part) {
        // Move the new tail node directly before `before`.
        RowListUnlink(list, part);
        // With A, B, C and before = B, the new part gets B as next and A as previous. It never
        // becomes the last node, so the tail needs no change.
        part->next = before;
        part->previous = before->previous;
        if (before->previous)
            before->previous->next = part;
        else
            list->first = part;
        before->previous = part;
        list->count++;
        // Positions after the new part have shifted, so the cached index no longer fits.
        list->cachedCount = -1;
    }
    if (!FillPartFromRow(part, row)) {
        RemoveAttachmentPart(list, part);
        return 0;
    }
    // Given up only after every copy succeeded. The row keeps its name, type and digest, but
    // moving it again would give a part without content.
    row->bytes.Release();
    row->bytes.Init();
    return 1;
}

int AppendResultRowsAsAttachmentParts(hvmail_result* result, AttachmentPartList* list)
{
    if (!list || !result) return -1;
    int appended = 0;
    for (hvmail_row* row = result->atts.first; row; row = row->next) {
        // Parts appended before the failure stay in the list, and their rows have already lost
        // their bytes.
        if (!InsertResultRowAsAttachmentPart(row, list, nullptr)) return -1;
        appended++;
    }
    return appended;
}
