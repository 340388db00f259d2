// hv_webhook_payload.cpp - builds the webhook JSON body of one ticket event.
#include "store/hv_webhook_payload.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/hv_json_text.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_event_codes.h"

namespace {

// Writes one "key":"value" member without a comma, so callers place the separators themselves. The
// key goes out unescaped and must be plain literal text; only the value is escaped.
void AppendString(TextBuffer* out, const char* key, const char* value, int32_t length)
{
    out->AppendChar('"');
    out->AppendCStr(key);
    out->AppendCStr("\":\"");
    // A null or empty value still yields the member with an empty string, so the key is never
    // dropped from the body.
    if (value && length > 0) JsonEscapeAppend(out, value, length);
    out->AppendChar('"');
}

void AppendCString(TextBuffer* out, const char* key, const char* value)
{
    AppendString(out, key, value, value ? static_cast<int32_t>(strlen(value)) : 0);
}

// The format attribute has the compiler check each argument against its conversion, which is why
// the 64-bit values are cast to match %lld and %llu.
void AppendNumber(TextBuffer* out, const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendNumber(TextBuffer* out, const char* key, const char* format, ...)
{
    // The longest 64-bit decimal takes 20 characters, sign included, plus the NUL, so 32 bytes
    // hold any plain integer; vsnprintf would cut longer text.
    char number[32];
    va_list args;
    va_start(args, format);
    vsnprintf(number, sizeof number, format, args);
    va_end(args);
    out->AppendChar('"');
    out->AppendCStr(key);
    out->AppendCStr("\":");
    out->AppendCStr(number);
}

// Any value outside 1 to 4, such as 0 or 5, becomes "other", so the member is always a non-empty
// string.
const char* ChannelName(int32_t channel)
{
    switch (channel) {
    case 1: return "webform";
    case 2: return "email";
    case 3: return "chat";
    case 4: return "social";
    default: return "other";
    }
}

}  // namespace

void BuildWebhookPayload(TextBuffer* out, SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                         uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                         const char* agentEmail, const char* requesterFirstName, const char* requesterLastName,
                         const char* requesterEmail)
{
    // Cleared before the ticket check, so a null ticket leaves no body instead of the previous
    // one.
    out->Free();
    if (!ticket) return;
    out->AppendChar('{');
    AppendCString(out, "event", TicketEventName(code));
    out->AppendChar(',');
    AppendNumber(out, "eventcode", "%d", code);
    out->AppendChar(',');
    AppendNumber(out, "timestamp", "%lld", static_cast<long long>(eventTime));
    out->AppendCStr(",\"ticket\":{");
    AppendNumber(out, "qid", "%llu", static_cast<unsigned long long>(ticket->qid));
    out->AppendChar(',');
    AppendString(out, "tag", ticket->qtag.data, ticket->qtag.length);
    out->AppendChar(',');
    AppendString(out, "subject", ticket->subject.data, ticket->subject.length);
    out->AppendChar(',');
    AppendNumber(out, "statusid", "%d", static_cast<int32_t>(ticket->statusid));
    out->AppendChar(',');
    // Without a store or a matching row the status name goes out empty, while statusid above still
    // carries the number.
    StatusRow* status = store ? store->FindStatusById(ticket->statusid) : nullptr;
    AppendString(out, "status", status ? status->name.data : nullptr, status ? status->name.length : 0);
    out->AppendChar(',');
    AppendNumber(out, "priorityid", "%d", static_cast<int32_t>(ticket->priorityid));
    out->AppendChar(',');
    AppendNumber(out, "deptid", "%u", ticket->deptid);
    out->AppendChar(',');
    AppendCString(out, "channel", ChannelName(ticket->openchtype));
    out->AppendChar(',');
    AppendNumber(out, "rating", "%d", static_cast<int32_t>(ticket->rating));
    out->AppendCStr("},\"actor\":{");

    // The side picks which set of names is used; whatever is neither system nor requester is
    // written as an agent.
    int32_t side = TicketEventActorOf(code, agentId);
    if (side == TicketEventActorSystem) {
        AppendCString(out, "kind", "system");
        out->AppendChar(',');
        AppendCString(out, "name", "SLA monitor");
        out->AppendChar(',');
        AppendCString(out, "email", "");
    } else {
        bool requester = side == TicketEventActorRequester;
        const char* first = requester ? requesterFirstName : agentFirstName;
        const char* last = requester ? requesterLastName : agentLastName;
        TextBuffer name = {};
        if (first) name.AppendCStr(first);
        // The space needs both parts non-empty: "Ann" and "Lee" give "Ann Lee", "Ann" and "" give
        // "Ann" with no trailing space.
        if (first && *first && last && *last) name.AppendChar(' ');
        if (last) name.AppendCStr(last);
        // A failed name buffer fails the whole body, so the caller sees the failure rather than a
        // payload with an incomplete name.
        if (name.Failed()) out->FailAndFree();
        AppendCString(out, "kind", requester ? "requester" : "agent");
        out->AppendChar(',');
        AppendString(out, "name", name.data, name.length);
        out->AppendChar(',');
        AppendCString(out, "email", requester ? requesterEmail : agentEmail);
        name.Release();
    }
    // Both branches leave the actor object open; this closes it and then the outer object.
    out->AppendCStr("}}");
}
