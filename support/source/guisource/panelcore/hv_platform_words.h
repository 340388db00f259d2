// hv_platform_words.h - the one table of words that name a Windows-only thing
// in the system's texts, with the Linux counterpart this system shows in
// their place (".exe" names, the service, the firewall console, system error
// texts). Every other word of a text stays as written.
#pragma once

#include <stddef.h>

// The counterpart of a Windows-only word ("helvnd.exe" -> "helvnd", "Windows
// service" -> "system service", "wf.msc" -> "nft"), or word itself when the
// table does not hold it.
const char* LinuxWordFor(const char* word);
// "error <n>: <strerror text>", the form of "Windows error %lu"; the text's
// length, cut to size - 1 when it does not fit.
int FormatSystemError(char* out, size_t size, int error);
