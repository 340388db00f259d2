// hv_attachment_store.h - storing one attachment (its row, its blocks, its
// digest, or a reference to an earlier copy of the same bytes in the ticket)
// and removing half-stored attachments and messages.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

class SupportStore;

// Stores one part of message mid of ticket qid.  The row's attrole is the
// part's own role (1 only for the source copy of a mail); an inline part
// never reuses an earlier copy.  A file over kAttachmentSizeLimit is refused
// before any statement (it could never be read back).  *newId is 0 first; on
// success it and *lastAttachId (may be null) receive the new id.  1 stored,
// 0 not stored (nothing of it left behind unless the clean-up failed too).
int32_t StoreAttachment(SupportStore* store, CDBU* connection, uint64_t mid, uint64_t qid, int64_t adddate,
                        const AttachmentPart* part, uint64_t* lastAttachId, uint64_t* newId);

// After an insert whose outcome is unknown: deletes the message's attachments
// of that size and name above lastAttachId, blocks first (mid 0: nothing).
void RemovePartialAttachments(CDBU* connection, uint64_t mid, uint64_t size, const TextBuffer* filename,
                              uint64_t lastAttachId);
// Deletes one attachment's blocks, then its row.  1 done (attachid 0 too), 0 a delete failed.
int32_t DeleteAttachmentWithBlocks(CDBU* connection, uint64_t attachid);
// Deletes a message's attachment blocks, its attachments and the message.
// 1 done (mid 0 too), 0 at the first failed delete.
int32_t RemoveIncompleteMessage(CDBU* connection, uint64_t mid);
