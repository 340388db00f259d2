// hv_picture_probe.h - recognising pictures from their bytes: type, extension and size.
//
// Pictures typed into replies and forms are accepted only when their structure is
// whole (PNG, JPEG, GIF) and their size is sane; WebP is only measured.
#pragma once

#include <cstdint>

constexpr int32_t kPictureMaxSide = 10000;
constexpr int64_t kPictureMaxPixels = 40000000;

// 1 with the outputs set when the bytes are a complete PNG, JPEG or GIF of 1 to 10,000
// pixels a side and at most 40,000,000 pixels; else 0 with the outputs cleared.
// `mediaType` and `extension` point at static texts.
int ProbePictureHeader(const unsigned char* bytes, int64_t length, const char** mediaType, const char** extension,
                       int32_t* width, int32_t* height);

// 1 with the size from a WebP file's first chunk ("VP8 ", "VP8L", "VP8X"); 0 otherwise.
// No size limits are applied.
int ReadWebpSize(const unsigned char* bytes, int64_t length, int64_t* width, int64_t* height);
