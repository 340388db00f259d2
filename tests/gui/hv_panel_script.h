// hv_panel_script.h - panel test scripts: one command a line, run against a
// PanelHarness. Commands:
//   frames N              N frames
//   wait TEXT [SECONDS]   frames until TEXT shows (a deadline of real time: at least 300 s)
//   click LABEL           click a button, link or item by its label or id
//   type ID TEXT          click an input and type TEXT
//   select ID N           open a combo and pick its N-th item
//   hover LABEL           move the mouse over an item
//   answer-folder PATH | answer-file PATH | answer-cancel   queue picker answers
//   builtin-picker        from here on the built-in picker runs (no zenity on PATH,
//                         HOME the test's folder); the lines after one that opens it
//                         act in it until it answers
//   make-file PATH BYTES  a file of BYTES bytes at PATH under the test's folder
//   expect-text TEXT | expect-no-text TEXT | expect-disabled LABEL | expect-enabled LABEL
//   sealkey BYTES         write a seal key file of that many bytes
//   screenshot NAME       keep the frame as NAME.png (drawn runs only)
//   quit                  end the script here
// Blank lines and lines starting with "#" are skipped.
#pragma once

#include <string>

class PanelHarness;

// Runs the script text; 0 when every line passed, else 1 with *failure
// naming the line, the reason and the frame's visible texts.
int RunPanelScript(PanelHarness* harness, const std::string& script, std::string* failure);
