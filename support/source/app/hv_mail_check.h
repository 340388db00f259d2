// hv_mail_check.h - the mail self-test behind "helvnd -mailcheck <folder>":
// converts every .eml fixture of the folder and prints the tally.
#pragma once

// Prints the usage line without a folder, the no-files answer for a folder
// without .eml files; returns 0 when every fixture passed, else 1.
int RunMailCheck(const char* folder);
