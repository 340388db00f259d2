// hv_form_parser.h - the streaming reader of POST bodies (form-urlencoded and
// multipart/form-data) behind the request adapter's form callbacks.
//
// The body is pulled through a read function in fixed pieces and never held as
// one block: plain values and file contents reach the callbacks piece by piece.
// For a file part the callbacks get the part's own Content-Type where a plain
// field gets its name, and a stream disposition hands each piece of the file to
// the stream callback before the store callback reports the total size.
// The parser knows nothing of the web server; the fuzz target drives it directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Dispositions answered by FieldFound, as the web server's form API numbers them.
enum {
    HV_FORM_SKIP = 0,
    HV_FORM_GET = 1,
    HV_FORM_STREAM = 4,
    HV_FORM_ABORT = 16
};

enum {
    HV_FORM_NAME_ROOM = 1024,    // longest field name or file name handed on (bytes, without NUL)
    HV_FORM_READ_PIECE = 16384,  // bytes asked of the read function at a time
    HV_FORM_PART_HEADER_LIMIT = 8192
};

struct FormParseCallbacks {
    // Start of a field. key: the field name, or for a file part its Content-Type
    // ("" when it has none); fileName: none or "" for a plain field.
    int (*fieldFound)(const char* key, const char* fileName, void* user);
    // A piece of a plain field's value: the key on the first piece, none on later
    // ones. A non-zero value other than 1 stops the parse (16).
    int (*fieldGet)(const char* key, const char* value, size_t length, void* user);
    // A piece of a streamed file.
    int (*streamBytes)(const char* bytes, size_t length, void* user);
    // End of a streamed file with its total size.
    int (*fieldStore)(uint64_t size, void* user);
    void* user;
};

// Pulls up to size bytes; 0 at the end of the body, negative on a failure.
typedef int64_t (*FormReadFunction)(void* source, char* buffer, size_t size);

// Reads and parses one body of the given Content-Type (none or empty reads as
// form-urlencoded). Returns the number of fields seen, or -1 when the type is
// neither form type, the multipart boundary is unusable, or a callback or the
// reader stopped the parse early (what was handed on before stays with the caller).
int ParseFormBody(const char* contentType, FormReadFunction read, void* source, const FormParseCallbacks* callbacks);
