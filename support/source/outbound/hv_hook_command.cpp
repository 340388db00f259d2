// hv_hook_command.cpp - the command hook on the piped runner.
#include "outbound/hv_hook_command.h"

#include <string.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_ai_hook_call.h"
#include "outbound/hv_http_post.h"
#include "platform/hv_piped_run.h"

namespace {

constexpr int kMaxWords = 256;

struct Collect {
    TextBuffer* answer;
    int64_t bytes;
};

bool OnOutput(void* user, const char* data, size_t n)
{
    Collect* c = static_cast<Collect*>(user);
    // Past the limit the output is read and dropped: a command that writes
    // more than that before it reads its prompt would otherwise wait on us
    // while we wait on it.
    if (c->bytes < kHookAnswerLimit) {
        // Counted whole, kept as text up to a NUL.
        const char* nul = static_cast<const char*>(memchr(data, 0, n));
        c->answer->Append(data, static_cast<int32_t>(nul ? nul - data : n));
    }
    c->bytes += static_cast<int64_t>(n);
    return true;
}

void SetMessage(TextBuffer* message, const char* text)
{
    if (message) message->Assign(text, static_cast<int32_t>(strlen(text)));
}

}  // namespace

int SplitHookCommandLine(const char* line, TextBuffer* storage, const char** argv, int maxArgs)
{
    storage->Free();
    size_t length = line ? strnlen(line, kHookCommandLineMax) : 0;
    // Words are written with their NULs; never longer than the line plus one NUL each.
    storage->Reserve(static_cast<int32_t>(length * 2 + 2));
    if (storage->Failed()) return 0;
    char* w = storage->data;
    int count = 0;
    size_t i = 0;
    while (i < length && count < maxArgs - 1) {
        while (i < length && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= length) break;
        argv[count++] = w;
        bool quoted = false;
        while (i < length && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '"')
                quoted = !quoted;
            else
                *w++ = line[i];
            i++;
        }
        *w++ = 0;
    }
    argv[count] = nullptr;
    return count;
}

int RunHookCommand(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message,
                   int32_t limitMs)
{
    answer->Free();
    InitOutboundHttp();  // SIGPIPE ignored: a command that stops reading gives EPIPE, not our end
    TextBuffer words{};
    const char* argv[kMaxWords];
    if (SplitHookCommandLine(hook->endpoint.CStr(), &words, argv, kMaxWords) == 0) {
        words.Release();
        SetMessage(message, "The hook command could not be started.");
        return 0;
    }
    Collect collect{answer, 0};
    PipedRunOutcome outcome;
    int run =
        RunPipedProgram(argv, prompt ? prompt->CStr() : nullptr, prompt ? static_cast<size_t>(prompt->Length()) : 0,
                        limitMs < 1 ? kHookCommandLimitMs : limitMs, OnOutput, &collect, &outcome);
    words.Release();
    if (run == kPipedRunNoPipes) {
        SetMessage(message, "The hook command pipes could not be created.");
        return 0;
    }
    if (run != kPipedRunDone) {
        SetMessage(message, "The hook command could not be started.");
        return 0;
    }
    if (outcome.timedOut) {
        SetMessage(message, "The hook command did not finish in time.");
        return 0;
    }
    if (outcome.exitCode != 0) {
        SetMessage(message, "The hook command exited with an error.");
        return 0;
    }
    return 1;
}
