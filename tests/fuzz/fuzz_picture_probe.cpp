// fuzz_picture_probe.cpp - the picture probes over any bytes: an accepted picture has a
// known type and a size within the limits, a refused one leaves every output cleared.
// The WebP reader applies no limits (a lossy header may say 0 wide; its caller
// refuses that), so its sizes need only fit their 14- or 24-bit fields.
// links: hv_mail
#include "mail/hv_picture_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* type = "x";
    const char* ext = "x";
    int32_t w = -1, h = -1;
    int ok = ProbePictureHeader(data, static_cast<int64_t>(size), &type, &ext, &w, &h);
    const char* problem = nullptr;
    if (ok) {
        bool known = (type && ext) && ((!strcmp(type, "image/png") && !strcmp(ext, "png")) ||
                                       (!strcmp(type, "image/jpeg") && !strcmp(ext, "jpg")) ||
                                       (!strcmp(type, "image/gif") && !strcmp(ext, "gif")));
        if (!known)
            problem = "unknown type";
        else if (w < 1 || h < 1 || w > kPictureMaxSide || h > kPictureMaxSide ||
                 static_cast<int64_t>(w) * h > kPictureMaxPixels)
            problem = "size out of range";
    } else if (type || ext || w || h) {
        problem = "outputs not cleared";
    }
    int64_t ww = -1, wh = -1;
    if (ReadWebpSize(data, static_cast<int64_t>(size), &ww, &wh) &&
        (ww < 0 || wh < 0 || ww > (1 << 24) || wh > (1 << 24)))
        problem = "webp size";
    if (problem) {
        fprintf(stderr, "%s\n", problem);
        abort();
    }
    return 0;
}
