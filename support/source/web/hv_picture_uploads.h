// hv_picture_uploads.h - the request's uploaded files as the records the mail library's
// inline-picture extraction reads.
#pragma once

#include <vector>

#include "mail/hv_inline_pictures.h"

struct WebRequest;

// Fills records (linked in arrival order) that point into the request's uploads; they
// stay valid while the request lives. Returns the first record, or null when none.
const PictureUpload* CollectPictureUploads(const WebRequest* request, std::vector<PictureUpload>* records);
