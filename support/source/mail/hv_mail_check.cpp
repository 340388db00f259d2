// hv_mail_check.cpp - RunMailCheck: the folder walk, the conversion of each message,
// its B.got record and the invariants every converted message must hold.
#include "mail/hv_mail_check.h"

#include "mail/hv_content_check.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_content_rows.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_mailbox_session.h"
#include "mail/hv_ticket_content.h"
#include "platform/hv_clock.h"
#include "platform/hv_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a folder of .eml files through parsing, intake and the ticket build, and counts how many
// come out right. RunMailCheck collects and sorts the names, then CheckOneMessage takes each file
// alone: it reads the bytes, fills an hvmail_input from the parsed message and its .prior files,
// builds the result and writes it to .got. That result is then judged twice, first by
// CheckConvertedMessage with fixed rules and then line by line against the .expect file. Failures
// go to stdout as they are found, and the exit value depends on the passed messages equalling the
// total.
constexpr size_t kEmlMax = 209715200;
constexpr int kPriorSidecarsMax = 12;
// The script that writes the large generated messages next to their .expect files.
const char kGeneratorCommand[] = "scripts/mailcheck-generate";

bool EndsWithNoCase(const std::string& name, const char* suffix)
{
    size_t n = strlen(suffix);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the .eml in 64 KiB pieces up to the cap.
bool ReadEml(const std::string& path, TextBuffer* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char piece[65536];
    size_t total = 0;
    struct stat st;
    // Growing by doubling keeps the piecewise read linear.
    out->Reserve(fstat(fileno(f), &st) == 0 && st.st_size > 0 && st.st_size <= static_cast<off_t>(kEmlMax)
                     ? static_cast<int32_t>(st.st_size)
                     : 65536);
    bool ok = true;
    for (;;) {
        size_t n = fread(piece, 1, sizeof piece, f);
        if (n == 0) {
            ok = !ferror(f);
            break;
        }
        total += n;
        // The cap is tested on the running total although the caller has already tested the file's
        // size, so a file that grows while it is read still stops here, before the piece that
        // crosses the cap is appended.
        if (total > kEmlMax) {
            ok = false;
            break;
        }
        out->Append(piece, static_cast<int32_t>(n));
    }
    fclose(f);
    // An empty file counts as unreadable, the same as a read error, a file over the cap or a
    // buffer that failed to grow.
    return ok && !out->Failed() && total > 0;
}

void Report(const std::string& file, const char* text)
{
    printf("MAILCHECK-FAIL %s: %s\n", file.c_str(), text);
}

// Every line of `messages` is one failure.
void ReportLines(const std::string& file, const TextBuffer& messages)
{
    const char* s = messages.CStr();
    while (*s) {
        const char* nl = strchr(s, '\n');
        std::string line = nl ? std::string(s, static_cast<size_t>(nl - s)) : std::string(s);
        Report(file, line.c_str());
        if (!nl) break;
        s = nl + 1;
    }
}

void Note(TextBuffer* messages, const char* text)
{
    messages->AppendCStr(text);
    messages->AppendChar('\n');
}

// Appends B.prior, B.prior2 and so on up to B.prior12 to in->priors, stopping at the first number
// that does not exist: with B.prior and B.prior3 but no B.prior2, only the first is loaded. Having
// none is not an error. A file that exists but cannot be loaded frees the whole list and fails the
// message, so a conversion does not run with part of its priors.
bool LoadPriors(const std::string& base, hvmail_input* in)
{
    for (int i = 1; i <= kPriorSidecarsMax; i++) {
        std::string path = base + ".prior";
        if (i > 1) path += std::to_string(i);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) break;
        std::string text;
        TextItemNode* item = nullptr;
        if (ReadWholeFile(path.c_str(), HVMAIL_PRIOR_MAX_BYTES, &text) != 0 || !(item = AppendTextItem(&in->priors))) {
            FreeTextItemList(&in->priors);
            return false;
        }
        item->text.Assign(text.data(), static_cast<int32_t>(text.size()));
        item->code = 1;
        item->flag = 0;
        if (item->text.Failed()) {
            FreeTextItemList(&in->priors);
            return false;
        }
    }
    return true;
}

// Writes the result's counters, rows and bodies in readable form, with the input's counts beside
// them. A file that cannot be opened is skipped without failing the message, since the checks work
// on the result in memory and not on this copy.
void WriteGot(const std::string& path, const std::string& file, int kind, int rc, int64_t ms, const hvmail_input& in,
              const hvmail_result& r)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    const hvmail_stats_head& s = r.counters.stats;
    const hvmail_rich_counters& c = r.counters.rich;
    const hvmail_stats_tail& t = r.counters.tail;
    fprintf(f, "MAILCHECK-GOT 1\nfile: %s\nkind: %s\nrc: %d\nformat: %d\nms: %lld\n", file.c_str(),
            kind == HVMAIL_REPLY ? "REPLY" : "NEWTICKET", rc, r.format, static_cast<long long>(ms));
    fprintf(f,
            "input.parts: %d\ninput.partsskipped: %d\ninput.htmltoolarge: %d\ninput.htmllen: %d\ninput.textlen: "
            "%d\ninput.texthtmllen: %d\ninput.skippednames: %d\ninput.skippedoverflow: %d\ninput.partsunsplit: "
            "%d\ninput.partstoodeep: %d\n",
            in.parts.count, in.partsskipped, in.htmltoolarge, in.html.Length(), in.text.Length(), in.texthtml.Length(),
            in.skippednames.count, in.skippedoverflow, in.partsunsplit, in.partstoodeep);
    fprintf(f,
            "stats: pictures=%d pic_placeholders=%d pic_as_files=%d pic_quoted=%d data_images=%d remote_blocked=%d "
            "tracking_dropped=%d files=%d files_skipped=%d quote_cut=%d text_cut=%d html_fallback=%d orig_kept=%d "
            "orig_skipped=%d text_from_html=%d quote_note=%d files_noted=%d\n",
            s.pictures, s.pic_placeholders, s.pic_as_files, s.pic_quoted, s.data_images, s.remote_blocked,
            s.tracking_dropped, s.files, s.files_skipped, s.quote_cut, s.text_cut, s.html_fallback, s.orig_kept,
            s.orig_skipped, s.text_from_html, s.quote_note, s.files_noted);
    fprintf(f,
            "rich: elements=%d images=%d img_dropped=%d img_placeholder=%d links_refused=%d dropped=%d unwrapped=%d "
            "attrs_dropped=%d capped=%d bad_utf8=%d controls=%d markup_dropped=%d remote_blocked=%d "
            "tracking_dropped=%d data_images=%d styles_kept=%d styles_dropped=%d tables=%d\n",
            c.elements, c.images, c.img_dropped, c.img_placeholder, c.links_refused, c.dropped, c.unwrapped,
            c.attrs_dropped, c.capped, c.bad_utf8, c.controls, c.markup_dropped, c.remote_blocked, c.tracking_dropped,
            c.data_images, c.styles_kept, c.styles_dropped, c.tables);
    fprintf(f,
            "quote: priors=%d units_removed=%d units_context=%d regions=%d interleaved=%d known=%d struct=%d | rich "
            "units=%d units_removed=%d units_context=%d ctx_blocks=%d ctx_capped=%d | input.priors=%d\n",
            t.quote_priors, t.quote_units_removed, t.quote_units_context, t.quote_regions, t.quote_interleaved,
            t.quote_known, t.quote_struct, c.units, c.units_removed, c.units_context, c.ctx_blocks, c.ctx_capped,
            in.priors.count);
    fprintf(f, "quote2: units_header=%d units_banner=%d origtxt_kept=%d\n", t.quote_units_header, t.quote_units_banner,
            t.origtxt_kept);
    TextBuffer d;
    d.Init();
    int i = 0;
    // Rows are numbered from 1, as the att[N] and quoted[N] keys of an .expect file number them,
    // and d is reused because DescribeResultRow empties it first.
    for (const hvmail_row* row = r.atts.first; row; row = row->next) {
        DescribeResultRow(row, &d);
        fprintf(f, "att[%d]: %s\n", ++i, d.CStr());
    }
    i = 0;
    for (const hvmail_row* row = r.quoted.first; row; row = row->next) {
        DescribeResultRow(row, &d);
        fprintf(f, "quoted[%d]: %s\n", ++i, d.CStr());
    }
    d.Release();
    fprintf(f, "--- content (%d bytes)\n", r.content.Length());
    fwrite(r.content.CStr(), 1, static_cast<size_t>(r.content.Length()), f);
    fprintf(f, "\n--- text (%d bytes)\n", r.text.Length());
    fwrite(r.text.CStr(), 1, static_cast<size_t>(r.text.Length()), f);
    fprintf(f, "\n--- end\n");
    fclose(f);
}

// Accepts image, at least one digit and then exactly one of four lower-case extensions:
// image12.png passes, while image.png has no digit and image1.jpeg leaves .jpeg, which matches
// none of them.
bool IsPictureRowName(const char* name)
{
    if (strncmp(name, "image", 5) != 0) return false;
    const char* p = name + 5;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    return strcmp(p, ".png") == 0 || strcmp(p, ".jpg") == 0 || strcmp(p, ".gif") == 0 || strcmp(p, ".webp") == 0;
}

bool RowReferencedCid(const hvmail_row_list& atts, const std::string& cid)
{
    for (const hvmail_row* row = atts.first; row; row = row->next)
        if (row->contentid.Length() == static_cast<int32_t>(cid.size()) && cid == row->contentid.CStr()) return true;
    return false;
}

// Finds each src="cid: in the content and reads up to the closing quote, then asks two separate
// questions of the id: is it a minted one with the hvm. prefix, and does a row of r->atts carry
// it. The picture test in CheckConvertedMessage goes the opposite way, from row to content.
void CheckContentCids(const hvmail_result* r, TextBuffer* messages)
{
    const char* s = r->content.CStr();
    const char* end = s + r->content.Length();
    bool minted = true, named = true;
    static const char kMarker[] = "src=\"cid:";
    for (const char* p = s; p < end;) {
        const char* hit =
            static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), kMarker, sizeof kMarker - 1));
        if (!hit) break;
        const char* v = hit + sizeof kMarker - 1;
        const char* q = static_cast<const char*>(memchr(v, '"', static_cast<size_t>(end - v)));
        if (!q) break;
        std::string cid(v, static_cast<size_t>(q - v));
        if (cid.compare(0, 4, "hvm.") != 0 || !IsServiceMintedId(cid.data(), static_cast<int64_t>(cid.size())))
            minted = false;
        if (!RowReferencedCid(r->atts, cid)) named = false;
        p = q + 1;
    }
    if (!minted) Note(messages, "invariant: content cid is a minted hvm. id");
    if (!named) Note(messages, "invariant: content cid names a row of this result");
}

}  // namespace

// Tests the result against rules that hold for any message, going on after a failed rule so that
// one run lists them together. The return value decides pass or fail in CheckOneMessage, while the
// texts in messages only explain it.
int CheckConvertedMessage(int rc, const hvmail_result* r, TextBuffer* messages)
{
    int32_t before = messages->Length();
    int failures = 0;
    auto note = [&](const char* text) {
        Note(messages, text);
        failures++;
    };
    if (rc != 0 && rc != 1) {
        note("invariant: rc is 0 or 1");
        return failures;
    }
    if (r->text.Length() < 1 || r->text.Length() > HVMAIL_TEXT_MAX) note("invariant: 1 <= text.len <= HVMAIL_TEXT_MAX");
    if (memchr(r->text.CStr(), 0, static_cast<size_t>(r->text.Length()))) note("invariant: text holds no NUL");
    if (r->format == 1) {
        if (r->content.Length() != 0) note("invariant: format 1 has an empty content");
    } else if (r->format == 5) {
        if (r->content.Length() < 1 || r->content.Length() > HVMAIL_HTML_MAX + 512)
            note("invariant: format 5 content size");
        // hvmail_check_content and CheckContentCids write straight into messages and not through
        // note, so growth past this mark is how their failures are noticed. However many lines
        // they add, failures rises by one here.
        int32_t mark = messages->Length();
        hvmail_check_content(r->content.CStr(), r->content.Length(), HVMAIL_CHECK_ALL & ~HVMAIL_CHECK_IDEMPOTENT,
                             messages);
        CheckContentCids(r, messages);
        hvmail_check_content(r->content.CStr(), r->content.Length(), HVMAIL_CHECK_IDEMPOTENT, messages);
        if (messages->Length() != mark) failures++;
    } else {
        note("invariant: format is 1 or 5");
    }
    // Each flag gathers one rule over all rows and is reported after the loop, so a message with
    // twenty bad rows still gives one line per rule.
    bool shaBad = false, quotedInAtts = false, nameBad = false, nameCtl = false, mimeBad = false, sourceBad = false,
         picName = false, picMime = false, picSize = false, picRef = false, fileSize = false;
    int64_t pictures = 0, pictureBytes = 0, allBytes = 0;
    for (const hvmail_row* row = r->atts.first; row; row = row->next) {
        char sha[65];
        if (Sha256Hex(row->bytes.CStr(), row->bytes.Length(), sha) != 64 || strcmp(sha, row->sha256hex.CStr()) != 0)
            shaBad = true;
        if (row->quotedonly) quotedInAtts = true;
        const char* name = row->filename.CStr();
        if (row->filename.Length() == 0 || strchr(name, '/') || strchr(name, '\\')) nameBad = true;
        for (int32_t i = 0; i < row->filename.Length(); i++)
            if (static_cast<unsigned char>(name[i]) < 32 || name[i] == 127) nameCtl = true;
        if (row->mime.Length() == 0) mimeBad = true;
        allBytes += row->bytes.Length();
        // A row is sorted into one of three kinds in this order: the kept source, then a picture,
        // recognised by its Content-ID, then a plain file. The order matters, because a source row
        // that carries a Content-ID must be caught as a bad source and not counted as a picture.
        if (row->source) {
            bool html = strcmp(name, "original.html") == 0 && strcmp(row->mime.CStr(), "text/html") == 0;
            bool txt =
                strcmp(name, "original.txt") == 0 && strcmp(row->mime.CStr(), "text/plain") == 0 && r->format == 1;
            // row->next makes this a rule about position too: a source row followed by another row
            // is refused, whatever its name and type. original.html is accepted with either
            // format, original.txt only with format 1.
            if (row->next || row->contentid.Length() > 0 || !(html || txt)) sourceBad = true;
        } else if (row->contentid.Length() > 0) {
            pictures++;
            pictureBytes += row->bytes.Length();
            if (!IsPictureRowName(name)) picName = true;
            if (strncmp(row->mime.CStr(), "image/", 6) != 0) picMime = true;
            if (row->bytes.Length() > HVMAIL_IMG_BYTES_MAX) picSize = true;
            // A picture needs format 5 content that refers to it; a format 1 result has no content
            // for the reference to stand in, so a picture row there fails.
            if (r->format != 5 || !ContentReferencesCid(r->content.CStr(), r->content.Length(), row->contentid.CStr()))
                picRef = true;
        } else if (row->bytes.Length() > HVMAIL_FILE_BYTES_MAX) {
            fileSize = true;
        }
    }
    if (shaBad) note("invariant: every row's sha256hex is the SHA-256 of its bytes");
    if (quotedInAtts) note("invariant: atts hold no quoted row");
    if (nameBad) note("invariant: row filename is non-empty without separators");
    if (nameCtl) note("invariant: row filename has no control bytes");
    if (mimeBad) note("invariant: row mime is non-empty");
    if (sourceBad)
        note("invariant: the source row is the last row, original.html (text/html) or a format-1 reply's original.txt "
             "(text/plain), no contentid");
    if (picName) note("invariant: a picture row is named image<N>.<ext>");
    if (picMime) note("invariant: a picture row has an image/ mime");
    if (picSize) note("invariant: a picture row is within HVMAIL_IMG_BYTES_MAX");
    if (picRef) note("invariant: every picture row is referenced by the content");
    if (fileSize) note("invariant: a file row is within HVMAIL_FILE_BYTES_MAX");
    bool quotedBad = false;
    for (const hvmail_row* row = r->quoted.first; row; row = row->next) {
        // Quoted rows count towards the message's total bytes too, but not towards the picture
        // count or picture bytes. Their hash is only tested for its length of 64 and is not
        // recomputed as it is for atts.
        allBytes += row->bytes.Length();
        if (!row->quotedonly || row->sha256hex.Length() != 64 || row->contentid.Length() > 0) quotedBad = true;
    }
    if (quotedBad) note("invariant: quoted rows carry quotedonly + sha, no contentid");
    if (pictures > HVMAIL_IMG_COUNT_MAX) note("invariant: at most HVMAIL_IMG_COUNT_MAX pictures");
    if (pictureBytes > HVMAIL_MSG_IMG_BYTES_MAX) note("invariant: picture bytes within HVMAIL_MSG_IMG_BYTES_MAX");
    if (allBytes > HVMAIL_MSG_BYTES_MAX) note("invariant: row bytes within HVMAIL_MSG_BYTES_MAX");
    if (r->counters.stats.pictures != pictures) note("invariant: stats.pictures == picture rows");
    (void)before;
    return failures;
}

namespace {

// Converts and checks one message; true when it passed.
bool CheckOneMessage(const std::string& dir, const std::string& file)
{
    std::string base = dir + file.substr(0, file.size() - 4);
    std::string baseName = file.substr(0, file.size() - 4);
    TextBuffer raw;
    raw.Init();
    struct stat st;
    bool readable =
        stat((dir + file).c_str(), &st) == 0 && st.st_size <= static_cast<off_t>(kEmlMax) && ReadEml(dir + file, &raw);
    if (!readable) {
        raw.Release();
        Report(file, "cannot read the .eml");
        return false;
    }
    std::string expect;
    bool hasExpect =
        IsRegularFile(base + ".expect") && ReadWholeFile((base + ".expect").c_str(), 16777216, &expect) == 0;
    MailboxSession session;
    session.Init(kMailboxPop3);
    FetchedMessage* msg = new FetchedMessage();
    msg->raw = raw;
    if (ParseFetchedMessage(msg) != 0) {
        FreeFetchedMessage(msg);
        Report(file, "the .eml does not parse");
        return false;
    }
    session.fetched.Append(msg);
    hvmail_input in;
    hvmail_result result;
    hvmail_input_init(&in);
    hvmail_result_init(&result);
    // From here on a failure clears passed and does not return, so the message, input, result and
    // session are all released at the end.
    bool passed = true;
    // The file name chooses the kind: reply_short.eml is built as a reply, while short_reply.eml
    // and Reply_1.eml are built as new tickets, since the prefix is compared exactly and at the
    // start.
    int kind = baseName.compare(0, 6, "reply_") == 0 ? HVMAIL_REPLY : HVMAIL_NEWTICKET;
    if (hvmail_input_from_recv(msg, &in) < 0) {
        Report(file, "hvmail_input_from_recv failed");
        passed = false;
    } else if (!LoadPriors(base, &in)) {
        Report(file, "a .prior sidecar could not be read (or is over HVMAIL_PRIOR_MAX_BYTES)");
        passed = false;
    } else {
        // The builder is handed in.view, not in itself, so the view is synced after the last
        // change to in, which is LoadPriors adding the priors.
        hvmail_input_sync_view(&in);
        uint64_t start = MillisecondClock();
        int rc = hvmail_build_ticket_content(&in.view, kind, &result);
        int64_t ms = static_cast<int64_t>(MillisecondClock() - start);
        // The .got file is written before the checks, so a message that fails them still leaves
        // its result to look at.
        WriteGot(base + ".got", file, kind, rc, ms, in, result);
        TextBuffer messages;
        messages.Init();
        if (CheckConvertedMessage(rc, &result, &messages) > 0) {
            ReportLines(file, messages);
            passed = false;
        }
        messages.Release();
        if (hasExpect) {
            MailCheckSubject subject = {rc, ms, &in, &result};
            TextBuffer failure;
            failure.Init();
            int assertions = 0;
            size_t pos = 0;
            // Each pass takes one line, and the last line needs no line feed, since pos then moves
            // one past the size and ends the loop. For a file holding just "rc = 0" the size is 6
            // and pos becomes 7.
            while (pos <= expect.size()) {
                size_t nl = expect.find('\n', pos);
                std::string line = expect.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? expect.size() + 1 : nl + 1;
                // Trailing blanks and the carriage return go, so files with CRLF line ends work,
                // but a value cannot end in a space.
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                    line.pop_back();
                size_t lead = line.find_first_not_of(" \t");
                line = lead == std::string::npos ? std::string() : line.substr(lead);
                if (line.empty() || line[0] == '#') continue;
                assertions++;
                if (!CheckMailAssertion(line.c_str(), &subject, &failure)) {
                    Report(file, failure.CStr());
                    passed = false;
                }
            }
            failure.Release();
            if (assertions == 0) {
                Report(file, "the .expect holds no assertion");
                passed = false;
            }
        } else {
            // A message without an .expect fails even when the fixed rules hold, though its .got
            // is already written and shows what could be asserted.
            std::string m = "no " + baseName + ".expect";
            Report(file, m.c_str());
            passed = false;
        }
    }
    session.ReleaseMessage(msg);
    hvmail_input_free(&in);
    hvmail_result_free(&result);
    FreeMailboxSession(&session);
    return passed;
}

}  // namespace

// Returns 1 for a missing argument, a folder that cannot be opened or has no .eml files, a failed
// message, or an .expect whose .eml is missing. The score line is printed in all of these cases
// but the first.
int RunMailCheck(const char* folder)
{
    if (!folder) {
        printf("usage: helvnd /mailcheck <folder of .eml files>\n");
        fflush(stdout);
        return 1;
    }
    std::string dir = folder;
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
    std::vector<std::string> emls, expects;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (!IsRegularFile(dir + name)) continue;
            if (EndsWithNoCase(name, ".eml")) emls.push_back(name);
            if (EndsWithNoCase(name, ".expect")) expects.push_back(name);
        }
        closedir(d);
    }
    if (emls.empty()) {
        printf("MAILCHECK-FAIL %s: no .eml files\nMAILCHECK 0/0\n", folder);
        fflush(stdout);
        return 1;
    }
    std::sort(emls.begin(), emls.end());
    std::sort(expects.begin(), expects.end());
    int missing = 0;
    // An .expect without its .eml would otherwise go unnoticed, since only .eml files are
    // converted. Seven characters are cut, the length of .expect.
    for (const std::string& e : expects) {
        std::string base = e.substr(0, e.size() - 7);
        if (IsRegularFile(dir + base + ".eml")) continue;
        missing++;
        std::string hint = "restore it";
        if (base == "oversize" || base == "html_5mb" || base == "html_9mb")
            hint = std::string("generate it first: ") + kGeneratorCommand + " " + dir;
        printf("MAILCHECK-FAIL %s.eml: missing (the .expect exists; %s)\n", base.c_str(), hint.c_str());
    }
    int passed = 0;
    for (const std::string& file : emls) {
        if (CheckOneMessage(dir, file)) passed++;
        fflush(stdout);
    }
    // Missing messages raise the total and not the passes, so with ten files that all pass and one
    // missing the score is 10/11 and the return value 1.
    int total = static_cast<int>(emls.size()) + missing;
    printf("MAILCHECK %d/%d\n", passed, total);
    fflush(stdout);
    return passed == total ? 0 : 1;
}
