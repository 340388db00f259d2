// The panel's shell: the service watch on a fake clock, the restart that
// Quick Start asks for, a close during a restart, the automatic opening of
// Quick Start, and a link click reaching xdg-open. The main window is driven
// headless through the panel harness with fixed 1/60 s frames.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panelcore/hv_service_control.h"
#include "guisource/panelcore/hv_service_watch.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_helvnd_process.h"

namespace {

int g_running = 0;
int ProbeRunning()
{
    return g_running;
}

}  // namespace

TEST(PanelServiceWatch, PollsBySecondsWhilePendingAndEveryElevenIdle)
{
    ServiceWatch watch;
    g_running = 0;
    StartServiceWatch(&watch, 1000, ProbeRunning);
    // Idle: nothing until more than 10 s have passed.
    EXPECT_EQ(PollServiceWatch(&watch, 1010, ProbeRunning), 0);
    EXPECT_EQ(PollServiceWatch(&watch, 1011, ProbeRunning), 1);
    // Pending start that never happens: one poll a second, failure 1 at the 6th.
    watch.pendingAction = 1;
    int64_t t = 1011;
    EXPECT_EQ(PollServiceWatch(&watch, t, ProbeRunning), 0);  // same second
    for (int poll = 1; poll <= 5; poll++) {
        EXPECT_EQ(PollServiceWatch(&watch, ++t, ProbeRunning), 1);
        EXPECT_EQ(watch.pendingAction, 1) << poll;
        EXPECT_EQ(watch.failure, 0);
    }
    EXPECT_EQ(PollServiceWatch(&watch, ++t, ProbeRunning), 1);
    EXPECT_EQ(watch.pendingAction, 0);
    EXPECT_EQ(watch.failure, 1);
    EXPECT_EQ(watch.polls, 0);

    // A stop that leaves the service running: failure 2 at the 6th poll.
    g_running = 1;
    watch.pendingAction = 2;
    watch.failure = 0;
    for (int poll = 1; poll <= 6; poll++) PollServiceWatch(&watch, ++t, ProbeRunning);
    EXPECT_EQ(watch.failure, 2);
    // A start that succeeds at the 2nd poll ends without failure.
    watch = ServiceWatch{};
    watch.lastPoll = t;
    g_running = 0;
    watch.pendingAction = 1;
    PollServiceWatch(&watch, ++t, ProbeRunning);
    g_running = 1;
    PollServiceWatch(&watch, ++t, ProbeRunning);
    EXPECT_EQ(watch.pendingAction, 0);
    EXPECT_EQ(watch.failure, 0);
    EXPECT_EQ(watch.running, 1);

    // The clock set back an hour: no poll until it passes the last poll.
    const int64_t last = watch.lastPoll;
    g_running = 0;
    EXPECT_EQ(PollServiceWatch(&watch, last - 3600, ProbeRunning), 0);
    EXPECT_EQ(PollServiceWatch(&watch, last + 10, ProbeRunning), 0);
    EXPECT_EQ(watch.running, 1);
    EXPECT_EQ(PollServiceWatch(&watch, last + 11, ProbeRunning), 1);
    EXPECT_EQ(watch.running, 0);
}

// Service operations whose state the test sets; starts and stops are counted.
struct ScriptedService {
    static int state, starts, stops, running;
    static int Query(int* exists)
    {
        if (exists) *exists = 1;
        return state;
    }
    static int IsRunning() { return running; }
    static int Start()
    {
        starts++;
        return 0;
    }
    static int Stop()
    {
        stops++;
        return 0;
    }
    static void Mode(const ServiceConfig*) {}
};
int ScriptedService::state, ScriptedService::starts, ScriptedService::stops, ScriptedService::running;
const PanelServiceOps kScripted = {ScriptedService::Query, ScriptedService::IsRunning, ScriptedService::Start,
                                   ScriptedService::Stop, ScriptedService::Mode};

class PanelShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ScriptedService::state = HV_SERVICE_STOPPED;
        ScriptedService::starts = ScriptedService::stops = ScriptedService::running = 0;
        SetPanelServiceOps(&kScripted);
        ASSERT_EQ(harness.Start(PanelHarness::Options{}), 0) << harness.Error();
        model = &harness.session()->model;
    }
    void TearDown() override
    {
        harness.Stop();
        SetPanelServiceOps(nullptr);
    }
    void BeginRestart()
    {
        model->restartPending = 1;
        model->restartStartTime = -1;
        model->restartLastPoll = -1;
    }
    // A frame with extra drawing after the panel (a popup, a held field).
    void FrameWith(const std::function<void()>& extra)
    {
        harness.ui().Frame([&] {
            DrawPanelFrame(harness.session());
            extra();
        });
    }

    PanelHarness harness;
    PanelModel* model = nullptr;
};

TEST_F(PanelShell, RestartStartsAStoppedServiceConfirmsARunningOneAndGivesUpAfterSixtySeconds)
{
    harness.Frame();
    BeginRestart();
    ScriptedService::state = HV_SERVICE_STOPPED;
    harness.Frame();
    EXPECT_EQ(model->restartPending, 0);
    EXPECT_EQ(ScriptedService::starts, 1);
    EXPECT_EQ(harness.session()->watch.pendingAction, 1);

    harness.session()->watch.pendingAction = 0;
    BeginRestart();
    ScriptedService::state = HV_SERVICE_RUNNING;
    harness.Frame();
    EXPECT_EQ(model->restartPending, 0);
    EXPECT_EQ(ScriptedService::starts, 1);  // the watch confirms; nothing is started
    EXPECT_EQ(harness.session()->watch.pendingAction, 1);

    harness.session()->watch.pendingAction = 0;
    BeginRestart();
    ScriptedService::state = HV_SERVICE_STOP_PENDING;
    harness.Frame();
    EXPECT_TRUE(harness.ShowsText("The Support Server is starting ..."));
    harness.Frames(59 * 60);
    EXPECT_EQ(model->restartPending, 1);
    EXPECT_EQ(model->restartGaveUp, 0);
    harness.Frames(62);
    EXPECT_EQ(model->restartPending, 0);
    EXPECT_EQ(model->restartGaveUp, 1);
    EXPECT_EQ(model->restartLastState, HV_SERVICE_STOP_PENDING);
}

TEST_F(PanelShell, CloseDuringARestartWaitsForItAndAPopupCancelsIt)
{
    ScriptedService::state = HV_SERVICE_START_PENDING;
    model->serviceOutcome = 2;
    BeginRestart();
    harness.Frame();
    EXPECT_TRUE(harness.ShowsText("The Support Server is restarting ..."));
    ASSERT_EQ(harness.Click("Close"), 0);
    EXPECT_EQ(model->closePending, 1);
    EXPECT_TRUE(harness.ShowsText("Closing ..."));
    ASSERT_NE(harness.FindItem("Closing ..."), nullptr);
    EXPECT_FALSE(harness.FindItem("Closing ...")->enabled);
    harness.Frames(10);
    EXPECT_EQ(harness.session()->done, 0);
    ScriptedService::state = HV_SERVICE_RUNNING;  // the restart ends
    harness.Frames(20);
    EXPECT_EQ(harness.session()->done, 1);

    // Again, but a popup opens meanwhile: the close is cancelled.
    harness.session()->done = 0;
    harness.session()->watch.pendingAction = 0;
    ScriptedService::state = HV_SERVICE_START_PENDING;
    BeginRestart();
    harness.Frame();
    ASSERT_EQ(harness.Click("Close"), 0);
    EXPECT_EQ(model->closePending, 1);
    for (int i = 0; i < 2; i++)  // opened in one frame, seen open by the next
        FrameWith([] {
            ImGui::OpenPopup("some dialog");
            if (ImGui::BeginPopupModal("some dialog")) ImGui::EndPopup();
        });
    EXPECT_EQ(model->closePending, 0);
    harness.Frame();
    EXPECT_NE(harness.FindItem("Close"), nullptr);
    ScriptedService::state = HV_SERVICE_RUNNING;
    harness.Frames(20);
    EXPECT_EQ(harness.session()->done, 0);
}

TEST_F(PanelShell, QuickStartOpensAfterFourIdleSecondsAndABusyUserHoldsItAtOneAndAHalf)
{
    harness.session()->config.showquickstart = 1;
    harness.Frame();  // decides: counting down from 4 s
    EXPECT_EQ(model->quickStartAutoOpen, 1);
    harness.Frames(235);
    EXPECT_EQ(model->quickStartShown, 0);
    harness.Frames(10);
    EXPECT_EQ(model->quickStartShown, 1);
    EXPECT_EQ(model->quickStartAutoOpen, 2);

    // Second run: an open popup, then a held button, keep the countdown at 1.5 s.
    model->quickStartShown = 0;
    model->quickStartAutoOpen = 0;
    harness.Frame();
    harness.Frames(180);  // 1 s left
    for (int i = 0; i < 300; i++)
        FrameWith([] {
            ImGui::OpenPopup("busy");
            if (ImGui::BeginPopupModal("busy")) ImGui::EndPopup();
        });
    EXPECT_FLOAT_EQ(model->quickStartCountdown, 1.5f);
    EXPECT_EQ(model->quickStartShown, 0);
    harness.Frames(2);
    const UiProbeItem* help = harness.FindItem("Help");
    ASSERT_NE(help, nullptr);
    harness.ui().MoveMouse((help->min.x + help->max.x) / 2, (help->min.y + help->max.y) / 2);
    harness.ui().SetMouseButton(0, true);
    harness.Frames(300);  // the button held (an active item)
    EXPECT_EQ(model->quickStartShown, 0);
    EXPECT_FLOAT_EQ(model->quickStartCountdown, 1.5f);
    harness.ui().MoveMouse(5, 690);  // release away from the button: no click
    harness.ui().SetMouseButton(0, false);
    harness.Frames(85);
    EXPECT_EQ(model->quickStartShown, 0);
    harness.Frames(10);
    EXPECT_EQ(model->quickStartShown, 1);
}

TEST_F(PanelShell, ALinkClickRunsXdgOpenWithTheAddressAlone)
{
    const std::string bin = harness.folder().root + "/bin";
    const std::string record = harness.folder().root + "/xdg-open.txt";
    mkdir(bin.c_str(), 0700);
    {
        std::ofstream fake(bin + "/xdg-open");
        fake << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << record << ".tmp' && mv '"
             << record << ".tmp' '" << record << "'\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0700);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    harness.Frame();
    ASSERT_EQ(harness.Click("https://127.0.0.1/agent/"), 0);
    for (int i = 0; i < 200 && access(record.c_str(), F_OK) != 0; i++) usleep(25 * 1000);
    setenv("PATH", oldPath.c_str(), 1);
    // xdg-open (found on PATH) with the address as its only argument.
    EXPECT_EQ(hvtest::SlurpFile(record), "https://127.0.0.1/agent/\n");
}

TEST_F(PanelShell, HarnessTypesIntoInputsPicksComboItemsAndAnswersPickers)
{
    static char text[32] = "";
    static int32_t index = -1;
    static const char* const items[] = {"MariaDB", "SQLite", "SQL Server"};
    harness.SetExtraDraw([] {
        ImGui::SetNextWindowPos(ImVec2(20, 480));
        ImGui::SetNextWindowSize(ImVec2(400, 150));
        ImGui::Begin("Extra", nullptr, ImGuiWindowFlags_NoDecoration);
        ThemedTextInput("Host##host", text, sizeof text, 0, 0, 0, nullptr);
        ThemedCombo("##dbtype", index >= 0 ? items[index] : "", items, 3, &index, 0, 0);
        ImGui::End();
    });
    harness.Frame();
    ASSERT_EQ(harness.Type("Host", "db.example.org"), 0);
    EXPECT_STREQ(text, "db.example.org");
    ASSERT_EQ(harness.Select("##dbtype", 1), 0);
    EXPECT_EQ(index, 1);
    harness.SetExtraDraw(nullptr);

    // Queued picker answers come back in order; "" is a cancel, a path that
    // does not fit counts as none.
    harness.QueuePickerAnswer("/srv/helvane/certs");
    harness.QueuePickerAnswer("");
    harness.QueuePickerAnswer("/" + std::string(389, 'p'));
    char result[HV_PICKED_PATH_SIZE];
    EXPECT_EQ(ChooseFolder(nullptr, "Certificates", "/srv", result), 1);
    EXPECT_STREQ(result, "/srv/helvane/certs");
    EXPECT_EQ(ChooseFile(nullptr, "Key", "", {}, result), 0);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(ChooseFolder(nullptr, "", "", result), 0);
}
