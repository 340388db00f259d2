// hv_content_rows.cpp - picture callback, data URIs and the row rules of the build.
#include "mail/hv_content_rows.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_held_file_name.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_no_case.h"
#include "mail/hv_picture_probe.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the pictures, files and sources of one message into result rows within the picture, file
// and message limits. The sanitizer's callback finds a candidate by its content id or decodes a
// data URI, probes and hashes the bytes, then reuses a stored picture with the same digest or adds
// a new one and answers with a cid link. Picture, file and source rows are all built by
// hvmail_rows_add, and the build context carries the shared picture table, byte totals and failed
// flag. Candidate lookup tries an exact id match first and ignores case only when there is none.
hvmail_candidate* FindCandidate(hvmail_build_ctx* ctx, const char* ref, int64_t length)
{
    // A length of 0 would otherwise match the first candidate that has no id, and a negative one
    // must not reach the size_t casts.
    if (length < 1 || length > HVMAIL_CONTENT_ID_MAX) return nullptr;
    for (int32_t i = 0; i < ctx->candidatecount; i++) {
        const TextBuffer& id = ctx->candidates[i].part->contentid;
        if (id.Length() == length && memcmp(id.CStr(), ref, static_cast<size_t>(length)) == 0)
            return &ctx->candidates[i];
    }
    for (int32_t i = 0; i < ctx->candidatecount; i++) {
        const TextBuffer& id = ctx->candidates[i].part->contentid;
        if (id.Length() == length &&
            StartsNoCase(id.CStr(), static_cast<size_t>(length), ref, static_cast<size_t>(length)))
            return &ctx->candidates[i];
    }
    return nullptr;
}

// Picture type and size from the bytes; false when they are not a picture.
bool ProbePicture(const char* bytes, int64_t length, const char** mime, const char** ext, int32_t* w, int32_t* h)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    if (length >= 12 && memcmp(bytes, "RIFF", 4) == 0) {
        int64_t ww = 0, hh = 0;
        if (!ReadWebpSize(b, length, &ww, &hh)) return false;
        // The sides are bounded before they are multiplied, so the 64-bit product is formed only
        // for sizes already within kPictureMaxSide.
        if (ww < 1 || hh < 1 || ww > kPictureMaxSide || hh > kPictureMaxSide || ww * hh > kPictureMaxPixels)
            return false;
        *mime = "image/webp";
        *ext = "webp";
        *w = static_cast<int32_t>(ww);
        *h = static_cast<int32_t>(hh);
        return true;
    }
    return ProbePictureHeader(b, length, mime, ext, w, h) == 1;
}

// Two pictures count as the same when both length and digest agree. An entry whose length was set
// to -1 no longer matches, so its id is not handed out again.
int FindStoredPicture(const hvmail_build_ctx* ctx, const char* sha, int64_t length)
{
    for (int32_t i = 0; i < ctx->picturecount; i++)
        if (ctx->pictures[i].length == length && strcmp(ctx->pictures[i].sha256hex, sha) == 0) return i;
    return -1;
}

// All limits are inclusive and are tested against the totals before the picture is added. A
// picture counts towards both the picture total and the total of all rows, so files already added
// can leave no room for it.
bool PictureFits(const hvmail_build_ctx* ctx, int64_t length)
{
    return length <= HVMAIL_IMG_BYTES_MAX && ctx->picturecount < HVMAIL_IMG_COUNT_MAX &&
           ctx->picturebytes + length <= HVMAIL_MSG_IMG_BYTES_MAX && ctx->rowbytes + length <= HVMAIL_MSG_BYTES_MAX;
}

int Answer(const hvmail_build_ctx* ctx, int32_t index, TextBuffer* src, int* width, int* height)
{
    const hvmail_picture& p = ctx->pictures[index];
    src->AppendCStr("cid:");
    src->AppendCStr(p.id);
    *width = p.width;
    *height = p.height;
    return 1;
}

// Returns -1 for "=", whitespace and all else outside the alphabet; the decoding loop relies on
// that to step over whitespace.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsMimeTypeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$&^_.+-", c);
}

// The part's type lower-cased when it is a plain "type/subtype", else the generic type.
std::string RowMime(const TextBuffer& type)
{
    int32_t n = type.Length();
    const char* t = type.CStr();
    int slashes = 0;
    bool ok = n >= 1 && n <= 127;
    for (int32_t i = 0; ok && i < n; i++) {
        if (t[i] == '/')
            slashes++;
        else if (!IsMimeTypeChar(t[i]))
            ok = false;
    }
    // Exactly one slash is needed, neither first nor last. "Image/PNG" becomes "image/png", while
    // "text/plain; charset=x" holds ";" and a space and so becomes the generic type. An empty type
    // stops at !ok, before t[n - 1] is read.
    if (!ok || slashes != 1 || t[0] == '/' || t[n - 1] == '/') return "application/octet-stream";
    std::string s(t, static_cast<size_t>(n));
    for (char& c : s) c = AsciiLower(c);
    return s;
}

// Windows-1252 characters of 0x80..0x9F; 0 where it defines none.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

bool HashCandidate(hvmail_build_ctx* ctx, hvmail_candidate* c)
{
    // The picture callback and the file row both need the digest of the same part, so a finished
    // one is reused.
    if (c->hashdone) return true;
    if (Sha256Hex(c->part->bytes.CStr(), c->part->bytes.Length(), c->sha256hex) != 64) {
        ctx->failed = 1;
        return false;
    }
    c->hashdone = 1;
    return true;
}

int IsServiceMintedId(const char* id, int64_t length)
{
    static const char kDomain[] = "@" HV_MAIL_PSEUDO_DOMAIN;
    // The exact length is tested first because the comparisons below read all 40 bytes: 4 of
    // prefix, 24 of hex digits and 12 of "@" with the domain.
    if (length != kMessageContentIdLength) return 0;
    if (memcmp(id, "hvi.", 4) != 0 && memcmp(id, "hvm.", 4) != 0) return 0;
    for (int i = 4; i < 28; i++)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return 0;
    return memcmp(id + 28, kDomain, sizeof kDomain - 1) == 0 ? 1 : 0;
}

// Returns 1 with a cid link in src and the stored size, or 0 with src, width and height untouched.
// A candidate's state remembers the outcome of its first reference, so later references neither
// probe the bytes nor add a row again.
int hvmail_picture_callback(void* vctx, int kind, const char* bytes, int64_t length, TextBuffer* src, int* width,
                            int* height, TextBuffer*)
{
    hvmail_build_ctx* ctx = static_cast<hvmail_build_ctx*>(vctx);
    hvmail_counters& k = ctx->result->counters;
    if (kind == 1) {
        hvmail_candidate* c = FindCandidate(ctx, bytes, length);
        // The scan pass only marks which candidates are referenced; it stores nothing and leaves
        // the counters alone.
        if (ctx->scanonly) {
            if (c) c->seen = 1;
            return 0;
        }
        // Set before the outcome is known, so a part that turns out not to be a picture still
        // counts as referenced.
        if (c) c->used = 1;
        if (c && (c->state == kCandidatePicture || c->state == kCandidateMatched))
            return Answer(ctx, c->picture, src, width, height);
        // This test follows the answer for stored pictures, so those still resolve after a failure
        // elsewhere in the build.
        if (!c || c->state != kCandidateUntried || ctx->failed) {
            k.stats.pic_placeholders++;
            return 0;
        }
        const TextBuffer& data = c->part->bytes;
        const char* mime = nullptr;
        const char* ext = nullptr;
        int32_t w = 0, h = 0;
        if (!ProbePicture(data.CStr(), data.Length(), &mime, &ext, &w, &h)) {
            c->state = kCandidateNotPicture;
            k.stats.pic_placeholders++;
            return 0;
        }
        if (!HashCandidate(ctx, c)) return 0;
        // Parts with different content ids but identical bytes end up sharing one stored picture
        // and one minted id.
        int32_t found = FindStoredPicture(ctx, c->sha256hex, data.Length());
        if (found >= 0) {
            c->state = kCandidateMatched;
            c->picture = found;
            return Answer(ctx, found, src, width, height);
        }
        // The state change makes pic_as_files count the part once, while placeholders count each
        // reference: three references to one oversized picture give 1 and 3.
        if (!PictureFits(ctx, data.Length())) {
            c->state = kCandidateOverLimits;
            k.stats.pic_as_files++;
            k.stats.pic_placeholders++;
            return 0;
        }
        int index = hvmail_add_picture(ctx, data.CStr(), data.Length(), c->sha256hex, mime, ext, w, h);
        // PictureFits has already checked the count, so a negative index here means that minting
        // or the row failed and ctx->failed is set. The state stays untried, but the failed flag
        // stops further attempts.
        if (index < 0) {
            k.stats.pic_placeholders++;
            return 0;
        }
        c->state = kCandidatePicture;
        c->picture = index;
        return Answer(ctx, index, src, width, height);
    }
    if (kind != 2 || ctx->scanonly) return 0;
    if (ctx->failed) {
        k.stats.pic_placeholders++;
        return 0;
    }
    TextBuffer data;
    data.Init();
    int answered = 0;
    const char* mime = nullptr;
    const char* ext = nullptr;
    int32_t w = 0, h = 0;
    char sha[65];
    if (hvmail_decode_data_uri(bytes, length, &data) && ProbePicture(data.CStr(), data.Length(), &mime, &ext, &w, &h)) {
        if (Sha256Hex(data.CStr(), data.Length(), sha) != 64) {
            ctx->failed = 1;
        } else {
            // A data URI with the same bytes as a stored picture reuses it. The limits are checked
            // only for a new one, since reuse adds no bytes.
            int32_t index = FindStoredPicture(ctx, sha, data.Length());
            if (index < 0 && PictureFits(ctx, data.Length()))
                index = hvmail_add_picture(ctx, data.CStr(), data.Length(), sha, mime, ext, w, h);
            if (index >= 0) {
                k.stats.data_images++;
                answered = Answer(ctx, index, src, width, height);
            }
        }
    }
    data.Release();
    if (!answered) k.stats.pic_placeholders++;
    return answered;
}

// The decision rests on the form of the id alone: 40 bytes, the "hvm." prefix and an address-like
// text. The context is not consulted, and width and height stay as they came.
int hvmail_note_pass_callback(void*, int kind, const char* bytes, int64_t length, TextBuffer* src, int*, int*,
                              TextBuffer*)
{
    if (kind != 1 || length != kMessageContentIdLength || memcmp(bytes, "hvm.", 4) != 0) return 0;
    // The reference comes with a length, while IsAddressLikeId and AppendCStr take a
    // NUL-terminated string, hence the local copy.
    char id[kMessageContentIdLength + 1];
    memcpy(id, bytes, kMessageContentIdLength);
    id[kMessageContentIdLength] = 0;
    if (!IsAddressLikeId(id)) return 0;
    src->AppendCStr("cid:");
    src->AppendCStr(id);
    return 1;
}

// Works in two passes: the first checks the payload and counts its symbols, the second decodes
// into a buffer of exactly the computed size.
int hvmail_decode_data_uri(const char* text, int64_t length, TextBuffer* out)
{
    out->Free();
    if (!text || length <= 5 || !StartsNoCase(text, static_cast<size_t>(length), "data:")) return 0;
    const char* comma = static_cast<const char*>(memchr(text, ',', static_cast<size_t>(length)));
    if (!comma) return 0;
    const char* typeStart = text + 5;
    // The type ends at the first ";" or, without one, at the comma, so further parameters may
    // stand between the type and ";base64".
    const char* semi = static_cast<const char*>(memchr(typeStart, ';', static_cast<size_t>(comma - typeStart)));
    size_t typeLen = static_cast<size_t>((semi ? semi : comma) - typeStart);
    static const char* const kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    bool typeOk = false;
    // Comparing the lengths first turns the prefix test into a whole-word test, so "image/pngx" is
    // refused.
    for (const char* t : kTypes)
        if (strlen(t) == typeLen && StartsNoCase(typeStart, typeLen, t)) typeOk = true;
    // "data:" takes 5 bytes and ";base64" 7, so a comma at 12 or later keeps comma - 7 behind the
    // scheme. In "data:image/png;base64," the comma is at 21 and the marker starts at 14.
    if (!typeOk || comma - text < 12 || !StartsNoCase(comma - 7, 7, ";base64")) return 0;
    const char* p = comma + 1;
    const char* end = text + length;
    int64_t j = 0;
    for (const char* q = p; q < end && *q != '='; q++) {
        if (*q == '\t' || *q == '\n' || *q == '\f' || *q == '\r' || *q == ' ') continue;
        if (Base64Value(*q) < 0) return 0;
        j++;
    }
    // Four symbols carry three bytes; a tail of two gives one byte and a tail of three gives two,
    // so 6 symbols make 4 bytes and 7 make 5. A tail of one holds only 6 bits and is refused. The
    // size limit is applied before memory is reserved.
    int64_t size = j * 3 / 4;
    if (size < 1 || size > HVMAIL_IMG_BYTES_MAX || j % 4 == 1) return 0;
    out->ResizeZeroed(static_cast<int32_t>(size));
    if (out->Failed()) return 0;
    unsigned char* o = reinterpret_cast<unsigned char*>(out->data);
    int64_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char* q = p; q < end && *q != '='; q++) {
        int v = Base64Value(*q);
        if (v < 0) continue;
        // Bits already written out drift up and fall off the 32-bit accumulator, which is harmless
        // because only the low ones are read. "TWFu" gives 19, 22, 5, 46; bytes come out after the
        // second, third and fourth symbol as 4D 61 6E, leaving 4, 2 and 0 bits.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (written < size) o[written++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    if (written != size) {
        out->Free();
        return 0;
    }
    return 1;
}

// Copies all its arguments into a new row and links it only when every copy succeeded, so the list
// holds no half-filled row. The list then owns the row; the byte totals are left to the caller.
hvmail_row* hvmail_rows_add(hvmail_build_ctx* ctx, hvmail_row_list* list, const char* filename, const char* mime,
                            const char* bytes, int64_t length, const char* contentid, const char* sha256hex,
                            int32_t source, int32_t quotedonly)
{
    hvmail_row* row = static_cast<hvmail_row*>(calloc(1, sizeof(hvmail_row)));
    if (!row) {
        ctx->failed = 1;
        return nullptr;
    }
    AssignCStringToBuffer(&row->filename, filename);
    AssignCStringToBuffer(&row->mime, mime);
    // Bytes longer than a buffer can hold are not copied, and the length comparison below then
    // turns that into a failure rather than an empty row.
    if (length > 0 && length <= TextBuffer::kMaxLength) row->bytes.Assign(bytes, static_cast<int32_t>(length));
    AssignCStringToBuffer(&row->contentid, contentid);
    AssignCStringToBuffer(&row->sha256hex, sha256hex);
    row->source = source;
    row->quotedonly = quotedonly;
    if (row->filename.Failed() || row->mime.Failed() || row->bytes.Failed() || row->contentid.Failed() ||
        row->sha256hex.Failed() || row->bytes.Length() != (length > 0 ? length : 0)) {
        hvmail_row_free(row);
        ctx->failed = 1;
        return nullptr;
    }
    RowListLinkLast(list, row);
    return row;
}

// Fills the next free slot of the picture table and returns its index, or -1. The slot counts only
// once picturecount is raised at the end, so a failure on the way leaves the table as it was for
// readers.
int hvmail_add_picture(hvmail_build_ctx* ctx, const char* bytes, int64_t length, const char* sha256hex,
                       const char* mime, const char* extension, int32_t width, int32_t height)
{
    if (ctx->picturecount >= HVMAIL_IMG_COUNT_MAX) return -1;
    hvmail_picture& p = ctx->pictures[ctx->picturecount];
    if (MintMessageContentId(p.id) != kMessageContentIdLength) {
        ctx->failed = 1;
        return -1;
    }
    char name[64];
    // File names count from 1 while indexes count from 0: index 0 with extension "png" becomes
    // "image1.png".
    snprintf(name, sizeof name, "image%d.%s", ctx->picturecount + 1, extension);
    if (!hvmail_rows_add(ctx, &ctx->result->atts, name, mime, bytes, length, p.id, sha256hex, 0, 0)) return -1;
    snprintf(p.sha256hex, sizeof p.sha256hex, "%s", sha256hex);
    p.length = length;
    p.width = width;
    p.height = height;
    ctx->picturebytes += length;
    ctx->rowbytes += length;
    return ctx->picturecount++;
}

int hvmail_add_file_row(hvmail_build_ctx* ctx, hvmail_candidate* c, int32_t* fileCounter, int quoted)
{
    hvmail_counters& k = ctx->result->counters;
    int64_t length = c->part->bytes.Length();
    // An empty or oversized file is counted as skipped and does not fail the build.
    if (length < 1 || length > HVMAIL_FILE_BYTES_MAX || ctx->rowbytes + length > HVMAIL_MSG_BYTES_MAX) {
        k.stats.files_skipped++;
        return 0;
    }
    if (!HashCandidate(ctx, c)) return 0;
    TextBuffer name;
    name.Init();
    SanitizeHeldFileName(c->part->filename.CStr(), &name);
    // The caller's counter moves only when a name has to be generated, so parts named "a.txt", ""
    // and "" give "a.txt", "file1" and "file2" when it starts at 0.
    if (name.Length() == 0) {
        char generated[32];
        snprintf(generated, sizeof generated, "file%d", ++*fileCounter);
        name.AppendCStr(generated);
    }
    std::string mime = RowMime(c->part->mime);
    hvmail_row* row = hvmail_rows_add(ctx, quoted ? &ctx->result->quoted : &ctx->result->atts, name.CStr(),
                                      mime.c_str(), c->part->bytes.CStr(), length, "", c->sha256hex, 0, quoted ? 1 : 0);
    // The failure state has to be read before Release gives up the buffer.
    bool failed = name.Failed();
    name.Release();
    if (!row || failed) {
        ctx->failed = 1;
        return 0;
    }
    ctx->rowbytes += length;
    if (quoted)
        k.stats.pic_quoted++;
    else
        k.stats.files++;
    return 1;
}

// Returns 1 when the row was added, 0 when the text does not fit, and -1 with ctx->failed set when
// memory, digest or row failed.
int hvmail_add_source_row(hvmail_build_ctx* ctx, const char* text, int64_t length, const char* name, const char* mime)
{
    TextBuffer repaired;
    repaired.Init();
    if (length <= HVMAIL_SOURCE_MAX) {
        int rc = hvmail_repair_c1(text, length, &repaired);
        if (rc < 0) {
            repaired.Release();
            ctx->failed = 1;
            return -1;
        }
        if (rc == 1) {
            // From here text may point into repaired, which therefore has to live until the bytes
            // are appended below.
            text = repaired.CStr();
            length = repaired.Length();
        }
    }
    // Tested after the repair because that can lengthen the text. The 3 is the UTF-8 byte order
    // mark put in front, which the digest and the row total also include.
    if (length > HVMAIL_SOURCE_MAX || ctx->rowbytes + length + 3 > HVMAIL_MSG_BYTES_MAX) {
        repaired.Release();
        return 0;
    }
    TextBuffer bytes;
    bytes.Init();
    bytes.Append("\xEF\xBB\xBF", 3);
    bytes.Append(text, static_cast<int32_t>(length));
    repaired.Release();
    char sha[65];
    int result = -1;
    if (!bytes.Failed() && Sha256Hex(bytes.CStr(), bytes.Length(), sha) == 64 &&
        hvmail_rows_add(ctx, &ctx->result->atts, name, mime, bytes.CStr(), bytes.Length(), "", sha, 1, 0)) {
        ctx->rowbytes += length + 3;
        result = 1;
    }
    bytes.Release();
    if (result < 0) ctx->failed = 1;
    return result;
}

// Looks for a first pair before allocating, so text that needs no repair costs one scan. C2 80
// becomes E2 82 AC, C2 83 becomes C6 92, and C2 81 stays because the table has 0 for it.
int hvmail_repair_c1(const char* text, int64_t length, TextBuffer* out)
{
    if (!text || length < 2) return 0;
    bool any = false;
    for (int64_t i = 0; i + 1 < length; i++) {
        unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
        if (a == 0xC2 && b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80]) {
            any = true;
            break;
        }
    }
    if (!any) return 0;
    TextBuffer w;
    w.Init();
    // A two-byte pair grows to at most three bytes, so one and a half times the length is enough;
    // 4 bytes can become 6.
    w.Reserve(static_cast<int32_t>(length + length / 2 > TextBuffer::kMaxLength ? length : length + length / 2));
    // Start of the bytes not yet copied; unchanged stretches are appended in one piece when the
    // next pair or the end is reached.
    int64_t run = 0;
    for (int64_t i = 0; i < length; i++) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (a == 0xC2 && b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80]) {
            w.Append(text + run, static_cast<int32_t>(i - run));
            uint16_t u = kCp1252High[b - 0x80];
            char enc[3];
            if (u < 0x800) {
                enc[0] = static_cast<char>(0xC0 | (u >> 6));
                enc[1] = static_cast<char>(0x80 | (u & 0x3F));
                w.Append(enc, 2);
            } else {
                enc[0] = static_cast<char>(0xE0 | (u >> 12));
                enc[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                enc[2] = static_cast<char>(0x80 | (u & 0x3F));
                w.Append(enc, 3);
            }
            i++;
            run = i + 1;
        }
    }
    w.Append(text + run, static_cast<int32_t>(length - run));
    if (w.Failed()) {
        w.Release();
        return -1;
    }
    // The old contents of out are given up only after the new text is complete. w is not released
    // here because out takes over its storage.
    out->Release();
    *out = w;
    return 1;
}

int hvmail_cut_text(TextBuffer* text, int32_t limit)
{
    if (text->Length() <= limit) return 0;
    const char* s = text->CStr();
    // Leaves 6 bytes for the marker: with a limit of 100 the search starts at 94, so the result
    // has at most 100 bytes.
    int32_t start = limit - 6 < 1 ? 1 : limit - 6;
    int32_t cut = -1;
    for (int32_t p = start; p > 0 && start - p <= 2048; p--) {
        if (s[p] == ' ' || s[p] == '\n') {
            cut = p;
            break;
        }
    }
    if (cut < 0) {
        // With no space or newline within reach, the cut moves back to the first byte of a UTF-8
        // character. If one occupies 93 to 95 and the cut is at 94, it moves to 93 and drops the
        // whole character.
        cut = start;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    }
    while (cut > 0 && (s[cut - 1] == ' ' || s[cut - 1] == '\t' || s[cut - 1] == '\n' || s[cut - 1] == '\r')) cut--;
    TextBuffer w;
    w.Init();
    w.Append(s, cut);
    w.Append(" [...]", 6);
    if (w.Failed()) {
        w.Release();
        return -1;
    }
    // s points into this buffer, so it may be released only after the kept text has been copied. A
    // failed copy leaves the text as it was.
    text->Release();
    *text = w;
    return 1;
}
