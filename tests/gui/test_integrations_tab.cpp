// The Integrations tab driven through the panel harness: the five cards and
// their windows, the list pages with their editors, the editor footer's
// refusal in red, Cancel's wipe of every typed secret, the shown-once token
// line and Delete's selection rules (headless); the token copied to the X
// clipboard (drawn under Xvfb); and what Save wrote, served by helvnd.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_integration_pages.h"
#include "guisource/panel/hv_integration_widgets.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_raw_http.h"

// Xlib last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Looks at all n bytes rather than stopping at the first NUL, so a secret whose first byte alone
// was cleared still fails. A length of zero counts as all zero.
bool AllZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// Calls a list page's cell callback outside drawing, so tests can check the text of a row and
// column without finding it on screen. The result is copied into a string before the local buffer
// goes out of scope.
std::string Cell(const char* (*cell)(int32_t, int32_t, char*, void*), PanelModel* m, int32_t row, int32_t column)
{
    char out[HV_CELL_SIZE] = "";
    return cell(row, column, out, m);
}

// The window drawn last frame under that name, or null.
ImGuiWindow* OpenWindow(const char* name)
{
    // ImGui keeps a window's record after the window stops being drawn, so finding the name proves
    // little. Active is set when the window is begun and reset at the next new frame, so between
    // frames it tells whether the last frame drew it.
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w && w->Active ? w : nullptr;
}

// Searches the window's own draw list, so red drawn by another window does not count.
bool DrawnInColor(ImGuiWindow* w, ImVec4 color)
{
    // Vertices hold packed 32-bit colours, so the wanted colour is packed the same way and
    // compared exactly. The same red drawn at another alpha would not match.
    const ImU32 want = ImGui::ColorConvertFloat4ToU32(color);
    for (const ImDrawVert& v : w->DrawList->VtxBuffer)
        if (v.col == want) return true;
    return false;
}

// Each test gets its own harness and begins with the support settings dialog open on the
// Integrations tab. Tests then mix clicks with direct writes to the model, and need a frame after
// a direct write before the widgets reflect it.
class IntegrationsTab : public ::testing::Test {
protected:
    // Chosen by a virtual call because SetUp runs after construction, when a derived fixture's
    // override is already in effect.
    virtual bool Windowed() const { return false; }
    void SetUp() override
    {
        // The ASSERT lines here are fatal: when one fails in SetUp, GoogleTest does not run the
        // test body, so the tests can rely on m and on the tab being shown.
        PanelHarness::Options options;
        options.window = Windowed();
        ASSERT_EQ(h.Start(options), 0) << h.Error();
        // Points into the session owned by h, so it is valid only while the harness is running.
        m = &h.session()->model;
        h.Frames(2);
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        // The tab is requested by index once the dialog is open, and the following frames let the
        // request take effect. The introduction text checked below confirms that index 4 is this
        // tab.
        supportSettingsRequestedTab = 4;
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("Connect external services and manage API access.")) << h.VisibleTexts();
    }
    // Clicks a button and requires the named window to be drawn four frames later. Window names
    // must match exactly, since ImGui finds windows by name.
    void Open(const char* button, const char* window)
    {
        ASSERT_EQ(h.Click(button), 0) << h.VisibleTexts();
        h.Frames(4);
        ASSERT_TRUE(OpenWindow(window)) << window << "\n" << h.VisibleTexts();
    }
    PanelHarness h;
    PanelModel* m = nullptr;
};

TEST_F(IntegrationsTab, EachCardOpensItsWindowNamedByItsTitle)
{
    struct Card {
        const char *button, *title, *close;
    };
    // The buttons share one visible label, so the part after ## is what tells them apart: ImGui
    // uses it in the item's id and does not display it.
    const Card cards[] = {{"Configure...##social", HV_CARD_SOCIAL, "Close##scclose"},
                          {"Configure...##wh", HV_CARD_WEBHOOK, "Close##whclose"},
                          {"Configure...##api", HV_CARD_TOKENS, "Close##atclose"},
                          {"Configure...##mail", HV_CARD_MAIL, "Close##mrclose"},
                          {"Configure...##ai", HV_CARD_AI, nullptr}};
    // Sizes are given in unscaled units. At a scale of 1.5, for example, 620 by 560 becomes 930 by
    // 840 pixels.
    const float scale = GetPanelTheme()->scale;
    for (const Card& c : cards) {
        Open(c.button, c.title);
        ImGuiWindow* w = OpenWindow(c.title);
        EXPECT_FLOAT_EQ(w->Size.x, 620 * scale) << c.title;
        EXPECT_FLOAT_EQ(w->Size.y, 560 * scale) << c.title;
        // The AI row has no close button listed, so the loop ends there with that window still
        // open. A card added to the table with a null close label must therefore stay last.
        if (!c.close) break;
        ASSERT_EQ(h.Click(c.close), 0) << h.VisibleTexts();
        h.Frames(3);
        EXPECT_FALSE(OpenWindow(c.title)) << c.title;
    }
}

TEST_F(IntegrationsTab, ARefusedStoreShowsItsMessageInRedAndStaysOpen)
{
    Open("Configure...##wh", HV_CARD_WEBHOOK);
    ASSERT_EQ(h.Click("New ...##whnew"), 0) << h.VisibleTexts();
    h.Frames(4);
    ASSERT_TRUE(OpenWindow("Webhook")) << h.VisibleTexts();
    ASSERT_EQ(h.Type("##whname", "Orders"), 0);
    // One byte over the limit: the message below gives 752, so 753 bytes are written. They go
    // straight into the editor's buffer instead of through the input field.
    memset(m->integrations.webhook.secret, 'k', HV_WEBHOOK_SECRET_LIMIT + 1);
    // With ### ImGui builds the id from the marker onward, so the button can read Add for a new
    // row and Update for an existing one and still be the same item.
    ASSERT_EQ(h.Click("Add###edsave"), 0) << h.VisibleTexts();
    h.Frames(2);
    const char* message = "The HMAC secret is too long to store - the limit is 752 characters.";
    EXPECT_TRUE(h.ShowsText(message)) << h.VisibleTexts();
    ImGuiWindow* editor = OpenWindow("Webhook");
    ASSERT_TRUE(editor);
    // The text check above cannot see colour, so the red is looked for among the editor's
    // vertices.
    EXPECT_TRUE(DrawnInColor(editor, ImVec4(190 / 255.f, 40 / 255.f, 40 / 255.f, 1)));
    // A refused store must change nothing: no half-made row in the list, and the typed name still
    // in the editor for another try.
    EXPECT_EQ(RowListCount(&m->copy.lists.webhookList), 0);
    EXPECT_STREQ(m->integrations.webhook.name, "Orders");

    // A shorter secret is accepted: the editor closes and the row is listed.
    memset(m->integrations.webhook.secret, 0, sizeof m->integrations.webhook.secret);
    ASSERT_EQ(h.Type("##whsec", "shared-secret"), 0);
    ASSERT_EQ(h.Click("Rated (CSAT)##whe6"), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Add###edsave"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_FALSE(OpenWindow("Webhook"));
    ASSERT_EQ(RowListCount(&m->copy.lists.webhookList), 1);
    EXPECT_EQ(Cell(WebhookCell, m, 0, 0), "Orders");
    EXPECT_EQ(Cell(WebhookCell, m, 0, 2), "Any");
    // 95 is binary 1011111, the low seven bits with bit 5 clear: 127 - 32. The click on the Rated
    // box accounts for the missing 32.
    EXPECT_EQ(m->copy.lists.webhookList.first->eventmask, 95u);
    // The row must not hold the secret as typed. The saved-data test further down opens the stored
    // form and compares it with the input.
    EXPECT_EQ(std::string(m->copy.lists.webhookList.first->secret.CStr()).find("shared-secret"), std::string::npos);
    EXPECT_TRUE(h.ShowsText("Orders")) << h.VisibleTexts();
}

// The three editors share one IntegrationEditors structure. Secrets are planted in the social and
// webhook parts whichever editor is open, so a Cancel that cleared just its own fields would fail.
TEST_F(IntegrationsTab, CancelInAnyEditorZeroesEveryTypedSecretAndTheToken)
{
    struct Case {
        const char *card, *window, *newButton, *editor;
    };
    const Case cases[] = {
        {"Configure...##api", HV_CARD_TOKENS, "New ...##atnew", "API token"},
        {"Configure...##social", HV_CARD_SOCIAL, "New ...##scnew", "Social channel"},
        {"Configure...##mail", HV_CARD_MAIL, "New ...##mrnew", "Mail rule"},
    };
    IntegrationEditors* e = &m->integrations;
    for (const Case& c : cases) {
        Open(c.card, c.window);
        ASSERT_EQ(h.Click(c.newButton), 0) << h.VisibleTexts();
        h.Frames(4);
        ASSERT_TRUE(OpenWindow(c.editor)) << h.VisibleTexts();
        // Written directly into the structure because the open editor may have no input for these
        // fields. The API token editor, for instance, is open while social and webhook secrets are
        // planted.
        snprintf(e->social.token, sizeof e->social.token, "typed-token");
        snprintf(e->social.secret, sizeof e->social.secret, "typed-secret");
        snprintf(e->webhook.secret, sizeof e->webhook.secret, "typed-hmac");
        snprintf(e->message, sizeof e->message, "an old refusal");
        ASSERT_EQ(h.Click("Cancel##edcancel"), 0) << h.VisibleTexts();
        h.Frames(3);
        EXPECT_FALSE(OpenWindow(c.editor));
        // The full buffer size is checked, not the string length, so characters left behind the
        // terminator are caught too.
        EXPECT_TRUE(AllZero(e->social.token, sizeof e->social.token)) << c.editor;
        EXPECT_TRUE(AllZero(e->social.secret, sizeof e->social.secret));
        EXPECT_TRUE(AllZero(e->webhook.secret, sizeof e->webhook.secret));
        // In the first case this buffer held the token made by the New button, so the check covers
        // a generated secret as well as typed ones.
        EXPECT_TRUE(AllZero(e->token.token, sizeof e->token.token));
        EXPECT_EQ(e->message[0], 0);
        ASSERT_EQ(h.Click(strcmp(c.window, HV_CARD_TOKENS) == 0   ? "Close##atclose"
                          : strcmp(c.window, HV_CARD_SOCIAL) == 0 ? "Close##scclose"
                                                                  : "Close##mrclose"),
                  0)
            << h.VisibleTexts();
        h.Frames(3);
    }
    // Cancel must also leave no row behind, although each editor was opened with its New button.
    EXPECT_EQ(RowListCount(&m->copy.lists.apiTokenList), 0);
    EXPECT_EQ(RowListCount(&m->copy.lists.socialChannelList), 0);
    EXPECT_EQ(RowListCount(&m->copy.lists.mailRuleList), 0);
}

TEST_F(IntegrationsTab, TokenIsShownOnceThenEditShowsTheHint)
{
    Open("Configure...##api", HV_CARD_TOKENS);
    // No row is selected yet, so there is nothing for Edit to act on.
    EXPECT_EQ(h.FindItem("Edit ...##atedit")->enabled, false);
    ASSERT_EQ(h.Click("New ...##atnew"), 0);
    h.Frames(4);
    // Copied while the editor is open, because the page no longer shows the token once Add has
    // stored it.
    const std::string token = m->integrations.token.token;
    ASSERT_EQ(token.size(), 44u);
    EXPECT_TRUE(h.ShowsText("copy it now - it cannot be shown again")) << h.VisibleTexts();
    const UiProbeItem* field = h.FindItem("##attok");
    ASSERT_TRUE(field) << h.VisibleTexts();
    EXPECT_EQ(field->value, token);
    ASSERT_EQ(h.Type("##atname", "Billing app"), 0);
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(RowListCount(&m->copy.lists.apiTokenList), 1);
    EXPECT_EQ(Cell(ApiTokenCell, m, 0, 1), "Read-only");
    EXPECT_FALSE(h.ShowsText(token.c_str()));
    // Selects the row by index without a click. The next frame redraws the buttons with that
    // selection, which is what enables Edit.
    m->integrations.tokenSelected = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Edit ...##atedit"), 0);
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("(shown only when first created)")) << h.VisibleTexts();
    // For an existing token the hint replaces the field altogether, so there is no input left to
    // copy from.
    EXPECT_FALSE(h.FindItem("##attok"));
    EXPECT_TRUE(h.FindItem("Update###edsave"));
}

// Traces the selection through rows with srid 1, 2 and 3. Deleting index 2 selects index 1;
// deleting index 0 keeps index 0, now the row with srid 2; deleting that one gives -1, meaning no
// selection.
TEST_F(IntegrationsTab, DeleteMovesTheSelectionAndTheOnlyRowLeavesNone)
{
    SupportStore* s = &m->copy.lists;
    for (int i = 0; i < 3; i++) {
        SocialRouteRowNode* r = AppendSocialRouteRow(&s->socialRouteList);
        r->srid = (uint32_t)(i + 1);
        r->displayorder = (i + 1) * 10;
    }
    Open("Configure...##social", HV_CARD_SOCIAL);
    ASSERT_EQ(h.Click("Routing##scroute"), 0);
    h.Frames(4);
    ASSERT_TRUE(OpenWindow("Social Routing")) << h.VisibleTexts();
    EXPECT_EQ(Cell(SocialRouteCell, m, 0, 1), "Any");
    m->integrations.routeSelected = 2;
    h.Frames(1);
    ASSERT_EQ(h.Click("Delete##srdel"), 0);
    // The deleted row was the last, so keeping index 2 would point past the two rows that remain.
    EXPECT_EQ(m->integrations.routeSelected, 1);
    m->integrations.routeSelected = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Disable##srtog"), 0);
    EXPECT_EQ(s->socialRouteList.first->isnotactive, 1);
    // Column -1 is a query, not visible text: the callback answers "1" for a row that is switched
    // off.
    EXPECT_EQ(Cell(SocialRouteCell, m, 0, -1), "1");
    h.Frames(1);
    EXPECT_TRUE(h.FindItem("Enable##srtog"));
    ASSERT_EQ(h.Click("Delete##srdel"), 0);
    // The next row has moved up into the deleted row's place, so the unchanged index now names a
    // different row.
    EXPECT_EQ(m->integrations.routeSelected, 0);
    h.Frames(1);
    ASSERT_EQ(h.Click("Delete##srdel"), 0);
    EXPECT_EQ(m->integrations.routeSelected, -1);
    h.Frames(1);
    // With the list empty, the buttons that act on a selected row must be disabled but still
    // drawn, hence the check that each is found first.
    for (const char* id : {"Edit ...##sredit", "Disable##srtog", "Delete##srdel"}) {
        const UiProbeItem* b = h.FindItem(id);
        ASSERT_TRUE(b) << id;
        EXPECT_FALSE(b->enabled) << id;
    }
    // A new rule after the deletions, and the AI routing choice.
    ASSERT_EQ(h.Click("New ...##srnew"), 0);
    h.Frames(4);
    ASSERT_TRUE(OpenWindow("Routing rule")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("a rule left on '- Any / default -' is ignored - pick a department"));
    ASSERT_EQ(h.Type("##srkw", "refund, chargeback"), 0);
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(RowListCount(&s->socialRouteList), 1);
    // Numbering starts again at 10 because the list is empty; the deleted rows' 10, 20 and 30
    // leave no trace.
    EXPECT_EQ(s->socialRouteList.first->displayorder, 10);
    // Set first so that the click has something to clear: the checkbox toggles the model's value
    // directly.
    m->aiSocialRouting = 1;
    ASSERT_EQ(h.Click("Let the AI provider pick a department when no routing rule matches##srairoute"), 0);
    EXPECT_EQ(m->aiSocialRouting, 0);
}

TEST_F(IntegrationsTab, EditorsStoreWhatTheirControlsChose)
{
    SupportStore* s = &m->copy.lists;
    // A mail rule on unknown senders: the pattern is disabled and listed as such.
    Open("Configure...##mail", HV_CARD_MAIL);
    ASSERT_EQ(h.Click("New ...##mrnew"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Select("##mrmatch", 5), 0) << h.VisibleTexts();
    h.Frames(2);
    // An unknown-sender rule matches without a pattern, so its input is disabled and the list
    // shows a fixed text in that column instead.
    EXPECT_FALSE(h.FindItem("##mrpat")->enabled);
    ASSERT_EQ(h.Select("##mract", 0), 0);
    h.Frames(2);
    // The risk input has no use when the action is Block, so choosing that action disables it.
    EXPECT_FALSE(h.FindItem("##mrrisk")->enabled);
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(RowListCount(&s->mailRuleList), 1);
    EXPECT_EQ(Cell(MailRuleCell, m, 0, 0), "Unknown sender");
    EXPECT_EQ(Cell(MailRuleCell, m, 0, 1), "Block");
    EXPECT_EQ(Cell(MailRuleCell, m, 0, 2), "(any unknown sender)");
    EXPECT_TRUE(h.ShowsText("(any unknown sender)")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Close##mrclose"), 0);
    h.Frames(3);
    // A social channel on Instagram in a department.
    DeptRowNode* d = AppendDeptRow(&s->deptList);
    d->deptid = 900;
    d->deptname.Assign("Social desk", 11);
    Open("Configure...##social", HV_CARD_SOCIAL);
    ASSERT_EQ(h.Click("New ...##scnew"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Select("##scplat", 2), 0);
    ASSERT_EQ(h.Type("##scname", "Insta"), 0);
    // Entries count from 0, with "- Any -" at 0 and n departments at 1 to n, so the appended one
    // is at n. With three departments that is 1 + 3 - 1 = 3. This holds while all departments in
    // the list are active.
    const int32_t items = 1 + RowListCount(&s->deptList) - 1;  // "- Any -" first, then each active department
    ASSERT_EQ(h.Select("##scdept", items), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(RowListCount(&s->socialChannelList), 1);
    EXPECT_EQ(Cell(SocialChannelCell, m, 0, 0), "Instagram");
    EXPECT_EQ(Cell(SocialChannelCell, m, 0, 1), "Insta");
    EXPECT_EQ(Cell(SocialChannelCell, m, 0, 2), "Social desk");
    // A channel type outside the known platforms must give a placeholder and not read past the
    // names.
    s->socialChannelList.first->chantype = 4;
    EXPECT_EQ(Cell(SocialChannelCell, m, 0, 0), "?");
}

}  // namespace

namespace {

// Adds the way from the dialog to the running service: save, reopen, make or change tokens, and
// call the API with them. Reopen expects the dialog to be closed, so a Save or a Cancel has to
// come before it.
class IntegrationsSaved : public IntegrationsTab {
protected:
    // Save from the last tab; the dialog closes.
    void Save()
    {
        supportSettingsRequestedTab = 5;
        h.Frames(3);
        ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
        h.Frames(4);
        ASSERT_FALSE(h.ShowsText("Connect external services")) << m->message;
    }
    void Reopen()
    {
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        supportSettingsRequestedTab = 4;
        h.Frames(3);
    }
    // A new token through the page; its text as shown.
    std::string NewToken(const char* name, bool readWrite)
    {
        // EXPECT is used throughout because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns a string.
        EXPECT_EQ(h.Click("New ...##atnew"), 0) << h.VisibleTexts();
        h.Frames(4);
        // Must be read before Add, while the editor still holds the plain token. The caller's copy
        // is what later authenticates against the service.
        const std::string token = m->integrations.token.token;
        EXPECT_EQ(h.Type("##atname", name), 0);
        if (readWrite) EXPECT_EQ(h.Click("Read/write (may create tickets + post replies)##atcw"), 0);
        EXPECT_EQ(h.Click("Add###edsave"), 0);
        h.Frames(3);
        return token;
    }
    // Gives the zero-based list position, the form tokenSelected takes, or -1 if no token has the
    // name. With equal names the first one wins.
    int32_t TokenRow(const char* name)
    {
        int32_t i = 0;
        for (const APITokenRowNode* t = m->copy.lists.apiTokenList.first; t; t = t->next, i++)
            if (strcmp(t->name.CStr(), name) == 0) return i;
        return -1;
    }
    // Status and body of an API request with the token.
    hvtest::RawReply Api(const char* method, const char* path, const std::string& token, const std::string& body = "")
    {
        // The header block is left open here so that the two body headers can be added. The blank
        // line that ends it is appended at the send, also for a request without a body.
        std::string request = std::string(method) + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nConnection: close\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return hvtest::RawHttp(port, request + "\r\n" + body);
    }
    // Runs one full change as a user would: reopen, select by name, press the button, close the
    // list window and save. The change reaches the service through Save, so an API call made
    // afterwards tests what was stored.
    void ActOnToken(const char* name, const char* button)
    {
        Reopen();
        Open("Configure...##api", HV_CARD_TOKENS);
        m->integrations.tokenSelected = TokenRow(name);
        // Stops before the click if the token was not found, since -1 would leave the row buttons
        // disabled.
        ASSERT_GE(m->integrations.tokenSelected, 0) << name << " " << m->message << "\n" << h.VisibleTexts();
        h.Frames(1);
        ASSERT_EQ(h.Click(button), 0) << h.VisibleTexts();
        ASSERT_EQ(h.Click("Close##atclose"), 0);
        h.Frames(3);
        Save();
    }
    int port = 0;
};

// Saved into the panel's SQLite file, then served by helvnd: no typed secret
// or token in the file, the tokens' rights, Disable and Delete taking effect,
// the webhook secret opening to what was typed, and the AI routing choice.
TEST_F(IntegrationsSaved, SavedTokensAndSecretsWorkInTheService)
{
    ServiceConfig* config = m->copy.config;
    ASSERT_TRUE(config);
    port = (int)config->httpport;
    // AI routing on in the configuration, cleared on the routing page.
    ASSERT_EQ(h.Click("Cancel##support_settings"), 0);
    h.Frames(3);
    config->aisocroute = 1;
    Reopen();
    ASSERT_EQ(m->aiSocialRouting, 1);
    Open("Configure...##social", HV_CARD_SOCIAL);
    ASSERT_EQ(h.Click("New ...##scnew"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Type("##scname", "X inbox"), 0);
    // Long, distinctive texts, so that a match in the database bytes below cannot be chance.
    const std::string socialToken = "social-typed-token-5e1f", socialSecret = "social-typed-secret-77aa";
    ASSERT_EQ(h.Type("##sctok", socialToken.c_str()), 0);
    ASSERT_EQ(h.Type("##scsec", socialSecret.c_str()), 0);
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Routing##scroute"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Click("Let the AI provider pick a department when no routing rule matches##srairoute"), 0);
    ASSERT_EQ(h.Click("Close##srclose"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Close##scclose"), 0);
    h.Frames(3);
    Open("Configure...##wh", HV_CARD_WEBHOOK);
    ASSERT_EQ(h.Click("New ...##whnew"), 0);
    h.Frames(4);
    const std::string hmac = "hmac-typed-secret-c0ffee";
    ASSERT_EQ(h.Type("##whname", "Receiver"), 0);
    hvtest::FakeHttpServer receiver;
    std::string error;
    // Started before the URL is typed, because the address to enter comes from the running server.
    ASSERT_TRUE(receiver.Start("", "", false, "", &error)) << error;
    receiver.SetReply("ok", 200, "{}");
    receiver.SetRoute("POST", "/hook", "ok");
    ASSERT_EQ(h.Type("##whurl", receiver.Url("/hook").c_str()), 0);
    ASSERT_EQ(h.Type("##whsec", hmac.c_str()), 0);
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Close##whclose"), 0);
    h.Frames(3);
    Open("Configure...##api", HV_CARD_TOKENS);
    const std::string writer = NewToken("Writer", true);
    const std::string reader = NewToken("Reader", false);
    ASSERT_EQ(writer.size(), 44u);
    ASSERT_EQ(reader.size(), 44u);
    ASSERT_EQ(h.Click("Close##atclose"), 0);
    h.Frames(3);
    Save();
    EXPECT_EQ(config->aisocroute, 0u);
    EXPECT_NE(hvtest::SlurpFile(config->cnfpath.CStr()).find("aisocroute = 0"), std::string::npos);

    // No typed secret or token in the database files.
    const std::string database = m->server.CStr();
    ASSERT_FALSE(database.empty());
    // SQLite may keep recent pages in a write-ahead log or a rollback journal beside the main
    // file, so those are searched too. Just the main file is required to have content.
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const std::string bytes = hvtest::SlurpFile(database + suffix);
        if (*suffix == 0) ASSERT_FALSE(bytes.empty()) << database;
        // The writer token is also searched without its first four characters, which would find a
        // copy stored without its prefix.
        for (const std::string& secret : {socialToken, socialSecret, hmac, writer, reader, writer.substr(4)})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << database << suffix;
    }
    // The saved webhook secret opens to the typed one.
    Reopen();
    ASSERT_EQ(RowListCount(&m->copy.lists.webhookList), 1);
    // Opening works in place, so a copy is opened and the model's row keeps its sealed text. The
    // copy is wiped once compared.
    TextBuffer sealed;
    sealed.Init();
    sealed.Assign(m->copy.lists.webhookList.first->secret.CStr(), m->copy.lists.webhookList.first->secret.Length());
    ASSERT_EQ(OpenSealedSecret(&sealed), 0);
    EXPECT_EQ(std::string(sealed.CStr(), (size_t)sealed.Length()), hmac);
    WipeSecretText(&sealed);
    const uint64_t whid = m->copy.lists.webhookList.first->whid;
    ASSERT_EQ(h.Click("Cancel##support_settings"), 0);
    h.Frames(3);
    // A delivery waiting for the saved webhook, which the service sends at its start.
    const std::string payload = "{\"event\":\"ticket.created\",\"ticket\":\"CFH-ABCDE-123456\"}";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // The row goes in before the service starts, with the current time as its next attempt, so it
    // is due at once. The payload has no single quote and can stand in the SQL literal as it is.
    const std::string insert =
        "INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, nextattempt, "
        "lastcode, lasterr, payload) VALUES (" +
        std::to_string(time(nullptr)) + ", " + std::to_string(whid) + ", 9, 100, 0, 0, " +
        std::to_string(time(nullptr)) + ", 0, '', '" + payload + "')";
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    // The service gets the same root, data folder and registry file as the panel, so it reads
    // exactly what Save wrote.
    hvtest::HelvndProcess proc(h.folder().root);
    proc.SetDataFolderValue(h.folder().data);
    proc.SetRegistryFile(h.folder().registry);
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    // The listener may answer before the pages are in place: wait for the start line.
    ASSERT_TRUE(proc.WaitForText(h.folder().data + "/logs/helvnd.log", "Successfully started Web interface"))
        << hvtest::SlurpFile(proc.Output());
    hvtest::RawReply list;
    // Status 0 means no reply yet. Up to 300 tries with 0.1 second between them give about 30
    // seconds of waiting, besides the time of the requests; any real status ends the loop.
    for (int i = 0; i < 300 && list.status == 0; i++) {
        list = Api("GET", "/api/v1/tickets", writer);
        if (list.status == 0) usleep(100000);
    }
    ASSERT_EQ(list.status, 200) << hvtest::SlurpFile(proc.Output());
    EXPECT_EQ(list.body, "{\"tickets\":[],\"count\":0,\"capped\":false}");
    EXPECT_EQ(Api("GET", "/api/v1/tickets", reader).status, 200);
    const hvtest::RawReply refused =
        Api("POST", "/api/v1/tickets/CFH-ABCDE-123456/replies", reader, "{\"message\":\"hello\"}");
    // The ticket list was empty, so 403 for a reply to this ticket shows that the token's rights
    // are refused before the ticket matters.
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("this token is read-only"), std::string::npos) << refused.body;

    // The receiver checks the signature with the secret typed in the panel.
    ASSERT_TRUE(receiver.WaitForRequests(1, 120000)) << hvtest::SlurpFile(proc.Output());
    const std::string raw = receiver.Requests().front();
    // Matches from the preceding line break, so a name cannot match in the middle of a line. The
    // value starts after the break, the name and ": ", hence the 4: for X-Helvn-Delivery, 16
    // characters long, it is 20 past the match. A missing header gives an empty string.
    auto header = [&raw](const std::string& name) {
        const size_t at = raw.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const size_t start = at + name.size() + 4;
        return raw.substr(start, raw.find("\r\n", start) - start);
    };
    // The signature covers timestamp, delivery id and body joined by dots, so changing any of the
    // three changes the expected value.
    const std::string signedText = header("X-Helvn-Timestamp") + "." + header("X-Helvn-Delivery") + "." + payload;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), hmac.data(), (int)hmac.size(), reinterpret_cast<const unsigned char*>(signedText.data()),
         signedText.size(), mac, &macLength);
    // SHA-256 gives 32 bytes, written as 64 lower-case hex digits after the prefix, 71 characters
    // in all. A different letter case would fail the comparison.
    std::string expected = "sha256=";
    for (unsigned int i = 0; i < macLength; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", mac[i]);
        expected += hex;
    }
    EXPECT_EQ(header("X-Helvn-Signature"), expected) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), payload);

    // The service is still running, so this also checks that it honours a changed token without a
    // restart. A disabled token gets 401, unlike the 403 for a valid token lacking the right.
    ActOnToken("Writer", "Disable##attog");
    hvtest::RawReply off = Api("GET", "/api/v1/tickets", writer);
    EXPECT_EQ(off.status, 401);
    EXPECT_NE(off.body.find("invalid token"), std::string::npos) << off.body;
    EXPECT_EQ(Api("GET", "/api/v1/tickets", reader).status, 200);
    ActOnToken("Reader", "Delete##atdel");
    EXPECT_EQ(Api("GET", "/api/v1/tickets", reader).status, 401);
    // Disabling keeps the row and deleting removes it, so Writer is the one left.
    EXPECT_EQ(RowListCount(&m->copy.lists.apiTokenList), 1);
}

}  // namespace

namespace {

// The same tab drawn into a real window on the harness's Xvfb.
class IntegrationsDrawn : public IntegrationsTab {
protected:
    bool Windowed() const override { return true; }
};

// What another X client reads from the CLIPBOARD selection; the panel's
// frames run meanwhile so its window can answer the request.
std::string ReadXClipboard(PanelHarness* h)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "(no display)";
    // The window is not mapped; it serves as the place where the selection's owner puts the
    // answer.
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "HV_TEST_CLIPBOARD", False);
    // X selections are not stored by the server: the owner is asked to write the text into the
    // property and then sends SelectionNotify. The panel can do that only while its events are
    // handled.
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    // Sends the request before the first panel frame, so that frame can already find it.
    XFlush(display);
    // The fallback texts differ so that a failed comparison shows which step went wrong: no
    // display, no answer in two minutes, or a refusal.
    std::string text = "(no answer)";
    const uint64_t end = hvtest::NowMs() + 120000;
    bool answered = false;
    while (!answered && hvtest::NowMs() < end) {
        h->Frame();
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionNotify) continue;
            answered = true;
            // A property of None means the conversion failed, for example because nobody owns the
            // clipboard or the owner cannot supply UTF-8.
            if (event.xselection.property == None) {
                text = "(refused)";
                break;
            }
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            // The length is counted in 32-bit units, so 1024 allows 4096 bytes, well above the 44
            // of a token. For text in format 8, count is the number of bytes.
            if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success &&
                data) {
                text.assign(reinterpret_cast<const char*>(data), count);
                XFree(data);
            }
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

TEST_F(IntegrationsDrawn, CtrlCPutsTheNewTokenOnTheXClipboard)
{
    // The program's window backend hands the library's copies to GLFW, as here.
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { glfwSetClipboardString(nullptr, text); };
    Open("Configure...##api", HV_CARD_TOKENS);
    ASSERT_EQ(h.Click("New ...##atnew"), 0);
    h.Frames(4);
    const std::string token = m->integrations.token.token;
    ASSERT_EQ(token.size(), 44u);
    // The click gives the field keyboard focus, without which the shortcut would not reach it.
    ASSERT_EQ(h.Click("##attok"), 0) << h.VisibleTexts();
    ImGui::GetIO().KeyCtrl = true;
    h.ui().PressKey(GLFW_KEY_C);
    h.Frame();
    // Released before the typing below, which would otherwise arrive as Ctrl shortcuts and not
    // test the read-only field.
    ImGui::GetIO().KeyCtrl = false;
    h.Frames(2);
    EXPECT_EQ(ReadXClipboard(&h), token);
    // The field is read-only: typing changes nothing.
    h.ui().TypeText("x");
    h.Frames(2);
    EXPECT_EQ(std::string(m->integrations.token.token), token);
}

}  // namespace

namespace {

// The settings card and the labelled row on a window of their own: the
// card's button reports its press, the box is 56 units high, and the row's
// input keeps to the buffer's capacity.
TEST(SettingsWidgets, CardButtonAndLabelledRow)
{
    PanelHarness h;
    ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
    int pressed = 0;
    char buffer[16] = "";
    float cardHeight = 0;
    // Runs inside each harness frame and captures by reference, so the counters and the buffer
    // must outlive the frames that draw them.
    h.SetExtraDraw([&] {
        ImGui::SetNextWindowPos(ImVec2(50, 50));
        ImGui::SetNextWindowSize(ImVec2(600, 300));
        ImGui::Begin("Widgets", nullptr, ImGuiWindowFlags_NoSavedSettings);
        const float top = ImGui::GetCursorPosY();
        // Summed over all frames, so a final value of 1 means the press was reported in a single
        // frame and not repeated.
        pressed += DrawSettingsCard("Custom web files", "Files served under /custom/.", "Open##card");
        cardHeight = ImGui::GetCursorPosY() - top;
        DrawLabelledTextRow("Support e-mail:", "##row", buffer, sizeof buffer, "shown in the page footer");
        ImGui::End();
    });
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Custom web files"));
    EXPECT_TRUE(h.ShowsText("Files served under /custom/."));
    EXPECT_TRUE(h.ShowsText("shown in the page footer"));
    // The cursor's movement can include the spacing after the card, so the height is checked as a
    // minimum.
    EXPECT_GE(cardHeight, 56 * GetPanelTheme()->scale);
    ASSERT_EQ(h.Click("Open##card"), 0) << h.VisibleTexts();
    EXPECT_EQ(pressed, 1);
    ASSERT_EQ(h.Type("##row", "help@example.test.longer"), 0);
    h.Frames(1);
    EXPECT_STREQ(buffer, "help@example.te");
}

}  // namespace
