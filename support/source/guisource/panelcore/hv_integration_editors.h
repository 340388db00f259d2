// hv_integration_editors.h - the editors of the Integrations tab's lists:
// social channels, social routing rules, webhooks, REST API tokens and mail
// screening rules. Each holds a working copy of one row and the buffers its
// window edits; typed secrets have buffers of their own that are never filled
// from a stored value, and a new token's text lives only here until it is
// stored or dropped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "db/hv_row_types.h"

#define HV_SOCIAL_SECRET_SIZE     2049  // typed social token / secret buffers
#define HV_SOCIAL_SECRET_LIMIT    1252  // longest typed value whose sealed text fits 2,048 characters
#define HV_WEBHOOK_SECRET_SIZE    1024
#define HV_WEBHOOK_SECRET_LIMIT   752  // sealed text fits the 1,248-character column
#define HV_API_TOKEN_TEXT_SIZE    80
#define HV_EDITOR_MESSAGE_SIZE    192
#define HV_WEBHOOK_EVENT_COUNT    7
#define HV_MAIL_RULE_PATTERN_SIZE 1249

#define HV_SECRET_NOT_SEALED "The secret could not be sealed - nothing was stored."
#define HV_TOKEN_NOT_CREATED "No token could be created - press Cancel, then New ... again."

struct SocialChannelEditor {
    SocialChannelRow row;
    int32_t platformIndex;  // chantype - 1
    char name[256];
    char account[512];
    char token[HV_SOCIAL_SECRET_SIZE];   // typed only
    char secret[HV_SOCIAL_SECRET_SIZE];  // typed only
    char extra[1024];
    int32_t pollInterval;  // 30..3600 seconds
    uint32_t department;
    int enabled;
    int isNew;
};

struct SocialRouteEditor {
    SocialRouteRow row;
    char keywords[1249];
    uint32_t department;  // 0 "- Any / default -"
    int isNew;
};

struct WebhookEditor {
    WebhookRow row;
    char name[256];
    char url[1024];
    char secret[HV_WEBHOOK_SECRET_SIZE];  // typed only
    bool events[HV_WEBHOOK_EVENT_COUNT];  // bit i of eventmask
    uint32_t department;
    int enabled;
    int isNew;
};

struct ApiTokenEditor {
    APITokenRow row;
    char name[256];
    int readWrite;
    uint32_t department;
    int enabled;
    char token[HV_API_TOKEN_TEXT_SIZE];  // a new token while it is shown, else empty
    int isNew;
};

struct MailRuleEditor {
    MailRuleRow row;
    int32_t matchIndex;   // matchfield - 1 (0..5)
    int32_t actionIndex;  // action - 1 (0..2)
    int32_t riskIndex;    // risklevel (0..2)
    char pattern[HV_MAIL_RULE_PATTERN_SIZE];
    int isNew;
};

// The editors with their shared message and the list pages' selections.
struct IntegrationEditors {
    SocialChannelEditor social;
    SocialRouteEditor route;
    WebhookEditor webhook;
    ApiTokenEditor token;
    MailRuleEditor mailRule;
    char message[HV_EDITOR_MESSAGE_SIZE];  // what the last refused store said
    int32_t socialSelected;
    int32_t routeSelected;
    int32_t webhookSelected;
    int32_t tokenSelected;
    int32_t mailRuleSelected;
};

void InitIntegrationEditors(IntegrationEditors* editors);
// Wipes the typed secrets and the token text, frees the working rows.
void ReleaseIntegrationEditors(IntegrationEditors* editors);
// Cancel of any list editor: the message goes; the typed secrets of every
// editor and a shown token are zeroed.
void WipeIntegrationSecrets(IntegrationEditors* editors);

// List and editor words of the mail rule columns; "?" or "-" for other values.
const char* MailRuleMatchListText(int32_t matchfield);
const char* MailRuleActionListText(int32_t action);
const char* MailRuleRiskListText(int32_t risklevel);
extern const char* const kMailRuleMatchTexts[6];
extern const char* const kMailRuleActionTexts[3];
extern const char* const kMailRuleRiskTexts[3];
// "X (Twitter)", "Messenger", "Instagram", else "?".
const char* SocialPlatformListText(int32_t chantype);

// The department column: "Any" for 0, "?" for an id not in the list, else the
// name cut to 40 characters; written into out (391 bytes), which is returned.
const char* FormatDepartmentCell(const DeptRowList* departments, uint32_t deptid, char* out);

// The department combo's items: "- Any / default -" (0), then up to 126 active
// departments in list order, then, for a current value that is not 0 and not
// among them, "<name> (inactive)" or "(department <id>)". Returns the count.
#define HV_DEPT_COMBO_MAX_ACTIVE 126
#define HV_DEPT_COMBO_ITEM_SIZE  128
struct DepartmentComboItems {
    int32_t count;
    int32_t current;  // the item of the current value
    uint32_t values[HV_DEPT_COMBO_MAX_ACTIVE + 2];
    char texts[HV_DEPT_COMBO_MAX_ACTIVE + 2][HV_DEPT_COMBO_ITEM_SIZE];
};
int32_t ListDepartmentComboItems(const DeptRowList* departments, uint32_t current, DepartmentComboItems* items);
