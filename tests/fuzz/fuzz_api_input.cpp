// The REST API's own readers of outside input on any bytes: a ticket number
// typed in a path segment and an unsigned number in a JSON body. An accepted
// number reads back as itself; a JSON number never exceeds 19 digits.
// links: hv_web
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "web/hv_api_answers.h"
#include "web/hv_api_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    char tag[17];
    if (ParseApiTicketTag(text, size, tag)) {
        if (strlen(tag) != 16) abort();
        char again[17];
        if (!ParseApiTicketTag(tag, 16, again) || memcmp(tag, again, 17) != 0) abort();
    }
    std::string json(text, size);  // NUL-terminated, cut at the first NUL
    for (const char* key : {"deptid", "priorityid", ""}) {
        uint64_t value = 7;
        int32_t found = JsonGetUnsigned(key, json.c_str(), &value);
        if (found != 0 && found != 1) abort();
        if (!found && value != 7) abort();
        if (found && value > 9999999999999999999ull) abort();
    }
    return 0;
}
