// hv_inline_pictures.h - ExtractInlinePictures: pictures uploaded beside typed rich text
// become picture attachments with minted Content-IDs, and the HTML is rewritten to them.
//
// The agent and portal editors upload each picture as a file named with a marker
// ("hvinline-" + 8 hex digits + "-" + 1 to 3 digits + ".png"/".jpg"/".gif") and refer
// to it as "cid:" + the marker without its extension. The uploaded files reach this
// code as PictureUpload records, which the web side fills from its own upload list,
// so the mail library needs nothing of the web front end.
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"
#include "mail/hv_mail_counters.h"

struct ChunkBuffer;
struct TextBuffer;

// One uploaded file as the request received it; `next` links them in arrival order.
struct PictureUpload {
    const char* fileName;
    int64_t size;
    const ChunkBuffer* content;
    const PictureUpload* next;
};

struct PictureLimits {
    int32_t maxPictures;
    int64_t maxBytesEach;
    int64_t maxBytesTotal;
};

enum PictureFailure : int32_t {
    kPictureOk = 0,
    kPictureMissing = 1,   // not uploaded, or two uploads with the same marker
    kPictureDamaged = 2,   // not a whole PNG, JPEG or GIF within the size rules, or empty
    kPictureTooLarge = 3,  // above the per-picture byte limit
    kPictureTooMany = 4,   // one picture (or marker) too many
    kPictureTotal = 5,     // all pictures together above the total byte limit
    kPictureNotAdded = 6,  // copying, Content-ID or storage failure, or no longer referenced
};

enum PictureMode : int32_t {
    kPicturesAllOrNothing = 1,
    kPicturesBestEffort = 2,
};

constexpr int32_t kPictureMarkerMax = 40;

// 1 when name is a marker; its key (the name without extension) goes to out when
// out is given and large enough (else 0).
int ParseInlinePictureMarker(const char* name, char* out, int32_t outSize);

// Rewrites html (replaced on success) with "cid:" references to new pictures appended
// to `pictures`. `uploads` may be null (nothing uploaded). Mode 1 fails on the first
// refused picture, mode 2 leaves refused pictures out and counts them in skipped.
// Returns the number of pictures added, or -1 (bad arguments, a failure in mode 1,
// a sanitizer failure); on -1 every picture this call added is removed again.
// failedName (mode 1), skipped, reason and counters are optional outputs.
int ExtractInlinePictures(const PictureUpload* uploads, TextBuffer* html, AttachmentPartList* pictures,
                          const PictureLimits* limits, int32_t mode, int32_t* skipped, TextBuffer* failedName,
                          int32_t* reason, hvmail_rich_counters* counters);
