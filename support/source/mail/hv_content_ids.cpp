// hv_content_ids.cpp - minting and testing Content-IDs; SHA-256 in hex.
#include "mail/hv_content_ids.h"

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_picture_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

// A prefix of 4, 24 hex digits, "@" and these 11 characters make an ID of 40; MintMessageContentId
// rejects any length but kMessageContentIdLength.
static_assert(sizeof(HV_MAIL_PSEUDO_DOMAIN) - 1 == 11, "the pseudo-domain has 11 characters");

namespace {

const char kHex[] = "0123456789abcdef";

// Twelve random bytes become 24 hex digits, A7 for instance giving "a7". out is empty after every
// failure, so no partial ID is left in it.
bool Mint(const char* prefix, char out[kMintedIdBuffer])
{
    unsigned char random[12];
    out[0] = 0;
    if (RAND_bytes(random, sizeof random) != 1) return false;
    char hex[25];
    for (int i = 0; i < 12; i++) {
        hex[2 * i] = kHex[random[i] >> 4];
        hex[2 * i + 1] = kHex[random[i] & 15];
    }
    hex[24] = 0;
    int n = snprintf(out, kMintedIdBuffer, "%s%s@%s", prefix, hex, HV_MAIL_PSEUDO_DOMAIN);
    // Message IDs go through the picture test too, so a stricter IsPictureContentId can also stop
    // them from being minted.
    if (n <= 0 || n >= kMintedIdBuffer - 1 || !IsAddressLikeId(out) ||
        !IsPictureContentId(out, static_cast<size_t>(n))) {
        out[0] = 0;
        return false;
    }
    return true;
}

}  // namespace

int IsAddressLikeId(const char* text)
{
    if (!text) return 0;
    // Reads at most 129 bytes, enough to tell that a text is longer than 128.
    size_t n = strnlen(text, 129);
    if (n < 3 || n > 128) return 0;
    // at == n means that no "@" has been seen. This refuses a second one and confines "_" to the
    // part before it: "a_b@c" passes, "a@b_c" does not.
    size_t at = n;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '@') {
            if (at != n || i == 0 || i == n - 1) return 0;
            at = i;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  (c == '_' && at == n);
        if (!ok) return 0;
    }
    return at != n;
}

int MintPictureContentId(char out[kMintedIdBuffer])
{
    return Mint("hvi.", out) ? 1 : 0;
}

// Returns the length or -1, whereas MintPictureContentId returns 1 or 0.
int MintMessageContentId(char out[kMintedIdBuffer])
{
    if (!Mint("hvm.", out)) return -1;
    if (strlen(out) != static_cast<size_t>(kMessageContentIdLength)) {
        out[0] = 0;
        return -1;
    }
    return kMessageContentIdLength;
}

int Sha256Hex(const void* bytes, int64_t length, char out[65])
{
    if (out) out[0] = 0;
    if (!out || length < 0 || (!bytes && length > 0)) return -1;
    unsigned char digest[32];
    unsigned int size = 0;
    // Gives EVP_Digest a valid address for empty input, where bytes may be null.
    static const unsigned char kNothing = 0;
    if (EVP_Digest(length ? bytes : &kNothing, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr) !=
            1 ||
        size != 32)
        return -1;
    for (int i = 0; i < 32; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[64] = 0;
    return 64;
}

int ComputeAttachmentSha256(AttachmentPart* part)
{
    if (!part) return 0;
    // Dropped before anything can fail, so a digest of earlier content does not outlive a call
    // that returns 0.
    part->sha256.Free();
    if (part->content.Length() <= 0) return 0;
    char hex[65];
    if (Sha256Hex(part->content.CStr(), part->content.Length(), hex) != 64) return 0;
    part->sha256.Assign(hex, 64);
    if (part->sha256.Failed()) {
        part->sha256.Free();
        return 0;
    }
    return 1;
}

int ContentReferencesCid(const char* content, int64_t length, const char* cid)
{
    if (!content || length <= 0 || !cid || !IsAddressLikeId(cid)) return 0;
    char pattern[143];
    // At most 9 + 128 + 1 characters plus the terminating zero, 139 of the 143 bytes. The closing
    // quote keeps an ID from matching a longer one that begins with it.
    int n = snprintf(pattern, sizeof pattern, "src=\"cid:%s\"", cid);
    if (n <= 0 || n >= static_cast<int>(sizeof pattern)) return 0;
    const char* p = content;
    const char* end = content + length;
    while (end - p >= n) {
        // Looks only at starts with room for the whole pattern: with 200 bytes left and n = 50,
        // the first 151. The memcmp below therefore stays within the content.
        const void* hit = memchr(p, pattern[0], static_cast<size_t>(end - p - n + 1));
        if (!hit) return 0;
        p = static_cast<const char*>(hit);
        if (memcmp(p, pattern, static_cast<size_t>(n)) == 0) return 1;
        p++;
    }
    return 0;
}
