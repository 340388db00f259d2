// hv_panel_script.cpp - the panel test script interpreter.
#include "tests/gui/hv_panel_script.h"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include "tests/gui/hv_panel_harness.h"

namespace {

// "command rest": the first word and the text after one blank.
void SplitFirst(const std::string& line, std::string* first, std::string* rest)
{
    size_t blank = line.find(' ');
    *first = line.substr(0, blank);
    *rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// The last word when it is a number: "TEXT 20" gives TEXT and 20.
bool SplitTrailingNumber(const std::string& text, std::string* head, double* number)
{
    size_t blank = text.rfind(' ');
    if (blank == std::string::npos) return false;
    char* end = nullptr;
    const std::string tail = text.substr(blank + 1);
    double value = strtod(tail.c_str(), &end);
    if (tail.empty() || *end) return false;
    *head = text.substr(0, blank);
    *number = value;
    return true;
}

std::string ClickProblem(int result, const std::string& label)
{
    return result == -2 ? "\"" + label + "\" is disabled" : "no item \"" + label + "\"";
}

}  // namespace

int RunPanelScript(PanelHarness* h, const std::string& script, std::string* failure)
{
    std::istringstream in(script);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        *failure =
            "line " + std::to_string(number) + ": " + line + "\n  " + why + "\nvisible texts:\n" + h->VisibleTexts();
        return 1;
    };
    while (std::getline(in, line)) {
        number++;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string command, rest;
        SplitFirst(line, &command, &rest);
        if (command == "frames") {
            h->Frames(atoi(rest.c_str()));
        } else if (command == "wait") {
            std::string text = rest;
            double seconds = 30;
            SplitTrailingNumber(rest, &text, &seconds);
            if (!h->WaitForText(text.c_str(), seconds)) return fail("\"" + text + "\" did not show");
        } else if (command == "click" || command == "hover") {
            int r = command == "click" ? h->Click(rest.c_str()) : h->Hover(rest.c_str());
            if (r != 0) return fail(ClickProblem(r, rest));
        } else if (command == "type") {
            std::string id, text;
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
        } else if (command == "expect-text") {
            if (!h->ShowsText(rest.c_str())) return fail("\"" + rest + "\" is not shown");
        } else if (command == "expect-no-text") {
            if (h->ShowsText(rest.c_str())) return fail("\"" + rest + "\" is shown");
        } else if (command == "expect-disabled" || command == "expect-enabled") {
            const UiProbeItem* item = h->FindItem(rest.c_str());
            if (!item) return fail("no item \"" + rest + "\"");
            if (item->enabled != (command == "expect-enabled"))
                return fail("\"" + rest + "\" is " + (item->enabled ? "enabled" : "disabled"));
        } else if (command == "sealkey") {
            if (h->WriteSealKey(atoi(rest.c_str())) != 0) return fail("the key file could not be written");
        } else if (command == "screenshot") {
            const std::string path = h->Screenshot(rest.c_str());
            if (h->windowed()) {
                if (!h->ShotSaved()) return fail("the screenshot could not be written to " + path);
                if (h->ShotFlat()) return fail("the screenshot is one flat colour");
                printf("screenshot: %s\n", path.c_str());
            }
        } else if (command == "quit") {
            return 0;
        } else {
            return fail("unknown command \"" + command + "\"");
        }
    }
    return 0;
}
