// hv_ticket_content.h - hvmail_build_ticket_content: one received or held mail to
// the content of one ticket message (rich HTML subset or plain text, rows, notes).
#pragma once

#include "mail/hv_converter_records.h"

enum hvmail_build_kind {
    HVMAIL_NEWTICKET = 1,
    HVMAIL_REPLY = 2,  // quoted earlier conversation is removed
};

// 1 content, rows or visible text; 0 nothing to show (text " "); -1 failure (the
// result reset with text " ").
int hvmail_build_ticket_content(const hvmail_input_view* view, int kind, hvmail_result* result);
