// fuzz_mail_intake.cpp - any bytes as a received message: parse, converter input,
// and the content build as a new ticket and as a reply with a prior. Every result
// must hold the invariants the mail self-test checks.
// links: hv_mail
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_check.h"
#include "mail/hv_ticket_content.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4194304) return 0;
    FetchedMessage* msg = new FetchedMessage();
    msg->raw.Assign(data, static_cast<int32_t>(size));
    if (ParseFetchedMessage(msg) != 0) {
        FreeFetchedMessage(msg);
        return 0;
    }
    for (int kind : {HVMAIL_NEWTICKET, HVMAIL_REPLY}) {
        hvmail_input in;
        hvmail_result result;
        hvmail_input_init(&in);
        hvmail_result_init(&result);
        if (hvmail_input_from_recv(msg, &in) >= 0) {
            if (kind == HVMAIL_REPLY) {
                TextItemNode* prior = AppendTextItem(&in.priors);
                prior->text.AppendCStr("Thank you for your message. We have restarted the server; please try again.");
                prior->code = 1;
                hvmail_input_sync_view(&in);
            }
            int rc = hvmail_build_ticket_content(&in.view, kind, &result);
            TextBuffer messages;
            messages.Init();
            if (CheckConvertedMessage(rc, &result, &messages) != 0) {
                fprintf(stderr, "kind %d: %s\n", kind, messages.CStr());
                abort();
            }
            messages.Release();
        }
        hvmail_input_free(&in);
        hvmail_result_free(&result);
    }
    FreeFetchedMessage(msg);
    return 0;
}
