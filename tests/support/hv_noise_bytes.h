// hv_noise_bytes.h - bytes no compression, encoding or de-duplication step can
// pass off as others: an xorshift stream from a seed. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hvtest {

inline std::string NoiseBytes(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    if (seed == 0) seed = 2463534242u;
    for (size_t i = 0; i < size; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        s[i] = static_cast<char>(seed);
    }
    return s;
}

}  // namespace hvtest
