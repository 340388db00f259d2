// The AI Assistant page in the panel harness, opened in a modal of the test's
// own: the connection list and its buttons, the "AI hook" window with its
// test against the fake AI provider, Add and Cancel, the "Product brief"
// window with a compilation reviewed and used, and the knowledge sources
// row with the "Knowledge files" list.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "guisource/hv_themed_modal.h"
#include "guisource/panel/hv_ai_providers_page.h"
#include "guisource/panelcore/hv_ai_request.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_fake_http.h"

namespace {

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

// Fixture that runs the page inside the harness's own frame loop. The extra-draw callback draws
// the modal on each frame, so a test changes the model or sends input, lets some frames pass, then
// reads the visible text or the rows.
class AiPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        m = &h.session()->model;
        h.Frames(2);
        // The lambda holds the fixture's this pointer, which is why TearDown clears the callback
        // before the fixture goes away.
        h.SetExtraDraw([this] {
            // A one-shot request: ImGui wants OpenPopup called within a frame and at the same ID
            // level as the modal's begin call, so tests set the flag and the next drawn frame acts
            // on it.
            if (open) {
                OpenAiAssistantPage(m);
                ImGui::OpenPopup("AI Assistant");
                open = false;
            }
            const ImVec2 size(620, 560);
            if (BeginThemedModal("AI Assistant", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                                 GetPanelTheme())) {
                DrawAiProvidersPage(m);
                ImGui::EndPopup();
            }
        });
    }
    void TearDown() override { h.SetExtraDraw(nullptr); }
    // Appends straight to the working copy, without going through the editor window. The returned
    // pointer may be used only while the row is still in the list.
    AIHookRowNode* AddHook(uint32_t id, const char* name, int32_t provider, const char* model)
    {
        AIHookRowNode* n = AppendAIHookRow(&m->copy.lists.aiHookList);
        n->hookid = id;
        n->hooktype = 1;
        n->providertype = provider;
        Set(&n->name, name);
        Set(&n->model, model);
        return n;
    }
    // An ASSERT in a helper returns from the helper only; the calling test goes on after a failure
    // here.
    void Open()
    {
        open = true;
        h.Frames(4);
        ASSERT_TRUE(h.ShowsText("Knowledge sources")) << h.VisibleTexts();
    }
    // A label that isn't drawn fails the inner EXPECT and then gives false, so
    // EXPECT_FALSE(Enabled(...)) can't pass just because the button is absent.
    bool Enabled(const char* label)
    {
        const UiProbeItem* item = h.FindItem(label);
        EXPECT_TRUE(item) << label << "\n" << h.VisibleTexts();
        return item && item->enabled;
    }
    bool TooltipOf(const char* label, const char* text)
    {
        h.Hover(label);
        h.Frames(3);
        return h.ShowsText(text);
    }
    PanelHarness h;
    PanelModel* m = nullptr;
    bool open = false;
};

TEST_F(AiPage, ListButtonsAndCells)
{
    AddHook(1, "Drafts", 1, "claude-x");
    AddHook(2, "Chat", 2, "");
    AIHookRowNode* odd = AddHook(3, "Odd", 7, "m");
    odd->isnotactive = 1;
    Open();
    for (const char* text : {"Drafts", "Claude", "claude-x", "ChatGPT", "Raw"})
        EXPECT_TRUE(h.ShowsText(text)) << text << "\n" << h.VisibleTexts();
    char out[391] = "";
    // Column -1 is no drawn column; for row 2, whose isnotactive is 1, it must give "1".
    EXPECT_STREQ(AiHookListCell(2, -1, out, m), "1");
    // With no row selected the three row buttons are drawn but disabled, and the toggle reads
    // "Disable".
    for (const char* label : {"Edit ...##aiedit", "Disable##aitog", "Delete##aidel"})
        EXPECT_FALSE(Enabled(label)) << label;
    EXPECT_TRUE(Enabled("New ...##ainew"));
    // The toggle's label follows the selected row: row 2 is inactive, so after one frame it reads
    // "Enable".
    m->aiHookSelectedRow = 2;
    h.Frames(1);
    ASSERT_EQ(h.Click("Enable##aitog"), 0) << h.VisibleTexts();
    h.Frames(1);
    EXPECT_EQ(odd->isnotactive, 0);
    // Deleting the last of three rows moves the selection from 2 to 1, the new last row; once the
    // list is empty it is -1. The odd pointer must not be read from here on.
    ASSERT_EQ(h.Click("Delete##aidel"), 0);
    h.Frames(1);
    EXPECT_EQ(m->aiHookSelectedRow, 1);
    EXPECT_EQ(RowListCount(&m->copy.lists.aiHookList), 2);
    ASSERT_EQ(h.Click("Delete##aidel"), 0);
    h.Frames(1);
    ASSERT_EQ(h.Click("Delete##aidel"), 0);
    h.Frames(1);
    EXPECT_EQ(m->aiHookSelectedRow, -1);

    // A provider outside the list opens as "Raw passthrough" and is stored as 0.
    AIHookRowNode* seven = AddHook(4, "Seven", 7, "");
    m->aiHookSelectedRow = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Edit ...##aiedit"), 0);
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("Raw passthrough")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Update###edsave"), 0) << h.VisibleTexts();
    h.Frames(3);
    // Update writes into the existing row, so the pointer taken before the edit shows the new
    // value.
    EXPECT_EQ(seven->providertype, 0);
    EXPECT_FALSE(h.ShowsText("Raw passthrough"));

    // The knowledge files' cells.
    AIKnowFileRow rows[3];
    AIKnowFileRow* index[3];
    for (int i = 0; i < 3; i++) {
        ClearAIKnowFileRow(&rows[i]);
        index[i] = &rows[i];
    }
    rows[0].filesize = 1536;
    rows[1].filesize = 3145728;
    rows[1].status = 4;
    rows[2].status = 3;
    // The model borrows these stack arrays, so they are detached again before the test returns.
    m->knowledge.knowledgeIndex = index;
    m->knowledge.knowledgeCount = 3;
    struct {
        int row, column;
        // 1536 bytes are 1.5 KB and show as "2 KB"; 3145728 is 3 x 1024 x 1024, hence "3.0 MB".
        // Row 0 keeps the status that clearing gives it, which reads "Indexed", and row 2 has no
        // reason text after its colon.
        const char* text;
    } cells[] = {{0, 1, "2 KB"},          {1, 1, "3.0 MB"}, {0, 2, "Indexed"}, {1, 2, "Indexed (some bytes replaced)"},
                 {2, 2, "Not indexed: "}, {2, -1, "0"}};
    for (const auto& c : cells) {
        out[0] = 0;
        EXPECT_STREQ(KnowledgeFileListCell(c.row, c.column, out, m), c.text) << c.row << "/" << c.column;
    }
    m->knowledge.knowledgeIndex = nullptr;
    m->knowledge.knowledgeCount = 0;
}

TEST_F(AiPage, ConnectionWindowTestsAddsAndCancels)
{
    hvtest::FakeHttpServer server;
    std::string error;
    ASSERT_TRUE(server.Start("", "", false, "", &error)) << error;
    server.SetReply("claude", 200, "{\"content\":[{\"text\":\"OK\"}]}");
    Open();
    ASSERT_EQ(h.Click("New ...##ainew"), 0);
    h.Frames(4);
    ASSERT_TRUE(h.ShowsText("leave blank to keep the stored key")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Product brief: Not set"));
    EXPECT_FALSE(Enabled("Test connection###aitest"));
    EXPECT_TRUE(TooltipOf("Test connection###aitest", "Enter the endpoint first")) << h.VisibleTexts();
    // The endpoint is still empty here, yet the tooltip must now give the delivery as the reason.
    m->aiEditor.deliveryIsCommand = 1;
    h.Frames(1);
    EXPECT_TRUE(TooltipOf("Test connection###aitest", "Test needs an HTTP connection")) << h.VisibleTexts();
    m->aiEditor.deliveryIsCommand = 0;
    ASSERT_EQ(h.Type("##ainame", "Claude drafts"), 0);
    // The slow path keeps the request running long enough for "Testing ..." to be seen and Cancel
    // to be pressed. The text after ### is the button's ImGui ID, so it stays the same widget
    // while its label changes.
    ASSERT_EQ(h.Type("##aiep", server.Url("/slow/1500/claude").c_str()), 0);
    ASSERT_EQ(h.Type("##aikey", "sk-page"), 0);
    h.Frames(1);
    ASSERT_EQ(h.Click("Test connection###aitest"), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Testing Claude drafts...", 5)) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Cancel test###aitest"), 0);
    ASSERT_TRUE(h.WaitForText("Cancelled.", 5)) << h.VisibleTexts();
    // Typing would act on the text already in the field, so the buffer is overwritten directly;
    // the field has lost focus to the button, and ImGui then draws it from this buffer.
    snprintf(m->aiEditor.endpointText, sizeof m->aiEditor.endpointText, "%s", server.Url("/r/claude").c_str());
    h.Frames(2);
    ASSERT_EQ(h.Click("Test connection###aitest"), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Connection OK - the provider answered in", 10)) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Add###edsave"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("leave blank to keep the stored key"));
    ASSERT_EQ(RowListCount(&m->copy.lists.aiHookList), 1);
    EXPECT_STREQ(m->copy.lists.aiHookList.first->name.CStr(), "Claude drafts");
    // Only the length is checked, so the test doesn't depend on the form in which a key is stored.
    // The typed text must be gone from the editor after Add.
    EXPECT_GT(m->copy.lists.aiHookList.first->apikey.Length(), 0);
    EXPECT_EQ(m->aiEditor.apiKeyText[0], 0);
    EXPECT_TRUE(h.ShowsText("Claude drafts"));

    // Cancel drops a typed key and stores nothing.
    ASSERT_EQ(h.Click("New ...##ainew"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Type("##aikey", "typed"), 0);
    ASSERT_EQ(h.Click("Cancel##edcancel"), 0);
    h.Frames(3);
    EXPECT_EQ(m->aiEditor.apiKeyText[0], 0);
    EXPECT_EQ(RowListCount(&m->copy.lists.aiHookList), 1);
}

TEST_F(AiPage, BriefWindowCompilesReviewsAndUses)
{
    hvtest::FakeHttpServer server;
    std::string error;
    ASSERT_TRUE(server.Start("", "", false, "", &error)) << error;
    // Lines of 80 characters with their newline; the loop stops at 63 lines, 5040 characters,
    // which is over the 4096 limit.
    std::string reply;
    while (reply.size() < 5000) reply += std::string(79, 'r') + "\n";
    server.SetReply("long", 200, reply);
    Open();
    // The folder exists with one file, so there is something to compile.
    const std::string folder = m->knowledge.folderPath.CStr();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(system(("mkdir -p '" + folder + "' && printf 'Some text' > '" + folder + "/a.txt'").c_str()), 0);
    // Provider 0 passes the reply through raw, so plain text serves as the brief without the JSON
    // used for Claude above.
    AIHookRowNode* hook = AddHook(5, "Raw", 0, "");
    Set(&hook->endpoint, server.Url("/r/long"));
    // One character over the limit: 4097 / 1024 is just above 4.0 and is rounded up to 4.1, so the
    // row doesn't read as if the brief still fitted.
    Set(&hook->productbrief, std::string(4097, 'x'));
    m->aiHookSelectedRow = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Edit ...##aiedit"), 0);
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("Product brief: 4.1 of 4 KB")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Edit brief...##aibriefedit"), 0);
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("4097 of 4096 characters - shorten it before Add or Update")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Compile brief...##aibriefcompile"), 0);
    ASSERT_TRUE(h.WaitForText("review it, then use it or discard it.", 10)) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Compiled from 1 files (1 of 1 sections) and")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Use this brief##aibriefuse"), 0);
    h.Frames(3);
    // The cut falls at a line end: 51 whole lines make 4080 characters, and without the last
    // newline 4079 remain.
    EXPECT_TRUE(h.ShowsText("The compiled brief was longer than 4096 characters - the first 4079 characters were "
                            "kept; shorten or re-run."))
        << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("4079 of 4096 characters"));
    ASSERT_EQ(h.Click("Done##aibriefdone"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Product brief: 4.0 of 4 KB")) << h.VisibleTexts();
    // Using the brief changes only the editor's text; Update carries it into the row.
    ASSERT_EQ(h.Click("Update###edsave"), 0);
    h.Frames(3);
    EXPECT_EQ(hook->productbrief.Length(), 4079);
}

TEST_F(AiPage, KnowledgeRowShowsTheFolderTail)
{
    Open();
    // At 175 characters the path is too long for the row, so its end is shown and the tooltip
    // holds the whole.
    const std::string path = "/srv/" + std::string(150, 'd') + "/the-end/aiknowledge";
    Set(&m->knowledge.folderPath, path);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("the-end/aiknowledge")) << h.VisibleTexts();
    EXPECT_FALSE(h.ShowsText(path.c_str()));
    h.Hover("the-end/aiknowledge");
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText(path.c_str())) << h.VisibleTexts();
    m->knowledge.folderPath.Free();
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("The data folder could not be determined"));
    ASSERT_EQ(h.Click("Details...##aiknow_details"), 0);
    h.Frames(4);
    EXPECT_TRUE(h.FindItem("Close##aiknow_close")) << h.VisibleTexts();
    // The inner window has to close first, because an open modal takes the input from the page
    // beneath it.
    ASSERT_EQ(h.Click("Close##aiknow_close"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Close##aiclose"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("Knowledge sources"));
}

}  // namespace
