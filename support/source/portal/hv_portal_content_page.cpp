// hv_portal_content_page.cpp - one block of content in a branded portal page.
#include "portal/hv_portal_content_page.h"

#include <stdlib.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "portal/hv_portal_frame.h"
#include "web/hv_page_template.h"
#include "web/hv_web_resources.h"

// Builds a branded page around one block of HTML in two steps. BeginPortalContentPage parses the
// template and applies the branding, then FinishPortalContentPage fills in the content, renders
// and sends. The object owns the template and frame until its destructor runs, so it must outlive
// both calls. Set embed before the first step, which already passes it to the branding; the title
// prefix and extra header are read only in the second.
PortalContentPage::PortalContentPage(const char* resourceName, const char* pageNameText)
    : resource(resourceName), titlePrefix(nullptr), extraHeader(nullptr), pageName(pageNameText), embed(0), tpl(nullptr)
{
    frame.Init();
}

PortalContentPage::~PortalContentPage()
{
    FreePageTemplate(tpl);
    frame.Free();
}

int BeginPortalContentPage(PortalContentPage* page, SupportStore* store)
{
    if (!page) return 1;
    const char* text = nullptr;
    // A resource that cannot be loaded becomes an empty template, so only a failed parse makes
    // this step return 1.
    if (LoadWebResource(page->resource, &text) != 0 || !text) text = "";
    page->tpl = ParsePageTemplate(&page->tpl, text, strlen(text));
    if (!page->tpl) return 1;
    ApplyPortalBranding(page->tpl, store, page->embed, &page->frame);
    return 0;
}

void FinishPortalContentPage(WebRequest* request, SupportStore* store, PortalContentPage* page,
                             const TextBuffer* content)
{
    if (!request || !page) return;
    const char* what = page->pageName ? page->pageName : "portal page";
    if (!page->tpl || !content || content->Failed()) {
        SendOutOfMemoryPage(request, what);
        return;
    }
    if (!page->embed) SetChatPresence(page->tpl, store, page->frame.showchat);
    SetEmbedVars(page->tpl, page->embed);
    page->tpl->Set("content", content->CStr());
    size_t length = 0;
    char* html = page->tpl->Render(&length);
    const char* open = html ? strstr(html, "<title>") : nullptr;
    if (html && open && page->titlePrefix && *page->titlePrefix && length <= (size_t)TextBuffer::kMaxLength) {
        TextBuffer titled;
        titled.Init();
        // The flag lets the storage outlive this block, since html takes it over; that is why the
        // failure branch releases it by hand.
        titled.flags |= TextBuffer::kKeepStorage;
        // Skips the 7 characters of the opening title tag. The prefix is inserted as it stands, so
        // it must bring its own separator.
        int32_t at = (int32_t)(open - html) + 7;
        titled.Append(html, at);
        titled.AppendCStr(page->titlePrefix);
        titled.Append(html + at, (int32_t)length - at);
        free(html);
        html = nullptr;
        if (!titled.Failed()) {
            length = (size_t)titled.Length();
            html = titled.data;  // the buffer's storage is malloc'ed: freed below
        } else {
            titled.Release();
        }
    }
    // A failed title insertion also arrives here with html null.
    if (!html || length > (size_t)TextBuffer::kMaxLength)
        SendOutOfMemoryPage(request, what);
    else
        SendPortalPage(request, html, (int32_t)length, &page->frame, page->extraHeader);
    free(html);
}
