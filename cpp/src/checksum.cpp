// Row texts, MD5 and the 128-bit sum behind the table checksums.
#include "vaxo/checksum.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vaxo/parallel.hpp"

namespace vaxo {

namespace {

// ---------------------------------------------------------------- MD5

constexpr std::uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) |
           (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// The four auxiliary functions of RFC 1321, section 3.4.
inline std::uint32_t md5_f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t md5_g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t md5_h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t md5_i(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One round of 16 steps; step i reads message word (first + stride * i) mod 16.
template <std::uint32_t (*Fn)(std::uint32_t, std::uint32_t, std::uint32_t), int Round, int First, int Stride>
inline void md5_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t m[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int step = 16 * Round + i;
        std::uint32_t next = b + rotl(a + Fn(b, c, d) + kMd5Sines[step] + m[(First + Stride * i) % 16],
                                      kMd5Shifts[step]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
}

// Folds one 64-byte block into the state (RFC 1321, section 3.4).
void md5_block(std::uint32_t state[4], const std::uint8_t* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    md5_round<md5_f, 0, 0, 1>(a, b, c, d, m);
    md5_round<md5_g, 1, 1, 5>(a, b, c, d, m);
    md5_round<md5_h, 2, 5, 3>(a, b, c, d, m);
    md5_round<md5_i, 3, 0, 7>(a, b, c, d, m);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---------------------------------------------------------------- sums

// An unsigned 128-bit integer; addition wraps modulo 2^128.
struct U128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    U128& operator+=(const U128& o) {
        std::uint64_t lo_sum = lo + o.lo;
        hi += o.hi + (lo_sum < lo ? 1u : 0u);
        lo = lo_sum;
        return *this;
    }
};

// The digest read as one unsigned big-endian integer.
U128 big_endian_value(const std::array<std::uint8_t, 16>& digest) {
    U128 v;
    for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | digest[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | digest[static_cast<std::size_t>(i)];
    return v;
}

// Lowercase hexadecimal digits without leading zeros, as Python's format(v, "x").
std::string to_hex(const U128& v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t word = half == 0 ? v.hi : v.lo;
        for (int shift = 60; shift >= 0; shift -= 4) {
            unsigned nibble = static_cast<unsigned>((word >> shift) & 0xfu);
            if (nibble != 0) started = true;
            if (started) out.push_back(kDigits[nibble]);
        }
    }
    return started ? out : std::string("0");
}

// ---------------------------------------------------------------- row text

template <class T>
inline T load(const ChecksumColumn& col, std::size_t row) {
    T value;
    std::memcpy(&value, col.data + static_cast<std::ptrdiff_t>(row) * col.stride, sizeof(T));
    return value;
}

template <class Int>
inline void append_integer(std::string& out, Int value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// A fixed-width cell as numpy reads it: trailing NULs are padding.
void append_fixed_bytes(std::string& out, const ChecksumColumn& col, std::size_t row) {
    const char* cell = col.data + static_cast<std::ptrdiff_t>(row) * col.stride;
    std::size_t length = col.width;
    while (length > 0 && cell[length - 1] == '\0') --length;
    out.append(cell, length);
}

void append_cell(std::string& out, const ChecksumColumn& col, std::size_t row) {
    switch (col.kind) {
        case CellKind::Int64:
            append_integer(out, load<std::int64_t>(col, row));
            break;
        case CellKind::UInt64:
            append_integer(out, load<std::uint64_t>(col, row));
            break;
        case CellKind::Bool:
            out.append(load<std::uint8_t>(col, row) ? "True" : "False");
            break;
        case CellKind::Float64: {
            char buf[kFloat64TextMax];
            out.append(buf, format_float64(load<double>(col, row), buf));
            break;
        }
        case CellKind::Text: {
            TextCell cell = load<TextCell>(col, row);
            out.append(cell.data, cell.size);
            break;
        }
        case CellKind::Bytes:
            append_fixed_bytes(out, col, row);
            break;
    }
}

}  // namespace

std::size_t format_float64(double x, char* out) {
    char* p = out;
    if (std::isnan(x)) {
        // Python writes every NaN, whatever its sign bit, as "nan".
        std::memcpy(p, "nan", 3);
        return 3;
    }
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    if (std::isinf(x)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (x == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    // The shortest digits that read back as x, closest to x: the digits
    // Python's repr takes from dtoa mode 0.
    char sci[kFloat64TextMax];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    char digits[20];
    int n_digits = 0;
    const char* q = sci;
    for (; q < res.ptr && *q != 'e'; ++q) {
        if (*q != '.') digits[n_digits++] = *q;
    }
    ++q;  // past 'e'
    bool negative_exp = *q == '-';
    ++q;  // past the exponent's sign
    int exp10 = 0;
    for (; q < res.ptr; ++q) exp10 = exp10 * 10 + (*q - '0');
    if (negative_exp) exp10 = -exp10;

    // Python's repr: the value is 0.d1d2... * 10^decpt; scientific notation
    // below 1e-4 and from 1e16 on, else plain digits with at least ".0".
    const int decpt = exp10 + 1;
    const auto copy_digits = [&p, &digits](int from, int to) {
        std::memcpy(p, digits + from, static_cast<std::size_t>(to - from));
        p += to - from;
    };
    if (decpt <= -4 || decpt > 16) {
        *p++ = digits[0];
        if (n_digits > 1) {
            *p++ = '.';
            copy_digits(1, n_digits);
        }
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        int magnitude = exp10 < 0 ? -exp10 : exp10;
        if (magnitude < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, magnitude).ptr;
    } else if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = decpt; i < 0; ++i) *p++ = '0';
        copy_digits(0, n_digits);
    } else if (decpt >= n_digits) {
        copy_digits(0, n_digits);
        for (int i = n_digits; i < decpt; ++i) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    } else {
        copy_digits(0, decpt);
        *p++ = '.';
        copy_digits(decpt, n_digits);
    }
    return static_cast<std::size_t>(p - out);
}

std::array<std::uint8_t, 16> md5(const void* data, std::size_t n) {
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t full = n / 64 * 64;
    for (std::size_t off = 0; off < full; off += 64) md5_block(state, bytes + off);

    // Padding: 0x80, zeros up to 56 mod 64, then the bit length, little-endian.
    std::uint8_t tail[128] = {};
    std::size_t rest = n - full;
    if (rest) std::memcpy(tail, bytes + full, rest);
    tail[rest] = 0x80;
    std::size_t tail_len = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(n) * 8u;
    for (int i = 0; i < 8; ++i) {
        tail[tail_len - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    md5_block(state, tail);
    if (tail_len == 128) md5_block(state, tail + 64);

    std::array<std::uint8_t, 16> digest{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            digest[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (8 * k));
        }
    }
    return digest;
}

std::string frame_checksum(const std::vector<ChecksumColumn>& columns,
                           std::size_t n_rows, std::size_t workers) {
    workers = std::max<std::size_t>(1, std::min({workers, n_rows, available_cores()}));
    std::vector<U128> partial(workers);
    parallel_for(n_rows, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::string text;
        U128 sum;
        for (std::size_t row = begin; row < end; ++row) {
            text.clear();
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (c) text.push_back('|');
                append_cell(text, columns[c], row);
            }
            sum += big_endian_value(md5(text.data(), text.size()));
        }
        partial[w] = sum;
    });
    U128 total;
    for (const U128& s : partial) total += s;
    return to_hex(total);
}

}  // namespace vaxo
