// hv_mail_ids.cpp - minted Message-IDs and reply subjects.
#include "mail/hv_mail_ids.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "mail/hv_mail_domains.h"

namespace {

// Builds the Message-IDs and subject lines written into outgoing mail. The three id formatters
// share one path: MessageIdDomain picks the part after the "@", snprintf joins it with the numbers
// in a local buffer, and AssignId copies the result into the caller's TextBuffer, returning 1 when
// the copy failed or came out short. FormatReplySubject appends its pieces directly and uses
// Utf8CutLength to keep the subject within its limit. No state is kept between calls.
int AssignId(const char* text, TextBuffer* out)
{
    int32_t n = static_cast<int32_t>(strnlen(text, HV_MESSAGE_ID_MAX));
    out->Assign(text, n);
    return out->Failed() || out->length != n ? 1 : 0;
}

}  // namespace

int32_t Utf8CutLength(const char* text, int32_t length, int32_t max)
{
    if (!text || length <= 0) return 0;
    if (length <= max) return length;
    // length is above max here, so text[max] exists and can be tested. With the bytes 61 C3 A9 and
    // max 2, text[2] is A9, a continuation byte, so cut drops to 1 and the two-byte character is
    // left out whole.
    int32_t cut = max;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return cut;
}

void BlankControlBytes(char* text, int32_t length)
{
    for (int32_t i = 0; text && i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The unsigned value keeps UTF-8 bytes from 128 up out of this test.
        if (c < 32 || c == 127) text[i] = ' ';
    }
}

void MessageIdDomain(const char* senderAddress, char out[HV_MESSAGE_DOMAIN_MAX + 1])
{
    const char* at = senderAddress ? strchr(senderAddress, '@') : nullptr;
    if (at && at[1]) {
        const char* domain = at + 1;
        size_t n = strnlen(domain, HV_MESSAGE_DOMAIN_MAX);
        memcpy(out, domain, n);
        out[n] = 0;
        return;
    }
    snprintf(out, HV_MESSAGE_DOMAIN_MAX + 1, "%s", HV_MAIL_PSEUDO_DOMAIN);
}

int FormatReplyMessageId(uint64_t qid, uint64_t mid, int64_t sendTime, const char* senderAddress, TextBuffer* out)
{
    char domain[HV_MESSAGE_DOMAIN_MAX + 1];
    MessageIdDomain(senderAddress, domain);
    char id[HV_MESSAGE_ID_MAX + 1];
    snprintf(id, sizeof id, "hv.%" PRIu64 ".%" PRIu64 ".%" PRId64 "@%s", qid, mid, sendTime, domain);
    return AssignId(id, out);
}

int FormatConfirmationMessageId(uint64_t qid, int64_t sendTime, const char* senderAddress, TextBuffer* out)
{
    char domain[HV_MESSAGE_DOMAIN_MAX + 1];
    MessageIdDomain(senderAddress, domain);
    char id[HV_MESSAGE_ID_MAX + 1];
    snprintf(id, sizeof id, "hv.%" PRIu64 ".0.%" PRId64 ".c@%s", qid, sendTime, domain);
    return AssignId(id, out);
}

int FormatTranscriptMessageId(uint64_t qid, int64_t sendTime, const char* senderAddress, TextBuffer* out)
{
    char domain[HV_MESSAGE_DOMAIN_MAX + 1];
    MessageIdDomain(senderAddress, domain);
    char id[HV_MESSAGE_ID_MAX + 1];
    snprintf(id, sizeof id, "hv.%" PRIu64 ".0.%" PRId64 ".t@%s", qid, sendTime, domain);
    return AssignId(id, out);
}

int FormatReplySubject(const char* subject, const char* ticketTag, TextBuffer* out)
{
    if (!subject) subject = "";
    if (!ticketTag) ticketTag = "";
    int32_t n = Utf8CutLength(subject, static_cast<int32_t>(strnlen(subject, 1 << 20)), HV_REPLY_SUBJECT_MAX);
    out->Free();
    out->AppendCStr("Re: ");
    out->Append(subject, n);
    out->AppendCStr(" [");
    out->AppendCStr(ticketTag);
    out->AppendCStr("]");
    // The appends are not checked one by one; the buffer's failed state is read once here.
    return out->Failed() ? 1 : 0;
}
