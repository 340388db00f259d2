// hv_content_rows.h - the build's working context and the rules that turn a
// message's parts into picture, file, quoted and source rows within the limits.
//
// The sanitizer calls hvmail_picture_callback for every picture of the content; it
// stores each distinct picture once under a minted id. Refused pictures are counted,
// never failures: only exhausted memory or a failed digest sets `failed`.
#pragma once

#include <cstdint>

#include "mail/hv_content_ids.h"
#include "mail/hv_converter_records.h"

struct TextBuffer;

enum hvmail_candidate_state {
    kCandidateUntried = 0,
    kCandidatePicture = 1,  // stored as a new picture
    kCandidateMatched = 2,  // matched to a stored picture
    kCandidateNotPicture = 3,
    kCandidateOverLimits = 4,
};

struct hvmail_candidate {
    const hvmail_part* part;
    int32_t seen;  // referenced during the reply scan pass
    int32_t used;  // referenced by the content
    int32_t state;
    int32_t picture;  // index into pictures for states 1 and 2
    int32_t hashdone;
    char sha256hex[65];
};

struct hvmail_picture {
    char id[kMintedIdBuffer];
    char sha256hex[65];
    int64_t length;  // -1 once dropped
    int32_t width;
    int32_t height;
};

struct hvmail_build_ctx {
    hvmail_candidate candidates[HVMAIL_PARTS_MAX];
    int32_t candidatecount;
    hvmail_picture pictures[HVMAIL_IMG_COUNT_MAX];
    int32_t picturecount;
    int64_t picturebytes;
    int64_t rowbytes;
    int32_t failed;
    int32_t scanonly;
    hvmail_result* result;
};

// The sanitizer's resolve_source for the build: kind 1 a cid reference, 2 a data URI.
int hvmail_picture_callback(void* ctx, int kind, const char* bytes, int64_t length, TextBuffer* src, int* width,
                            int* height, TextBuffer* alt);
// The note pass answers only references to pictures minted for this content.
int hvmail_note_pass_callback(void* ctx, int kind, const char* bytes, int64_t length, TextBuffer* src, int* width,
                              int* height, TextBuffer* alt);
// 1 with the decoded picture bytes in out, or 0.
int hvmail_decode_data_uri(const char* text, int64_t length, TextBuffer* out);
int hvmail_add_picture(hvmail_build_ctx* ctx, const char* bytes, int64_t length, const char* sha256hex,
                       const char* mime, const char* extension, int32_t width, int32_t height);
int hvmail_add_file_row(hvmail_build_ctx* ctx, hvmail_candidate* candidate, int32_t* fileCounter, int quoted);
int hvmail_add_source_row(hvmail_build_ctx* ctx, const char* text, int64_t length, const char* name, const char* mime);
hvmail_row* hvmail_rows_add(hvmail_build_ctx* ctx, hvmail_row_list* list, const char* filename, const char* mime,
                            const char* bytes, int64_t length, const char* contentid, const char* sha256hex,
                            int32_t source, int32_t quotedonly);
// C1 pairs (C2 80..C2 9F) that Windows-1252 defines, as the characters it gives them:
// 0 none (out untouched), 1 repaired into out, -1 out of memory.
int hvmail_repair_c1(const char* text, int64_t length, TextBuffer* out);
// Cuts the text to at most `limit` bytes ending in " [...]": 0 not needed, 1 cut, -1.
int hvmail_cut_text(TextBuffer* text, int32_t limit);
// The candidate's SHA-256 (computed once); false sets ctx->failed.
bool HashCandidate(hvmail_build_ctx* ctx, hvmail_candidate* candidate);
// 1 when the id has the shape of an id the service minted ("hvi."/"hvm.").
int IsServiceMintedId(const char* id, int64_t length);
