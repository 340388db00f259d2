// panel_script_runner.cpp - runs one panel test script: panel_script_runner
// SCRIPT [--window] [--out FOLDER]. With --window the panel draws into a real
// window on a private Xvfb and screenshots are written; otherwise headless.
// Every frame of every script is also checked for items ending past their
// window's content region and buttons too narrow for their label.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/gui/hv_panel_harness.h"
#include "tests/gui/hv_panel_script.h"
#include "tests/support/hv_helvnd_process.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCRIPT [--window] [--out FOLDER]\n", argv[0]);
        return 2;
    }
    PanelHarness::Options options;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--window") == 0) options.window = true;
        if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) options.outFolder = argv[++i];
    }
    const std::string script = hvtest::SlurpFile(argv[1]);
    if (script.empty()) {
        fprintf(stderr, "%s: empty or missing script\n", argv[1]);
        return 2;
    }
    PanelHarness harness;
    if (harness.Start(options) != 0) {
        fprintf(stderr, "%s: the panel could not start: %s\n", argv[1], harness.Error().c_str());
        return 1;
    }
    harness.CheckLayout(true);
    std::string failure;
    int result = RunPanelScript(&harness, script, &failure);
    harness.Stop();
    if (result != 0) fprintf(stderr, "%s: %s\n", argv[1], failure.c_str());
    for (const std::string& fault : harness.LayoutFaults()) {
        fprintf(stderr, "%s: layout: %s\n", argv[1], fault.c_str());
        result = 1;
    }
    return result;
}
