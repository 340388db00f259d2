// hv_ticket_tag.h - the public ticket number LLL-CCCCC-yymmdd, made from the
// MD5 digest of the ticket's UTC creation time and id.  Its uniqueness rests on
// the id inside the digest; nothing compares it with stored numbers.
#pragma once

#include <cstdint>

// Bytes the out text of MakeTicketTag needs (16 characters and the NUL).
inline constexpr int32_t kTicketTagSize = 17;

// Writes the number of ticket qidText (decimal id) created at time (seconds
// since 1970, taken as UTC whatever the process's zone) into out.  Returns out;
// a time that cannot be broken down gives an empty text.
char* MakeTicketTag(char* out, const char* qidText, int64_t time);

// The 26-character base-32 text of the digest (27 bytes with the NUL) that the
// number is cut from; exposed so the digest step can be checked on its own.
void TicketTagDigestText(char out[27], const char* qidText, int64_t time);
