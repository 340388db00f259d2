// hv_quote_shingles.h - words, word hashes and five-word shingles for quote matching,
// and the hash set of the shingles of a ticket's earlier texts.
//
// A word is a run of ASCII letters and digits and well-formed UTF-8 characters other
// than the Unicode spaces; character references between words are skipped. Words
// are hashed with 64-bit FNV-1a over their lower-cased bytes. The set's slot hash is
// keyed with one process-wide random key so that crafted texts cannot aim at a slot.
#pragma once

#include "mail/hv_html_buffers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The length of the well-formed UTF-8 sequence at s (2 to 4), 0 when malformed;
// *cp receives its code point.
inline size_t WellFormedUtf8(const unsigned char* s, size_t n, uint32_t* cp)
{
    unsigned char b = s[0];
    size_t len;
    uint32_t v, min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, v = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

inline bool IsQuoteSpace(uint32_t cp)
{
    return cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

inline bool IsAsciiWordByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a character reference at s[0] == '&', 0 when there is none.
size_t CharacterReferenceLength(const char* s, size_t n);

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Calls word(start, end, hash) for every word of s[0, n), in order; without kHash
// the hash passed is 0 (counting words needs no hashing).
template <bool kHash = true, class OnWord> void ForEachQuoteWord(const char* s, size_t n, OnWord word)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        unsigned char b = u[i];
        if (b == '&') {
            size_t r = CharacterReferenceLength(s + i, n - i);
            i += r ? r : 1;
            continue;
        }
        size_t len = 1;
        uint32_t cp = 0;
        bool isWord = IsAsciiWordByte(b);
        if (b >= 0x80) {
            len = WellFormedUtf8(u + i, n - i, &cp);
            isWord = len != 0 && !IsQuoteSpace(cp);
            if (len == 0) len = 1;
        }
        if (!isWord) {
            i += len;
            continue;
        }
        size_t start = i;
        uint64_t h = kFnvOffset;
        for (;;) {
            if (kHash) {
                for (size_t k = 0; k < len; k++) {
                    unsigned char c = u[i + k];
                    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
                    h = (h ^ c) * kFnvPrime;
                }
            }
            i += len;
            if (i >= n) break;
            b = u[i];
            if (IsAsciiWordByte(b)) {
                len = 1;
            } else if (b >= 0x80 && (len = WellFormedUtf8(u + i, n - i, &cp)) != 0 && !IsQuoteSpace(cp)) {
            } else {
                break;
            }
        }
        word(start, i, kHash ? h : 0);
    }
}

// Five word hashes, in order, combined into one value that is never 0.
inline uint64_t CombineShingle(const uint64_t* h5)
{
    uint64_t s = 0x243F6A8885A308D3ull;
    for (int k = 0; k < 5; k++) {
        s ^= h5[k];
        s *= 0x9E3779B97F4A7C15ull;
        s ^= s >> 29;
    }
    return s ? s : 1;
}

// The process-wide key: drawn once from the random source (time and clock when it
// fails); racing first calls may each draw one, and every call reads it once.
uint64_t QuoteShingleKey();
// Replaces the key (tests show that results do not depend on it).
void SetQuoteShingleKey(uint64_t key);

// Open addressing with linear probing; 0 marks a free slot.
class ShingleSet {
public:
    ShingleSet() = default;
    ~ShingleSet() { free(slots_); }
    ShingleSet(const ShingleSet&) = delete;
    ShingleSet& operator=(const ShingleSet&) = delete;

    // Sized once: a power of two, at least 64 and twice the count, at most 2^28.
    bool Init(size_t count, uint64_t key);
    void Insert(uint64_t shingle);
    bool Contains(uint64_t shingle) const;
    // Asks for the shingle's first slot ahead of use: the set is far larger than
    // the caches, so lookups run a batch behind their prefetches.
    void Prefetch(uint64_t shingle) const
    {
        if (slots_) __builtin_prefetch(slots_ + Slot(shingle));
    }
    size_t size() const { return used_; }

private:
    size_t Slot(uint64_t shingle) const
    {
        uint64_t x = shingle ^ key_;
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return static_cast<size_t>(x) & mask_;
    }
    uint64_t* slots_ = nullptr;  // calloc'ed: large sets arrive as zero pages
    size_t capacity_ = 0;
    size_t mask_ = 0;
    size_t used_ = 0;
    uint64_t key_ = 0;
};
