// hv_ai_hook_run.cpp - the hook call by type.
#include "outbound/hv_ai_hook_run.h"

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_ai_hook_call.h"
#include "outbound/hv_hook_command.h"

// Dispatches a hook row on its hooktype, handing prompt, answer and message straight to the runner
// for that type.
const char kHookUnknownType[] = "The hook has an unknown type.";

bool HookSendsSystemText(const AIHookRow* hook)
{
    return hook && hook->hooktype == 1 && hook->providertype != 0;
}

int RunAIHook(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message)
{
    // A null row fails with answer and message left untouched, so earlier text in them stays.
    if (!hook) return 0;
    if (hook->hooktype == 1) return CallHookEndpoint(hook, prompt, answer, message, 0);
    if (hook->hooktype == 2) return RunHookCommand(hook, prompt, answer, message, 0);
    if (message) {
        message->Free();
        message->AppendCStr(kHookUnknownType);
    }
    return 0;
}
