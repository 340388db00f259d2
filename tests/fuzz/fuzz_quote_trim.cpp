// fuzz_quote_trim.cpp - quote trimming over any bytes: the input before the first NUL
// is the reply, what follows is one prior (a requester's when the reply's first byte
// is odd). Plain-text trimming and the HTML detection with its rebuild must succeed,
// and the rebuilt HTML must stay 7-bit.
// links: hv_mail
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_quote_trim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = memchr(bytes, 0, size);
    size_t replyLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    std::string reply(bytes, replyLength);
    TextItemList priors;
    if (nul) {
        TextItemNode* prior = AppendTextItem(&priors);
        prior->text.Assign(bytes + replyLength + 1, static_cast<int32_t>(size - replyLength - 1));
        prior->flag = replyLength && (reply[0] & 1) ? 1 : 0;
    }
    TextBuffer out;
    out.Init();
    hvmail_counters c;
    int removed = hvmail_trim_text_quotes(reply.c_str(), &priors, &out, &c);
    if (removed < 0) {
        fprintf(stderr, "text trimming failed\n");
        abort();
    }
    unsigned char* actions = nullptr;
    int32_t count = 0;
    int acted =
        hvmail_detect_html_quotes(reply.data(), static_cast<int64_t>(reply.size()), &priors, &actions, &count, &c);
    if (acted < 0 || (acted > 0 && (!actions || count < 1))) {
        fprintf(stderr, "HTML detection failed: %d\n", acted);
        abort();
    }
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    opts.unit_states = actions;
    opts.unit_count = count;
    opts.context_budget = HVMAIL_QUOTE_CONTEXT_BYTES;
    if (hvmail_sanitize_html(&out, reply.data(), static_cast<int64_t>(reply.size()), &opts, nullptr) < 0) {
        fprintf(stderr, "rebuild failed\n");
        abort();
    }
    for (int32_t i = 0; i < out.Length(); i++) {
        if (static_cast<unsigned char>(out.CStr()[i]) >= 0x80) {
            fprintf(stderr, "rebuilt HTML is not 7-bit\n");
            abort();
        }
    }
    free(actions);
    out.Release();
    FreeTextItemList(&priors);
    return 0;
}
