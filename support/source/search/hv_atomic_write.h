// hv_atomic_write.h - whole-file replacement for the search layer's durable
// files (mark files, held-chunk state, extracted-text cache): the new content
// goes to "<target>.tmp", is forced to disk and checked, then renamed over the
// target, so a crash leaves the complete old or the complete new file. Every
// failure comes back as a text that ends in "'<target>' was left as it was."
#pragma once

#include <stdint.h>

#include <string>

struct Path {
    // 0 done; -1 with *errorText set. No lock is taken: a second writer of the
    // same target at the same moment fails at once ("Couldn't create the
    // temporary file '...'") instead of mixing its bytes in.
    static int writeAtomically(const std::string& target, const void* data, uint32_t length, std::string* errorText);
    // prefix " (error N)" [" - " detail] "; '" target "' was left as it was."
    static std::string failureText(const std::string& prefix, const std::string& target, int32_t error,
                                   const std::string& detail);
};
