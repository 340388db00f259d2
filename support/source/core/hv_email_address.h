// hv_email_address.h - the one check of an e-mail address typed by a person
// or sent by a client: the public forms and the REST API refuse what it refuses.
#pragma once

// 3 to 254 printable ASCII bytes without blanks, quotes, parentheses, commas,
// semicolons, angle brackets or backslashes, exactly one "@" neither first nor
// last; with needDot a domain a mail server takes: at most 253 characters of
// two or more labels, each 1 to 63 letters, digits and hyphens with no hyphen
// first or last, the last label not all digits.
int IsValidEmailAddress(const char* text, int needDot);
