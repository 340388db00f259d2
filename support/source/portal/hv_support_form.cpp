// hv_support_form.cpp - drawing the public request form.
#include "portal/hv_support_form.h"

#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "portal/hv_branding.h"
#include "portal/hv_portal_frame.h"
#include "store/hv_store_statements.h"
#include "web/hv_form_guard.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

// Draws the public request form for one department and answers the request with it.
// RenderSupportForm builds the fields as HTML in one buffer from the store's row lists, sets that
// buffer into the page template together with branding, quiz and form token, and sends a normal or
// an error page. On a redraw the values come from the posted form, so the request must still hold
// it. A failed field marks the buffer, which is checked once before the page is rendered. A
// department that is not active goes to AnswerNoForm, which sends the page below to embedded
// forms.
const char kFormUnavailablePage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Unavailable</title></head><body "
    "style=\"background:transparent;font-family:system-ui,sans-serif;color:#3a3f44;margin:0;padding:24px;\"><p>This "
    "request form is currently unavailable. Please contact support directly.</p></body></html>";

namespace {

// In bytes. A longer posted value is cut at a character boundary and still shown.
constexpr int32_t kKeptValueMax = 65536;
// In bytes. A longer rich description is dropped rather than cut, since a cut could fall inside a
// tag; the plain description is still kept.
constexpr int32_t kRichKeptMax = 65536;

// RenderSupportForm compares its topMessage with this text and the next one by content, and on a
// match does not refill the rich description. A message has to match byte for byte to take that
// path, so a change of wording must reach the callers too.
const char kFloodMessage[] =
    "Too many requests have just been submitted from your network. Please wait about ten minutes and try again.";
const char kAntiSpamMessage[] =
    "Your request could not be submitted automatically. Please review the form and press Submit again.";
// Starts with a space because it is appended directly to a finished sentence: the top message, the
// department hint and the description hint.
const char kPicturesAgain[] = " Pictures need to be added again.";

// Null for an unknown kind, on which RenderFormField writes nothing and returns 1.
const char* TemplateOfKind(int kind)
{
    switch (kind) {
    case kFieldText: return "WEB_HVFORMFIELD_TEXTBOX_ALL";
    case kFieldMultiline: return "WEB_HVASKER_MULTILINETEXTBOX_ALL";
    case kFieldNumber: return "WEB_HVASKER_NUMBERBOX_ALL";
    case kFieldCheckbox: return "WEB_HVASKER_CHECKBOX_ALL";
    case kFieldDropdown: return "WEB_HVASKER_DROPDOWN_ALL";
    default: return nullptr;
    }
}

// Returns an escaped copy, with null treated as empty text, so callers can pass optional labels,
// hints and values straight in.
std::string Escaped(const char* text)
{
    TextBuffer out;
    out.Init();
    AppendHtmlEscapedText(&out, text ? text : "");
    std::string s(out.CStr(), (size_t)out.Length());
    out.Release();
    return s;
}

// A posted value cut to the kept size, or empty.
std::string KeptValue(WebRequest* request, int keep, const char* name)
{
    if (!keep) return std::string();
    ScopedTextBuffer value;
    if (request->GetFormText(name, value.get()) < 0) return std::string();
    CutAtCharBoundary(value.get(), kKeptValueMax);
    return std::string(value.text.CStr(), (size_t)value.text.Length());
}

// Turns "no error" into an empty string, never null, so callers may test the first character
// without a null check.
const char* ErrorOf(const FormErrorList* errors, const char* field)
{
    const char* e = FindFormError(errors, field);
    return e ? e : "";
}

// The quiz of the page: the numbers and the sum (0 when off).
int32_t BuildQuiz(PageTemplate* page, const ServiceConfig* config, int32_t previous)
{
    if (!config || !config->webformquiz) {
        page->Set("quizlabel", "");
        page->Set("quizval", "");
        return 0;
    }
    unsigned char b[3];
    int first, second, wordFirst;
    char quizval[16] = "";
    // A sum the requester has already answered is kept: the question changes but has the same
    // result, and the answer is filled in. The bounds hold both numbers within 1 to 9. For 12, lo
    // is 3 and hi is 9, so first is 3 to 9 and second is 9 to 3; for 18 both must be 9. Sums
    // outside 2 to 18 cannot be made from two such numbers and get a new question.
    if (previous >= 2 && previous <= 18) {
        if (RAND_bytes(b, 2) != 1) b[0] = 3, b[1] = 1;
        int lo = std::max(1, previous - 9), hi = std::min(9, previous - 1);
        first = lo + b[0] % (hi - lo + 1);
        second = previous - first;
        wordFirst = b[1] & 1;
        snprintf(quizval, sizeof quizval, "%d", previous);
    } else {
        if (RAND_bytes(b, 3) != 1) b[0] = 3, b[1] = 5, b[2] = 1;
        // Each number is 1 to 9, so the sum is 2 to 18, the same range that is accepted as
        // previous on a later redraw.
        first = b[0] % 9 + 1;
        second = b[1] % 9 + 1;
        wordFirst = b[2] & 1;
    }
    char label[128];
    // One number is spelled as a word and the other written in digits; wordFirst decides which of
    // the two is the word.
    if (wordFirst)
        snprintf(label, sizeof label, "To help us confirm you are a person: what is %s plus %d?", QuizNumberWord(first),
                 second);
    else
        snprintf(label, sizeof label, "To help us confirm you are a person: what is %d plus %s?", first,
                 QuizNumberWord(second));
    page->Set("quizlabel", label);
    page->Set("quizval", quizval);
    page->Set("quizon", "");
    return first + second;
}

}  // namespace

// Zeroes the group before searching, so a department without one returns 0 with every switch off,
// and the form then asks for a full name, with no phone, address or custom fields. The first row
// for the department wins. A null store counts as an empty list.
int FindCustomFieldGroupOfDept(SupportStore* store, uint32_t deptid, FormFieldGroup* group)
{
    memset(group, 0, sizeof *group);
    for (const CFieldGroupNameRowNode* g = store ? store->cfieldGroupNameList.first : nullptr; g; g = g->next) {
        if (g->deptid != deptid) continue;
        group->id = g->cfieldgroupnameid;
        group->isfirstlastname = g->isfirstlastname;
        group->isphone = g->isphone;
        group->isphonereq = g->isphonereq;
        group->isresidence = g->isresidence;
        group->isresidencereq = g->isresidencereq;
        group->isenablecf = g->isenablecf;
        return 1;
    }
    return 0;
}

// Takes the first active row in list order. 0 means that there is none, so callers must not treat
// it as a department.
uint32_t FirstActiveDeptId(SupportStore* store)
{
    for (const DeptRowNode* d = store ? store->deptList.first : nullptr; d; d = d->next)
        if (d->isnotactive == 0) return d->deptid;
    return 0;
}

// An unknown id and a null store both give 0, the same as a department that is switched off.
// RenderSupportForm relies on this: once the check passes, store is known not to be null.
int IsActiveDept(SupportStore* store, uint32_t deptid)
{
    for (const DeptRowNode* d = store ? store->deptList.first : nullptr; d; d = d->next)
        if (d->deptid == deptid) return d->isnotactive == 0;
    return 0;
}

int CountActiveDepts(SupportStore* store)
{
    int n = 0;
    for (const DeptRowNode* d = store ? store->deptList.first : nullptr; d; d = d->next)
        if (d->isnotactive == 0) ++n;
    return n;
}

// Replaces what fields held and copies the texts of each matching row. Fields and their options
// stay in list order here; RenderSupportForm sorts the fields by displayorder, and
// RenderCustomField sorts the options.
void CollectCustomFieldsOfGroup(SupportStore* store, uint32_t groupId, std::vector<FormCustomField>* fields)
{
    fields->clear();
    for (const CFieldDefRowNode* f = store ? store->cfieldDefList.first : nullptr; f; f = f->next) {
        if (f->cfieldgroupnameid != groupId) continue;
        FormCustomField c;
        c.cfieldid = f->cfieldid;
        c.displayname = f->displayname.CStr();
        c.helpdesc = f->helpdesc.CStr();
        c.displayorder = f->displayorder;
        c.type = f->type;
        c.size = f->size;
        c.position = f->position;
        c.isrequired = f->isrequired;
        for (const CFieldSelOptDefRowNode* o = store->cfieldSelOptDefList.first; o; o = o->next)
            if (o->cfieldid == f->cfieldid)
                c.options.push_back({o->cfieldoptid, o->optdisplayname.CStr(), o->optdisplayorder, o->isdefault});
        fields->push_back(c);
    }
}

// Fills the template of the kind and appends the result to out. Label, hint, value and error are
// escaped here, but options and extra go in as markup, so callers must escape any text inside
// them, and extra needs its own leading space. It returns 1 with nothing written for an unknown
// kind or a template that cannot be parsed. It returns 0 even when rendering fails, as that
// failure is left in out.
int RenderFormField(TextBuffer* out, const char* id, int kind, const char* label, const char* hint, int required,
                    const char* options, const char* value, const char* error, const char* extra)
{
    const char* name = TemplateOfKind(kind);
    if (!name) return 1;
    const char* text = nullptr;
    LoadWebResource(name, &text);
    PageTemplate* field = ParsePageTemplate(nullptr, text ? text : "", text ? strlen(text) : 0);
    if (!field) return 1;
    bool hasHint = hint && *hint, hasError = error && *error;
    field->Set("idname", id);
    field->Set("labelname", Escaped(label).c_str());
    field->Set("desctext", Escaped(hint).c_str());
    // An HTML parser drops one newline directly after a textarea's start tag. The extra newline is
    // the one dropped, so a value that itself begins with a blank line keeps it.
    std::string shown = (kind == kFieldMultiline ? "\n" : "") + Escaped(value);
    field->Set("fieldvalue", shown.c_str());
    // A checkbox counts as ticked when its kept value is not empty, whatever the text is.
    if (kind == kFieldCheckbox && value && *value) field->Set("ischecked", "");
    if (required) field->Set("isrequired", "");
    if (hasHint) field->Set("hashint", "");
    if (hasError) {
        field->Set("haserror", "");
        field->Set("errortext", Escaped(error).c_str());
    }
    std::string a11y;
    // The ids listed here must match those of the hint and error elements, or a screen reader
    // finds no description. For req_subject with both texts the attribute reads "req_subject-hint
    // req_subject-err"; with neither it is left out.
    if (hasHint || hasError) {
        a11y = " aria-describedby=\"";
        if (hasHint) a11y += std::string(id) + "-hint";
        if (hasHint && hasError) a11y += " ";
        if (hasError) a11y += std::string(id) + "-err";
        a11y += "\"";
    }
    if (hasError) a11y += " aria-invalid=\"true\"";
    if (extra) a11y += extra;
    field->Set("a11yattrs", a11y.c_str());
    if (kind == kFieldDropdown) field->Set("options", options ? options : "");
    size_t length = 0;
    char* html = field->Render(&length);
    if (html)
        out->Append(html, (int32_t)length);
    else
        out->FailAndFree();
    free(html);
    FreePageTemplate(field);
    return 0;
}

// Draws one custom field in its own wrapper, under the id cf_ followed by cfieldid; field 12
// becomes cf_12. RenderSupportForm builds the same name to fetch the kept value and the error, so
// the two must stay alike.
void RenderCustomField(const FormCustomField* field, TextBuffer* out, const char* value, const char* error,
                       const char* wrapperClass)
{
    char id[24];
    snprintf(id, sizeof id, "cf_%u", (unsigned)field->cfieldid);
    std::string options;
    if (field->type == kFieldDropdown) {
        bool given = value && *value;
        unsigned long chosen = given ? strtoul(value, nullptr, 10) : 0;
        std::vector<const FormFieldOption*> sorted;
        for (const FormFieldOption& o : field->options) sorted.push_back(&o);
        // Sorts pointers, so the field's own option list is untouched. A stable sort leaves
        // options with the same displayorder in list order.
        std::stable_sort(sorted.begin(), sorted.end(), [](const FormFieldOption* a, const FormFieldOption* b) {
            return a->displayorder < b->displayorder;
        });
        char line[64];
        for (const FormFieldOption* o : sorted) {
            snprintf(line, sizeof line, "    <option value=\"%u\"", (unsigned)o->id);
            options += line;
            // A kept value overrides the defaults altogether: with "7" only option 7 is selected,
            // and if no option has that id none is. The defaults apply only when no value was
            // kept.
            if (given ? chosen == o->id : o->isdefault != 0) options += " selected";
            options += ">" + Escaped(o->displayname.c_str()) + "</option>\n";
        }
    }
    out->AppendCStr("            <div class=\"");
    out->AppendCStr(wrapperClass);
    out->AppendCStr("\">\n");
    RenderFormField(out, id, field->type, field->displayname.c_str(), field->helpdesc.c_str(), field->isrequired,
                    options.c_str(), value, error, field->type == kFieldMultiline ? " maxlength=\"1248\"" : nullptr);
    out->AppendCStr("            </div>\n");
}

void AnswerNoForm(WebRequest* request, SupportStore* store)
{
    if (IsEmbedRequest(request)) {
        request->SendHtml(kFormUnavailablePage, (int)strlen(kFormUnavailablePage));
        return;
    }
    // DispatchPage is handed only the page number and the request, so the store has to be placed
    // in the request's context first.
    request->context.store = store;
    DispatchPage(11, request);
}

// Draws the form for a first visit, a change of department or a failed submit. topMessage is
// written as HTML without escaping, so it must never contain posted text; the texts in errors are
// escaped. keepValues refills from the posted form, and acceptedQuiz carries a sum already
// answered, or a value outside 2 to 18 for a new question. The order of the steps matters: the
// kept description is handled first, because its pictures change the top message and two hints.
void RenderSupportForm(WebRequest* request, SupportStore* store, const ServiceConfig* config, uint32_t deptid,
                       const char* topMessage, int keepValues, const FormErrorList* errors, int focusDept,
                       int32_t acceptedQuiz)
{
    if (!IsActiveDept(store, deptid)) {
        AnswerNoForm(request, store);
        return;
    }
    FormFieldGroup group;
    FindCustomFieldGroupOfDept(store, deptid, &group);
    int embed = IsEmbedRequest(request);
    std::string top = topMessage ? topMessage : "";

    // A kept rich description goes back into the editor, sanitised again.
    std::string keptRich;
    bool richKept = false, keptPictures = false;
    if (keepValues &&
        (!topMessage || (strcmp(topMessage, kFloodMessage) != 0 && strcmp(topMessage, kAntiSpamMessage) != 0))) {
        ScopedTextBuffer posted, clean;
        if (request->GetFormText("req_description_html", posted.get()) >= 0 && posted.text.Length() <= kRichKeptMax) {
            hvmail_html_opts opts;
            hvmail_html_opts_init(&opts, 5);
            // Posted HTML is sanitised on each redraw before it returns to the page. A negative
            // result drops it; otherwise the result is used as a picture count, and any above zero
            // bring up the notes that pictures must be added again.
            int pictures = hvmail_sanitize_html(clean.get(), posted.CStr(), posted.text.Length(), &opts, nullptr);
            if (pictures >= 0) {
                richKept = true;
                keptPictures = pictures > 0;
                keptRich.assign(clean.CStr(), (size_t)clean.text.Length());
            }
        }
    }
    if (keptPictures && !top.empty()) top += kPicturesAgain;

    ScopedTextBuffer fields;
    TextBuffer* out = fields.get();
    // Set after top is complete, and used three times: to write the summary, to choose its focus
    // script, and to send the result as an error page.
    bool summary = !top.empty() || (errors && !errors->empty());
    if (summary) {
        out->AppendCStr("          <div class=\"sv-errsummary\" id=\"sv-errsummary\" role=\"alert\" tabindex=\"-1\">\n"
                        "            <h2 class=\"sv-errsummary-title\">There is a problem</h2>\n            <ul>\n");
        // With field errors the list holds those, and the top message appears only in the alert
        // below; without them the top message fills the list as well, so the summary is never
        // empty.
        if (errors && !errors->empty()) {
            for (const FormError& e : *errors) {
                out->AppendCStr("              <li>");
                if (!e.field.empty()) {
                    // The link jumps to the field because the error's field name is also the
                    // element's id, as with req_email or cf_12. An error without a field is listed
                    // as plain text.
                    out->AppendCStr("<a href=\"#");
                    AppendHtmlEscapedText(out, e.field.c_str());
                    out->AppendCStr("\">");
                    AppendHtmlEscapedText(out, e.text.c_str());
                    out->AppendCStr("</a>");
                } else {
                    AppendHtmlEscapedText(out, e.text.c_str());
                }
                out->AppendCStr("</li>\n");
            }
        } else {
            out->AppendCStr("              <li>");
            out->AppendCStr(top.c_str());  // HTML text: its entities stay
            out->AppendCStr("</li>\n");
        }
        out->AppendCStr("            </ul>\n          </div>\n");
        if (!top.empty()) {
            out->AppendCStr("          <div class=\"sv-alert sv-alert--error\" role=\"alert\" style=\"margin-bottom: "
                            "var(--hv-sp-4);\"><div>");
            out->AppendCStr(top.c_str());
            out->AppendCStr("</div></div>\n");
        }
    }

    // With a single active department there is nothing to choose, and topic-select is absent from
    // the page. The button carries formnovalidate, so that the browser lets the department change
    // while required fields are still empty.
    if (CountActiveDepts(store) >= 2) {
        out->AppendCStr(
            "    <div class=\"sv-field sv-deptchoice\">\n      <label class=\"sv-label\" "
            "for=\"topic-select\">Department<span class=\"sv-req\" aria-hidden=\"true\"> "
            "*</span></label>\n      <span class=\"sv-hint\" id=\"topic-select-hint\">Choosing a department "
            "routes your request to the right team and may change the details we ask for. Pick one, then "
            "press Change department &mdash; what you have typed is kept, but any files you chose must be "
            "picked again.");
        if (keptPictures) out->AppendCStr(kPicturesAgain);
        out->AppendCStr("</span>\n      <div class=\"sv-deptrow\"><select class=\"sv-input sv-select\" "
                        "id=\"topic-select\" name=\"seldeptid\" aria-describedby=\"topic-select-hint\" required>\n");
        char line[64];
        for (const DeptRowNode* d = store->deptList.first; d; d = d->next) {
            if (d->isnotactive) continue;
            snprintf(line, sizeof line, "        <option value=\"%u\"%s>", (unsigned)d->deptid,
                     d->deptid == deptid ? " selected" : "");
            out->AppendCStr(line);
            AppendHtmlEscapedText(out, d->deptname.CStr());
            out->AppendCStr("</option>\n");
        }
        out->AppendCStr(
            "      </select> <button class=\"sv-btn sv-btn--secondary\" type=\"submit\" name=\"changedept\" "
            "value=\"1\" formnovalidate>Change department</button></div>\n    </div>\n");
    }

    // Returns a temporary string, so a c_str() taken from it below is valid only until the end of
    // that statement. The value must be copied into the output within the same call.
    auto kept = [&](const char* name) { return KeptValue(request, keepValues, name); };
    out->AppendCStr("    <fieldset class=\"sv-fieldset\">\n      <legend class=\"sv-legend\">How can we reach "
                    "you?</legend>\n");
    if (group.isfirstlastname) {
        out->AppendCStr("      <div class=\"sv-formrow\">\n");
        RenderFormField(out, "req_firstname", kFieldText, "First name", "", 1, nullptr, kept("req_firstname").c_str(),
                        ErrorOf(errors, "req_firstname"), " autocomplete=\"given-name\"");
        RenderFormField(out, "req_lastname", kFieldText, "Last name", "", 1, nullptr, kept("req_lastname").c_str(),
                        ErrorOf(errors, "req_lastname"), " autocomplete=\"family-name\"");
        out->AppendCStr("      </div>\n");
    } else {
        RenderFormField(out, "req_name", kFieldText, "Full name", "The name we should use when we reply.", 1, nullptr,
                        kept("req_name").c_str(), ErrorOf(errors, "req_name"), " autocomplete=\"name\"");
    }
    const char* emailError = ErrorOf(errors, "req_email");
    out->AppendCStr("<div class=\"sv-field\">\n  <label class=\"sv-label\" for=\"req_email\">Email address<span "
                    "class=\"sv-req\" aria-hidden=\"true\"> *</span></label>\n  <span class=\"sv-hint\" "
                    "id=\"req_email-hint\">We will send request updates to this address.</span>\n  <input "
                    "class=\"sv-input\" type=\"email\" id=\"req_email\" name=\"req_email\" autocomplete=\"email\" "
                    "value=\"");
    // The value attribute is still open here; both branches below begin with the quote that closes
    // it. Both also name req_email-clienterr, the hidden paragraph written after them, so that id
    // must stay the same in all three places.
    AppendHtmlEscapedText(out, kept("req_email").c_str());
    if (*emailError) {
        out->AppendCStr("\" aria-describedby=\"req_email-hint req_email-err req_email-clienterr\" "
                        "aria-invalid=\"true\" required aria-required=\"true\">\n  <p class=\"sv-error\" "
                        "id=\"req_email-err\">");
        AppendHtmlEscapedText(out, emailError);
        out->AppendCStr("</p>\n");
    } else {
        out->AppendCStr("\" aria-describedby=\"req_email-hint req_email-clienterr\" required "
                        "aria-required=\"true\">\n");
    }
    out->AppendCStr("  <p class=\"sv-error\" id=\"req_email-clienterr\" hidden></p>\n</div>\n");
    if (group.isphone)
        RenderFormField(out, "req_phone", kFieldText, "Phone number", "", group.isphonereq, nullptr,
                        kept("req_phone").c_str(), ErrorOf(errors, "req_phone"), " autocomplete=\"tel\"");
    if (group.isresidence)
        RenderFormField(out, "req_address", kFieldMultiline, "Mailing address", "", group.isresidencereq, nullptr,
                        kept("req_address").c_str(), ErrorOf(errors, "req_address"),
                        " autocomplete=\"street-address\" maxlength=\"1248\"");
    out->AppendCStr("    </fieldset>\n");

    std::vector<FormCustomField> custom;
    // With isenablecf off the list stays empty and the whole section, including its legend, is
    // left out.
    if (group.isenablecf) CollectCustomFieldsOfGroup(store, group.id, &custom);
    if (!custom.empty()) {
        std::stable_sort(custom.begin(), custom.end(), [](const FormCustomField& a, const FormCustomField& b) {
            return a.displayorder < b.displayorder;
        });
        out->AppendCStr("    <fieldset class=\"sv-fieldset\">\n      <legend class=\"sv-legend\">Additional "
                        "details</legend>\n");
        for (size_t i = 0; i < custom.size(); ++i) {
            char id[24];
            if (custom[i].position == 200) {
                out->AppendCStr("      <div class=\"sv-formrow\">\n");
                // Neighbouring fields with position 200 share one row. The inner loop stops on the
                // first field that does not belong, and the step back undoes the outer loop's
                // increment: with two such fields at 0 and 1, i ends at 2, goes back to 1, and the
                // outer loop goes on with field 2.
                for (; i < custom.size() && custom[i].position == 200; ++i) {
                    snprintf(id, sizeof id, "cf_%u", (unsigned)custom[i].cfieldid);
                    RenderCustomField(&custom[i], out, kept(id).c_str(), ErrorOf(errors, id), "sv-cf");
                }
                --i;
                out->AppendCStr("      </div>\n");
            } else {
                snprintf(id, sizeof id, "cf_%u", (unsigned)custom[i].cfieldid);
                RenderCustomField(&custom[i], out, kept(id).c_str(), ErrorOf(errors, id),
                                  custom[i].size == 20 ? "sv-cf sv-cf--wide" : "sv-cf sv-cf--normal");
            }
        }
        out->AppendCStr("    </fieldset>\n");
    }

    out->AppendCStr("    <fieldset class=\"sv-fieldset\">\n      <legend class=\"sv-legend\">Tell us about your "
                    "request</legend>\n");
    RenderFormField(out, "req_subject", kFieldText, "Subject", "A short summary of your request.", 1, nullptr,
                    kept("req_subject").c_str(), ErrorOf(errors, "req_subject"), nullptr);
    out->AppendCStr("      <p class=\"sv-deflect-say\" id=\"sv-deflect-say\" role=\"status\" hidden></p>\n"
                    "      <div class=\"sv-deflect-box\" id=\"sv-deflect-box\" hidden>\n        <h2 "
                    "class=\"sv-deflect-title\">Before you send &mdash; these may answer it:</h2>\n        <ul "
                    "class=\"sv-deflect-list\" id=\"sv-deflect-list\"></ul>\n      </div>\n");
    std::string priority = kept("req_priority");
    // Without a kept value this is 0, so a priority is preselected only if its id equals the
    // posted number. A kept priority that has since been switched off is not listed and leaves
    // none selected.
    unsigned long keptPriority = strtoul(priority.c_str(), nullptr, 10);
    std::string priorityOptions;
    for (const PriorityRowNode* p = store->priorityList.first; p; p = p->next) {
        if (p->isnotactive) continue;
        char line[64];
        snprintf(line, sizeof line, "    <option value=\"%u\"%s>", (unsigned)p->priorityid,
                 keptPriority == p->priorityid ? " selected" : "");
        priorityOptions += line + Escaped(p->name.CStr()) + "</option>\n";
    }
    RenderFormField(out, "req_priority", kFieldDropdown, "Priority", "How much is this affecting you?", 1,
                    priorityOptions.c_str(), priority.c_str(), ErrorOf(errors, "req_priority"), nullptr);
    std::string descriptionHint = "Please include any details that will help us assist you.";
    if (keptPictures) descriptionHint += kPicturesAgain;
    RenderFormField(out, "req_description", kFieldMultiline, "Description", descriptionHint.c_str(), 1, nullptr,
                    kept("req_description").c_str(), ErrorOf(errors, "req_description"), " data-hvrich=\"1\"");
    // A disabled input is not submitted by the browser, so this copy of the rich text is sent back
    // only if a script on the page enables it or moves it into the editor. The plain description
    // above is posted in any case.
    if (richKept) {
        out->AppendCStr("      <input type=\"hidden\" id=\"req_description_html\" name=\"req_description_html\" "
                        "disabled value=\"");
        AppendHtmlEscapedText(out, keptRich.c_str());
        out->AppendCStr("\">\n");
    }
    // Browsers do not let a page prefill a file input, so chosen files are lost on a redraw and
    // only the error can be shown again.
    const char* fileError = ErrorOf(errors, "req_attachments");
    out->AppendCStr("<div class=\"sv-field\">\n  <label class=\"sv-label\" for=\"req_attachments\">Attachments <span "
                    "class=\"sv-optional\">(optional)</span></label>\n  <span class=\"sv-hint\" "
                    "id=\"req_attachments-hint\">Screenshots or documents that describe the issue. Up to 20 files, "
                    "counting pictures placed in the description.</span>\n  <input class=\"sv-input sv-file\" "
                    "type=\"file\" id=\"req_attachments\" name=\"req_attachments\" multiple");
    if (*fileError) {
        out->AppendCStr(" aria-describedby=\"req_attachments-hint req_attachments-err\" aria-invalid=\"true\">\n  <p "
                        "class=\"sv-error\" id=\"req_attachments-err\">");
        AppendHtmlEscapedText(out, fileError);
        out->AppendCStr("</p>\n");
    } else {
        out->AppendCStr(" aria-describedby=\"req_attachments-hint\">\n");
    }
    out->AppendCStr("</div>\n    </fieldset>\n");
    // At most one element takes the focus, and the summary comes before the department list. The
    // script checks that the element exists, as topic-select is written only with two or more
    // active departments.
    if (summary)
        out->AppendCStr("    <script>(function(){var s=document.getElementById('sv-errsummary');if(s)s.focus();})();"
                        "</script>\n");
    else if (focusDept)
        out->AppendCStr("    <script>(function(){var s=document.getElementById('topic-select');if(s)s.focus();})();"
                        "</script>\n");

    const char* text = nullptr;
    LoadWebResource("WEB_HVASKER_WEBFORM_PAGE_ALL", &text);
    PageTemplate* page = ParsePageTemplate(nullptr, text ? text : "", text ? strlen(text) : 0);
    CustomPageFrame frame;
    frame.Init();
    ApplyPortalBranding(page, store, embed, &frame);
    // Reads frame.showchat, so it has to follow ApplyPortalBranding, which is given the frame to
    // fill.
    if (!embed) SetChatPresence(page, store, frame.showchat);
    SetEmbedVars(page, embed);
    char deptText[16];
    snprintf(deptText, sizeof deptText, "%u", (unsigned)deptid);
    page->Set("deptidval", deptText);
    page->Set("formfields", out->CStr());
    // The quiz must be built before the token, because the token is made from the sum of the very
    // question shown. With the quiz off, or without a config, both the flag and the sum are 0.
    int32_t sum = BuildQuiz(page, config, acceptedQuiz);
    char token[HV_FORM_TOKEN_MAX + 1] = "";
    MakeFormToken(config && config->webformquiz ? 1 : 0, sum, token, sizeof token);
    page->Set("ftokval", token);
    size_t length = 0;
    // The single check for failures in any field above: a failed buffer skips rendering and leaves
    // html null. The length test keeps the casts to int32_t below within range.
    char* html = out->Failed() ? nullptr : page->Render(&length);
    if (!html || length > (size_t)TextBuffer::kMaxLength)
        SendOutOfMemoryPage(request, "support form");
    else if (summary)
        SendPortalErrorPage(request, html, (int32_t)length, &frame);
    else
        SendPortalPage(request, html, (int32_t)length, &frame);
    // The rendered text belongs to this function, and free accepts the null of the failed case.
    // frame is passed to the sending calls, so it is released only after them.
    free(html);
    FreePageTemplate(page);
    frame.Free();
}
