// fuzz_mail_intake.cpp - any bytes as a received message: parse, converter input,
// and the content build as a new ticket and as a reply with a prior. Every result
// must hold the invariants the mail self-test checks. One allowance: an accepted
// http(s) or mailto link may carry any text in its target ("https://x/?q=url(a)"),
// which the self-test's tag scan reports (a forbidden word, or " on...="); such a report counts only when it stays
// after the link targets are blanked out.
// links: hv_mail
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_content_check.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_check.h"
#include "mail/hv_ticket_content.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace {

// The content with every href="..." value replaced by x's.
std::string BlankLinkTargets(const TextBuffer& content)
{
    std::string s(content.CStr(), static_cast<size_t>(content.Length()));
    size_t at = 0;
    while ((at = s.find("href=\"", at)) != std::string::npos) {
        size_t end = s.find('"', at + 6);
        if (end == std::string::npos) break;
        for (size_t i = at + 6; i < end; i++) s[i] = 'x';
        at = end + 1;
    }
    return s;
}

bool OnlyLinkTargetReports(const hvmail_result& result, const TextBuffer& messages)
{
    std::string m(messages.CStr(), static_cast<size_t>(messages.Length()));
    size_t pos = 0;
    while (pos < m.size()) {
        size_t nl = m.find('\n', pos);
        std::string line = m.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? m.size() : nl + 1;
        if (line.empty()) continue;
        bool tagWord = line.compare(0, 15, "invariant: no '") == 0 && line.find("' inside a tag") != std::string::npos;
        if (!tagWord && line != "invariant: no on*= attribute") return false;
    }
    std::string blanked = BlankLinkTargets(result.content);
    return hvmail_check_content(blanked.data(), static_cast<int64_t>(blanked.size()),
                                HVMAIL_CHECK_FORBIDDEN | HVMAIL_CHECK_ON_ATTR, nullptr) == 0;
}

}  // namespace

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
            if (CheckConvertedMessage(rc, &result, &messages) != 0 && !OnlyLinkTargetReports(result, messages)) {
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
