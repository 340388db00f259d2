// hv_hook_command.h - the command hook: the row's endpoint is a command line,
// run without a shell, with the prompt on its standard input.
#pragma once

#include <stdint.h>

struct AIHookRow;
struct TextBuffer;

constexpr int32_t kHookCommandLimitMs = 60000;
constexpr int32_t kHookCommandLineMax = 2047;

// Splits a command line into at most maxArgs - 1 words (blanks separate,
// double quotes group and are dropped) written NUL-separated into storage;
// argv gets the words and a final null. The line is cut at 2,047 bytes first.
// Returns the word count.
int SplitHookCommandLine(const char* line, TextBuffer* storage, const char** argv, int maxArgs);

// Runs a type-2 hook: 1 with the command's output (standard output and error,
// the first 262,144 bytes and at most one piece more; the rest is read and dropped) in answer, 0 with *message. limitMs < 1 means
// 60,000.
int RunHookCommand(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message,
                   int32_t limitMs = 0);
