// Hashing of 64-bit keys shared by the kernel families.
#pragma once

#include <cstdint>

namespace vaxo {

// splitmix64's finaliser: every input bit moves every output bit.
inline std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

}  // namespace vaxo
