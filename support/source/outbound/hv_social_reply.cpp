// hv_social_reply.cpp - SendSocialReply. The token is opened into a copy for
// this one request and wiped after; a token that does not open is never sent.
// Provider ids go into the request path only when they are plain ids, so a
// stored id can never name another conversation or reshape the request.
#include "outbound/hv_social_reply.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_json_members.h"
#include "core/hv_json_text.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "outbound/hv_social_http.h"

namespace {

// Sends one reply and turns the outcome into 1, or 0 with a reason. The ticket leads to its thread
// and the thread's chanid to the channel; the channel type then picks host, path and JSON shape.
// The token is opened only after the lookups, the id check and the body have succeeded. Text and
// Scoped free their contents on every early return, while the token buffer is wiped and released
// by hand on each path.
struct Text {
    TextBuffer text{};
    ~Text() { text.Release(); }
    TextBuffer* get() { return &text; }
    const char* c() const { return text.CStr(); }
};

// The fields are cleared before the store sees the row, so the destructor can free them even when
// the lookup found nothing.
template <class Row> struct Scoped {
    Row row;
    Scoped() { ClearRowFields(TableDescOf<Row>(), &row); }
    ~Scoped() { FreeRowFieldStrings(TableDescOf<Row>(), &row); }
};

int Fail(TextBuffer* reason, const char* text)
{
    if (reason) reason->Assign(text, static_cast<int32_t>(strlen(text)));
    return 0;
}

// error.message of the answer, when the answer is one object with it.
bool ProviderMessage(const TextBuffer* answer, TextBuffer* out)
{
    // For {"error":{"message":"Bad id"}} out becomes "Bad id". An error that is a plain string, or
    // an empty message, gives false and the caller falls back to the status text.
    const char* start = nullptr;
    const char* end = nullptr;
    const char* error = nullptr;
    const char* errorEnd = nullptr;
    if (!JsonWholeObject(answer->CStr(), answer->CStr() + answer->Length(), &start, &end)) return false;
    if (!JsonMemberObject(start, end, "error", '{', &error, &errorEnd)) return false;
    return JsonMemberString(error, errorEnd, "message", out) == 1 && out->Length() > 0;
}

}  // namespace

int SendSocialReply(SupportStore* store, const TextBuffer* text, uint64_t qid, TextBuffer* reason)
{
    if (reason) reason->Free();
    if (!store || !text) return Fail(reason, "bad args");
    Scoped<SocialThreadRow> thread;
    int found = store->FindSocialThreadByTicket(qid, &thread.row);
    // A negative result is a failed lookup and 0 a missing row; they get different texts because
    // only the first is worth trying again.
    if (found < 0) return Fail(reason, "Could not be checked - try again.");
    if (found == 0) return Fail(reason, "no social thread for this ticket");
    Scoped<SocialChannelRow> channel;
    found = store->ReadSocialChannelById(thread.row.chanid, &channel.row);
    if (found < 0) return Fail(reason, "Could not be checked - try again.");
    if (found == 0) return Fail(reason, "channel not found");

    bool x = channel.row.chantype == 1;
    // X addresses the conversation in the path; Graph addresses the sending account there and
    // names the person in the body.
    const char* pathId = x ? thread.row.platformthreadid.CStr() : channel.row.accountid.CStr();
    if (!IsSafeSocialId(pathId)) return Fail(reason, "send failed - invalid conversation or account id");

    Text body, header, answer, error;
    // The id check above caps pathId at 200 bytes; the longer pattern adds 29, so the path is
    // never cut.
    char pathText[300];
    snprintf(pathText, sizeof pathText, x ? "/2/dm_conversations/%s/messages" : "/v19.0/%s/messages", pathId);
    if (x) {
        body.get()->AppendCStr("{\"text\":\"");
        JsonEscapeAppend(body.get(), text->CStr(), text->Length());
        body.get()->AppendCStr("\"}");
    } else {
        body.get()->AppendCStr("{\"recipient\":{\"id\":\"");
        // This id goes into the body, so it is JSON-escaped instead of passing IsSafeSocialId.
        JsonEscapeAppend(body.get(), thread.row.platformuserid.CStr(), thread.row.platformuserid.Length());
        body.get()->AppendCStr("\"},\"message\":{\"text\":\"");
        JsonEscapeAppend(body.get(), text->CStr(), text->Length());
        body.get()->AppendCStr("\"}}");
    }
    if (body.text.Failed()) return Fail(reason, "send failed - out of memory");

    TextBuffer token{};
    token.Append(channel.row.accesstoken.CStr(), channel.row.accesstoken.Length());
    if (token.Length() == 0) {
        token.Release();
        return Fail(reason, "channel has no access token");
    }
    // An empty result counts as a failure as well, otherwise a bare "Bearer " would be sent.
    if (OpenSealedSecret(&token) != 0 || token.Failed() || token.Length() == 0) {
        WipeSecretText(&token);
        token.Release();
        return Fail(reason, "channel access token could not be opened");
    }
    header.get()->AppendCStr("Authorization: Bearer ");
    header.get()->Append(token.CStr(), token.Length());
    WipeSecretText(&token);
    token.Release();
    // When the header could not be built nothing is sent, and status 0 with an empty error ends
    // below as "send failed (status 0)".
    int32_t status = header.text.Failed() ? 0
                                          : SocialHttpPost(x ? kXApiHost : kGraphApiHost, pathText, header.get(),
                                                           body.get(), answer.get(), error.get(), nullptr);
    // Wiped before the status is looked at, so none of the returns below leaves the token in the
    // buffer.
    WipeSecretText(header.get());
    if (status == 200 || status == 201) return 1;
    Text message;
    if (status != 0 && ProviderMessage(answer.get(), message.get())) {
        Text line;
        line.get()->AppendCStr("provider error: ");
        line.get()->Append(message.c(), message.text.Length());
        return Fail(reason, line.c());
    }
    if (status != 0 || error.text.Length() == 0) {
        char line[64];
        snprintf(line, sizeof line, "send failed (status %d)", status);
        return Fail(reason, line);
    }
    // Reached only with status 0 and a transport text, for example "send failed - no response".
    Text line;
    line.get()->AppendCStr("send failed - ");
    line.get()->Append(error.c(), error.text.Length());
    return Fail(reason, line.c());
}
