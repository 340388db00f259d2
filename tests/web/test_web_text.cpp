// The small texts of answers and downloads: reason phrases, UTF-16 lengths,
// download names, types and dispositions, sizes, day numbers, content tags, and
// the embedded resource check.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "web/hv_download_names.h"
#include "web/hv_embedded_resources.h"
#include "web/hv_form_parser.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// Adapts the writers that append to a TextBuffer to plain string comparison. The copy is taken by
// length, so a stray zero byte in the output would show up, and it is made before Release gives
// the buffer up.
std::string Apply(void (*f)(TextBuffer*, const char*), const char* in)
{
    TextBuffer b;
    b.Init();
    f(&b, in);
    std::string s(b.CStr(), (size_t)b.length);
    b.Release();
    return s;
}

TEST(WebText, ReasonPhrasesAndUtf16Lengths)
{
    // Codes without a phrase of their own fall back to the text of their class: 418 gives the 4xx
    // text, 509 the 5xx text, and 150 and 306 likewise. 600 lies outside the classes.
    const std::pair<int, const char*> reasons[] = {
        {413, "Content Too Large"}, {418, "Client Error"},          {509, "Server Error"},  {600, "Unknown"},
        {304, "Not Modified"},      {422, "Unprocessable Content"}, {150, "Informational"}, {306, "Redirection"}};
    for (const auto& r : reasons) EXPECT_STREQ(r.second, HttpStatusText(r.first)) << r.first;
    // One unit for the letter, one for the three-byte euro sign and two for the four-byte emoji,
    // which needs a surrogate pair: 8 bytes, 4 units.
    EXPECT_EQ(4, Utf16Length("a\xe2\x82\xac\xf0\x9f\x98\x80", 8));
    // A byte that cannot begin a UTF-8 character still counts as one unit.
    EXPECT_EQ(1, Utf16Length("\xff", 1));
    EXPECT_EQ(0, Utf16Length(nullptr, 3));
    EXPECT_EQ(0, Utf16Length("abc", 0));
}

TEST(WebText, DownloadNamesTypesAndDispositions)
{
    std::string ascii250(250, 'a');
    // The two-byte letter fills bytes 199 and 200 of a 202-byte name. The expected result keeps
    // neither byte, so no part of the character is left at the end.
    std::string umlautAt199 = std::string(198, 'b') + "\xc3\xa4" + "cc";
    // In order: a leading path is dropped, reserved characters become underscores, a name trimmed
    // to nothing becomes "file", a trailing dot goes, control bytes vanish while a quote turns
    // into an underscore, and long names are cut. The literal is split because the b would
    // otherwise be read as a further hex digit of \x7f.
    const std::pair<std::string, std::string> names[] = {
        {"C:\\temp/x\\evil.exe", "evil.exe"},
        {"a:b?.txt", "a_b_.txt"},
        {" . ", "file"},
        {"report.", "report"},
        {"a\x01\x7f"
         "b\"c",
         "ab_c"},
        {ascii250, std::string(200, 'a')},
        {umlautAt199, std::string(198, 'b')},
    };
    for (const auto& n : names) EXPECT_EQ(n.second, Apply(SanitizeDownloadName, n.first.c_str())) << n.first;
    // HTML, SVG and script types are replaced by the generic binary type, and so are an empty type
    // and one without a subtype. An accepted type is put in lower case and loses its parameters.
    const std::pair<const char*, const char*> types[] = {
        {"Text/HTML; charset=utf-8", "application/octet-stream"},
        {"image/svg+xml", "application/octet-stream"},
        {"application/x-javascript", "application/octet-stream"},
        {"IMAGE/PNG", "image/png"},
        {"text/plain; charset=utf-8", "text/plain"},
        {"image/", "application/octet-stream"},
        {"application/pdf", "application/pdf"},
        {"", "application/octet-stream"},
    };
    for (const auto& t : types) EXPECT_EQ(t.second, Apply(SafeDownloadContentType, t.first)) << t.first;
    // The plain filename holds one underscore for each byte of the umlaut, hence two. The
    // filename* form carries the same name as percent-encoded UTF-8, with the space as %20.
    EXPECT_EQ("attachment; filename=\"Bericht M__rz.pdf\"; filename*=UTF-8''Bericht%20M%C3%A4rz.pdf",
              Apply(BuildContentDisposition, "Bericht M\xc3\xa4rz.pdf"));
    EXPECT_EQ(1, IsPrintableToken("abc!~"));
    EXPECT_EQ(0, IsPrintableToken("a b"));
    // Every character here is printable; the length of 65 alone causes the refusal.
    EXPECT_EQ(0, IsPrintableToken(std::string(65, 'x').c_str()));
    EXPECT_EQ(0, IsPrintableToken(nullptr));
}

TEST(WebText, SizesDaysAndContentTags)
{
    // The unit is chosen before rounding: 1048575 is still below 1 MB, so it prints as 1023.999 KB
    // rounded to 1024.0 KB.
    const std::pair<uint64_t, const char*> sizes[] = {{1023, "1023 B"},    {1024, "1.0 KB"},
                                                      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
                                                      {1048576, "1.0 MB"}, {1073741824ull * 3, "3.0 GB"}};
    for (const auto& s : sizes) {
        TextBuffer b;
        b.Init();
        FormatByteSize(&b, s.first);
        EXPECT_STREQ(s.second, b.CStr());
        b.Release();
    }
    // The argument is in seconds and is divided by 86400 rounding down, so the last second of a
    // day still belongs to it.
    EXPECT_EQ(0, DaysFromCivil(86399));
    EXPECT_EQ(1, DaysFromCivil(86400));
    EXPECT_EQ(19723, DaysFromCivil(1704067200));  // 2024-01-01
    char tag[48];
    // The length is 20: two quotes, the prefix and its dash, and 16 hex digits. The buffer of 48
    // leaves room for the terminator.
    EXPECT_EQ(20, MakeContentETag("", 0, "x", tag));
    EXPECT_STREQ("\"x-cbf29ce484222325\"", tag);
    EXPECT_EQ(14u, strlen(AssetETag()));
    EXPECT_EQ(12u, strspn(kAssetStamp, "0123456789abcdef"));
}

TEST(WebText, ChatDepartmentChoiceNeedsTwoActiveDepartments)
{
    SupportStore store;
    store.InitLists();
    // Nodes are appended straight to the store's list, so no database is needed; FreeDeptRowList
    // gives them back at the end.
    auto add = [&](uint32_t id, const char* name, int inactive) {
        DeptRowNode* d = AppendDeptRow(&store.deptList);
        d->deptid = id;
        d->deptname.AppendCStr(name);
        d->isnotactive = inactive;
    };
    add(3, "Sales & <Billing>", 0);
    add(4, "Closed", 1);
    TextBuffer out;
    out.Init();
    // One active and one inactive department leave nothing to choose between, so the buffer stays
    // empty.
    BuildChatDeptSelect(&store, &out, 0);
    EXPECT_EQ(0, out.length);
    add(7, "Support", 0);
    BuildChatDeptSelect(&store, &out, 0);
    // The inactive department 4 is left out, and the name of department 3 is escaped for HTML.
    EXPECT_STREQ("<label class=\"hcw-field\"><span>Department</span><select id=\"hcw-dept\">\n"
                 "        <option value=\"3\">Sales &amp; &lt;Billing&gt;</option>\n"
                 "        <option value=\"7\">Support</option>\n</select></label>",
                 out.CStr());
    out.Release();
    FreeDeptRowList(&store.deptList);
}

// Runs f with standard output going to a file and answers what it printed.
template <class F> std::string CaptureStdout(F f)
{
    // Text already buffered must reach the real output first, or it would end up in the captured
    // file.
    fflush(stdout);
    char path[] = "/tmp/hv_web_stdout_XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    f();
    // The buffer has to be emptied while descriptor 1 still points at the file; after the switch
    // back the text would go to the console.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out(4096, '\0');
    // Writing moved the shared file offset to the end, so the read names offset 0 explicitly.
    // Output beyond 4096 bytes is cut off.
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? (size_t)n : 0);
    close(fd);
    unlink(path);
    return out;
}

TEST(FormStore, RefusalsAndTheirConsoleLines)
{
    FormFields form;
    std::string name391(391, 'n'), file391(391, 'f');
    int r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0;
    // Results are only collected here and checked afterwards, so that a failure message of the
    // test framework cannot mix with the captured lines.
    std::string printed = CaptureStdout([&] {
        r1 = FormFieldFound(name391.c_str(), nullptr, &form);
        r2 = FormFieldFound("", nullptr, &form);
        // The folder part is removed before the length is checked: the console line reports 391
        // bytes, not 397.
        r3 = FormFieldFound("", ("C:\\up\\" + file391).c_str(), &form);
        FormFieldGet("a", "1", 1, &form);
        r4 = FormFieldGet(nullptr, "", 0, &form);  // one more chance
        r5 = FormFieldGet(nullptr, "", 0, &form);  // no progress again: refused
    });
    EXPECT_EQ(HV_FORM_ABORT, r1);
    EXPECT_EQ(HV_FORM_ABORT, r2);
    EXPECT_EQ(HV_FORM_SKIP, r3);
    EXPECT_EQ(1, r4);
    EXPECT_EQ(HV_FORM_ABORT, r5);
    EXPECT_EQ("field_found(): refusing a POST with a 391-byte field name (limit 390)\n"
              "key value passed in for file is : --\n"
              "field_found(): dropping an uploaded file whose name is 391 bytes long (limit 390)\n"
              "field_get(): refusing a form whose value stopped making progress (a stray % at the end of the body?)\n",
              printed);
    // The dropped file leaves no upload entry, and the refused names leave no field: only "a" is
    // stored, with its one byte intact.
    EXPECT_TRUE(form.uploads.empty());
    ASSERT_EQ(1u, form.inOrder.size());
    EXPECT_EQ(1, form.inOrder[0]->value.total);
}

TEST(FormStore, ValuesAsTheHandlersReadThem)
{
    WebRequest request;
    FormFieldGet("name", "Ada", 3, &request.form);
    FormFieldGet(nullptr, " Lovelace", 9, &request.form);  // a later piece of the same value
    FormFieldGet("empty", "", 0, &request.form);
    char small[5] = "keep";
    // An absent field leaves the caller's buffer untouched, so a default placed there beforehand
    // survives.
    EXPECT_EQ(-1, request.GetFormValue("absent", small, sizeof small));
    EXPECT_STREQ("keep", small);
    // A value too long for the buffer is cut, not refused: four characters and the terminator fit
    // in five bytes.
    EXPECT_EQ(0, request.GetFormValue("name", small, sizeof small));
    EXPECT_STREQ("Ada ", small);
    EXPECT_EQ(0, request.GetFormValue("empty", small, sizeof small));
    EXPECT_STREQ("", small);
    TextBuffer text;
    text.Init();
    EXPECT_EQ(0, request.GetFormText("name", &text));
    EXPECT_STREQ("Ada Lovelace", text.CStr());
    // GetFormText answers -1 for a field that is present but empty, where GetFormValue answers 0.
    // The earlier text is cleared from the buffer without marking it failed.
    EXPECT_EQ(-1, request.GetFormText("empty", &text));
    EXPECT_EQ(0, text.length);
    EXPECT_FALSE(text.Failed());
    text.Release();
    EXPECT_TRUE(request.HasFormField("empty"));
    EXPECT_FALSE(request.HasFormField("absent"));
    // Without a connection an answer is recorded once and nothing is written.
    EXPECT_EQ(0, request.SendHtml("x", 1));
    // The second answer also returns 0 but changes nothing: the status stays at the 200 of the
    // first.
    EXPECT_EQ(0, request.SendHtmlStatus("y", 1, 500, nullptr));
    EXPECT_EQ(200, request.status);
}

EmbeddedResource g_dummy = {"", reinterpret_cast<const unsigned char*>("x"), 1};
// Stands in for the resource lookup: one name is not found (1), one is found with no bytes, and
// the rest share a one-byte resource.
int AllButOne(const char* name, EmbeddedResource* out)
{
    if (strcmp(name, "WEB_HVSOLVER_WHOAMI_MARKUP") == 0) return 1;
    if (strcmp(name, "ASSET_SCRIPT_JS") == 0) {
        *out = {name, reinterpret_cast<const unsigned char*>(""), 0};
        return 0;
    }
    *out = g_dummy;
    return 0;
}

TEST(WebResources, EveryNameIsBuiltInAndAMissingOneStopsTheStart)
{
    // Adding or removing a page or asset means changing these counts too.
    EXPECT_EQ(97, kPageResourceCount);
    EXPECT_EQ(30, kAssetResourceCount);
    EXPECT_EQ(0, LoadWebResources());
    const char* text = nullptr;
    for (int i = 0; i < kPageResourceCount; ++i) {
        EXPECT_EQ(0, LoadWebResource(kPageResourceNames[i], &text)) << kPageResourceNames[i];
        EXPECT_GT(strlen(text), 0u) << kPageResourceNames[i];
        EXPECT_EQ(nullptr, strstr(text, "@HV_ASSET_STAMP@")) << kPageResourceNames[i];
        // Shared pieces are put in place when the program is built.
        EXPECT_EQ(nullptr, strstr(text, "#INCLUDEFILE")) << kPageResourceNames[i];
    }
    // The six full portal pages carry the one frame: its slot markers in order,
    // the standard header and the chat launcher with its script once each.
    for (const char* page :
         {"WEB_HVASKER_MAINSUPPORT_PAGE_ALL", "WEB_HVASKER_WEBFORM_PAGE_ALL", "WEB_HVASKER_TICKET_CONFIRMATION_ALL",
          "WEB_HVASKER_STATUS_CHECK_PAGE_ALL", "WEB_HVASKER_KB_PAGE_ALL", "WEB_HVASKER_RATING_PAGE_ALL"}) {
        ASSERT_EQ(0, LoadWebResource(page, &text)) << page;
        std::string html(text);
        size_t at = 0;
        for (const char* marker :
             {"<!DOCTYPE html>", "<!--hv:headstart-->", "<!--hv:headend-->", "<!--hv:bodystart-->", "<!--hv:skip-->",
              "<!--hv:skipend-->", "<header class=\"sv-header\">", "<main class=\"sv-main\"", "</main>",
              "<!--hv:tail-->", "id=\"hcw-launcher\"", "<script src=\"/hvchat.js?v=", "<!--hv:bodyend-->", "</html>"}) {
            // Searching on from the previous marker makes the order part of the test: a marker
            // that stands too early is reported as lacking after that byte.
            size_t found = html.find(marker, at);
            ASSERT_NE(std::string::npos, found) << page << " lacks " << marker << " after byte " << at;
            EXPECT_EQ(std::string::npos, html.find(marker, found + 1)) << page << " repeats " << marker;
            at = found;
        }
    }
    // A failed load still sets the text, to an empty string and not to null.
    EXPECT_EQ(1, LoadWebResource("WEB_NOT_THERE", &text));
    EXPECT_STREQ("", text);

    int result = 0;
    // The check goes on after the first bad resource, so one start reports both the missing and
    // the empty one.
    std::string out = CaptureStdout([&] { result = CheckWebResources(AllButOne); });
    EXPECT_EQ(1, result);
    EXPECT_STREQ("FATAL: embedded web resource \"WEB_HVSOLVER_WHOAMI_MARKUP\" is missing from this executable\n"
                 "FATAL: embedded web resource ASSET_SCRIPT_JS (script.js) is missing or empty in this executable\n",
                 out.c_str());
}

}  // namespace
