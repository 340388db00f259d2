// hv_email_address.h - the one check of an e-mail address typed by a person
// or sent by a client: the public forms and the REST API refuse what it refuses.
#pragma once

// 3 to 254 printable ASCII bytes without blanks, quotes, parentheses, commas,
// semicolons, angle brackets or backslashes, exactly one "@" neither first nor
// last; with needDot a domain of two or more labels (a "." after the "@",
// none right after it, last or next to another).
int IsValidEmailAddress(const char* text, int needDot);
