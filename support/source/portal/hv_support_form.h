// hv_support_form.h - the public request form of a department (page 14): its
// field blocks, the department's custom fields, the quiz and the signed form
// token. Drawn for a GET and again for every refused post.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "portal/hv_form_checks.h"

struct WebRequest;
struct TextBuffer;
struct ServiceConfig;
class SupportStore;

// The 296-byte page an embedded form shows for a department it cannot serve.
extern const char kFormUnavailablePage[];

// Field kinds of the field templates.
enum FormFieldKind {
    kFieldText = 1,
    kFieldMultiline = 2,
    kFieldNumber = 3,
    kFieldCheckbox = 4,
    kFieldDropdown = 5,
};

struct FormFieldGroup {
    uint32_t id;
    int isfirstlastname, isphone, isphonereq, isresidence, isresidencereq, isenablecf;
};

struct FormFieldOption {
    uint32_t id;
    std::string displayname;
    int32_t displayorder;
    int isdefault;
};

// A copy of one custom field of the department's group with its options.
struct FormCustomField {
    uint32_t cfieldid;
    std::string displayname;
    std::string helpdesc;
    int32_t displayorder;
    int32_t type;
    int32_t size;
    int32_t position;
    int32_t isrequired;
    std::vector<FormFieldOption> options;
};

// The department's group flags (all 0 without a group); 1 when a group exists.
int FindCustomFieldGroupOfDept(SupportStore* store, uint32_t deptid, FormFieldGroup* group);
uint32_t FirstActiveDeptId(SupportStore* store);
int IsActiveDept(SupportStore* store, uint32_t deptid);
int CountActiveDepts(SupportStore* store);
void CollectCustomFieldsOfGroup(SupportStore* store, uint32_t groupId, std::vector<FormCustomField>* fields);

// Appends one field block; an unknown kind appends nothing and returns 1.
int RenderFormField(TextBuffer* out, const char* id, int kind, const char* label, const char* hint, int required,
                    const char* options, const char* value, const char* error, const char* extra);
void RenderCustomField(const FormCustomField* field, TextBuffer* out, const char* value, const char* error,
                       const char* wrapperClass);

// Draws the form page for the department and answers the request.
void RenderSupportForm(WebRequest* request, SupportStore* store, const ServiceConfig* config, uint32_t deptid,
                       const char* topMessage, int keepValues, const FormErrorList* errors, int focusDept,
                       int32_t acceptedQuiz);

// The answer for a department that has no form: the "Unavailable" page when
// embedded, else the portal home.
void AnswerNoForm(WebRequest* request, SupportStore* store);
