// hv_mail_check.h - the converter self-test behind "helvnd -mailcheck <folder>":
// every .eml of the folder goes through intake and the content build exactly as the
// mail sweep would take it, the result is written beside it as B.got, and the
// built-in invariants and the assertions of B.expect are checked.
#pragma once

#include <cstdint>

#include "mail/hv_converter_records.h"

// 0 when every message passed, else 1. Prints one line per failure and the total.
int RunMailCheck(const char* folder);

// The invariants every converted message must hold; each failing one appends its
// message and a line feed to `messages`. The number of failed invariants.
int CheckConvertedMessage(int rc, const hvmail_result* result, TextBuffer* messages);

// What an assertion file is checked against.
struct MailCheckSubject {
    int rc;
    int64_t ms;
    const hvmail_input* input;
    const hvmail_result* result;
};

// Checks one assertion line; 1 holds, 0 fails with the failure text in `failure`.
int CheckMailAssertion(const char* line, const MailCheckSubject* subject, TextBuffer* failure);
// "name|mime|kind|length|contentid|sha256hex"
void DescribeResultRow(const hvmail_row* row, TextBuffer* out);
