// hv_mail_ids.h - the Message-IDs and reply subjects that the sending parts
// write, in one place so that received replies thread back by them.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"

#define HV_MESSAGE_ID_MAX     319  // characters of a minted Message-ID
#define HV_REPLY_SUBJECT_MAX  299  // bytes of the ticket subject in "Re: %s [%s]"
#define HV_MESSAGE_DOMAIN_MAX 255

// The domain ids are minted under: the text after the first "@" of the sender
// address when there is any (at most 255 bytes), else the private pseudo-domain.
void MessageIdDomain(const char* senderAddress, char out[HV_MESSAGE_DOMAIN_MAX + 1]);

// "hv.<qid>.<mid>.<time>@<domain>" (agent reply), "hv.<qid>.0.<time>.c@<domain>"
// (portal confirmation), "hv.<qid>.0.<time>.t@<domain>" (chat transcript);
// at most 319 characters. 0, or 1 when out failed.
int FormatReplyMessageId(uint64_t qid, uint64_t mid, int64_t sendTime, const char* senderAddress, TextBuffer* out);
int FormatConfirmationMessageId(uint64_t qid, int64_t sendTime, const char* senderAddress, TextBuffer* out);
int FormatTranscriptMessageId(uint64_t qid, int64_t sendTime, const char* senderAddress, TextBuffer* out);

// "Re: <subject> [<tag>]" with the subject cut to 299 bytes at a UTF-8 boundary.
int FormatReplySubject(const char* subject, const char* ticketTag, TextBuffer* out);

// Length of text cut to at most max bytes without splitting a UTF-8 sequence.
int32_t Utf8CutLength(const char* text, int32_t length, int32_t max);

// Turns control bytes (below 32, and DEL) into blanks in place: requester text
// bound for a subject or display name then still makes a sendable header.
void BlankControlBytes(char* text, int32_t length);
