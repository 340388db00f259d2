// hv_inline_pictures.cpp - the marker table, the picture resolver the sanitizer calls, and
// the checks that keep or take back each new picture.
#include "mail/hv_inline_pictures.h"

#include "core/hv_chunk_buffer.h"
#include "core/hv_text_buffer.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_picture_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pictures that a message's HTML names by marker are turned into attachment parts with newly
// minted content ids. Uploads with a valid marker name first go into a hash table; the sanitizer
// then calls the resolver for picture references, and the resolver checks, copies and registers
// each upload. Afterwards, new parts that the finished HTML does not mention are taken out again.
// The table, limits and running totals travel through the sanitizer in one context structure. On
// failure the parts added by this call are removed.
constexpr uint32_t kSlots = 512;
constexpr int32_t kMaxEntries = 384;
// Uploads can fill at most half of the 384 entries, which leaves room to remember ids that the
// HTML names without an upload.
constexpr int32_t kMostConsidered = 192;

enum EntryState : int8_t {
    // Zero, so a table from calloc starts with its entries in this state.
    kNew = 0,
    kConverted = 1,
    kFailed = -1
};

// The name is the marker without its extension. A null upload means that no single upload stands
// for it, either because none came or because several did. The part belongs to the attachment
// list, not to the entry.
struct MarkerEntry {
    bool used;
    EntryState state;
    char name[kPictureMarkerMax + 1];
    const PictureUpload* upload;
    AttachmentPartNode* part;
    int32_t width;
    int32_t height;
};

struct MarkerTable {
    MarkerEntry slots[kSlots];
    int32_t count;
};

uint32_t Fnv1a(const char* s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

MarkerEntry* FindEntry(MarkerTable* t, const char* name)
{
    // Linear probing from the hash; the mask works because 512 is a power of two. Entries are
    // never removed, so the first unused slot proves that the name is absent.
    for (uint32_t i = 0, slot = Fnv1a(name) & (kSlots - 1); i < kSlots; i++, slot = (slot + 1) & (kSlots - 1)) {
        MarkerEntry& e = t->slots[slot];
        if (!e.used) return nullptr;
        if (strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

// Null when the table is full or the name too long.
MarkerEntry* AddEntry(MarkerTable* t, const char* name)
{
    size_t n = strlen(name);
    // Stopping at 384 of 512 slots keeps free slots in the table, which ends unsuccessful searches
    // early. Duplicates are not checked, so callers search first.
    if (n > static_cast<size_t>(kPictureMarkerMax) || t->count >= kMaxEntries) return nullptr;
    for (uint32_t i = 0, slot = Fnv1a(name) & (kSlots - 1); i < kSlots; i++, slot = (slot + 1) & (kSlots - 1)) {
        MarkerEntry& e = t->slots[slot];
        if (e.used) continue;
        e.used = true;
        memcpy(e.name, name, n + 1);
        t->count++;
        return &e;
    }
    return nullptr;
}

struct PictureExtraction {
    MarkerTable* table;
    const PictureLimits* limits;
    int32_t mode;
    bool tooMany;
    bool failed;
    TextBuffer* failedName;
    int32_t reason;
    int32_t skipped;
    int32_t made;
    int64_t taken;
    AttachmentPartList* pictures;
};

// A marker is counted once however often the HTML repeats it, because its entry remembers the
// failure; without an entry each call counts. The first reason is the one kept. Best effort only
// adds to the skipped count, while all-or-nothing marks the whole run as failed and keeps the
// first name.
void RecordFailure(PictureExtraction* x, MarkerEntry* entry, int32_t reason, const char* name)
{
    if (entry) {
        if (entry->state == kFailed) return;
        entry->state = kFailed;
    }
    if (x->reason == 0) x->reason = reason;
    if (x->mode == kPicturesBestEffort) {
        x->skipped++;
    } else if (!x->failed) {
        x->failed = true;
        if (x->failedName) AssignCStringToBuffer(x->failedName, name && *name ? name : "picture");
    }
}

void NameOfFailure(const MarkerEntry* entry, const char* id, char* out, size_t size)
{
    if (entry && entry->upload && entry->upload->fileName && entry->upload->fileName[0])
        snprintf(out, size, "%s", entry->upload->fileName);
    else
        snprintf(out, size, "cid:%s", id);
}

// Returns 1 with the new "cid:" address and the size in pixels, or 0 when the picture cannot be
// used. In all-or-nothing mode the first failure makes later calls return at once, since the
// result will be discarded.
int ResolveUploadedPicture(void* ctx, const char* id, TextBuffer* src, int* width, int* height, TextBuffer*)
{
    PictureExtraction* x = static_cast<PictureExtraction*>(ctx);
    if (x->mode == kPicturesAllOrNothing && x->failed) return 0;
    char name[512];
    MarkerEntry* entry = FindEntry(x->table, id);
    if (!entry) {
        NameOfFailure(nullptr, id, name, sizeof name);
        // The unknown id is stored so that a second reference to it finds a failed entry and is
        // not counted again.
        MarkerEntry* added = AddEntry(x->table, id);
        RecordFailure(x, added, x->tooMany ? kPictureTooMany : kPictureMissing, name);
        return 0;
    }
    NameOfFailure(entry, id, name, sizeof name);
    if (x->tooMany) {
        RecordFailure(x, entry, kPictureTooMany, name);
        return 0;
    }
    if (entry->state == kFailed) return 0;
    // A repeated reference shares the part already made, so it uses up neither the picture count
    // nor the byte total.
    if (entry->state == kConverted) {
        src->AppendCStr("cid:");
        src->AppendCStr(entry->part->contentid.CStr());
        *width = entry->width;
        *height = entry->height;
        return 1;
    }
    const PictureUpload* up = entry->upload;
    // The first matching check gives the reason. Reaching a limit exactly is allowed: with 900
    // bytes taken and a total of 1000, an upload of 100 passes and one of 101 gives kPictureTotal.
    int32_t reason = 0;
    if (!up || !up->content)
        reason = kPictureMissing;
    else if (up->size <= 0)
        reason = kPictureDamaged;
    else if (up->size > x->limits->maxBytesEach)
        reason = kPictureTooLarge;
    else if (x->made + 1 > x->limits->maxPictures)
        reason = kPictureTooMany;
    else if (x->taken + up->size > x->limits->maxBytesTotal)
        reason = kPictureTotal;
    if (reason) {
        RecordFailure(x, entry, reason, name);
        return 0;
    }
    // The part joins the list before its content is known to be good, so each later failure has to
    // remove it again.
    AttachmentPartNode* part = AppendAttachmentPart(x->pictures);
    if (!part) {
        RecordFailure(x, entry, kPictureNotAdded, name);
        return 0;
    }
    int32_t size = static_cast<int32_t>(up->size);
    part->content.ResizeZeroed(size);
    const char* type = nullptr;
    const char* ext = nullptr;
    int32_t w = 0, h = 0;
    char cid[kMintedIdBuffer];
    // The order matters: the header is probed only after the full number of bytes was copied, and
    // an id is minted only for a picture whose header was accepted.
    if (part->content.Failed() || part->content.Length() != size ||
        up->content->CopyOut(part->content.data, size) != size)
        reason = kPictureNotAdded;
    else if (!ProbePictureHeader(reinterpret_cast<const unsigned char*>(part->content.data), size, &type, &ext, &w, &h))
        reason = kPictureDamaged;
    else if (MintPictureContentId(cid) != 1)
        reason = kPictureNotAdded;
    if (!reason) {
        char file[32];
        // Name and type come from the running number and the probed header, not from the upload's
        // file name: the first PNG becomes "image1.png".
        snprintf(file, sizeof file, "image%d.%s", x->made + 1, ext);
        AssignCStringToBuffer(&part->filename, file);
        AssignCStringToBuffer(&part->contenttype, type);
        AssignCStringToBuffer(&part->contentid, cid);
        part->role = 0;
        if (ComputeAttachmentSha256(part) != 1 || part->filename.Failed() || part->contenttype.Failed() ||
            part->contentid.Failed())
            reason = kPictureNotAdded;
    }
    if (reason) {
        RemoveAttachmentPart(x->pictures, part);
        RecordFailure(x, entry, reason, name);
        return 0;
    }
    // The totals move only after the last check, so a rejected upload takes nothing from the
    // limits.
    x->made++;
    x->taken += size;
    entry->state = kConverted;
    entry->part = part;
    entry->width = w;
    entry->height = h;
    src->AppendCStr("cid:");
    src->AppendCStr(cid);
    *width = w;
    *height = h;
    return 1;
}

// The parts appended after `before` (null: the whole list).
AttachmentPartNode* FirstNew(AttachmentPartList* list, AttachmentPartNode* before)
{
    return before ? before->next : list->first;
}

void RemoveNew(AttachmentPartList* list, AttachmentPartNode* before)
{
    AttachmentPartNode* p = FirstNew(list, before);
    while (p) {
        // The successor is read first because the removal takes the node out of the list.
        AttachmentPartNode* next = p->next;
        RemoveAttachmentPart(list, p);
        p = next;
    }
}

}  // namespace

// Accepts "hvinline-", eight lower-case hex digits, a dash, one to three digits and a png, jpg or
// gif extension. The key is the part before the dot: "hvinline-0a1b2c3d-12.png" gives
// "hvinline-0a1b2c3d-12", 20 characters, so out needs at least 21 bytes. A null out only tests the
// name.
int ParseInlinePictureMarker(const char* name, char* out, int32_t outSize)
{
    if (!name) return 0;
    // The bounded count stops early on overlong names. Later reads stay inside the string because
    // its terminator fails each character test.
    size_t n = strnlen(name, kPictureMarkerMax + 1);
    if (n > static_cast<size_t>(kPictureMarkerMax) || strncmp(name, "hvinline-", 9) != 0) return 0;
    size_t p = 9;
    for (int i = 0; i < 8; i++, p++)
        if (!((name[p] >= '0' && name[p] <= '9') || (name[p] >= 'a' && name[p] <= 'f'))) return 0;
    if (name[p++] != '-') return 0;
    size_t digits = 0;
    while (name[p] >= '0' && name[p] <= '9') p++, digits++;
    if (digits < 1 || digits > 3 || name[p] != '.') return 0;
    size_t keyLength = p;
    const char* ext = name + p + 1;
    if (strcmp(ext, "png") != 0 && strcmp(ext, "jpg") != 0 && strcmp(ext, "gif") != 0) return 0;
    if (out) {
        if (outSize <= 0 || keyLength >= static_cast<size_t>(outSize)) return 0;
        memcpy(out, name, keyLength);
        out[keyLength] = 0;
    }
    return 1;
}

int ExtractInlinePictures(const PictureUpload* uploads, TextBuffer* html, AttachmentPartList* pictures,
                          const PictureLimits* limits, int32_t mode, int32_t* skipped, TextBuffer* failedName,
                          int32_t* reason, hvmail_rich_counters* counters)
{
    // Results are reset before the arguments are checked, so a call refused with -1 leaves no old
    // values behind.
    if (skipped) *skipped = 0;
    if (reason) *reason = 0;
    if (failedName) failedName->Free();
    if (counters) memset(counters, 0, sizeof *counters);
    if (!html || !pictures || !limits || (mode != kPicturesAllOrNothing && mode != kPicturesBestEffort)) return -1;

    MarkerTable* table = static_cast<MarkerTable*>(calloc(1, sizeof(MarkerTable)));
    if (!table) return -1;
    PictureExtraction x = {table, limits, mode, false, false, failedName, 0, 0, 0, 0, pictures};
    // Marks the border between the caller's parts and the new ones; null means the list was empty
    // and everything in it will be new.
    AttachmentPartNode* before = pictures->last;

    // Twenty markers beyond the picture limit are tolerated, since uploads may go unused in the
    // HTML. A limit of 30 considers 50 markers, and the 51st counts as too many; the result stays
    // between 20 and 192.
    int32_t considered = limits->maxPictures + 20;
    if (considered < 20) considered = 20;
    if (considered > kMostConsidered) considered = kMostConsidered;
    int32_t markers = 0;
    bool ok = true;
    for (const PictureUpload* up = uploads; up && ok; up = up->next) {
        char key[kPictureMarkerMax + 1];
        if (!ParseInlinePictureMarker(up->fileName, key, sizeof key)) continue;
        if (++markers > considered) {
            if (mode == kPicturesAllOrNothing) {
                RecordFailure(&x, nullptr, kPictureTooMany, up->fileName);
                ok = false;
            } else {
                x.tooMany = true;
            }
            break;
        }
        MarkerEntry* e = FindEntry(table, key);
        if (e) {
            // Two uploads with the same key are ambiguous, so neither is used and a reference to
            // them is reported as missing. The extension is not part of the key, so a png and a
            // gif can collide.
            e->upload = nullptr;
            continue;
        }
        e = AddEntry(table, key);
        if (!e) {
            ok = false;
            break;
        }
        e->upload = up;
    }

    TextBuffer out;
    out.Init();
    int rc = -1;
    if (ok) {
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 1);
        opts.resolve_cid = ResolveUploadedPicture;
        opts.resolver_ctx = &x;
        // The sanitized text goes to a separate buffer, so the caller's HTML stays as it was until
        // the pictures have been checked.
        rc = hvmail_sanitize_html(&out, html->CStr(), html->Length(), &opts, counters);
    }
    int result = -1;
    if (ok && rc >= 0 && !x.failed) {
        bool removed = false;
        AttachmentPartNode* p = FirstNew(pictures, before);
        while (p) {
            AttachmentPartNode* next = p->next;
            // The resolver may have made a part whose address did not reach the final text; an
            // attachment that nothing displays is dropped.
            if (!ContentReferencesCid(out.CStr(), out.Length(), p->contentid.CStr())) {
                if (x.reason == 0) x.reason = kPictureNotAdded;
                if (mode == kPicturesBestEffort) x.skipped++;
                RemoveAttachmentPart(pictures, p);
                // Keeps the return value equal to the number of new parts still in the list.
                x.made--;
                removed = true;
            }
            p = next;
        }
        if (removed && mode == kPicturesBestEffort) {
            int number = 0;
            // Closes gaps in the numbering: image1.png and image3.jpg become image1.png and
            // image2.jpg, with the extensions kept.
            for (p = FirstNew(pictures, before); p; p = p->next) {
                const char* dot = strrchr(p->filename.CStr(), '.');
                char ext[16];
                snprintf(ext, sizeof ext, "%s", dot && dot[1] ? dot + 1 : "png");
                char file[32];
                snprintf(file, sizeof file, "image%d.%s", ++number, ext);
                AssignCStringToBuffer(&p->filename, file);
            }
        }
        html->Assign(out.CStr(), out.Length());
        if (html->Failed()) {
            RemoveNew(pictures, before);
        } else {
            if (skipped) *skipped = x.skipped;
            if (reason) *reason = x.reason;
            result = x.made;
        }
    }
    if (result < 0) {
        RemoveNew(pictures, before);
        // Names the whole message when the sanitizer failed without a particular picture having
        // been blamed.
        if (failedName && failedName->Length() == 0 && rc < 0 && ok) AssignCStringToBuffer(failedName, "the message");
        // A failure on this path reports a nonzero reason even if the resolver recorded none.
        if (reason) *reason = x.reason ? x.reason : kPictureNotAdded;
        if (skipped) *skipped = x.skipped;
    }
    out.Release();
    free(table);
    return result;
}
