// hv_reply_footer.h - the footer the service writes under every agent reply it mails.
//
// The reply mail writer puts these texts under the reply, and quote trimming looks for
// them again when the requester answers with our mail quoted: both take them from here
// so that the two can never drift apart.
#pragma once

#include <cstddef>

// Plain-text part: the separator line, then the ticket line, then the status sentence.
constexpr char kReplyFooterSeparator[] = "--";
constexpr char kReplyFooterTicketLabel[] = "Ticket number: ";  // followed by the ticket tag
constexpr char kReplyFooterStatusSentence[] =
    "You can check the status of your request online at any time using this ticket number.";
// The leading words of the sentence that identify it even when a mail program wraps it.
constexpr size_t kReplyFooterStatusLeadLength = 40;  // "You can check the status of your request"

// HTML part: a rule, then one paragraph with the ticket line, a break and the sentence.
constexpr char kReplyFooterHtmlRule[] = "<hr>";
constexpr char kReplyFooterHtmlOpen[] = "<p>";
constexpr char kReplyFooterHtmlBreak[] = "<br>";
constexpr char kReplyFooterHtmlClose[] = "</p>";
