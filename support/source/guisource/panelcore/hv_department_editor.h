// hv_department_editor.h - the department being edited in the Department
// options dialog (and Quick Start): working copies of the department and of
// everything hanging on it, as text buffers the pages edit, plus the three
// sub-editors of one custom field, one drop-down option and one SLA rule.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"
#include "guisource/panelcore/hv_combo_item_list.h"
#include "guisource/panelcore/hv_config_list_helpers.h"

#define HV_DEPT_TEXT_SIZE   391   // 390 characters and the NUL
#define HV_DEPT_REPLY_SIZE  1249  // the two longer automated-reply texts
#define HV_DEPT_RESULT_SIZE 256

#define HV_DEPT_CONFIRM_TEXT "We have received your support request.\nOne of our experts will reach out to you shortly."
#define HV_DEPT_CLOSE_TEXT                                                                                             \
    "This support request is now being closed.\nWe hope the request was resolved to your satisfaction."
#define HV_DEPT_RATING_TEXT                                                                                            \
    "What impressed you about the support you received? Was there anything that could have been handled better?"
#define HV_DEPT_SEAL_REFUSED "The password could not be sealed, so it was not stored - type it again."

struct CustomFieldEditor {
    int isNew;
    CFieldDefEntry entry;  // working copy with its options
    char name[HV_DEPT_TEXT_SIZE];
    char displayName[HV_DEPT_TEXT_SIZE];
    char helpDesc[HV_DEPT_TEXT_SIZE];
    int type;       // 1..5
    int typeIndex;  // 0..4
    int isRequired;
    int layoutIndex;  // 0 Normal, 1 side by side, 2 Wide
    int selectedOption;
};

struct FieldOptionEditor {
    int isNew;
    CFieldSelOptDefRow option;
    char optName[HV_DEPT_TEXT_SIZE];
    char optDisplayName[HV_DEPT_TEXT_SIZE];
    int isDefault;
};

struct SLAMatchRuleEditor {
    int isNew;
    DeptSLARow rule;
    int conditionIndex;  // 0..4
    char matchDomain[HV_DEPT_TEXT_SIZE];
    char matchFieldName[HV_DEPT_TEXT_SIZE];
    char matchFieldValue[HV_DEPT_TEXT_SIZE];
    int selectedSla;  // item of the SLA choice, -1 = the rule's SLA is not active
};

struct DepartmentEditor {
    int isNew;
    DeptRow dept;
    char name[HV_DEPT_TEXT_SIZE];
    char description[HV_DEPT_TEXT_SIZE];
    int isFirstDepartment;
    // isfirstlastname, isphone, isphonereq, isresidence, isresidencereq, isenablecf
    int formFlags[6];
    CFieldDefEntryList fields;
    int selectedField;
    int selectedOption;

    ChannelEmailRow channel;
    int isRetrieve;
    uint32_t defaultPriorityId;
    char retrieveUser[HV_DEPT_TEXT_SIZE];
    char retrievePassword[HV_DEPT_TEXT_SIZE];  // typed; never a stored value
    int retrieveMethod;
    char retrieveAddr[HV_DEPT_TEXT_SIZE];
    int64_t retrievePort;
    int isSend;
    char sendEmail[HV_DEPT_TEXT_SIZE];
    char sendName[HV_DEPT_TEXT_SIZE];
    int sendMethod;
    char sendAddr[HV_DEPT_TEXT_SIZE];
    int64_t sendPort;
    char sendUser[HV_DEPT_TEXT_SIZE];
    char sendPassword[HV_DEPT_TEXT_SIZE];  // typed; never a stored value
    char testRecipient[HV_DEPT_TEXT_SIZE];
    char mailboxTestResult[HV_DEPT_RESULT_SIZE];
    char sendTestResult[HV_DEPT_RESULT_SIZE];

    ComboItemList priorities;
    int selectedPriority;

    int isConfirm;
    char confirmText[HV_DEPT_REPLY_SIZE];
    int isClose;
    char closeText[HV_DEPT_REPLY_SIZE];
    int isRating;
    char ratingText[HV_DEPT_TEXT_SIZE];

    SolverRowList agents;
    int32_t permissionCount;
    int32_t activeAgentCount;

    DeptSLARowList slaRules;
    int selectedRule;
    ComboItemList slaChoice;  // value = position in the whole SLA list

    // The refusal of the last store (empty when it stored everything).
    char storeMessage[HV_DEPT_RESULT_SIZE];

    CustomFieldEditor field;
    FieldOptionEditor option;
    SLAMatchRuleEditor slaRule;
};

// Zeroes every part (lists empty, combos ready).
void InitDepartmentEditor(DepartmentEditor* editor);
// Frees lists, rows and combos and wipes the typed passwords.
void ReleaseDepartmentEditor(DepartmentEditor* editor);
// Wipes both typed passwords (the dialog's Cancel and every store).
void WipeTypedPasswords(DepartmentEditor* editor);
// Cuts text into a fixed buffer of size bytes (NUL included).
void CopyTextToField(char* field, size_t size, const TextBuffer& text);
