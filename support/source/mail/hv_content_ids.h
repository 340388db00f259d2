// hv_content_ids.h - Content-IDs the service mints, the address-like id test, and the
// SHA-256 digests kept beside picture and attachment bytes.
//
// Minted ids are "hvi." (pictures of typed replies) or "hvm." (pictures stored from
// mail), 24 lower-case hex digits from the system's random generator, "@" and the
// private pseudo-domain, so that every id the service made looks alike.
#pragma once

#include <cstdint>

struct AttachmentPart;

constexpr int32_t kMintedIdBuffer = 129;
constexpr int32_t kMessageContentIdLength = 40;

// 3 to 128 characters, exactly one "@" neither first nor last; letters, digits, "-",
// "." and, before the "@" only, "_".
int IsAddressLikeId(const char* text);

// "hvi.<24 hex>@<pseudo-domain>" into out (129 bytes); 1, or 0 with out empty.
int MintPictureContentId(char out[kMintedIdBuffer]);
// "hvm.<24 hex>@<pseudo-domain>"; 40 (its length), or -1 with out empty.
int MintMessageContentId(char out[kMintedIdBuffer]);

// 64 lower-case hex digits and a NUL into out; 64, or -1 (negative length, null bytes
// with a positive length, digest failure).
int Sha256Hex(const void* bytes, int64_t length, char out[65]);
// Sets the part's sha256 text from its bytes; 1 when set, 0 (text empty) otherwise.
int ComputeAttachmentSha256(AttachmentPart* part);

// 1 when content holds the exact bytes src="cid:<cid>"; 0 also for a null or
// not address-like cid, a length of 0 or less, or a pattern of 143 characters or more.
int ContentReferencesCid(const char* content, int64_t length, const char* cid);
