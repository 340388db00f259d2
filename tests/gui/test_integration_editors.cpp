// The Integrations tab's editors over the panel's editable copy, without a
// window: social channels, routing rules, webhooks, API tokens, mail
// screening rules, the department combo and cells. The sealing and the
// random source can each be made to fail.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_mariadb_server.h"

static int g_sealFails = 0;
extern "C" int __real__Z10SealSecretP10TextBuffer(TextBuffer* buffer);
// Takes the place of SealSecret when the test is linked with the linker's --wrap option for that
// symbol, and __real_ reaches the genuine function. The name holds the C++ mangled form, so a
// change to SealSecret's name or parameter types must be repeated here and in the link options. A
// forced failure returns 1 without touching the buffer, so the caller still holds the plain text
// and has to clear it.
extern "C" int __wrap__Z10SealSecretP10TextBuffer(TextBuffer* buffer)
{
    return g_sealFails ? 1 : __real__Z10SealSecretP10TextBuffer(buffer);
}
static int g_randomFails = 0;
extern "C" int __real_RAND_bytes(unsigned char* buffer, int count);
// Wrapped the same way, but with OpenSSL's convention: RAND_bytes returns 1 on success, so failure
// is 0 here while it is 1 for the sealing. The buffer is not written in that case.
extern "C" int __wrap_RAND_bytes(unsigned char* buffer, int count)
{
    return g_randomFails ? 0 : __real_RAND_bytes(buffer, count);
}

namespace {

// Passes the length explicitly, so the text is not measured by a terminator.
void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

// Looks at the whole buffer rather than its first byte, because a buffer that was only cut short
// with a terminator would still hold the rest of the secret.
bool AllZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// Opens a copy, since OpenSealedSecret replaces the text in the buffer it is given and the row
// must keep its sealed form. The result is copied out before the wipe clears the opened text. A
// failed opening gives a marker text, which then shows up in the comparison that fails.
std::string Opened(const TextBuffer& sealed)
{
    TextBuffer t;
    t.Init();
    t.Assign(sealed.CStr(), sealed.Length());
    std::string out = OpenSealedSecret(&t) == 0 ? std::string(t.CStr(), (size_t)t.Length()) : "(not opened)";
    WipeSecretText(&t);
    return out;
}

// True for an empty string as well, so callers check the length separately.
bool IsLowerHex(const std::string& s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool HasNoUpper(const std::string& s)
{
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

// Fixture with a model of its own for each test; the seal key and the failure switches are
// process-wide and have to be put back afterwards.
class IntegrationEditorModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/hvinteg65.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        folder = dir;
        const std::string key = folder + "/test.sealkey";
        // The unnamed stream is destroyed at the end of this statement, which closes and flushes
        // the 32-byte key file before it is loaded below.
        std::ofstream(key, std::ios::binary) << std::string("0123456789abcdefghijklmnopqrstuv");
        // Must be set before the key is loaded, so that the load finds this test's file through
        // the variable.
        setenv(HV_SEALKEY_ENV, key.c_str(), 1);
        char message[200];
        ASSERT_EQ(LoadSealKeyForDataFolder(folder.c_str(), message, sizeof message), 0) << message;
        m.Init();
        // Shortcuts into m, valid as long as the fixture's model is; they own nothing.
        s = &m.copy.lists;
        e = &m.integrations;
    }
    void TearDown() override
    {
        // The switches are globals, so one left on would make the following tests fail as well.
        g_sealFails = 0;
        g_randomFails = 0;
        m.Release();
        unsetenv(HV_SEALKEY_ENV);
        ResetSealKeyToDefault();
        // The key file goes first, because rmdir only removes an empty folder.
        unlink((folder + "/test.sealkey").c_str());
        rmdir(folder.c_str());
    }
    DeptRowNode* AddDept(uint32_t id, const std::string& name, int inactive = 0)
    {
        DeptRowNode* d = AppendDeptRow(&s->deptList);
        d->deptid = id;
        d->isnotactive = inactive;
        Set(&d->deptname, name);
        return d;
    }
    // Every text column of the list's rows, joined.
    std::string ListTexts()
    {
        // Compared before and after a refused store, this shows whether any text changed, sealed
        // columns included; numeric columns are not covered.
        std::string all;
        for (const SocialChannelRowNode* n = s->socialChannelList.first; n; n = n->next)
            all += std::string(n->name.CStr()) + n->accountid.CStr() + n->accesstoken.CStr() + n->accesssecret.CStr() +
                   n->extraconfig.CStr();
        for (const WebhookRowNode* n = s->webhookList.first; n; n = n->next)
            all += std::string(n->name.CStr()) + n->url.CStr() + n->secret.CStr();
        return all;
    }
    std::string folder;
    PanelModel m;
    SupportStore* s = nullptr;
    IntegrationEditors* e = nullptr;
};

TEST_F(IntegrationEditorModel, SocialChannelOpensAndStoresTypeAndPollWithinRange)
{
    // The first two values are what the row holds, the next two what the editor shows, the last
    // two what the store writes back. Types run from 1 to 3 and the combo index is one less, so
    // type 3 opens at index 2, while 0, 4 and -5 fall back to index 0 and are stored as 1. Poll
    // seconds are held within 30 to 3600: 10 becomes 30 and 7200 becomes 3600.
    struct Case {
        int32_t chantype, poll;
        int32_t index, shownPoll, storedType, storedPoll;
    };
    const Case cases[] = {
        {0, 10, 0, 30, 1, 30},       {4, 7200, 0, 3600, 1, 3600}, {2, 30, 1, 30, 2, 30},
        {3, 3600, 2, 3600, 3, 3600}, {-5, 120, 0, 120, 1, 120},
    };
    for (const Case& c : cases) {
        SocialChannelRowNode* row = AppendSocialChannelRow(&s->socialChannelList);
        row->chanid = 7;
        row->chantype = c.chantype;
        row->pollintervalsecs = c.poll;
        m.LoadSocialChannelIntoEditor(row);
        EXPECT_EQ(e->social.platformIndex, c.index) << c.chantype;
        EXPECT_EQ(e->social.pollInterval, c.shownPoll) << c.poll;
        EXPECT_EQ(e->social.isNew, 0);
        ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1);
        // Still one row: storing an existing channel updates it in place, which is why row can be
        // read again below.
        EXPECT_EQ(RowListCount(&s->socialChannelList), 1);
        EXPECT_EQ(row->chantype, c.storedType);
        EXPECT_EQ(row->pollintervalsecs, c.storedPoll);
        FreeSocialChannelRowList(&s->socialChannelList);
    }
    // A new channel: X, 120 s, enabled, placed after the existing ones.
    AppendSocialChannelRow(&s->socialChannelList)->chanid = 3;
    m.LoadSocialChannelIntoEditor(nullptr);
    EXPECT_EQ(e->social.isNew, 1);
    EXPECT_EQ(e->social.row.chantype, 1);
    EXPECT_EQ(e->social.pollInterval, 120);
    EXPECT_EQ(e->social.enabled, 1);
    EXPECT_EQ(e->social.row.displayorder, 1);
    // New rows carry a provisional id above 2140000000; the database test at the end finds a lower
    // one after saving and reloading.
    EXPECT_GT(e->social.row.chanid, 2140000000u);
    snprintf(e->social.name, sizeof e->social.name, "Support on X");
    ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1);
    ASSERT_EQ(RowListCount(&s->socialChannelList), 2);
    EXPECT_STREQ(s->socialChannelList.last->name.CStr(), "Support on X");
    // With nothing typed, the stored token stays empty instead of becoming the sealed form of an
    // empty text.
    EXPECT_EQ(s->socialChannelList.last->accesstoken.Length(), 0);
}

TEST_F(IntegrationEditorModel, SocialSecretsAreSealedAtTheLimitRefusedBeyondAndKeptWhenNotTyped)
{
    const std::string token(HV_SOCIAL_SECRET_LIMIT, 't');
    const std::string secret(HV_SOCIAL_SECRET_LIMIT, 's');
    m.LoadSocialChannelIntoEditor(nullptr);
    snprintf(e->social.name, sizeof e->social.name, "Inbox");
    // The copy brings no terminator; it relies on the rest of the editor's buffer being zero after
    // the load.
    memcpy(e->social.token, token.data(), token.size());
    memcpy(e->social.secret, secret.data(), secret.size());
    ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1) << e->message;
    EXPECT_TRUE(AllZero(e->social.token, sizeof e->social.token));
    EXPECT_TRUE(AllZero(e->social.secret, sizeof e->social.secret));
    SocialChannelRowNode* row = s->socialChannelList.first;
    ASSERT_TRUE(row);
    // Copied into strings of their own, since the row is updated in place and must be compared
    // with its earlier content.
    const std::string sealedToken = row->accesstoken.CStr(), sealedSecret = row->accesssecret.CStr();
    EXPECT_EQ(sealedToken.size(), 2048u);
    EXPECT_EQ(sealedSecret.size(), 2048u);
    EXPECT_TRUE(HasNoUpper(sealedToken));
    EXPECT_EQ(Opened(row->accesstoken), token);
    EXPECT_EQ(Opened(row->accesssecret), secret);

    // Update without typing keeps both sealed values byte for byte.
    m.LoadSocialChannelIntoEditor(row);
    // A stored secret is not loaded into the editor, so an empty buffer on store means "keep the
    // old one" and not "clear it".
    EXPECT_TRUE(AllZero(e->social.token, sizeof e->social.token));
    snprintf(e->social.name, sizeof e->social.name, "Renamed");
    ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1);
    EXPECT_EQ(RowListCount(&s->socialChannelList), 1);
    EXPECT_STREQ(row->name.CStr(), "Renamed");
    EXPECT_EQ(sealedToken, row->accesstoken.CStr());
    EXPECT_EQ(sealedSecret, row->accesssecret.CStr());

    // One byte over the limit: refused with its message, buffers kept, row unchanged.
    struct Case {
        bool tokenLong;
        const char* message;
    };
    const Case cases[] = {
        {true, "The access token is too long to store - the limit is 1252 characters."},
        {false, "The access secret is too long to store - the limit is 1252 characters."},
    };
    for (const Case& c : cases) {
        m.LoadSocialChannelIntoEditor(row);
        snprintf(e->social.name, sizeof e->social.name, "Changed");
        // 1253 bytes, one more than the limit. The strlen below needs a zero after them, so the
        // editor's buffers must have room for more than the limit plus a terminator.
        const std::string longText(HV_SOCIAL_SECRET_LIMIT + 1, 'x');
        memcpy(c.tokenLong ? e->social.token : e->social.secret, longText.data(), longText.size());
        EXPECT_EQ(m.StoreSocialChannelFromEditor(), 0);
        EXPECT_STREQ(e->message, c.message);
        // A refusal for length keeps the typed text so it can be shortened, unlike a failed
        // sealing, which wipes it.
        EXPECT_EQ(strlen(c.tokenLong ? e->social.token : e->social.secret), longText.size());
        // The name had been changed in the editor too, so a refused secret must not leave the row
        // half updated.
        EXPECT_STREQ(row->name.CStr(), "Renamed");
        EXPECT_EQ(sealedToken, row->accesstoken.CStr());
    }
}

TEST_F(IntegrationEditorModel, FailedSealingRefusesEveryStoreAndLeavesNoPlainSecret)
{
    // A stored channel and webhook to edit, and new ones.
    m.LoadSocialChannelIntoEditor(nullptr);
    // Stored while sealing still works, so the edit cases below have rows to open; the switch is
    // turned on only after the snapshot is taken.
    ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1);
    m.LoadWebhookIntoEditor(nullptr);
    ASSERT_EQ(m.StoreWebhookFromEditor(), 1);
    const std::string before = ListTexts();
    g_sealFails = 1;
    const char* typed = "plain-typed-secret-value";
    // Tells which secret is typed and whether a new row or the stored one is edited. Both paths
    // matter: a failed new row must not be added, and a failed edit must not alter the old row.
    struct Case {
        const char* what;
        bool isNew;
    };
    for (const Case& c :
         {Case{"token", false}, Case{"secret", false}, Case{"token", true}, Case{"hmac", false}, Case{"hmac", true}}) {
        const bool webhook = strcmp(c.what, "hmac") == 0;
        int result;
        if (webhook) {
            m.LoadWebhookIntoEditor(c.isNew ? nullptr : s->webhookList.first);
            snprintf(e->webhook.secret, sizeof e->webhook.secret, "%s", typed);
            result = m.StoreWebhookFromEditor();
        } else {
            m.LoadSocialChannelIntoEditor(c.isNew ? nullptr : s->socialChannelList.first);
            char* buffer = strcmp(c.what, "token") == 0 ? e->social.token : e->social.secret;
            // buffer is a pointer, so sizeof would give the pointer's size; the constant gives the
            // array's.
            snprintf(buffer, HV_SOCIAL_SECRET_SIZE, "%s", typed);
            result = m.StoreSocialChannelFromEditor();
        }
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_STREQ(e->message, HV_SECRET_NOT_SEALED) << c.what;
        // All three buffers are checked in every case, whichever one was typed into.
        EXPECT_TRUE(AllZero(e->social.token, sizeof e->social.token));
        EXPECT_TRUE(AllZero(e->social.secret, sizeof e->social.secret));
        EXPECT_TRUE(AllZero(e->webhook.secret, sizeof e->webhook.secret));
        EXPECT_EQ(ListTexts(), before) << c.what;
        // Searches for the typed text itself, so the check does not rest on the snapshot alone.
        EXPECT_EQ(ListTexts().find(typed), std::string::npos);
        EXPECT_EQ(RowListCount(&s->socialChannelList), 1);
        EXPECT_EQ(RowListCount(&s->webhookList), 1);
    }
}

TEST_F(IntegrationEditorModel, WebhookEventsSecretAndLimit)
{
    m.LoadWebhookIntoEditor(nullptr);
    // 127 is the seven event bits all set, so a new webhook starts with every event checked.
    EXPECT_EQ(e->webhook.row.eventmask, 127u);
    EXPECT_EQ(e->webhook.department, 0u);
    EXPECT_GT(e->webhook.row.whid, 2140000000u);
    // Bit i of cleared unchecks events[i]. Clearing 32 unchecks events[5] and leaves 127 - 32 =
    // 95. Clearing all of them stores 0, so a webhook without events is accepted.
    struct Case {
        uint32_t cleared;  // events unchecked before Add (bits)
        uint32_t stored;
    };
    for (const Case& c : {Case{0, 127}, Case{32, 95}, Case{127, 0}}) {
        m.LoadWebhookIntoEditor(nullptr);
        for (int i = 0; i < 7; i++)
            if (c.cleared & (1u << i)) e->webhook.events[i] = false;
        ASSERT_EQ(m.StoreWebhookFromEditor(), 1);
        EXPECT_EQ(s->webhookList.last->eventmask, c.stored);
    }
    // A stored mask with bits above the seven events loses them.
    WebhookRowNode* old = s->webhookList.first;
    // The editor only has seven checkboxes and the mask is rebuilt from them, so the eighth bit of
    // 255 is lost and 127 is stored.
    old->eventmask = 255;
    m.LoadWebhookIntoEditor(old);
    ASSERT_EQ(m.StoreWebhookFromEditor(), 1);
    EXPECT_EQ(old->eventmask, 127u);

    // 752 bytes seal into 1,248 characters; 753 are refused, name and URL kept.
    m.LoadWebhookIntoEditor(old);
    const std::string secret(HV_WEBHOOK_SECRET_LIMIT, 'h');
    memcpy(e->webhook.secret, secret.data(), secret.size());
    ASSERT_EQ(m.StoreWebhookFromEditor(), 1);
    EXPECT_EQ(old->secret.Length(), 1248);
    EXPECT_EQ(Opened(old->secret), secret);
    const std::string sealed = old->secret.CStr();
    m.LoadWebhookIntoEditor(old);
    snprintf(e->webhook.name, sizeof e->webhook.name, "Hook");
    snprintf(e->webhook.url, sizeof e->webhook.url, "https://example.test/in");
    // Writes 753 bytes and no terminator; the load above left the buffer empty, so a zero follows
    // them.
    memset(e->webhook.secret, 'h', HV_WEBHOOK_SECRET_LIMIT + 1);
    EXPECT_EQ(m.StoreWebhookFromEditor(), 0);
    EXPECT_STREQ(e->message, "The HMAC secret is too long to store - the limit is 752 characters.");
    EXPECT_STREQ(e->webhook.name, "Hook");
    EXPECT_STREQ(e->webhook.url, "https://example.test/in");
    EXPECT_EQ(sealed, old->secret.CStr());
    // Without typing, the stored secret stays.
    OPENSSL_cleanse(e->webhook.secret, sizeof e->webhook.secret);
    ASSERT_EQ(m.StoreWebhookFromEditor(), 1);
    EXPECT_EQ(sealed, old->secret.CStr());
    EXPECT_STREQ(old->url.CStr(), "https://example.test/in");
}

TEST_F(IntegrationEditorModel, NewApiTokensAreShownOnceAndVerifiable)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2; i++) {
        m.LoadApiTokenIntoEditor(nullptr);
        // Taken before the store, which wipes the editor's copy; afterwards only the digest is
        // left in the row.
        const std::string token = e->token.token;
        // The 4 characters of the prefix plus 40 hex digits.
        ASSERT_EQ(token.size(), 44u);
        EXPECT_EQ(token.substr(0, 4), "lrg_");
        EXPECT_TRUE(IsLowerHex(token.substr(4))) << token;
        const std::string hash = e->token.row.tokenhash.CStr();
        EXPECT_EQ(hash.size(), 80u);
        EXPECT_TRUE(IsLowerHex(hash));
        // Checks the digest against the token just shown, since two texts of the right shape could
        // still not belong together.
        EXPECT_EQ(VerifyPassword(token.data(), (int)token.size(), hash.c_str()), 1);
        EXPECT_EQ(e->token.readWrite, 0);
        seen.insert(token);
        snprintf(e->token.name, sizeof e->token.name, "App %d", i);
        ASSERT_EQ(m.StoreApiTokenFromEditor(), 1);
        EXPECT_TRUE(AllZero(e->token.token, sizeof e->token.token));
        EXPECT_STREQ(s->apiTokenList.last->tokenhash.CStr(), hash.c_str());
    }
    // The set drops duplicates, so 2 means the two tokens differ.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(RowListCount(&s->apiTokenList), 2);
    // Edit shows no token and keeps the digest.
    APITokenRowNode* first = s->apiTokenList.first;
    const std::string hash = first->tokenhash.CStr();
    m.LoadApiTokenIntoEditor(first);
    // Only the digest is stored, so there is no token to show again for an existing row.
    EXPECT_EQ(e->token.token[0], 0);
    e->token.readWrite = 1;
    ASSERT_EQ(m.StoreApiTokenFromEditor(), 1);
    EXPECT_EQ(first->canwrite, 1);
    EXPECT_EQ(hash, first->tokenhash.CStr());
    // Cancel of a new token: no row, the text zeroed.
    m.LoadApiTokenIntoEditor(nullptr);
    // Makes sure there is text to wipe; otherwise the zero check below would pass without proving
    // anything.
    ASSERT_NE(e->token.token[0], 0);
    WipeIntegrationSecrets(e);
    EXPECT_TRUE(AllZero(e->token.token, sizeof e->token.token));
    EXPECT_EQ(RowListCount(&s->apiTokenList), 2);
}

TEST_F(IntegrationEditorModel, WithoutRandomBytesNoTokenIsShownAndNoneIsStored)
{
    // Must come before the load, because a new token is made while the editor opens and not when
    // it is stored.
    g_randomFails = 1;
    m.LoadApiTokenIntoEditor(nullptr);
    EXPECT_TRUE(AllZero(e->token.token, sizeof e->token.token));
    EXPECT_EQ(e->token.row.tokenhash.Length(), 0);
    // The store is what reports the failure: with no token made it refuses, so no row without a
    // usable digest is added.
    EXPECT_EQ(m.StoreApiTokenFromEditor(), 0);
    EXPECT_STREQ(e->message, HV_TOKEN_NOT_CREATED);
    EXPECT_EQ(RowListCount(&s->apiTokenList), 0);
    // Editing an existing token still works without random bytes.
    APITokenRowNode* row = AppendAPITokenRow(&s->apiTokenList);
    row->atid = 5;
    // The switch is still on; opening an existing row makes no token and so needs no random bytes.
    m.LoadApiTokenIntoEditor(row);
    EXPECT_EQ(m.StoreApiTokenFromEditor(), 1);
}

TEST_F(IntegrationEditorModel, MailRulesAndRoutingRulesTakeTheirOrderAndIndexes)
{
    m.LoadMailRuleIntoEditor(nullptr);
    EXPECT_EQ(e->mailRule.row.displayorder, 10);
    EXPECT_STREQ(kMailRuleMatchTexts[e->mailRule.matchIndex], "Sender address");
    EXPECT_STREQ(kMailRuleActionTexts[e->mailRule.actionIndex], "Hold for agent review");
    EXPECT_STREQ(kMailRuleRiskTexts[e->mailRule.riskIndex], "Needs a look");
    snprintf(e->mailRule.pattern, sizeof e->mailRule.pattern, "spam@example.test");
    m.StoreMailRuleFromEditor();
    // Raised so that the next rule's order shows the step from the largest one: 40 + 10 = 50.
    s->mailRuleList.first->displayorder = 40;
    // Unknown sender stores an empty pattern even when one was typed.
    m.LoadMailRuleIntoEditor(nullptr);
    EXPECT_EQ(e->mailRule.row.displayorder, 50);
    // Match indexes count from 0 and stored match fields from 1, so index 5 is stored as 6, the
    // kind that uses no pattern.
    e->mailRule.matchIndex = 5;
    snprintf(e->mailRule.pattern, sizeof e->mailRule.pattern, "ignored");
    m.StoreMailRuleFromEditor();
    MailRuleRowNode* unknown = s->mailRuleList.last;
    EXPECT_EQ(unknown->matchfield, 6);
    EXPECT_EQ(unknown->pattern.Length(), 0);
    EXPECT_STREQ(MailRuleMatchListText(6), "Unknown sender");
    // Out-of-range stored values: listed as "?" / "-", opened on the defaults.
    struct Case {
        int32_t matchfield, action, risk;
        int32_t matchIndex, actionIndex, riskIndex;
        const char *matchText, *actionText, *riskText;
    };
    const Case cases[] = {
        {0, 7, 9, 0, 2, 1, "?", "?", "-"},
        {5, 1, 2, 4, 0, 2, "Attachment", "Block", "Phishing"},
        {7, 2, -1, 0, 1, 1, "?", "Allow", "-"},
    };
    for (const Case& c : cases) {
        unknown->matchfield = c.matchfield;
        unknown->action = c.action;
        unknown->risklevel = c.risk;
        m.LoadMailRuleIntoEditor(unknown);
        EXPECT_EQ(e->mailRule.matchIndex, c.matchIndex);
        EXPECT_EQ(e->mailRule.actionIndex, c.actionIndex);
        EXPECT_EQ(e->mailRule.riskIndex, c.riskIndex);
        EXPECT_STREQ(MailRuleMatchListText(c.matchfield), c.matchText);
        EXPECT_STREQ(MailRuleActionListText(c.action), c.actionText);
        EXPECT_STREQ(MailRuleRiskListText(c.risk), c.riskText);
    }
    // Routing rules: 10 above the largest order, never below 10; department 0 kept.
    struct Order {
        std::vector<int32_t> existing;
        int32_t next;
    };
    // The largest order counts, not the last: 10, 40, 20 gives 40 + 10 = 50. With -30 and -5 the
    // sum would be 5, so the floor of 10 applies, as it does for an empty list.
    for (const Order& o : {Order{{}, 10}, Order{{-30, -5}, 10}, Order{{10, 40, 20}, 50}}) {
        FreeSocialRouteRowList(&s->socialRouteList);
        for (int32_t v : o.existing) AppendSocialRouteRow(&s->socialRouteList)->displayorder = v;
        m.LoadSocialRouteIntoEditor(nullptr);
        EXPECT_EQ(e->route.row.displayorder, o.next);
        snprintf(e->route.keywords, sizeof e->route.keywords, "refund, chargeback");
        m.StoreSocialRouteFromEditor();
        EXPECT_EQ(s->socialRouteList.last->displayorder, o.next);
        // No department was chosen, and 0 is stored as it is; the department cell shows that value
        // as "Any".
        EXPECT_EQ(s->socialRouteList.last->deptid, 0u);
        EXPECT_STREQ(s->socialRouteList.last->keywords.CStr(), "refund, chargeback");
    }
}

TEST_F(IntegrationEditorModel, DepartmentComboAndCells)
{
    AddDept(1, "Sales");
    AddDept(2, "Old desk", 1);
    AddDept(3, std::string(50, 'n'));
    DepartmentComboItems items;
    struct Case {
        uint32_t current;
        int32_t count;
        const char* last;
        int32_t currentItem;
    };
    // The "any" entry and the two active departments make 3 items. An inactive or unknown current
    // department is added at the end as a fourth, at index 3, so opening and storing a row does
    // not silently change its department.
    const Case cases[] = {
        {0, 3, nullptr, 0}, {1, 3, nullptr, 1}, {2, 4, "Old desk (inactive)", 3}, {77, 4, "(department 77)", 3}};
    for (const Case& c : cases) {
        ASSERT_EQ(ListDepartmentComboItems(&s->deptList, c.current, &items), c.count) << c.current;
        EXPECT_STREQ(items.texts[0], "- Any / default -");
        EXPECT_EQ(items.values[0], 0u);
        EXPECT_EQ(items.current, c.currentItem);
        // The rule callers depend on: the selected item always maps back to the id that was passed
        // in.
        EXPECT_EQ(items.values[items.current], c.current);
        if (c.last) {
            EXPECT_STREQ(items.texts[c.count - 1], c.last);
        }
    }
    char out[HV_CELL_SIZE];
    EXPECT_STREQ(FormatDepartmentCell(&s->deptList, 0, out), "Any");
    EXPECT_STREQ(FormatDepartmentCell(&s->deptList, 77, out), "?");
    EXPECT_STREQ(FormatDepartmentCell(&s->deptList, 1, out), "Sales");
    // The name has 50 characters and the cell shows the first 40.
    EXPECT_EQ(std::string(FormatDepartmentCell(&s->deptList, 3, out)), std::string(40, 'n'));
    // With 130 active departments, 126 are offered; the 130th as current is added.
    FreeDeptRowList(&s->deptList);
    for (uint32_t i = 1; i <= 130; i++) AddDept(i, "D" + std::to_string(i));
    // 127 is the "any" entry plus 126 departments. Department 5 is among those offered, so nothing
    // is added for it.
    EXPECT_EQ(ListDepartmentComboItems(&s->deptList, 5, &items), 127);
    // The "any" entry takes index 0, so D126 sits at index 126 and an added current department at
    // 127.
    EXPECT_STREQ(items.texts[126], "D126");
    EXPECT_EQ(ListDepartmentComboItems(&s->deptList, 130, &items), 128);
    EXPECT_STREQ(items.texts[127], "D130 (inactive)");
}

// The private MariaDB takes a 1,252-byte token's sealed text whole in its
// 2,048-character column, and it opens to the typed bytes after a reload.
TEST_F(IntegrationEditorModel, LongestSocialTokenRoundTripsThroughMariaDb)
{
    // Skips instead of failing on machines without the server; the rest of the tests need no
    // database.
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "MariaDB is not installed";
    std::string error;
    const hvtest::MariaDbSettings* db = hvtest::SharedMariaDb(&error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(
        m.OpenStore(2, db->port, db->user.c_str(), db->password.c_str(), db->database.c_str(), db->host.c_str(), 7), 0);
    int32_t created = 0;
    ASSERT_EQ(m.ConnectDatabase(), 0);
    ASSERT_EQ(m.SetUpDatabaseTables(&created), 0);
    ASSERT_EQ(m.ConnectDatabase(), 0);
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);
    const std::string token(HV_SOCIAL_SECRET_LIMIT, 'q');
    m.LoadSocialChannelIntoEditor(nullptr);
    snprintf(e->social.name, sizeof e->social.name, "Longest token");
    memcpy(e->social.token, token.data(), token.size());
    ASSERT_EQ(m.StoreSocialChannelFromEditor(), 1);
    // Kept as a string of its own, because the row must not be relied on after the configuration
    // is loaded again.
    const std::string sealed = s->socialChannelList.last->accesstoken.CStr();
    ASSERT_EQ(sealed.size(), 2048u);
    ASSERT_EQ(m.SaveSupportConfiguration(), 0) << m.message;
    ASSERT_EQ(m.ConnectDatabase(), 0);
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);
    const SocialChannelRowNode* found = nullptr;
    // Looks the channel up by name, since its id changes on saving and its place in the reloaded
    // list is not assumed.
    for (const SocialChannelRowNode* n = s->socialChannelList.first; n; n = n->next)
        if (strcmp(n->name.CStr(), "Longest token") == 0) found = n;
    ASSERT_TRUE(found);
    // The provisional id from the editor has given way to a lower one.
    EXPECT_LT(found->chanid, 2140000000u);
    // Equality over all 2048 characters shows that the column neither cut nor altered the text;
    // opening it then shows that it still yields the typed bytes.
    EXPECT_EQ(sealed, found->accesstoken.CStr());
    EXPECT_EQ(Opened(found->accesstoken), token);
}

}  // namespace
