// hv_picture_uploads.cpp - CollectPictureUploads.
#include "web/hv_picture_uploads.h"

#include "web/hv_web_request.h"

// Builds one record per upload in the caller's vector and chains them, so growing or destroying
// that vector afterwards invalidates the chain.
const PictureUpload* CollectPictureUploads(const WebRequest* request, std::vector<PictureUpload>* records)
{
    records->clear();
    if (!request) return nullptr;
    records->reserve(request->form.uploads.size());
    for (const UploadedFile* file : request->form.uploads)
        records->push_back(PictureUpload{file->fileName, file->size, &file->content, nullptr});
    // Linked once all records exist, at their final addresses.
    for (size_t i = 0; i + 1 < records->size(); i++) (*records)[i].next = &(*records)[i + 1];
    return records->empty() ? nullptr : &(*records)[0];
}
