// bench_mail_pictures.cpp - stored-content rendering of a rich message with 20 pictures
// against a bare display-mode sanitize of the same content, and inline-picture extraction
// of 10 pictures of 500 KB against SHA-256 over the same bytes.
#include "core/hv_chunk_buffer.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_id_list.h"
#include "mail/hv_inline_pictures.h"
#include "mail/hv_stored_content.h"
#include "tests/support/hv_test_pictures.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Builds 20 paragraphs, each with a link and a picture, and a small table after each. The picture
// ids end in 1001 to 1020 and have to match the contentid values that BM_RenderStoredContent gives
// its attachment rows.
std::string RichMessage()
{
    std::string html;
    for (int i = 1; i <= 20; i++) {
        html += "<p style=\"color:#333333\">Paragraph " + std::to_string(i) +
                " of the reply, with <b>some</b> <a href=\"https://example.com/x?i=" + std::to_string(i) +
                "\">link</a> and a picture: <img src=\"cid:hvm.00000000000000000000" + std::to_string(1000 + i) +
                "@helvn.local\" alt=\"pic\" width=\"120\" height=\"80\"></p>";
        html += "<table border=\"1\"><tr><td>cell a</td><td>cell b</td></tr></table>";
    }
    return html;
}

void BM_RenderStoredContent(benchmark::State& state)
{
    MessageRow message = MessageRow();
    message.mid = 5;
    message.format = 5;
    std::string html = RichMessage();
    message.content.Assign(html.data(), static_cast<int32_t>(html.size()));
    AttachmentRowList rows;
    InitRowList(&rows);
    // One row per picture: i = 1 gives attachid 101 and a content id ending in 1001, i = 20 gives
    // 120 and 1020. mid repeats the message's 5, and the content id is the one in the markup
    // without its "cid:" prefix.
    for (int i = 1; i <= 20; i++) {
        AttachmentRowNode* row = AppendRowNode(&rows, "AttachmentRow");
        row->attachid = 100 + static_cast<uint64_t>(i);
        row->mid = 5;
        std::string cid = "hvm.00000000000000000000" + std::to_string(1000 + i) + "@helvn.local";
        AssignCStringToBuffer(&row->contentid, cid.c_str());
    }
    TextBuffer out;
    out.Init();
    for (auto _ : state) {
        out.Free();
        // A new list for each pass, so picture ids noted by one rendering do not carry over into
        // the next.
        IdList shown;
        // The count must equal the 20 pictures of RichMessage. If the ids in the rows and the
        // markup drift apart, the run reports an error instead of timing a rendering with pictures
        // left out.
        if (RenderStoredContent(&out, &message, &rows, 1, 42, nullptr, &shown) != 20)
            state.SkipWithError("not every picture shown");
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    out.Release();
    message.content.Release();
    FreeRowList<AttachmentRow>(&rows);
}

// A resolver that does no lookup: every picture gets the same site path.
int FixedPath(void*, const char*, TextBuffer* src, int*, int*, TextBuffer*)
{
    // The content id is ignored, so each picture gets a path of the same length and no lookup time
    // enters the measurement.
    src->AppendCStr("/agent/57?qid=42&attid=1");
    return 1;
}

// Arg 0: no resolver (pictures become placeholders); arg 1: the fixed-path resolver, so
// the same pictures are written as in the rendering.
void BM_BareDisplaySanitize(benchmark::State& state)
{
    std::string html = RichMessage();
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 2);
    opts.flags = HVMAIL_HTML_NEWTAB | HVMAIL_HTML_RICH | HVMAIL_HTML_NOLAZY;
    // With argument 0 the field keeps what hvmail_html_opts_init put there. Only the run with
    // argument 1 is a like-for-like baseline for BM_RenderStoredContent.
    if (state.range(0)) opts.resolve_cid = FixedPath;
    for (auto _ : state) {
        if (hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr) < 0)
            state.SkipWithError("sanitizer failed");
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    out.Release();
}

// Ten uploaded pictures and the markup that refers to them. uploads holds pointers into names,
// chunks and its own elements, so an object must not be copied, and none of these vectors may grow
// once the constructor is done.
struct PictureSet {
    std::vector<std::string> names;
    std::vector<std::string> bytes;
    std::vector<ChunkBuffer> chunks;
    std::vector<PictureUpload> uploads;
    std::string html;

    PictureSet()
    {
        chunks.resize(10);
        for (int i = 0; i < 10; i++) {
            // The file name and the reference in the markup share a stem: i = 0 gives
            // "hvinline-0a1b2c3d-1.png" here and "cid:hvinline-0a1b2c3d-1" in html.
            names.push_back("hvinline-0a1b2c3d-" + std::to_string(i + 1) + ".png");
            bytes.push_back(hvtest::MakePng(640, 480, 8, 6, true, 500000 - 57));
            chunks[static_cast<size_t>(i)].Init();
            chunks[static_cast<size_t>(i)].Append(bytes.back().data(), static_cast<int32_t>(bytes.back().size()));
            html += "<p>Picture " + std::to_string(i + 1) + " <img src=\"cid:hvinline-0a1b2c3d-" +
                    std::to_string(i + 1) + "\"></p>";
        }
        // A separate loop, because names must be complete before pointers into it are taken: a
        // growing vector may move its strings.
        for (int i = 0; i < 10; i++)
            uploads.push_back(PictureUpload{names[static_cast<size_t>(i)].c_str(),
                                            static_cast<int64_t>(bytes[static_cast<size_t>(i)].size()),
                                            &chunks[static_cast<size_t>(i)], nullptr});
        // The uploads are chained only after the last push_back, since growth would move the
        // elements that next points to. The last one keeps its null next, which ends the chain.
        for (size_t i = 0; i + 1 < uploads.size(); i++) uploads[i].next = &uploads[i + 1];
    }
    ~PictureSet()
    {
        for (ChunkBuffer& c : chunks) c.Free();
    }
    int64_t Total() const
    {
        int64_t n = 0;
        for (const std::string& b : bytes) n += static_cast<int64_t>(b.size());
        return n;
    }
};

void BM_ExtractInlinePictures(benchmark::State& state)
{
    PictureSet set;
    const PictureLimits limits = {10, 5242880, 12582912};
    TextBuffer html;
    html.Init();
    for (auto _ : state) {
        AttachmentPartList pictures;
        InitRowList(&pictures);
        // ExtractInlinePictures gets html through a non-const pointer, so each pass starts from
        // the original markup again. This copy is part of the measured time.
        html.Assign(set.html.data(), static_cast<int32_t>(set.html.size()));
        // The first element stands for the whole chain, and the expected result is 10, one for
        // each picture in the set.
        if (ExtractInlinePictures(&set.uploads[0], &html, &pictures, &limits, 1, nullptr, nullptr, nullptr, nullptr) !=
            10)
            state.SkipWithError("extraction failed");
        // The list is filled anew in each pass, so it is freed inside the loop, and that cost is
        // measured too.
        FreeAttachmentPartList(&pictures);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * set.Total());
    html.Release();
}

void BM_Sha256SameBytes(benchmark::State& state)
{
    PictureSet set;
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits and a terminating zero.
    char hex[65];
    for (auto _ : state) {
        for (const std::string& b : set.bytes) Sha256Hex(b.data(), static_cast<int64_t>(b.size()), hex);
        benchmark::DoNotOptimize(hex);
    }
    // Total() gives the same byte count as in BM_ExtractInlinePictures, so the two rates can be
    // compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * set.Total());
}

}  // namespace

// Argument 0 and argument 1 show up as two results; the difference between them is the cost of
// writing resolved pictures instead of placeholders.
BENCHMARK(BM_BareDisplaySanitize)->Arg(0)->Arg(1);
BENCHMARK(BM_RenderStoredContent);
BENCHMARK(BM_Sha256SameBytes);
BENCHMARK(BM_ExtractInlinePictures);
