// hv_integration_store.cpp - loading one social channel, routing rule,
// webhook, API token or mail screening rule into its editor and storing it
// back into the editable copy. Typed secrets are sealed into working buffers
// before anything is written, so a failed seal leaves the list as it was and
// no plain secret reaches a row.
#include <ctype.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "guisource/panelcore/hv_branding_editor.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"

namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
const uint64_t kEpochOf1970In100ns = 116444736000000000ull;

// The full buffer size goes to the copy, so a row text longer than the edit buffer is cut to fit
// it.
void CutInto(char* field, size_t size, const TextBuffer& text)
{
    CopyCutText(field, (int32_t)size, text.CStr(), text.Length());
}

// Replaces the whole text. The length comes from strlen, so value must be terminated, and an empty
// value empties the text.
void SetText(TextBuffer* text, const char* value)
{
    text->Assign(value, (int32_t)strlen(value));
}

// The typed secret sealed, in lower case, into sealed (left empty when nothing
// was typed). 0 done; 1 the seal failed and sealed holds nothing.
int SealTyped(const char* typed, size_t size, TextBuffer* sealed)
{
    // Set up before the first return, so the caller may read its length or release it whatever the
    // result is.
    sealed->Init();
    const size_t length = strnlen(typed, size);
    if (length == 0) return 0;
    sealed->Assign(typed, (int32_t)length);
    // A buffer that could not take the typed text is not sealed; it falls through to the wipe
    // below with the failed seals.
    if (!sealed->Failed() && SealSecret(sealed) == 0) {
        char* bytes = sealed->data;
        // The cast to unsigned char matters because tolower is undefined for negative char values.
        for (int32_t i = 0; i < sealed->Length(); i++) bytes[i] = (char)tolower((unsigned char)bytes[i]);
        return 0;
    }
    // The working buffer may still hold the plain text.
    WipeSecretText(sealed);
    // Leaves an empty buffer behind, so the caller's own wipe on its failure path finds nothing to
    // work on.
    sealed->Init();
    return 1;
}

int64_t NowSeconds()
{
    return (int64_t)time(nullptr);
}

int32_t HighestOrderOrZero(int32_t highest)
{
    return highest < 0 ? 0 : highest;
}

// Walks the list for the row that same accepts and appends a node when there is none. This makes
// one store serve both cases: an edited row is found by its id and overwritten, while a new one
// carries a temporary id not yet in the list and is appended. Storing the same editor twice then
// hits the same node. Row is not deducible from the arguments, so callers name both types.
template <class Node, class Row, class Same>
Node* FindOrAppend(RowList<Node>* list, Same same, Node* (*append)(RowList<Node>*))
{
    for (Node* n = list->first; n; n = n->next)
        if (same(static_cast<const Row&>(*n))) return n;
    return append(list);
}

}  // namespace

// ---- shared parts ----

void InitIntegrationEditors(IntegrationEditors* e)
{
    // Must run before the first load, because each load starts by freeing the strings of the row
    // the editor holds.
    memset(static_cast<void*>(e), 0, sizeof *e);
    // Follows the memset, which would leave 0 in the selections instead of -1.
    e->socialSelected = -1;
    e->routeSelected = -1;
    e->webhookSelected = -1;
    e->tokenSelected = -1;
    e->mailRuleSelected = -1;
}

// Clears all editors at once, whichever is open. OPENSSL_cleanse is used because a plain memset on
// memory that is not read again may be optimised away. The working rows, with their sealed secrets
// and token digest, are left alone.
void WipeIntegrationSecrets(IntegrationEditors* e)
{
    e->message[0] = 0;
    OPENSSL_cleanse(e->social.token, sizeof e->social.token);
    OPENSSL_cleanse(e->social.secret, sizeof e->social.secret);
    OPENSSL_cleanse(e->webhook.secret, sizeof e->webhook.secret);
    OPENSSL_cleanse(e->token.token, sizeof e->token.token);
}

// The reset comes last: it zeroes the rows, so running it before the frees would lose their
// strings. Afterwards the editors are as after the first initialisation and can be loaded again.
void ReleaseIntegrationEditors(IntegrationEditors* e)
{
    WipeIntegrationSecrets(e);
    FreeSocialChannelRowStrings(&e->social.row);
    FreeSocialRouteRowStrings(&e->route.row);
    FreeWebhookRowStrings(&e->webhook.row);
    FreeAPITokenRowStrings(&e->token.row);
    FreeMailRuleRowStrings(&e->mailRule.row);
    InitIntegrationEditors(e);
}

// ---- social channels ----

void PanelModel::LoadSocialChannelIntoEditor(const SocialChannelRow* source)
{
    SocialChannelEditor* e = &integrations.social;
    integrations.message[0] = 0;
    e->isNew = source ? 0 : 1;
    // Frees what the last load left in the row. Source must therefore not be the editor's own row,
    // whose strings are gone after this.
    FreeSocialChannelRowStrings(&e->row);
    ClearSocialChannelRow(&e->row);
    if (source) {
        CopySocialChannelRow(&e->row, source);
    } else {
        // Only the editor holds the new row until it is stored; a cancelled one never reaches the
        // list.
        e->row.chanid = TakeTempId();
        e->row.adddate = NowSeconds();
        e->row.isnotactive = 0;
        e->row.chantype = 1;
        e->row.pollintervalsecs = 120;
        // With three channels in the list the new one gets order 3, so orders counted from 0
        // continue.
        e->row.displayorder = RowListCount(&copy.lists.socialChannelList);
    }
    e->platformIndex = e->row.chantype - 1;
    // An unknown chantype is shown as the first platform, and a store then writes chantype 1.
    if (e->platformIndex < 0 || e->platformIndex > 2) e->platformIndex = 0;
    CutInto(e->name, sizeof e->name, e->row.name);
    CutInto(e->account, sizeof e->account, e->row.accountid);
    // Both typed buffers start empty, and the store reads empty as "keep the sealed value the row
    // already has".
    OPENSSL_cleanse(e->token, sizeof e->token);
    OPENSSL_cleanse(e->secret, sizeof e->secret);
    CutInto(e->extra, sizeof e->extra, e->row.extraconfig);
    // Held to 30..3600: a stored 10 shows as 30 and 5000 as 3600.
    e->pollInterval = e->row.pollintervalsecs < 30     ? 30
                      : e->row.pollintervalsecs > 3600 ? 3600
                                                       : e->row.pollintervalsecs;
    e->department = e->row.deptid;
    e->enabled = e->row.isnotactive == 0 ? 1 : 0;
}

// Returns 1 when stored and 0 when refused, with the reason in the shared message. The order is
// length checks, sealing, row, list, so a refusal leaves both the row and the list untouched.
int PanelModel::StoreSocialChannelFromEditor()
{
    SocialChannelEditor* e = &integrations.social;
    char* message = integrations.message;
    message[0] = 0;
    // Checked before sealing, as the buffer takes more than the column can hold once sealed. A
    // token of 1,253 characters is refused and stays in the buffer for the user to shorten.
    if (strnlen(e->token, sizeof e->token) > HV_SOCIAL_SECRET_LIMIT) {
        snprintf(message, HV_EDITOR_MESSAGE_SIZE, "The access token is too long to store - the limit is %d characters.",
                 HV_SOCIAL_SECRET_LIMIT);
        return 0;
    }
    if (strnlen(e->secret, sizeof e->secret) > HV_SOCIAL_SECRET_LIMIT) {
        snprintf(message, HV_EDITOR_MESSAGE_SIZE,
                 "The access secret is too long to store - the limit is %d characters.", HV_SOCIAL_SECRET_LIMIT);
        return 0;
    }
    // Both secrets are sealed before anything is written.
    TextBuffer token, secret;
    // Needed because a failed token seal skips the call that would set up secret, yet the failure
    // path wipes both buffers.
    secret.Init();
    int failed = SealTyped(e->token, sizeof e->token, &token);
    if (!failed) failed = SealTyped(e->secret, sizeof e->secret, &secret);
    // The plain texts go on success and on failure alike, so after a failed seal they have to be
    // typed again.
    OPENSSL_cleanse(e->token, sizeof e->token);
    OPENSSL_cleanse(e->secret, sizeof e->secret);
    if (failed) {
        // When only the second seal failed, token still holds the sealed first value.
        WipeSecretText(&token);
        WipeSecretText(&secret);
        snprintf(message, HV_EDITOR_MESSAGE_SIZE, "%s", HV_SECRET_NOT_SEALED);
        return 0;
    }
    SocialChannelRow* r = &e->row;
    r->chantype = e->platformIndex + 1;
    SetText(&r->name, e->name);
    SetText(&r->accountid, e->account);
    SetText(&r->extraconfig, e->extra);
    // Clamped again because the value may have been edited since the load. The result also goes
    // back to the editor, so it agrees with the row.
    e->pollInterval = e->pollInterval < 30 ? 30 : e->pollInterval > 3600 ? 3600 : e->pollInterval;
    r->pollintervalsecs = e->pollInterval;
    r->deptid = e->department;
    r->isnotactive = e->enabled ? 0 : 1;
    // Only a typed value replaces the sealed one; an empty field cannot erase it.
    if (token.Length() > 0) r->accesstoken.Assign(token.CStr(), token.Length());
    if (secret.Length() > 0) r->accesssecret.Assign(secret.CStr(), secret.Length());
    // Released only after the assignments above, which read from these buffers.
    token.Release();
    secret.Release();
    const uint32_t id = r->chanid;
    SocialChannelRowNode* n = FindOrAppend<SocialChannelRowNode, SocialChannelRow>(
        &copy.lists.socialChannelList, [id](const SocialChannelRow& x) { return x.chanid == id; },
        AppendSocialChannelRow);
    CopySocialChannelRow(n, r);
    return 1;
}

// ---- social routing rules ----

void PanelModel::LoadSocialRouteIntoEditor(const SocialRouteRow* source)
{
    SocialRouteEditor* e = &integrations.route;
    e->isNew = source ? 0 : 1;
    FreeSocialRouteRowStrings(&e->row);
    ClearSocialRouteRow(&e->row);
    if (source) {
        CopySocialRouteRow(&e->row, source);
    } else {
        // Starting from 0 means an empty list gives the new rule order 10. Orders 10, 20 and 35
        // give 45.
        int32_t highest = 0;
        for (const SocialRouteRowNode* n = copy.lists.socialRouteList.first; n; n = n->next)
            if (n->displayorder > highest) highest = n->displayorder;
        e->row.srid = TakeTempId();
        e->row.adddate = NowSeconds();
        e->row.displayorder = HighestOrderOrZero(highest) + 10;
    }
    CutInto(e->keywords, sizeof e->keywords, e->row.keywords);
    e->department = e->row.deptid;
}

// Nothing here is checked or refused, so there is no result to return; empty keywords are stored
// as they are.
void PanelModel::StoreSocialRouteFromEditor()
{
    SocialRouteEditor* e = &integrations.route;
    SetText(&e->row.keywords, e->keywords);
    e->row.deptid = e->department;
    const uint32_t id = e->row.srid;
    SocialRouteRowNode* n = FindOrAppend<SocialRouteRowNode, SocialRouteRow>(
        &copy.lists.socialRouteList, [id](const SocialRouteRow& x) { return x.srid == id; }, AppendSocialRouteRow);
    CopySocialRouteRow(n, &e->row);
}

// ---- webhooks ----

void PanelModel::LoadWebhookIntoEditor(const WebhookRow* source)
{
    WebhookEditor* e = &integrations.webhook;
    integrations.message[0] = 0;
    e->isNew = source ? 0 : 1;
    FreeWebhookRowStrings(&e->row);
    ClearWebhookRow(&e->row);
    if (source) {
        CopyWebhookRow(&e->row, source);
    } else {
        e->row.whid = (uint64_t)TakeTempId();
        e->row.adddate = NowSeconds();
        // 127 is bits 0 to 6, so a new webhook starts with all seven events on.
        e->row.eventmask = 127;
    }
    CutInto(e->name, sizeof e->name, e->row.name);
    CutInto(e->url, sizeof e->url, e->row.url);
    OPENSSL_cleanse(e->secret, sizeof e->secret);
    // Bit i of the mask becomes checkbox i: a mask of 5 ticks events 0 and 2.
    for (int i = 0; i < HV_WEBHOOK_EVENT_COUNT; i++) e->events[i] = (e->row.eventmask >> i) & 1u;
    e->department = e->row.deptid;
    e->enabled = e->row.isnotactive == 0 ? 1 : 0;
}

int PanelModel::StoreWebhookFromEditor()
{
    WebhookEditor* e = &integrations.webhook;
    char* message = integrations.message;
    message[0] = 0;
    if (strnlen(e->secret, sizeof e->secret) > HV_WEBHOOK_SECRET_LIMIT) {
        snprintf(message, HV_EDITOR_MESSAGE_SIZE, "The HMAC secret is too long to store - the limit is %d characters.",
                 HV_WEBHOOK_SECRET_LIMIT);
        return 0;
    }
    TextBuffer secret;
    const int failed = SealTyped(e->secret, sizeof e->secret, &secret);
    OPENSSL_cleanse(e->secret, sizeof e->secret);
    // No wipe is needed here, since the single buffer was already wiped and emptied by the failed
    // seal.
    if (failed) {
        snprintf(message, HV_EDITOR_MESSAGE_SIZE, "%s", HV_SECRET_NOT_SEALED);
        return 0;
    }
    WebhookRow* r = &e->row;
    SetText(&r->name, e->name);
    SetText(&r->url, e->url);
    // Built up from zero out of the checkboxes: events 0 and 2 give 1 + 4 = 5, and none ticked
    // gives 0.
    uint32_t mask = 0;
    for (int i = 0; i < HV_WEBHOOK_EVENT_COUNT; i++)
        if (e->events[i]) mask |= 1u << i;
    r->eventmask = mask;
    r->deptid = e->department;
    r->isnotactive = e->enabled ? 0 : 1;
    // An empty field keeps the secret already in the row.
    if (secret.Length() > 0) r->secret.Assign(secret.CStr(), secret.Length());
    secret.Release();
    const uint64_t id = r->whid;
    WebhookRowNode* n = FindOrAppend<WebhookRowNode, WebhookRow>(
        &copy.lists.webhookList, [id](const WebhookRow& x) { return x.whid == id; }, AppendWebhookRow);
    CopyWebhookRow(n, r);
    return 1;
}

// ---- REST API tokens ----

namespace {

// A new token into text (80 bytes) and its digest into hash (81 bytes). The
// token's 160 random bits are the salt of a digest over the time; the time
// only varies the input. 0 done; 1 no random bytes: both left empty.
int CreateApiToken(char* text, char* hash)
{
    text[0] = 0;
    hash[0] = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // One second is 10,000,000 units of 100 ns, and the nanoseconds are divided by 100 to match.
    const uint64_t ticks = kEpochOf1970In100ns + (uint64_t)now.tv_sec * 10000000ull + (uint64_t)now.tv_nsec / 100ull;
    char digest[HV_PASSWORD_DIGEST_CHARS + 1];
    // Two halves of eight hex digits make exactly the 16 characters hashed next. The mask keeps
    // the low half to eight digits where long has 64 bits.
    snprintf(digest, sizeof digest, "%08lx%08lx", (unsigned long)(ticks >> 32), (unsigned long)(ticks & 0xffffffffu));
    // The digest replaces its own input in the same buffer, which is why that buffer has the
    // digest's full size.
    int made = HashPassword(digest, 16) == HV_PASSWORD_DIGEST_CHARS;
    if (made) {
        // Skipping 40 of the 80 digest characters leaves 40 hex digits, the 160 random bits. With
        // the prefix the token has 44 characters and fits its 80-byte buffer.
        snprintf(text, HV_API_TOKEN_TEXT_SIZE, "lrg_%s", digest + 40);
        // The digest covers the whole token with its prefix, so a check has to hash the text
        // exactly as shown.
        made = HashPasswordTo(text, (int)strlen(text), hash) == HV_PASSWORD_DIGEST_CHARS;
    }
    // This buffer still contains the token's digits.
    OPENSSL_cleanse(digest, sizeof digest);
    if (made) return 0;
    // A token without a digest would never be accepted: show none.
    OPENSSL_cleanse(text, HV_API_TOKEN_TEXT_SIZE);
    OPENSSL_cleanse(hash, HV_PASSWORD_DIGEST_CHARS + 1);
    return 1;
}

}  // namespace

void PanelModel::LoadApiTokenIntoEditor(const APITokenRow* source)
{
    ApiTokenEditor* e = &integrations.token;
    integrations.message[0] = 0;
    e->isNew = source ? 0 : 1;
    OPENSSL_cleanse(e->token, sizeof e->token);
    FreeAPITokenRowStrings(&e->row);
    ClearAPITokenRow(&e->row);
    if (source) {
        CopyAPITokenRow(&e->row, source);
    } else {
        e->row.atid = (uint64_t)TakeTempId();
        e->row.adddate = NowSeconds();
        char hash[HV_PASSWORD_DIGEST_CHARS + 1];
        // The token is made at load time so that the window can show it. On failure tokenhash
        // stays empty, which is how the store notices; another load for a new token tries again.
        if (CreateApiToken(e->token, hash) == 0) e->row.tokenhash.Assign(hash, HV_PASSWORD_DIGEST_CHARS);
        OPENSSL_cleanse(hash, sizeof hash);
    }
    CutInto(e->name, sizeof e->name, e->row.name);
    e->readWrite = e->row.canwrite != 0 ? 1 : 0;
    e->department = e->row.deptid;
    e->enabled = e->row.isnotactive == 0 ? 1 : 0;
}

int PanelModel::StoreApiTokenFromEditor()
{
    ApiTokenEditor* e = &integrations.token;
    integrations.message[0] = 0;
    // Only a new row is tested, by the length of its digest: anything but a full one means that no
    // token was made.
    if (e->isNew && e->row.tokenhash.Length() != HV_PASSWORD_DIGEST_CHARS) {
        snprintf(integrations.message, HV_EDITOR_MESSAGE_SIZE, "%s", HV_TOKEN_NOT_CREATED);
        return 0;
    }
    APITokenRow* r = &e->row;
    SetText(&r->name, e->name);
    r->canwrite = e->readWrite ? 1 : 0;
    r->deptid = e->department;
    r->isnotactive = e->enabled ? 0 : 1;
    const uint64_t id = r->atid;
    APITokenRowNode* n = FindOrAppend<APITokenRowNode, APITokenRow>(
        &copy.lists.apiTokenList, [id](const APITokenRow& x) { return x.atid == id; }, AppendAPITokenRow);
    CopyAPITokenRow(n, r);
    // From here on only the digest is kept, so the token cannot be shown again.
    OPENSSL_cleanse(e->token, sizeof e->token);
    return 1;
}

// ---- mail screening rules ----

void PanelModel::LoadMailRuleIntoEditor(const MailRuleRow* source)
{
    MailRuleEditor* e = &integrations.mailRule;
    integrations.message[0] = 0;
    e->isNew = source ? 0 : 1;
    FreeMailRuleRowStrings(&e->row);
    ClearMailRuleRow(&e->row);
    if (source) {
        CopyMailRuleRow(&e->row, source);
    } else {
        int32_t highest = 0;
        for (const MailRuleRowNode* n = copy.lists.mailRuleList.first; n; n = n->next)
            if (n->displayorder > highest) highest = n->displayorder;
        e->row.mrid = TakeTempId();
        e->row.adddate = NowSeconds();
        // A new rule matches the sender address, holds the mail for review and rates it "Needs a
        // look".
        e->row.matchfield = 1;
        e->row.action = 3;
        e->row.risklevel = 1;
        e->row.displayorder = HighestOrderOrZero(highest) + 10;
    }
    e->matchIndex = e->row.matchfield - 1;
    // Values outside the known ranges fall back to the defaults of a new rule. An unknown action
    // thus becomes "Hold for agent review" and not a block.
    if (e->matchIndex < 0 || e->matchIndex > 5) e->matchIndex = 0;
    e->actionIndex = e->row.action - 1;
    if (e->actionIndex < 0 || e->actionIndex > 2) e->actionIndex = 2;
    e->riskIndex = e->row.risklevel;
    if (e->riskIndex < 0 || e->riskIndex > 2) e->riskIndex = 1;
    CutInto(e->pattern, sizeof e->pattern, e->row.pattern);
}

void PanelModel::StoreMailRuleFromEditor()
{
    MailRuleEditor* e = &integrations.mailRule;
    integrations.message[0] = 0;
    // Match field and action count from 1 in the row and from 0 in the editor; the risk level
    // counts from 0 in both.
    e->row.matchfield = e->matchIndex + 1;
    e->row.action = e->actionIndex + 1;
    e->row.risklevel = e->riskIndex;
    // Index 5, "Unknown sender", matches without a pattern, so any text left in the field is not
    // stored.
    SetText(&e->row.pattern, e->matchIndex == 5 ? "" : e->pattern);
    const uint32_t id = e->row.mrid;
    MailRuleRowNode* n = FindOrAppend<MailRuleRowNode, MailRuleRow>(
        &copy.lists.mailRuleList, [id](const MailRuleRow& x) { return x.mrid == id; }, AppendMailRuleRow);
    CopyMailRuleRow(n, &e->row);
}
