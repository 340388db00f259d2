// hv_sending_channel.h - which department e-mail channel sends a department's
// mail, whether it can, the state the agent pages show for it, and how a
// MailSender is set up from it. The lookups read the calling thread's store's
// cached channel and department lists, take no lock and never fail.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;
class MailSender;

#define HV_SENDER_ADDRESS_MAX 319  // bytes of the From address
#define HV_SENDER_NAME_MAX    255  // bytes of the From display name

// The first cached channel of the department, or null.
const ChannelEmailRowNode* FindEmailChannelOfDept(SupportStore* store, uint32_t deptid);

// Sending on, a server, and a sender address (sendemail, or a senduser with "@").
bool IsSendingChannelUsable(const ChannelEmailRowNode* row);

// With a department: its channel when usable, else null (no fall-back to
// another department). With 0: the first active department's channel when
// usable, else the first usable channel of the list, else null.
const ChannelEmailRowNode* SelectSendingChannel(SupportStore* store, uint32_t deptid);

// 1 a usable channel sends; -1 the department's channel has a server and
// sending on but no sender address; -2 it has a server but sending is off;
// 0 otherwise.
int DeptOutgoingMailState(SupportStore* store, uint32_t deptid);

// Sets the sender's session from the channel: host, port, login, the opened
// password (the opened copy is wiped once handed over), security, plain login
// and the time limit (0: the sender's own 30 s). fromAddress gets sendemail, or
// senduser when it holds "@" (at most 319 bytes), else empty; fromName gets
// sendname (at most 255 bytes, cut at a UTF-8 boundary). 0, or 1 when the row
// is missing or its stored password does not open (nothing is sent with it).
int SetUpSenderFromChannel(MailSender* sender, const ChannelEmailRowNode* row, int timeLimitSeconds,
                           TextBuffer* fromAddress, TextBuffer* fromName);
