// hv_quote_shingles.cpp - character references between words, the process-wide set
// key and the shingle set.
#include "mail/hv_quote_shingles.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>

namespace {

// Supplies what the header's inline code needs from outside: the length of character references,
// one key shared by the process, and the storage and probing of ShingleSet. The key is drawn on
// first use and kept in an atomic, where 0 means none is set. A set takes its own copy of the key
// in Init, so replacing the shared one later does not disturb sets already filled.
std::atomic<uint64_t> g_shingleKey{0};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint64_t DrawKey()
{
    uint64_t key = 0;
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) == 1)
        for (unsigned char b : bytes) key = (key << 8) | b;
    // Reached when RAND_bytes fails or yields 0; the result must not be 0, or the next call would
    // draw again.
    if (key == 0) {
        timespec wall = {}, mono = {};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        key = static_cast<uint64_t>(wall.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(wall.tv_nsec) << 20 ^
              static_cast<uint64_t>(mono.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(clock());
        if (key == 0) key = 0x5851F42D4C957F2Dull;
    }
    return key;
}

}  // namespace

size_t CharacterReferenceLength(const char* s, size_t n)
{
    // Starts behind the '&', which the caller has checked. Only the form is tested, not the name
    // or number: "&amp;" and "&#39;" give 5, while "&a;" (one letter) and "&amp" (no semicolon)
    // give 0.
    size_t i = 1;
    if (i < n && s[i] == '#') {
        i++;
        bool hex = i < n && (s[i] == 'x' || s[i] == 'X');
        if (hex) i++;
        size_t from = i;
        size_t most = hex ? 6 : 7;
        while (i < n && i - from < most && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) i++;
        if (i == from) return 0;
    } else {
        if (i >= n || !IsLetter(s[i])) return 0;
        size_t from = i;
        while (i < n && i - from < 10 && (IsLetter(s[i]) || IsDigit(s[i]))) i++;
        if (i - from < 2) return 0;
    }
    return i < n && s[i] == ';' ? i + 1 : 0;
}

uint64_t QuoteShingleKey()
{
    uint64_t key = g_shingleKey.load(std::memory_order_acquire);
    if (key) return key;
    key = DrawKey();
    g_shingleKey.store(key, std::memory_order_release);
    return key;
}

void SetQuoteShingleKey(uint64_t key)
{
    // Storing 0 makes the next QuoteShingleKey call draw a new key.
    g_shingleKey.store(key, std::memory_order_release);
}

bool ShingleSet::Init(size_t count, uint64_t key)
{
    // A count of 100 gives 256 slots. The size must be a power of two, because mask_ is used in
    // place of a modulo.
    size_t capacity = 64;
    while (capacity < count * 2 && capacity < (static_cast<size_t>(1) << 28)) capacity *= 2;
    free(slots_);
    slots_ = static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t)));
    // After a failed calloc the capacity of 0 makes Insert and Contains return at once.
    capacity_ = slots_ ? capacity : 0;
    mask_ = capacity - 1;
    used_ = 0;
    key_ = key;
    return slots_ != nullptr;
}

void ShingleSet::Insert(uint64_t shingle)
{
    // One slot always stays free, 63 of 64 at most being used, because the probe loops end only at
    // a match or a free slot.
    if (used_ + 1 >= capacity_) return;  // full: a bounded set keeps what it has
    size_t i = Slot(shingle);
    while (slots_[i]) {
        if (slots_[i] == shingle) return;
        i = (i + 1) & mask_;
    }
    slots_[i] = shingle;
    used_++;
}

bool ShingleSet::Contains(uint64_t shingle) const
{
    if (!capacity_) return false;
    size_t i = Slot(shingle);
    while (slots_[i]) {
        if (slots_[i] == shingle) return true;
        i = (i + 1) & mask_;
    }
    return false;
}
