// hv_page_dispatch.cpp - the page-id table and the pages of this library: the
// agent sign-in page, the chat widget page and the portal's placeholder home.
#include "web/hv_page_dispatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "web/hv_page_answers.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// Maps numeric page ids to the functions that answer them and builds three of those pages.
// DispatchPage finds the row in g_pages, compares its surface with the one in the request's
// context, then calls the installed handler. SetPageHandler swaps the handler of a row while its
// id and surface stay fixed. The page handlers here pass name and value pairs to RenderResource,
// send the malloc'ed result and free it.
struct PageRow {
    uint32_t id;
    int surface;
    bool silent;  // listed, never answered: the web server answers by itself
    std::atomic<PageHandler> handler;
};

constexpr int P = kPageSurfacePortal, A = kPageSurfaceAgent, B = kPageSurfaceBoth;

// The lookup goes by id, so the order of the rows has no effect. A row with no handler is still a
// known id: DispatchPage returns 0 for it and writes nothing.
PageRow g_pages[] = {
    {11, P, false, {HandlePortalHomePlaceholder}},
    {12, P, true, {nullptr}},
    {13, P, true, {nullptr}},
    {14, P, false, {nullptr}},
    {15, P, true, {nullptr}},
    {16, P, false, {nullptr}},
    {17, P, false, {nullptr}},
    {18, P, false, {nullptr}},
    {19, P, false, {HandleChatWidgetPage}},
    {20, P, true, {nullptr}},
    {21, P, true, {nullptr}},
    {22, P, true, {nullptr}},
    {23, P, true, {nullptr}},
    {24, P, true, {nullptr}},
    {25, P, true, {nullptr}},
    {26, B, false, {HandleAgentSignInPage}},
    {27, A, false, {nullptr}},
    {28, A, false, {nullptr}},
    {29, A, false, {nullptr}},
    {30, A, true, {nullptr}},
    {31, A, true, {nullptr}},
    {32, A, true, {nullptr}},
    {33, A, false, {nullptr}},
    {34, A, true, {nullptr}},
    {35, A, false, {nullptr}},
    {36, A, true, {nullptr}},
    {37, A, true, {nullptr}},
    {38, A, false, {nullptr}},
    {39, A, false, {nullptr}},
    {40, A, false, {nullptr}},
    {41, A, false, {nullptr}},
    {42, A, false, {nullptr}},
    {43, A, false, {nullptr}},
    {44, A, false, {nullptr}},
    {45, P, false, {nullptr}},
    {46, A, false, {nullptr}},
    {47, A, false, {nullptr}},
    {48, A, false, {nullptr}},
    {49, A, false, {nullptr}},
    {50, A, false, {nullptr}},
    {51, A, false, {nullptr}},
    {52, A, false, {nullptr}},
    {53, A, false, {nullptr}},
    {54, A, false, {nullptr}},
    {55, A, false, {nullptr}},
    {56, P, false, {nullptr}},
    {57, A, false, {nullptr}},
    {58, A, false, {nullptr}},
    {59, A, false, {nullptr}},
    {60, A, false, {nullptr}},
};

PageRow* FindPage(uint32_t id)
{
    for (PageRow& row : g_pages)
        if (row.id == id) return &row;
    return nullptr;
}

const char kPageNotFound[] = "-Page Not Found-";

}  // namespace

// The pairs lie flat in the array, name then value, so pairCount 3 means six entries and the loop
// visits indexes 0, 2 and 4. Names the template does not contain change nothing.
char* RenderResource(const char* resource, const char* const* pairs, int pairCount, size_t* length)
{
    const char* text = nullptr;
    LoadWebResource(resource, &text);
    PageTemplate* page = ParsePageTemplate(nullptr, text, strlen(text));
    for (int i = 0; i + 1 < pairCount * 2; i += 2) page->Set(pairs[i], pairs[i + 1]);
    char* out = page->Render(length);
    FreePageTemplate(page);
    return out;
}

int PageSurfaceOf(uint32_t pageId)
{
    const PageRow* row = FindPage(pageId);
    return row ? row->surface : 0;
}

// Silent rows refuse a handler with the same 1 as an unknown id. Storing null takes a handler away
// again, and the page then writes nothing.
int SetPageHandler(uint32_t pageId, PageHandler handler)
{
    PageRow* row = FindPage(pageId);
    if (!row || row->silent) return 1;
    row->handler.store(handler);
    return 0;
}

int DispatchPage(uint32_t pageId, WebRequest* request)
{
    if (!request) return 1;
    PageRow* row = FindPage(pageId);
    int surface = request->context.surface;
    // A row for both surfaces matches even when the context has no surface, while the others need
    // an exact match. Page 27 asked for through the portal fails here, and page 26 passes from
    // either side.
    bool mine = row && (row->surface == kPageSurfaceBoth ||
                        (surface != kSurfaceNone && ((surface == kSurfacePortal && row->surface == P) ||
                                                     (surface == kSurfaceAgent && row->surface == A))));
    if (!mine) {
        // The size of the array counts its terminating zero, which must not go out with the text.
        request->SendHtml(kPageNotFound, (int)sizeof kPageNotFound - 1);
        return 1;
    }
    // Loaded once, so that the test and the call below use the same pointer even if another thread
    // stores a new one in between.
    PageHandler handler = row->handler.load();
    if (!row->silent && handler) handler(pageId, request);
    return 0;
}

void HandleAgentSignInPage(uint32_t pageId, WebRequest* request)
{
    if (pageId != 26 || !request) return;
    const char *css = nullptr, *markup = nullptr, *script = nullptr;
    LoadWebResource("WEB_HVSOLVER_LOGIN_FORM_CSS", &css);
    LoadWebResource("WEB_HVSOLVER_LOGIN_FORM_MARKUP", &markup);
    LoadWebResource("WEB_HVSOLVER_LOGIN_FORM_JS", &script);
    const char* pairs[] = {"headtext", css, "bodytext", markup, "scripttext", script};
    size_t length = 0;
    char* page = RenderResource("WEB_HVSOLVER_LOGIN_PAGE_ALL", pairs, 3, &length);
    // RenderResource gives null for an empty result; nothing is sent then, and free accepts the
    // null.
    if (page) SendHtmlPage(request, page, (int)length);
    free(page);
}

// Walks the department list twice: the first pass counts the active ones to decide whether a
// choice is needed at all, the second writes one option for each.
void BuildChatDeptSelect(SupportStore* store, TextBuffer* out, int preChatForm)
{
    // Emptied before the first return, so a caller never sees text left from an earlier use.
    out->Free();
    if (!store) return;
    int active = 0;
    for (DeptRowNode* d = store->deptList.first; d; d = d->next)
        if (d->isnotactive == 0) ++active;
    if (active < 2) return;
    if (preChatForm)
        out->AppendCStr(
            "<div class=\"hcw-pre-field\">\n      <label class=\"hcw-lbl\" for=\"hcw-dept\">Department</label>\n"
            "      <select class=\"hcw-inp\" id=\"hcw-dept\">\n");
    else
        out->AppendCStr("<label class=\"hcw-field\"><span>Department</span><select id=\"hcw-dept\">\n");
    char number[24];
    for (DeptRowNode* d = store->deptList.first; d; d = d->next) {
        if (d->isnotactive != 0) continue;
        snprintf(number, sizeof number, "%u", (unsigned)d->deptid);
        out->AppendCStr("        <option value=\"");
        out->AppendCStr(number);
        out->AppendCStr("\">");
        // The name is free text placed inside markup, so it is escaped; the id above is digits
        // only.
        AppendHtmlEscaped(out, d->deptname.CStr());
        out->AppendCStr("</option>\n");
    }
    // Closes the tags opened above, so both places must choose by the same preChatForm test.
    out->AppendCStr(preChatForm ? "      </select>\n    </div>" : "</select></label>");
}

void HandleChatWidgetPage(uint32_t pageId, WebRequest* request)
{
    if (pageId != 19 || !request) return;
    TextBuffer choice;
    choice.Init();
    BuildChatDeptSelect(request->context.store, &choice, 0);
    // The array holds a pointer into choice, so choice may be released only after the page has
    // been rendered.
    const char* pairs[] = {"chatdeptfield", choice.CStr()};
    size_t length = 0;
    char* page = RenderResource("WEB_HVASKER_CHAT_WIDGET_ALL", pairs, 1, &length);
    if (page) request->SendHtml(page, (int)length);
    free(page);
    choice.Release();
}

void HandlePortalHomePlaceholder(uint32_t pageId, WebRequest* request)
{
    if (pageId != 11 || !request) return;
    const char* pairs[] = {"pagetitle", "Support", "brandtile",
                           "",          "content", "<h1>Support</h1><p>The support portal opens here soon.</p>"};
    size_t length = 0;
    char* page = RenderResource("WEB_HVASKER_MAINSUPPORT_PAGE_ALL", pairs, 3, &length);
    if (page) SendHtmlPage(request, page, (int)length);
    free(page);
}
