// hv_branding.cpp - portal page branding and the refused-template warning.
#include "portal/hv_branding.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "core/hv_log.h"
#include "web/hv_page_template.h"

namespace {

// Turns the store's branding values into page variables and zones, and chooses between the
// organisation's full-page template and its header and footer blocks. ApplyPortalBranding lets
// TakeFullPageTemplate decide first and then reads custompage from the frame to see which way to
// go. The last accepted template is kept under a mutex, so that an unchanged one need not be
// analysed again. A refused one goes to ReportRefusedTemplate, which needs no lock because its
// only state is one atomic hash.
std::atomic<uint64_t> gLastRefusedTemplate{0};

// Whether a block holds anything but blanks, tabs and line ends.
bool HasVisibleMarkup(const TextBuffer& text)
{
    for (int32_t i = 0; i < text.Length(); i++) {
        char c = text.CStr()[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

// The last accepted template and its analysis: every portal page of a site
// shows the same template, and the check reads every byte of it. Guarded by its
// own lock, held only for a comparison or a copy.
std::mutex gAcceptedLock;
// Text and analysis belong together and change under the same lock. Length 0 means that nothing is
// kept.
TextBuffer gAcceptedText = {};
CustomPageAnalysis gAcceptedAnalysis;

bool FindAcceptedAnalysis(const TextBuffer& html, CustomPageAnalysis* out)
{
    std::lock_guard<std::mutex> guard(gAcceptedLock);
    // The length test spares most comparisons of the bytes. An empty store never matches, so an
    // empty template goes to the analysis too.
    if (gAcceptedText.Length() == 0 || gAcceptedText.Length() != html.Length() ||
        memcmp(gAcceptedText.CStr(), html.CStr(), (size_t)html.Length()) != 0)
        return false;
    *out = gAcceptedAnalysis;
    return true;
}

void KeepAcceptedAnalysis(const TextBuffer& html, const CustomPageAnalysis& analysis)
{
    std::lock_guard<std::mutex> guard(gAcceptedLock);
    gAcceptedText.Assign(html.CStr(), html.Length());
    // A failed copy is dropped, so that a cut text does not stand beside the analysis of the whole
    // one.
    if (gAcceptedText.Failed()) gAcceptedText.Free();
    gAcceptedAnalysis = analysis;
}

// Takes the organisation's full-page template into the frame when the check
// accepts it; a refused one is reported once and the blocks are used.
void TakeFullPageTemplate(const BrandingValues& v, CustomPageFrame* frame)
{
    const TextBuffer& html = v.pagehtml;
    if (!FindAcceptedAnalysis(html, &frame->analysis)) {
        // A non-zero result means refused. The first entry of problems is the one named in the
        // warning.
        if (AnalyseCustomPageTemplate(html.CStr(), html.Length(), &frame->analysis)) {
            ReportRefusedTemplate(html.CStr(), html.Length(), frame->analysis.problems[0]);
            return;
        }
        KeepAcceptedAnalysis(html, frame->analysis);
    }
    // The frame needs its own copy because the caller frees the branding values before the page is
    // sent.
    frame->pagehtml.Assign(html.CStr(), html.Length());
    // A short copy counts as a failure as well. custompage is still 0 here, so the page falls back
    // to the blocks.
    if (frame->pagehtml.Failed() || frame->pagehtml.Length() != html.Length()) {
        frame->Free();
        return;
    }
    snprintf(frame->themeclass, sizeof frame->themeclass, "%s", v.theme.CStr());
    // Set last, so that every earlier return leaves the frame without a template.
    frame->custompage = 1;
}

}  // namespace
void CustomPageFrame::Init()
{
    // This overwrites the buffer without freeing it, so call Init on a frame that holds no
    // template text yet.
    memset(this, 0, sizeof *this);
    showbreadcrumb = 1;
    showchat = 1;
}

void CustomPageFrame::Free()
{
    pagehtml.Release();
    pagehtml.Init();
}

void ApplyPortalBranding(PageTemplate* page, SupportStore* store, int embed, CustomPageFrame* frame)
{
    BrandingValues v;
    v.Clear();
    BuildPortalBranding(store, &v);
    page->Set("brandname", v.orgname.CStr());
    page->Set("brandtagline", v.tagline.CStr());
    page->Set("brandcontact", v.contactline.CStr());
    page->Set("brandfooter", v.footer.CStr());
    page->Set("svtheme", v.theme.CStr());
    page->Set("brandlogo", v.logo.CStr());
    page->Set("brandpowered", v.powered.CStr());
    page->Set("brandcustomstyle", v.customstyle.CStr());
    // A caller may pass no frame. It then gets the variables and the blocks, but never the
    // full-page template.
    if (frame) {
        frame->showbreadcrumb = v.showbreadcrumb;
        frame->showchat = v.showchat;
    }
    if (v.showbreadcrumb)
        page->Set("crumbon", "");
    else if (!embed)
        page->Set("crumboff", "");

    if (frame) {
        frame->custompage = 0;
        if (v.pagemode == 1 && !embed && !v.pagehtml.Failed()) TakeFullPageTemplate(v, frame);
    }
    if (frame && frame->custompage) {
        // The blocks are emptied because the template takes their place, and neither the header
        // nor the footer zone is set on this path.
        page->Set("brandcustomhead", "");
        page->Set("brandheaderhtml", "");
        page->Set("brandfooterhtml", "");
        page->Set("svmode", " sv-tpl");
    } else {
        page->Set("svmode", "");
        page->Set("brandcustomhead", v.customhead.CStr());
        page->Set("brandheaderhtml", v.customheader.CStr());
        page->Set("brandfooterhtml", v.customfooter.CStr());
        // The test looks for a visible character rather than a length: a header of two blanks and
        // a line end still selects stdhdr.
        page->Set(HasVisibleMarkup(v.customheader) ? "customhdr" : "stdhdr", "");
        page->Set(HasVisibleMarkup(v.customfooter) ? "customftr" : "stdftr", "");
    }
    v.Free();
}

int ReportRefusedTemplate(const char* text, int32_t length, int32_t problemCode)
{
    uint64_t hash = 1469598103934665603ULL;
    for (int32_t i = 0; i < length; i++) {
        hash ^= (unsigned char)text[i];
        hash *= 1099511628211ULL;
    }
    // 0 in the shared word means that nothing was reported yet, so a real hash must not be 0.
    if (hash == 0) hash = 1;
    uint64_t last = gLastRefusedTemplate.load();
    // Only the latest hash is kept: refusing template A, then B, then A again passes this test
    // three times. Of two threads that bring the same new template, one exchange succeeds and the
    // other returns 0.
    if (last == hash || !gLastRefusedTemplate.compare_exchange_strong(last, hash)) return 0;
    char line[512];
    snprintf(line, sizeof line, "Full page template not used (%s) - the portal pages use the header and footer blocks",
             CustomPageCodeText(problemCode));
    if (ServiceLog* log = GetInstalledServiceLog()) log->Write(line, kLogWarn);
    return 1;
}

void ResetRefusedTemplateReport(void)
{
    gLastRefusedTemplate.store(0);
}
