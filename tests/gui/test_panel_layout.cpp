// The panel drawn under Xvfb as a new user meets it, with screenshots: the
// rings of unselected radio buttons (Quick Start's department step, Agent
// options), the Agents tab's help text, the buttons whose label is wider
// than the width they were given, and a sweep over the pages and dialogs the
// harness opens in which no text, button or input may end past its window's
// content region and no button label may be wider than its frame.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>

#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_off_firewall.h"
#include "tests/gui/hv_panel_harness.h"

namespace {

std::string Faults(const PanelHarness& h)
{
    std::string all;
    for (const std::string& fault : h.LayoutFaults()) all += "  " + fault + "\n";
    return all;
}

bool Differs(const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < 3; i++)
        if (abs((int)a[i] - (int)b[i]) > 40) return true;
    return false;
}

// Points of the last screenshot on an unselected radio's ring (32 around it)
// that differ both from the background beside the radio and from the
// circle's inside: a ring a person can see.
int RingPoints(const PanelHarness& h, const UiProbeItem& radio)
{
    const float box = radio.max.y - radio.min.y;  // the circle's square is the frame height
    const float cx = floorf(radio.min.x + box / 2 + 0.5f), cy = floorf(radio.min.y + box / 2 + 0.5f);
    const float r = (box - 1) / 2;
    unsigned char background[3], inside[3], at[3], within[3];
    if (!h.ShotPixel(radio.min.x - 4, cy, background) || !h.ShotPixel(cx, cy, inside)) return 0;
    int seen = 0;
    for (int i = 0; i < 32; i++) {
        const float a = (float)i * 2 * 3.14159265f / 32;
        // The line is one pixel wide and antialiased: either of two radii may hold it.
        const bool on =
            (h.ShotPixel(cx + r * cosf(a), cy + r * sinf(a), at) && Differs(at, background) && Differs(at, inside)) ||
            (h.ShotPixel(cx + (r - 1) * cosf(a), cy + (r - 1) * sinf(a), within) && Differs(within, background) &&
             Differs(within, inside));
        if (on) seen++;
    }
    return seen;
}

const UiProbeItem* TextStarting(const PanelHarness& h, const char* start)
{
    for (const UiProbeItem& item : h.Items())
        if (item.visible && item.kind == "text" && item.label.rfind(start, 0) == 0) return &item;
    return nullptr;
}

// The button holds its label with the padding on both sides and ends inside
// its window's content region.
void ExpectButtonHoldsItsLabel(const PanelHarness& h, const char* label)
{
    SCOPED_TRACE(label);
    const UiProbeItem* button = h.FindItem(label);
    ASSERT_NE(button, nullptr) << h.VisibleTexts();
    EXPECT_GT(button->labelWidth, 0);
    EXPECT_LE(button->labelWidth + 2 * button->padding, button->max.x - button->min.x + 0.5f);
    EXPECT_LE(button->max.x, button->contentRight + 0.5f);
}

// nftables filters incoming connections and no rule accepts the web ports:
// the Firewall dialog offers to add them.
class NoRuleFirewall : public OffFirewall {
public:
    int32_t ReadPolicy(FirewallPolicyInfo* policy) override
    {
        OffFirewall::ReadPolicy(policy);
        policy->enabledProfiles = 7;
        return 0;
    }
};

class PanelLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetPanelFirewallProviderForTest(&firewall);
        ASSERT_EQ(h.Start(PanelHarness::DrawnOptions()), 0) << h.Error();
        m = &h.session()->model;
        h.CheckLayout(true);
        h.Frames(3);
    }
    void TearDown() override
    {
        h.Stop();
        SetPanelFirewallProviderForTest(nullptr);
        EXPECT_TRUE(h.LayoutFaults().empty()) << Faults(h);
    }
    void Shoot(const char* name)
    {
        h.Screenshot(name);
        EXPECT_TRUE(h.ShotSaved()) << name;
    }
    // Clicks open, shoots the dialog it opens, then clicks close.
    void Visit(const char* open, const char* name, const char* close)
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(h.Click(open), 0) << h.VisibleTexts();
        h.Frames(4);
        Shoot(name);
        ASSERT_EQ(h.Click(close), 0) << h.VisibleTexts();
        h.Frames(3);
    }
    void OpenSupportSettingsTab(int tab)
    {
        if (!h.FindItem("Cancel##support_settings")) {
            ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
            h.Frames(4);
        }
        supportSettingsRequestedTab = tab;  // 1 Departments .. 5 Customization
        h.Frames(3);
    }

    OffFirewall firewall;
    PanelHarness h;
    PanelModel* m = nullptr;
};

TEST_F(PanelLayout, QuickStartStepsAndTheDepartmentStepsRadioRing)
{
    ASSERT_EQ(h.Click("Quick Start ..."), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Set up your support system", 10)) << h.VisibleTexts();
    h.Frames(50);  // past the fade-in
    Shoot("layout_quick_start_0");
    ASSERT_EQ(h.Click("Get started"), 0);
    ASSERT_EQ(h.Click("Test and set up"), 0);
    ASSERT_TRUE(h.WaitForText("Connected.", 10)) << h.VisibleTexts();
    Shoot("layout_quick_start_1");
    ASSERT_EQ(h.Click("Next"), 0);
    Shoot("layout_quick_start_2");
    ASSERT_EQ(h.Click("Next"), 0);

    // The description is a multi-line input; the radio drawn after it keeps its ring.
    ASSERT_EQ(h.Click("Update the department name and description"), 0) << h.VisibleTexts();
    h.Frames(3);
    Shoot("layout_quick_start_department");
    const UiProbeItem* keep = h.FindItem("Keep the existing department");
    ASSERT_NE(keep, nullptr) << h.VisibleTexts();
    EXPECT_FALSE(keep->checked);
    EXPECT_GE(RingPoints(h, *keep), 24);
    ASSERT_EQ(h.Type("##hv_deptname", "Sales"), 0);

    for (int step = 4; step <= 7; step++) {
        ASSERT_EQ(h.Click("Next"), 0) << step << h.VisibleTexts();
        Shoot(("layout_quick_start_" + std::to_string(step)).c_str());
    }
    ASSERT_EQ(h.Type("##hv_agemail", "ada@example.test"), 0);
    ASSERT_EQ(h.Type("##hv_agpass", "Agent-Pass-68"), 0);
    ASSERT_EQ(h.Click("Next"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Network and start")) << h.VisibleTexts();
    Shoot("layout_quick_start_8");
}

TEST_F(PanelLayout, SupportSettingsTabsAgentOptionsAndIntegrationPages)
{
    for (int tab = 1; tab <= 5; tab++) {
        OpenSupportSettingsTab(tab);
        Shoot(("layout_support_settings_" + std::to_string(tab)).c_str());
    }

    // The Agents tab: its help ends inside the dialog.
    OpenSupportSettingsTab(2);
    const UiProbeItem* help = TextStarting(h, "Agents handle all the support requests");
    ASSERT_NE(help, nullptr) << h.VisibleTexts();
    EXPECT_LE(help->max.x, help->contentRight + 0.5f);
    EXPECT_GT(help->max.y - help->min.y, 1.5f * 16) << "wrapped onto more lines";

    // Agent options of a new agent: "Local password" chosen, "Active
    // Directory" shows its ring after the notes' multi-line inputs.
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(4);
    ASSERT_TRUE(h.ShowsText("An agent is an individual member")) << h.VisibleTexts();
    Shoot("layout_agent_options");
    const UiProbeItem* directory = h.FindItem("Active Directory##agent_auth");
    ASSERT_NE(directory, nullptr) << h.VisibleTexts();
    EXPECT_FALSE(directory->checked);
    EXPECT_GE(RingPoints(h, *directory), 24);
    for (int tab = 2; tab <= 3; tab++) {
        agentOptionsRequestedTab = tab;  // 1-based, as the dialog takes it
        h.Frames(3);
        Shoot(("layout_agent_options_" + std::to_string(tab)).c_str());
    }
    ASSERT_EQ(h.Click("Cancel##agent"), 0) << h.VisibleTexts();
    h.Frames(3);

    // The Integrations tab's pages; "Routing" holds its label in the
    // channels' button column and opens its page.
    OpenSupportSettingsTab(4);
    ASSERT_EQ(h.Click("Configure...##social"), 0) << h.VisibleTexts();
    h.Frames(4);
    Shoot("layout_social_channels");
    ExpectButtonHoldsItsLabel(h, "Routing##scroute");
    const UiProbeItem* routing = h.FindItem("Routing##scroute");
    const UiProbeItem* newChannel = h.FindItem("New ...##scnew");
    ASSERT_TRUE(routing && newChannel);
    EXPECT_EQ(routing->min.x, newChannel->min.x) << "one column";
    Visit("Routing##scroute", "layout_social_routing", "Close##srclose");
    ASSERT_EQ(h.Click("Close##scclose"), 0);
    h.Frames(3);
    Visit("Configure...##ai", "layout_ai_providers", "Close##aiclose");
    Visit("Configure...##wh", "layout_webhooks", "Close##whclose");
    Visit("Configure...##api", "layout_api_tokens", "Close##atclose");
    Visit("Configure...##mail", "layout_mail_screening", "Close##mrclose");
    ASSERT_EQ(h.Click("Cancel##support_settings"), 0);
    h.Frames(3);
}

TEST_F(PanelLayout, GeneralSettingsPages)
{
    ASSERT_EQ(h.Click("General Settings ..."), 0) << h.VisibleTexts();
    h.Frames(4);
    bool sawDatabase = false;
    for (int page = 0; page < 8 && !h.FindItem("Save##save_or_next_general_set"); page++) {
        Shoot(("layout_general_settings_" + std::to_string(page)).c_str());
        if (h.FindItem("Test access and Initialize##setdb")) {
            sawDatabase = true;
            ExpectButtonHoldsItsLabel(h, "Test access and Initialize##setdb");
            ExpectButtonHoldsItsLabel(h, "Select ...");
        }
        ASSERT_EQ(h.Click("Next  >##save_or_next_general_set"), 0) << h.VisibleTexts();
        h.Frames(3);
    }
    Shoot("layout_general_settings_last");
    EXPECT_TRUE(sawDatabase);

    // A changed web port: the Firewall dialog, with the rule section offered.
    NoRuleFirewall noRule;
    SetPanelFirewallProviderForTest(&noRule);
    m->general.httpPort += 1;
    ASSERT_EQ(h.Click("Save##save_or_next_general_set"), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Not allowed by any rule", 30)) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Adds an accept rule for each of those ports to every nftables input chain that would "
                            "drop it."))
        << h.VisibleTexts();
    Shoot("layout_firewall_dialog");
    ASSERT_EQ(h.Click("Firewall/Close"), 0) << h.VisibleTexts();
    h.Frames(3);
    SetPanelFirewallProviderForTest(&firewall);
}

}  // namespace
