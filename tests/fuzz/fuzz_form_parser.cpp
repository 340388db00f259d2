// fuzz_form_parser.cpp - libFuzzer entry for the POST body reader and the form
// store it fills. The first byte picks the body type and the size of the pieces
// the body arrives in; the rest is the body. After each parse the store must hold
// only what the limits allow and every finished upload its exact size.
// links: hv_web
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "web/hv_form_parser.h"
#include "web/hv_web_request.h"

namespace {

struct FuzzSource {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t piece;
};

int64_t ReadFuzzPiece(void* source, char* buffer, size_t size)
{
    FuzzSource* s = static_cast<FuzzSource*>(source);
    size_t n = s->size - s->position;
    if (n > s->piece) n = s->piece;
    if (n > size) n = size;
    memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return (int64_t)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const char* const kTypes[] = {"application/x-www-form-urlencoded", "multipart/form-data; boundary=B",
                                         "multipart/form-data; boundary=\"--x y\"", ""};
    static const size_t kPieces[] = {1, 2, 3, 7, 64, 1000, 16384, 65536};
    FuzzSource source = {data + 1, size - 1, 0, kPieces[(data[0] >> 2) & 7]};
    FormFields form;
    FormParseCallbacks callbacks = {FormFieldFound, FormFieldGet, FormStreamBytes, FormNoteUploadSize, &form};
    ParseFormBody(kTypes[data[0] & 3], ReadFuzzPiece, &source, &callbacks);
    if (form.inOrder.size() > HV_WEB_FORM_FIELD_LIMIT || form.uploads.size() > HV_WEB_UPLOAD_LIMIT) abort();
    for (const FormField* f : form.inOrder)
        if (f->name.empty() || f->name.size() > HV_WEB_TEXT_LIMIT || form.Find(f->name.c_str()) != f) abort();
    for (const UploadedFile* u : form.uploads) {
        if (strlen(u->fileName) > HV_WEB_TEXT_LIMIT || strchr(u->fileName, '/') || strchr(u->fileName, '\\')) abort();
        if (u->size != 0 && (int64_t)u->size != (int64_t)u->content.total) abort();
    }
    form.Clear();
    return 0;
}
