// hv_form_submit.cpp - the web-form submission and its confirmation page.
#include "portal/hv_form_submit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_inline_pictures.h"
#include "mail/hv_sending_channel.h"
#include "mail/hv_visible_text.h"
#include "portal/hv_branding.h"
#include "portal/hv_confirmation_mail.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_support_form.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"
#include "web/hv_form_guard.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_template.h"
#include "web/hv_picture_uploads.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// The limits use different units: kShortLimit counts characters, kLongLimit and kNumberLimit
// UTF-16 units, and the rich and stored limits bytes.
constexpr int32_t kShortLimit = 150;
constexpr int32_t kLongLimit = 1248;
constexpr int32_t kNumberLimit = 64;
constexpr int32_t kRichPostedMax = 65536;
constexpr int32_t kRichTextMax = 20000;
constexpr int32_t kTextRenderLimit = 65536;
// The two stored limits cut the text without an error, unlike the limits above that refuse the
// field.
constexpr int32_t kPlainStoredMax = 262144;
constexpr int32_t kPhoneStoredMax = 80;
constexpr int kMaxFiles = 20;
constexpr uint32_t kMaxFileBytes = 26214400;
// The notices print these sizes divided by 1048576 as whole numbers (5242880 gives 5, 12582912
// gives 12), so a size that is not a multiple would be shown rounded down.
const PictureLimits kPictureLimits = {6, 5242880, 12582912};

const char kFloodMessage[] =
    "Too many requests have just been submitted from your network. Please wait about ten minutes and try again.";
const char kAntiSpamMessage[] =
    "Your request could not be submitted automatically. Please review the form and press Submit again.";
// Messages for the top of the page are written as HTML, hence the entity. Field errors such as
// kDescribe are plain text, because a FormError is escaped when shown.
const char kWrongAnswer[] = "The answer to the question wasn&#39;t right - please try the new question below.";
const char kFieldErrors[] = "Please complete all required fields and try again.";
const char kServerError[] = "We could not submit your request due to a server error. Please try again.";
const char kDescriptionTop[] =
    "Your request has not been sent yet - please check the description below and press Submit request again.";
const char kDescribe[] = "Describe your request so we know what to help with.";
const char kTooLongRich[] = "Shorten the description - with its formatting it is too long to send.";

// Frees the rows on each return of the submit handler, also when a later field is refused.
struct CustomFieldRows {
    QueryCFieldRowList list = {};
    ~CustomFieldRows() { FreeQueryCFieldRowList(&list); }
};
// Holds the description's pictures and the attached files in one list until the handler returns,
// after the store has read them.
struct Parts {
    AttachmentPartList list = {};
    ~Parts() { FreeAttachmentPartList(&list); }
};

// n() is the length in bytes. The checks need it beside c(), since a posted value can hold a NUL
// that would end the C string early.
struct Text : ScopedTextBuffer {
    const char* c() const { return CStr(); }
    int32_t n() const { return text.Length(); }
};

uint32_t ReadUnsigned(WebRequest* request, const char* name)
{
    char value[24] = "";
    if (request->GetFormValue(name, value, sizeof value) < 0) return 0;
    char* end = nullptr;
    unsigned long n = strtoul(value, &end, 10);
    // A missing or unreadable value gives 0, which callers treat as no choice. A number beyond 32
    // bits also gives 0 instead of wrapping: 4294967297 would otherwise become id 1.
    return n > 0xffffffffUL ? 0 : (uint32_t)n;
}

void Redraw(WebRequest* request, CWGUIModelViewControllerHV_Index* c, uint32_t deptid, const char* top,
            const FormErrorList* errors, int focus, int32_t quiz)
{
    // The fixed 1 sets a redraw of a posted form apart from the first display, for which
    // HandleSupportFormPage passes 0.
    RenderSupportForm(request, c->store, c->config, deptid, top, 1, errors, focus, quiz);
}

int32_t Utf16Units(const Text& t)
{
    return Utf16Length(t.c(), t.n());
}

// Whether any upload carries an inline-picture marker as its name.
bool HasMarkerUpload(WebRequest* request)
{
    for (int i = 0; const UploadedFile* f = request->GetUploadedFile(i); ++i)
        if (ParseInlinePictureMarker(f->fileName, nullptr, 0)) return true;
    return false;
}

void InsertNotices(std::string* page, const std::string& notices)
{
    if (notices.empty()) return;
    // The notices go before the list of next steps, or else before the end of the main part. A
    // page with neither mark is left unchanged.
    size_t at = page->find("<ol class=\"sv-next-steps\">");
    if (at == std::string::npos) at = page->find("</main>");
    if (at != std::string::npos) page->insert(at, notices);
}

// Runs after the ticket is stored, so whatever went wrong with pictures, details, files or the
// mail is told as a notice and never as a refusal.
void AnswerConfirmation(WebRequest* request, CWGUIModelViewControllerHV_Index* c, uint32_t deptid, const char* tag,
                        const char* email, bool mailSent, int32_t picturesLost, const StoreOutcome& outcome)
{
    int embed = IsEmbedRequest(request);
    const char* text = nullptr;
    LoadWebResource("WEB_HVASKER_TICKET_CONFIRMATION_ALL", &text);
    // A resource that cannot be loaded is parsed as an empty template, so the steps below still
    // have a page to work on.
    PageTemplate* page = ParsePageTemplate(nullptr, text ? text : "", text ? strlen(text) : 0);
    CustomPageFrame frame;
    frame.Init();
    ApplyPortalBranding(page, c->store, embed, &frame);
    if (!embed) SetChatPresence(page, c->store, frame.showchat);
    SetEmbedVars(page, embed);
    // The address is the visitor's own input, so it is escaped before it is placed in the page,
    // and the tag is treated alike.
    Text escTag, escEmail;
    AppendHtmlEscapedText(escTag.get(), tag);
    AppendHtmlEscapedText(escEmail.get(), email);
    page->Set("ticketnum", escTag.c());
    page->Set("contactemail", escEmail.c());
    char dept[16];
    snprintf(dept, sizeof dept, "%u", (unsigned)deptid);
    page->Set("deptidval", dept);
    // One of the two variables is set, with an empty value: the name carries the information, not
    // the content.
    page->Set(mailSent ? "mailon" : "mailoff", "");
    size_t length = 0;
    char* html = page->Render(&length);
    if (!html) {
        SendOutOfMemoryPage(request, "confirmation page");
    } else {
        std::string notices;
        char line[1024];
        const char* open = "<div class=\"sv-alert sv-alert--warn\" role=\"note\" style=\"margin: var(--hv-sp-4) 0;\">";
        // The count picks the wording: 1 gives "1 picture could" and "without it", 3 gives "3
        // pictures could" and "without them".
        if (picturesLost > 0) {
            const char* it = picturesLost == 1 ? "it" : "them";
            snprintf(line, sizeof line,
                     "%s<div><strong>%d picture%s could not be added.</strong> Only PNG, JPEG and GIF pictures can be "
                     "added to the description - up to %d, each at most %d MB and %d MB in all. Your request was sent "
                     "without %s; you can add %s with a reply from the request status page.</div></div>\n            ",
                     open, picturesLost, picturesLost == 1 ? "" : "s", kPictureLimits.maxPictures,
                     (int)(kPictureLimits.maxBytesEach / 1048576), (int)(kPictureLimits.maxBytesTotal / 1048576), it,
                     it);
            notices += line;
        }
        // Failed custom fields and failed contact details are told as one number, so 2 and 1 read
        // as "3 of its details".
        int details = outcome.cffailed + outcome.contactfailed;
        if (details > 0) {
            snprintf(line, sizeof line,
                     "%s<div>Your request was submitted, but %d of its details could not be saved. %s</div></div>\n"
                     "            ",
                     open, details,
                     mailSent ? "Please reply to the confirmation email and include them again."
                              : "Please add them in a reply from the request status page.");
            notices += line;
        }
        // Counts what the store was given but did not keep: 3 given and 2 stored reports 1. The
        // advice depends on mailSent, since a visitor without the mail has nothing to reply to.
        int files = outcome.filesgiven - outcome.filesstored;
        if (files > 0) {
            snprintf(line, sizeof line,
                     "%s<div>Your request was submitted, but %d of its attached files could not be saved. %s</div>"
                     "</div>\n            ",
                     open, files,
                     mailSent ? "Please reply to the confirmation email and attach them again."
                              : "Please mention them in a reply from the request status page.");
            notices += line;
        }
        std::string out(html, length);
        // The notices are inserted after rendering, so the template engine never reads them. They
        // consist of fixed text and numbers and need no escaping.
        InsertNotices(&out, notices);
        SendPortalPage(request, out.c_str(), (int32_t)out.size(), &frame);
    }
    // html is null after a failed render, which free accepts. The frame is released last because
    // SendPortalPage still reads it.
    free(html);
    FreePageTemplate(page);
    frame.Free();
}

}  // namespace

// Returns null when the request may go on, else the message to show. The call itself counts a
// submission, but only when a non-empty rich description was posted, so a department change
// without one costs the visitor nothing.
const char* CheckSubmissionFlood(WebRequest* request, CWGUIModelViewControllerHV_Index* controller)
{
    if (!request->HasFormField("req_description_html")) return nullptr;
    Text rich;
    if (request->GetFormText("req_description_html", rich.get()) < 0 || rich.n() == 0) return nullptr;
    char key[64];
    return CountNetworkSubmission(ClientNetworkKey(request, controller->config, key)) ? nullptr : kFloodMessage;
}

// Returns 1 when it has answered the request and 0 when the submission should go on. With deptid
// 3, a seldeptid of 3 and no button goes on, while a seldeptid of 5 redraws the form for 5.
int HandleDepartmentSwitch(WebRequest* request, CWGUIModelViewControllerHV_Index* c)
{
    uint32_t deptid = ReadUnsigned(request, "deptid"), selected = ReadUnsigned(request, "seldeptid");
    if (selected == 0) return 0;
    char change[4] = "";
    request->GetFormValue("changedept", change, sizeof change);
    // The button asks for the switch openly, so it redraws even for the same department and
    // without a "not sent yet" message.
    bool button = change[0] == '1';
    if (!button && selected == deptid) return 0;
    if (IsActiveDept(c->store, selected)) {
        const char* flood = CheckSubmissionFlood(request, c);
        const char* message = flood ? flood
                              : button
                                  ? nullptr
                                  : "Your request has not been sent yet. You changed the department, so the form "
                                    "below now asks that department&#39;s questions &mdash; please check your answers "
                                    "and press Submit request.";
        // The focus flag is set only for a switch by button that is not held back. In the other
        // cases the message at the top is what the visitor has to read.
        Redraw(request, c, selected, message, nullptr, button && !flood, 0);
        return 1;
    }
    // The chosen department is gone but the earlier one still takes requests, so the form stays
    // with the earlier one. The wording depends on whether there is another to choose.
    if (IsActiveDept(c->store, deptid)) {
        const char* flood = CheckSubmissionFlood(request, c);
        const char* message =
            flood ? flood
            : CountActiveDepts(c->store) <= 1
                ? "Your request has not been sent yet. The department you chose is no longer available, so the form "
                  "below is for the department that is &mdash; please check your answers and press Submit request."
                : "Your request has not been sent yet. The department you chose is no longer available &mdash; please "
                  "choose another department, or press Submit request to send it to the one selected now.";
        Redraw(request, c, deptid, message, nullptr, 0, 0);
        return 1;
    }
    // Neither department is active, so no form can be drawn.
    AnswerNoForm(request, c->store);
    return 1;
}

// Takes a posted form to a stored ticket. The order matters: parsing, department switch, flood
// count, department, form token, then the fields together. Nothing is stored until they have
// passed, and each refusal ends in a redraw or a no-form answer.
void HandleSupportFormSubmit(WebRequest* request, CWGUIModelViewControllerHV_Index* c)
{
    SupportStore* store = c->store;
    request->ParseForm();
    if (request->status != 0) return;  // the body was too large: answered 413
    // Must come before the count below: the switch counts for itself and then always answers, so
    // no request is counted twice.
    if (HandleDepartmentSwitch(request, c)) return;
    char key[64];
    // Counted before the department is checked, so posts naming an unknown department use up the
    // share too. The refusal waits until deptid is known to be active, because the redraw needs
    // it.
    bool allowed = CountNetworkSubmission(ClientNetworkKey(request, c->config, key)) != 0;
    uint32_t deptid = ReadUnsigned(request, "deptid");
    if (!IsActiveDept(store, deptid)) {
        AnswerNoForm(request, store);
        return;
    }
    if (!allowed) {
        Redraw(request, c, deptid, kFloodMessage, nullptr, 0, 0);
        return;
    }
    Text honeypot;
    // A visitor is expected to leave this field empty. A filled one gets the same message as a bad
    // token, so the answer does not tell which check refused it.
    if (request->GetFormText("req_website", honeypot.get()) >= 0 && honeypot.n() > 0) {
        Redraw(request, c, deptid, kAntiSpamMessage, nullptr, 0, 0);
        return;
    }
    int quizOn = c->config && c->config->webformquiz ? 1 : 0;
    int32_t answer = 0;
    char quizText[16] = "";
    // Text that does not begin with a number gives 0, the same as no answer, and CheckFormToken
    // decides about it.
    if (quizOn && request->GetFormValue("req_quiz", quizText, sizeof quizText) >= 0 && quizText[0])
        answer = (int32_t)strtol(quizText, nullptr, 10);
    char token[HV_FORM_TOKEN_MAX + 2] = "";
    request->GetFormValue("ftok", token, sizeof token);
    int check = CheckFormToken(token, quizOn, answer);
    // Kept apart from the other token failures because the visitor can cure it: the redraw passes
    // 0 as the quiz value and offers a new question.
    if (check == FORM_TOKEN_WRONG_ANSWER) {
        Redraw(request, c, deptid, kWrongAnswer, nullptr, 0, 0);
        return;
    }
    if (check != FORM_TOKEN_ACCEPTED) {
        Redraw(request, c, deptid, kAntiSpamMessage, nullptr, 0, 0);
        return;
    }
    // Redraws from here on carry the accepted answer, where the earlier ones passed 0.
    int32_t quiz = quizOn ? answer : 0;

    FormFieldGroup group;
    FindCustomFieldGroupOfDept(store, deptid, &group);
    Text first, last, email, phone, address, subject, description, rich;
    if (group.isfirstlastname) {
        request->GetFormText("req_firstname", first.get());
        request->GetFormText("req_lastname", last.get());
    } else {
        // With a single name field the whole name is kept in first, and last stays empty in the
        // ticket.
        request->GetFormText("req_name", first.get());
    }
    request->GetFormText("req_email", email.get());
    if (group.isphone) request->GetFormText("req_phone", phone.get());
    if (group.isresidence) {
        request->GetFormText("req_address", address.get());
        // Done before the length check, so a line end sent as CR LF counts as one unit towards
        // kLongLimit instead of two.
        NormalizeLineEnds(address.get());
    }
    request->GetFormText("req_subject", subject.get());
    uint32_t priorityid = ReadUnsigned(request, "req_priority");
    request->GetFormText("req_description", description.get());
    request->GetFormText("req_description_html", rich.get());
    // A non-empty rich description decides the mode for the rest of the handler: the posted plain
    // description is then ignored, and uploads with a marker name are treated as pictures in the
    // text.
    bool richMode = rich.n() > 0;

    // Errors are gathered instead of stopping at the first, so the visitor sees them together.
    // Each field's chain adds at most one, testing for empty first, then control characters, then
    // length.
    FormErrorList errors;
    if (group.isfirstlastname) {
        if (first.n() == 0)
            AddFormError(&errors, "req_firstname", nullptr, "Enter your first name.");
        else if (HoldsControlByte(first.c(), first.n(), 0))
            AddFormError(&errors, "req_firstname", "First name", kControlCharacterMessage);
        else if (CountUtf8Chars(first.c(), first.n()) > kShortLimit)
            AddTooLongError(&errors, "req_firstname", "First name", kShortLimit);
        if (last.n() == 0)
            AddFormError(&errors, "req_lastname", nullptr, "Enter your last name.");
        else if (HoldsControlByte(last.c(), last.n(), 0))
            AddFormError(&errors, "req_lastname", "Last name", kControlCharacterMessage);
        else if (CountUtf8Chars(last.c(), last.n()) > kShortLimit)
            AddTooLongError(&errors, "req_lastname", "Last name", kShortLimit);
    } else if (first.n() == 0) {
        AddFormError(&errors, "req_name", nullptr, "Enter your full name.");
    } else if (HoldsControlByte(first.c(), first.n(), 0)) {
        AddFormError(&errors, "req_name", "Full name", kControlCharacterMessage);
    } else if (CountUtf8Chars(first.c(), first.n()) > kShortLimit) {
        AddTooLongError(&errors, "req_name", "Full name", kShortLimit);
    }
    if (email.n() == 0)
        AddFormError(&errors, "req_email", nullptr, "Enter your email address.");
    else if (HoldsControlByte(email.c(), email.n(), 0) || !IsValidEmailAddress(email.c(), 1))
        AddFormError(&errors, "req_email", nullptr,
                     "Enter a complete email address, like name@example.com - this is where we send our reply.");
    if (subject.n() == 0)
        AddFormError(&errors, "req_subject", nullptr, "Enter a subject - a short summary of your request.");
    else if (HoldsControlByte(subject.c(), subject.n(), 0))
        AddFormError(&errors, "req_subject", "Subject", kControlCharacterMessage);
    else if (CountUtf8Chars(subject.c(), subject.n()) > kShortLimit)
        AddTooLongError(&errors, "req_subject", "Subject", kShortLimit);
    if (richMode) {
        // The posted size is tested first, so an oversized description is never sanitised or
        // rendered here.
        if (rich.n() > kRichPostedMax) {
            AddFormError(&errors, "req_description", nullptr, kTooLongRich);
        } else {
            Text clean, plain;
            hvmail_html_opts opts;
            hvmail_html_opts_init(&opts, 5);
            // A trial run on copies that only asks whether something visible remains; formatting
            // alone counts as empty. A failed conversion adds no error here, and the rendering
            // after the field checks decides instead.
            if (hvmail_sanitize_html(clean.get(), rich.c(), rich.n(), &opts, nullptr) >= 0 &&
                hvmail_html_to_text(plain.get(), clean.c(), clean.n(), 0, kTextRenderLimit, nullptr) >= 0 &&
                !HasVisibleText(plain.c()))
                AddFormError(&errors, "req_description", nullptr, kDescribe);
        }
    } else if (description.n() == 0) {
        AddFormError(&errors, "req_description", nullptr, kDescribe);
    }
    // The posted id is looked up again, since the priority may have been removed while the form
    // was open.
    if (priorityid == 0 || !store->FindPriorityById(priorityid))
        AddFormError(&errors, "req_priority", nullptr, "Choose a priority from the list.");
    if (group.isphone) {
        // An empty phone number that is not required passes the two later tests too, because they
        // find nothing in a text of length 0.
        if (group.isphonereq && phone.n() == 0)
            AddFormError(&errors, "req_phone", nullptr, "Enter your phone number.");
        else if (HoldsControlByte(phone.c(), phone.n(), 0))
            AddFormError(&errors, "req_phone", "Phone number", kControlCharacterMessage);
        else if (CountUtf8Chars(phone.c(), phone.n()) > kShortLimit)
            AddTooLongError(&errors, "req_phone", "Phone number", kShortLimit);
    }
    if (group.isresidence) {
        if (group.isresidencereq && address.n() == 0)
            AddFormError(&errors, "req_address", nullptr, "Enter your mailing address.");
        else if (HoldsControlByte(address.c(), address.n(), 1))
            AddFormError(&errors, "req_address", "Mailing address", kControlCharacterMessage);
        else if (Utf16Units(address) > kLongLimit)
            AddTooLongError(&errors, "req_address", "Mailing address", kLongLimit);
    }
    // The ticket only points at this list, so it must live until CreateTicket has returned.
    CustomFieldRows cfields;
    if (group.isenablecf) {
        std::vector<FormCustomField> custom;
        CollectCustomFieldsOfGroup(store, group.id, &custom);
        for (const FormCustomField& f : custom) {
            char id[24];
            // The same id names the posted value and the field an error belongs to, which lets the
            // redraw find the error for it.
            snprintf(id, sizeof id, "cf_%u", (unsigned)f.cfieldid);
            Text value;
            request->GetFormText(id, value.get());
            if (f.type == kFieldMultiline) NormalizeLineEnds(value.get());
            const char* label = f.displayname.c_str();
            std::string stored;
            if (value.n() == 0) {
                // An empty optional field is skipped and leaves no row with the ticket.
                if (f.isrequired)
                    AddFormError(&errors, id, label,
                                 f.type == kFieldCheckbox   ? "Tick this box to continue."
                                 : f.type == kFieldDropdown ? "Choose an option from the list."
                                                            : "Enter a value.");
                continue;
            }
            // Checks below read the value as a C string; a NUL would hide the rest.
            bool controls = HoldsControlByte(value.c(), value.n(), f.type == kFieldMultiline);
            if (f.type == kFieldDropdown) {
                // The number is looked up among the field's current options, so an option deleted
                // since the form was drawn is refused.
                unsigned long chosen = strtoul(value.c(), nullptr, 10);
                const FormFieldOption* option = nullptr;
                for (const FormFieldOption& o : f.options)
                    if (o.id == chosen) option = &o;
                if (controls || !option || option->displayname.empty()) {
                    AddFormError(&errors, id, label,
                                 "Choose one of the options listed - the option you picked is no longer available.");
                    continue;
                }
                // The option's name is stored, not its number: choosing 12, named "Printer",
                // stores "Printer".
                stored = option->displayname;
            } else if (f.type == kFieldCheckbox) {
                // Any non-empty value means the box was ticked. The posted text itself is not
                // kept, so its content does not matter.
                stored = "Yes";
            } else if (f.type == kFieldNumber) {
                if (controls || !IsFormNumber(value.c())) {
                    AddFormError(&errors, id, label, "Enter a number.");
                    continue;
                }
                if (Utf16Units(value) > kNumberLimit) {
                    AddTooLongError(&errors, id, label, kNumberLimit);
                    continue;
                }
                // Taken as a C string without loss, because a value holding a NUL was refused
                // above.
                stored = value.c();
            } else if (controls) {
                AddFormError(&errors, id, label, kControlCharacterMessage);
                continue;
            } else if ((f.type == kFieldText && CountUtf8Chars(value.c(), value.n()) > kShortLimit) ||
                       (f.type == kFieldMultiline && Utf16Units(value) > kLongLimit)) {
                AddTooLongError(&errors, id, label, f.type == kFieldText ? kShortLimit : kLongLimit);
                continue;
            } else {
                stored.assign(value.c(), (size_t)value.n());
            }
            // A row is added only once its own field has passed. If another field fails, the rows
            // are freed with cfields and never reach the store.
            QueryCFieldRowNode* row = AppendQueryCFieldRow(&cfields.list);
            row->name.AppendCStr(label);
            row->value.Append(stored.data(), (int32_t)stored.size());
            row->displayorder = f.displayorder;
        }
    }
    int uploads = 0;
    // Counts every upload, also empty parts and pictures in the description, since the limit of 20
    // covers them together.
    for (; request->GetUploadedFile(uploads); ++uploads) {}
    if (uploads > kMaxFiles)
        AddFormError(&errors, "req_attachments", nullptr,
                     richMode && HasMarkerUpload(request)
                         ? "Too many files - a request can carry at most 20, and each picture in the Description "
                           "counts as one. Choose fewer files, then press Submit request."
                         : "Too many files - a request can carry at most 20. Choose fewer files, then press Submit "
                           "request.");
    else
        for (int i = 0; i < uploads; ++i) {
            // A file over the limit is refused before anything is stored, so
            // the requester is never told a file was sent that was not.
            const UploadedFile* f = request->GetUploadedFile(i);
            // Pictures in the description are left to kPictureLimits. In plain mode a marker name
            // has no special meaning and the upload is checked like other files.
            if (richMode && ParseInlinePictureMarker(f->fileName, nullptr, 0)) continue;
            // kMaxFileBytes is 25 times 1048576, so a file of exactly 25 MB passes. The first file
            // that is too large ends the search, and one message is enough.
            if (f->size > kMaxFileBytes) {
                std::string message = std::string("The file ") + f->fileName +
                                      " is larger than 25 MB. Choose a smaller file, then press Submit request.";
                AddFormError(&errors, "req_attachments", nullptr, message.c_str());
                break;
            }
        }
    // The last point at which the field checks can turn the form back. The steps below rely on the
    // values having passed.
    if (!errors.empty()) {
        Redraw(request, c, deptid, kFieldErrors, &errors, 0, quiz);
        return;
    }

    // In rich mode the ticket takes its plain text from the rendering made below, so the posted
    // description needs no cut.
    if (!richMode) CutAtCharBoundary(description.get(), kPlainStoredMax);
    CutAtCharBoundary(phone.get(), kPhoneStoredMax);
    // A buffer that has failed ends the submission with the server error, before any ticket is
    // made from it.
    if (first.text.Failed() || last.text.Failed() || description.text.Failed() || phone.text.Failed()) {
        Redraw(request, c, deptid, kServerError, nullptr, 0, quiz);
        return;
    }

    Parts parts;
    Text richStored, richText;
    int32_t picturesLost = 0;
    if (richMode) {
        std::vector<PictureUpload> records;
        // records must stay alive while picked is used, so both live until the extraction is done.
        const PictureUpload* picked = CollectPictureUploads(request, &records);
        // A working copy, because the extraction rewrites the HTML it is given.
        richStored.text.Assign(rich.c(), rich.n());
        int32_t skipped = 0;
        hvmail_rich_counters counters;
        memset(&counters, 0, sizeof counters);
        int cut = 0;
        // Best effort leaves out unusable pictures and counts them instead of failing the request.
        // The text is rendered second, from the HTML the extraction leaves, and a negative result
        // of either step ends in the server error.
        if (ExtractInlinePictures(picked, richStored.get(), &parts.list, &kPictureLimits, kPicturesBestEffort, &skipped,
                                  nullptr, nullptr, &counters) < 0 ||
            hvmail_html_to_text(richText.get(), richStored.c(), richStored.n(), 0, kTextRenderLimit, &cut) < 0) {
            Redraw(request, c, deptid, kServerError, nullptr, 0, quiz);
            return;
        }
        // Takes the larger of the two counts and not their sum: 2 skipped and 3 dropped are
        // reported as 3 lost pictures.
        picturesLost = skipped > counters.img_dropped ? skipped : counters.img_dropped;
        const char* problem = nullptr;
        char picturesMessage[256];
        // cut tells that the rendering itself was cut short at kTextRenderLimit; otherwise the
        // text may have at most kRichTextMax bytes.
        if (cut || richText.n() > kRichTextMax) {
            problem = kTooLongRich;
        } else if (!HasVisibleText(richText.c())) {
            snprintf(picturesMessage, sizeof picturesMessage,
                     "The pictures in the description could not be added - only PNG, JPEG and GIF pictures of at "
                     "most %d MB each can be added. Add them again, or describe your request in words.",
                     (int)(kPictureLimits.maxBytesEach / 1048576));
            problem = picturesLost > 0 ? picturesMessage : kDescribe;
        }
        if (problem) {
            // Still before anything is stored, so the form can be sent again as a whole. The list
            // holds this single error under its own heading.
            FormErrorList one;
            AddFormError(&one, "req_description", nullptr, problem);
            Redraw(request, c, deptid, kDescriptionTop, &one, 0, quiz);
            return;
        }
    }
    for (int i = 0; i < uploads; ++i) {
        const UploadedFile* f = request->GetUploadedFile(i);
        // These pictures were handled by the extraction above, and adding them here would attach
        // them a second time.
        if (richMode && ParseInlinePictureMarker(f->fileName, nullptr, 0)) continue;
        if (f->size < 1 || f->size > kMaxFileBytes) continue;  // an empty part: no file was chosen
        AttachmentPartNode* part = AppendAttachmentPart(&parts.list);
        part->filename.AppendCStr(f->fileName);
        part->contenttype.AppendCStr(f->contentType);
        part->content.ResizeZeroed((int32_t)f->size);
        // The content is copied only if the buffer could be sized. The upper limit tested above
        // also keeps the size within int32_t for both casts.
        if (!part->content.Failed()) f->content.CopyOut(part->content.data, (int32_t)f->size);
        // Must follow the copy, since it works on the finished part.
        ComputeAttachmentSha256(part);
    }

    Text tag;
    StoreOutcome outcome = {};
    // The request only borrows the buffers and lists of this function, which therefore stay
    // unchanged until CreateTicket returns.
    NewTicketRequest ticket = {};
    ticket.deptid = deptid;
    ticket.priorityid = priorityid;
    ticket.firstname = first.get();
    ticket.lastname = last.get();
    ticket.loginemail = email.get();
    ticket.phone = phone.get();
    ticket.address = address.get();
    ticket.subject = subject.get();
    // plaintext, format and richcontent belong together and are all chosen by richMode: the
    // rendered text with format 4 and the HTML, or the typed text with format 1 and no HTML.
    ticket.plaintext = richMode ? richText.get() : description.get();
    ticket.cfields = &cfields.list;
    ticket.attachparts = &parts.list;
    // Filled by the store and read afterwards: the tag goes into the mail and onto the page, the
    // outcome into the notices.
    ticket.outtag = tag.get();
    ticket.channeltype = 1;
    ticket.format = richMode ? 4 : 1;
    ticket.richcontent = richMode ? richStored.get() : nullptr;
    ticket.outcome = &outcome;
    uint64_t qid = store->CreateTicket(&ticket);
    // Without a ticket there is nothing to confirm, so no mail is tried and the visitor gets the
    // form back.
    if (qid == 0) {
        Redraw(request, c, deptid, kServerError, nullptr, 0, quiz);
        return;
    }
    // The mail comes after the ticket because it names the ticket's id and tag. Without a sending
    // channel none is attempted. An unsent mail does not undo the ticket, it only changes what the
    // confirmation page says.
    bool mailSent = SelectSendingChannel(store, deptid) &&
                    SendConfirmationMail(request, c, qid, deptid, email.c(), tag.c(), subject.get()) == 1;
    AnswerConfirmation(request, c, deptid, tag.c(), email.c(), mailSent, picturesLost, outcome);
}

void HandleSupportFormPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return;
    // Methods other than POST get the empty form and store nothing.
    if (request->method == HV_WEB_METHOD_POST) {
        HandleSupportFormSubmit(request, controller);
        return;
    }
    const char* asked = request->GetQueryValue("did");
    // A missing, zero or unreadable "did" gives 0 and falls back to the first active department,
    // so "did=7" asks for department 7 and "did=abc" for the first.
    uint32_t deptid = asked ? (uint32_t)strtoul(asked, nullptr, 10) : 0;
    if (deptid == 0) deptid = FirstActiveDeptId(controller->store);
    RenderSupportForm(request, controller->store, controller->config, deptid, nullptr, 0, nullptr, 0, 0);
}
