// hv_panel_script.cpp - the panel test script interpreter.
#include "tests/gui/hv_panel_script.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <sstream>
#include <vector>

#include "tests/gui/hv_panel_harness.h"

namespace {

// "command rest": the first word and the text after one blank.
void SplitFirst(const std::string& line, std::string* first, std::string* rest)
{
    // Only this one blank is dropped: further blanks stay at the start of rest. Without a blank,
    // npos makes substr return the whole line as first.
    size_t blank = line.find(' ');
    *first = line.substr(0, blank);
    *rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// The last word when it is a number: "TEXT 20" gives TEXT and 20.
bool SplitTrailingNumber(const std::string& text, std::string* head, double* number)
{
    // Searching from the end lets labels contain blanks: "Save changes 20" gives "Save changes"
    // and 20.
    size_t blank = text.rfind(' ');
    if (blank == std::string::npos) return false;
    char* end = nullptr;
    const std::string tail = text.substr(blank + 1);
    double value = strtod(tail.c_str(), &end);
    // strtod must consume the whole word, so "20s" is text, not a number. On false both outputs
    // stay untouched, and the wait command relies on that for its defaults.
    if (tail.empty() || *end) return false;
    *head = text.substr(0, blank);
    *number = value;
    return true;
}

// Only -2 means disabled; any other nonzero result is reported as a missing item.
std::string ClickProblem(int result, const std::string& label)
{
    return result == -2 ? "\"" + label + "\" is disabled" : "no item \"" + label + "\"";
}

// The script's lines and where it stands. The built-in picker's frames run
// inside a panel frame, so the lines that act in an open picker run from
// within the line that opened it, and the outer run goes on after them.
class ScriptRun {
public:
    ScriptRun(PanelHarness* h, const std::string& script) : h_(h)
    {
        std::istringstream in(script);
        for (std::string line; std::getline(in, line);) lines_.push_back(line);
    }
    // Runs lines until the script ends, one fails or quits, or stop() is
    // true before a line. 0 while nothing failed.
    int RunLines(const std::function<bool()>& stop);
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }

private:
    // Takes the line by value because it trims the end; failures quote the trimmed line.
    int RunLine(std::string line, int number);
    int Fail(const std::string& line, int number, const std::string& why);

    PanelHarness* h_;
    std::vector<std::string> lines_;
    // Shared by the outer run and the nested one in a picker, so no line runs twice.
    size_t next_ = 0;
    bool failed_ = false;
    bool quit_ = false;
    std::string failure_;
};

int ScriptRun::Fail(const std::string& line, int number, const std::string& why)
{
    // The texts are read at the moment of failure, before any further frame can change them.
    failure_ =
        "line " + std::to_string(number) + ": " + line + "\n  " + why + "\nvisible texts:\n" + h_->VisibleTexts();
    failed_ = true;
    return 1;
}

int ScriptRun::RunLines(const std::function<bool()>& stop)
{
    while (next_ < lines_.size() && !failed_ && !quit_) {
        // Checked before a line is taken, so once a line has answered the picker the next one is
        // left for the outer run.
        if (stop && stop()) break;
        const size_t index = next_++;
        // The result is not needed here: failed_ and quit_ carry the outcome, and end the nested
        // and the outer loop alike.
        RunLine(lines_[index], (int)index + 1);
    }
    return failed_ ? 1 : 0;
}

int ScriptRun::RunLine(std::string line, int number)
{
    PanelHarness* h = h_;
    auto fail = [&](const std::string& why) { return Fail(line, number, why); };
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Leading blanks are not trimmed, so an indented line yields an empty command and fails as
    // unknown.
    if (line.empty() || line[0] == '#') return 0;
    std::string command, rest;
    SplitFirst(line, &command, &rest);
    if (command == "frames") {
        h->Frames(atoi(rest.c_str()));
    } else if (command == "wait") {
        std::string text = rest;
        double seconds = 30;
        // The result is ignored: without a number, text and the 30 seconds stand. A text that
        // itself ends in a number needs the seconds spelled out, since "wait Ticket 20" waits 20
        // seconds for "Ticket".
        SplitTrailingNumber(rest, &text, &seconds);
        if (!h->WaitForText(text.c_str(), seconds)) return fail("\"" + text + "\" did not show");
    } else if (command == "click" || command == "hover") {
        int r = command == "click" ? h->Click(rest.c_str()) : h->Hover(rest.c_str());
        if (r != 0) return fail(ClickProblem(r, rest));
    } else if (command == "type") {
        std::string id, text;
        // The id ends at the first blank, so an input whose label has blanks cannot be named here;
        // the typed text may contain them.
        SplitFirst(rest, &id, &text);
        int r = h->Type(id.c_str(), text.c_str());
        if (r != 0) return fail(ClickProblem(r, id));
    } else if (command == "select") {
        std::string id;
        double n = 0;
        if (!SplitTrailingNumber(rest, &id, &n)) return fail("select needs ID N");
        int r = h->Select(id.c_str(), (int)n);
        if (r != 0) return fail(ClickProblem(r, id));
    } else if (command == "answer-folder" || command == "answer-file") {
        h->QueuePickerAnswer(rest);
    } else if (command == "answer-cancel") {
        h->QueuePickerAnswer("");
    } else if (command == "builtin-picker") {
        h->UseBuiltInPicker();
    } else if (command == "make-file") {
        std::string path;
        double bytes = 0;
        if (!SplitTrailingNumber(rest, &path, &bytes)) return fail("make-file needs PATH BYTES");
        if (h->WriteTestFile(path.c_str(), (int)bytes) != 0) return fail("the file could not be written");
    } else if (command == "expect-text") {
        if (!h->ShowsText(rest.c_str())) return fail("\"" + rest + "\" is not shown");
    } else if (command == "expect-no-text") {
        if (h->ShowsText(rest.c_str())) return fail("\"" + rest + "\" is shown");
    } else if (command == "expect-disabled" || command == "expect-enabled") {
        // A missing item fails both commands, so expect-disabled does not pass just because the
        // item is gone.
        const UiProbeItem* item = h->FindItem(rest.c_str());
        if (!item) return fail("no item \"" + rest + "\"");
        if (item->enabled != (command == "expect-enabled"))
            return fail("\"" + rest + "\" is " + (item->enabled ? "enabled" : "disabled"));
    } else if (command == "sealkey") {
        if (h->WriteSealKey(atoi(rest.c_str())) != 0) return fail("the key file could not be written");
    } else if (command == "screenshot") {
        const std::string path = h->Screenshot(rest.c_str());
        // Headless there is no picture to check, so the same script passes with or without a
        // window.
        if (h->windowed()) {
            if (!h->ShotSaved()) return fail("the screenshot could not be written to " + path);
            if (h->ShotFlat()) return fail("the screenshot is one flat colour");
            printf("screenshot: %s\n", path.c_str());
        }
    } else if (command == "quit") {
        quit_ = true;
    } else {
        return fail("unknown command \"" + command + "\"");
    }
    return 0;
}

}  // namespace

int RunPanelScript(PanelHarness* h, const std::string& script, std::string* failure)
{
    ScriptRun run(h, script);
    // The lines after the one that opened the built-in picker act in it until it answers.
    h->SetPickerDriver([&] { run.RunLines([h] { return !h->PickerOpen(); }); });
    // The harness counts over its whole life, so only the increase during this script matters.
    const int leftOpen = h->PickersLeftOpen();
    run.RunLines(nullptr);
    // The driver holds a reference to the local run and must not outlive this function.
    h->SetPickerDriver(nullptr);
    if (run.failed()) {
        *failure = run.failure();
        return 1;
    }
    // Catches a script that ends or quits inside the picker, which no single line would report as
    // failed.
    if (h->PickersLeftOpen() != leftOpen) {
        *failure = "the script ended while the built-in picker was open";
        return 1;
    }
    return 0;
}
