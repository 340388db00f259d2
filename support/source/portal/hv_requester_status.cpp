// hv_requester_status.cpp - requester-facing status badges and state lines.
#include "portal/hv_requester_status.h"

#include "core/hv_text_buffer.h"
#include "portal/hv_kb_text.h"

namespace {

// Turns a ticket's status id into what its requester reads. ClassOf finds the first row with that
// id in the caller's list and passes its code through ClassifyRequesterStatus; badge and state
// line both pick their text by that result, so they agree when given the same list and id.
int ClassOf(const StatusRowList* statuses, uint32_t statusid)
{
    for (const StatusRowNode* s = statuses ? statuses->first : nullptr; s; s = s->next)
        if (s->statusid == statusid) return ClassifyRequesterStatus(s->code);
    return 0;
}

}  // namespace

void AppendStatusBadge(TextBuffer* out, const StatusRowList* statuses, uint32_t statusid)
{
    // Indexed directly by the class, so the order must follow RequesterStatusClass; a fifth class
    // would need its own entry here.
    static const char* const kBadges[] = {
        "<span class=\"sv-badge sv-badge--info\">In progress</span>",
        "<span class=\"sv-badge sv-badge--warn\">Waiting on you</span>",
        "<span class=\"sv-badge sv-badge--success\">Solved</span>",
        "<span class=\"sv-badge sv-badge--muted\">Closed</span>",
    };
    if (out) out->AppendCStr(kBadges[ClassOf(statuses, statusid)]);
}

void AppendStateLine(TextBuffer* out, const StatusRowList* statuses, const QueryRow* ticket)
{
    if (!out || !ticket) return;
    switch (ClassOf(statuses, ticket->statusid)) {
    case 1:
        out->AppendCStr("<div class=\"sv-state-line sv-state-line--action\">We asked you for more information &mdash; "
                        "reply to the email thread when ready.</div>");
        break;
    case 2:
        out->AppendCStr("<div class=\"sv-state-line\">Solved ");
        // The date is the row's last update, not a separately kept solving time.
        FormatShortDate(out, ticket->lastupdated);
        out->AppendCStr(" &mdash; reply to the email thread to reopen it.</div>");
        break;
    case 3:
        out->AppendCStr("<div class=\"sv-state-line\">This request was closed ");
        FormatShortDate(out, ticket->lastupdated);
        out->AppendCStr(".</div>");
        break;
    // Class 0 lands here, and so does a ticket whose status id is missing from the list.
    default:
        out->AppendCStr(
            "<div class=\"sv-state-line\">An agent is on it &mdash; no action needed from you right now.</div>");
        break;
    }
}
