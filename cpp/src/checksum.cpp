// Row texts, MD5 and the 128-bit sum behind the table checksums.
#include "vaxo/checksum.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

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

constexpr std::uint32_t kMd5Start[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) |
           (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// The four auxiliary functions of RFC 1321, section 3.4, on words or lanes
// (results through a reference: lanes never pass by value between functions).
template <class W> [[gnu::always_inline]] inline void md5_f(W& out, const W& x, const W& y, const W& z) { out = z ^ (x & (y ^ z)); }
template <class W> [[gnu::always_inline]] inline void md5_g(W& out, const W& x, const W& y, const W& z) { out = y ^ (z & (x ^ y)); }
template <class W> [[gnu::always_inline]] inline void md5_h(W& out, const W& x, const W& y, const W& z) { out = x ^ y ^ z; }
template <class W> [[gnu::always_inline]] inline void md5_i(W& out, const W& x, const W& y, const W& z) { out = y ^ (x | ~z); }

// One round of 16 steps over G states at once (their chains interleave);
// step i reads message word (first + stride * i) mod 16.
template <class W, int G, void (*Fn)(W&, const W&, const W&, const W&), int Round, int First, int Stride>
[[gnu::always_inline]] inline void md5_round(W a[G], W b[G], W c[G], W d[G], const W m[G][16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int step = 16 * Round + i;
        const int shift = kMd5Shifts[step];
        for (int g = 0; g < G; ++g) {
            W mixed;
            Fn(mixed, b[g], c[g], d[g]);
            const W x = a[g] + mixed + kMd5Sines[step] + m[g][(First + Stride * i) % 16];
            const W next = b[g] + ((x << shift) | (x >> (32 - shift)));
            a[g] = d[g];
            d[g] = c[g];
            c[g] = b[g];
            b[g] = next;
        }
    }
}

// Folds one 64-byte block (per lane) into each of G states (RFC 1321, section 3.4).
template <class W, int G>
[[gnu::always_inline]] inline void md5_compress(W state[G][4], const W m[G][16]) {
    W a[G], b[G], c[G], d[G];
    for (int g = 0; g < G; ++g) {
        a[g] = state[g][0];
        b[g] = state[g][1];
        c[g] = state[g][2];
        d[g] = state[g][3];
    }
    md5_round<W, G, md5_f<W>, 0, 0, 1>(a, b, c, d, m);
    md5_round<W, G, md5_g<W>, 1, 1, 5>(a, b, c, d, m);
    md5_round<W, G, md5_h<W>, 2, 5, 3>(a, b, c, d, m);
    md5_round<W, G, md5_i<W>, 3, 0, 7>(a, b, c, d, m);
    for (int g = 0; g < G; ++g) {
        state[g][0] += a[g];
        state[g][1] += b[g];
        state[g][2] += c[g];
        state[g][3] += d[g];
    }
}

void md5_block(std::uint32_t state[4], const std::uint8_t* block) {
    std::uint32_t m[1][16];
    for (int i = 0; i < 16; ++i) m[0][i] = load_le32(block + 4 * i);
    md5_compress<std::uint32_t, 1>(reinterpret_cast<std::uint32_t(*)[4]>(state), m);
}

// Appends MD5's padding to a message of n bytes at `end`: 0x80, zeros up to
// 56 mod 64, then the length in bits, little-endian. Writes at most 72 bytes;
// returns how many.
std::size_t md5_padding(std::uint8_t* end, std::size_t n) {
    const std::size_t padded = (n + 8) / 64 * 64 + 64;
    const std::size_t extra = padded - n;
    end[0] = 0x80;
    std::memset(end + 1, 0, extra - 9);
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8u;
    for (std::size_t i = 0; i < 8; ++i) end[extra - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return extra;
}

inline std::uint32_t byte_swap(std::uint32_t x) { return __builtin_bswap32(x); }

// The digest of a final state, read as one unsigned big-endian integer: the
// digest's bytes are the state words' bytes, little-endian.
HashSum digest_value(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    HashSum v;
    v.hi = (static_cast<std::uint64_t>(byte_swap(a)) << 32) | byte_swap(b);
    v.lo = (static_cast<std::uint64_t>(byte_swap(c)) << 32) | byte_swap(d);
    return v;
}

// ---------------------------------------------------------------- shortest float digits

// Python's repr takes from dtoa the shortest digits that read back as x and,
// among those, the closest to x (the even one of two equally close). They
// are found here with R. Giulietti's Schubfach method: the value and the two
// ends of its rounding interval are scaled by a 126-bit power of ten and
// rounded to odd, which decides exactly which decimals lie inside.

constexpr int kKMin = -324;
constexpr std::uint64_t kPow10Table[][2] = {
#include "pow10_table.inc"
};

// floor(q * log10(2)), floor(log10(3/4 * 2^q)) and floor(e * log2(10)) for
// the exponents met here (checked exhaustively by the table's generator).
inline int floor_log10_pow2(int q) { return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083) >> 41); }
inline int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083 - 274743187321) >> 41);
}
inline int floor_log2_pow10(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38); }

using U128 = unsigned __int128;

// g * cp / 2^127 rounded to odd, with g = g1 * 2^63 + g0.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
    const U128 x = static_cast<U128>(g0) * cp;
    const U128 y = static_cast<U128>(g1) * cp;
    const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + static_cast<std::uint64_t>(x >> 64);
    const std::uint64_t floor = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
    constexpr std::uint64_t kLow63 = (std::uint64_t{1} << 63) - 1;
    return floor | (((z & kLow63) + kLow63) >> 63);
}

// A decimal digits * 10^exponent; digits may end in zeros.
struct Decimal {
    std::uint64_t digits;
    int exponent;
};

// The shortest closest decimal of c * 2^q, c > 0 (after Giulietti's
// paper), looking for one digit fewer whenever at least two are in hand.
Decimal shortest_of(int q, std::uint64_t c) {
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    constexpr int kQMin = -1074;
    const std::uint64_t out = c & 1u;
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (c != kHidden || q == kQMin) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        // A power of two: the gap below is half the gap above.
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 2;
    const std::uint64_t* g = kPow10Table[k - kKMin];
    const std::uint64_t vb = round_to_odd(g[0], g[1], cb << h);
    const std::uint64_t vbl = round_to_odd(g[0], g[1], cbl << h);
    const std::uint64_t vbr = round_to_odd(g[0], g[1], cbr << h);
    const std::uint64_t s = vb >> 2;
    // The interval is narrower than 10 units of 10^k, so it holds at most one
    // multiple of 10: the only candidate with fewer digits than s.
    if (s >= 10) {
        const std::uint64_t sp10 = s / 10 * 10;
        const std::uint64_t tp10 = sp10 + 10;
        const bool low_in = vbl + out <= sp10 << 2;
        const bool high_in = (tp10 << 2) + out <= vbr;
        if (low_in != high_in) return {low_in ? sp10 : tp10, k};
    }
    const std::uint64_t t = s + 1;
    const bool low_in = vbl + out <= s << 2;
    const bool high_in = (t << 2) + out <= vbr;
    if (low_in != high_in) return {low_in ? s : t, k};
    // Both (or, by the interval's width, not neither) are in: the closer, even on a tie.
    const std::int64_t cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
    return {cmp < 0 || (cmp == 0 && (s & 1u) == 0) ? s : t, k};
}

// 10^k for k = 0 .. 20 (all exact as doubles).
constexpr double kPow10Double[21] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                                     1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};
// The doubles nearest to 10^-5 .. 10^14: where x lies against them tells floor(log10(x)) but
// for values next to a power of ten, which the digit count below takes care of.
constexpr double kPow10Near[20] = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,
                                   1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14};

constexpr std::uint64_t kPow10_15 = 1000000000000000u;

// An exponent that marks a decimal short_decimal did not find.
constexpr int kNoDecimal = -1000;

// The shortest closest decimal of x > 0 (`bits` its bits) when one of at
// most 15 significant digits lies in its rounding interval, for x from about
// 1e-6 to 1e15; false otherwise (and `out` has the exponent kNoDecimal).
// Measured data mostly has such values. The digits come as the integer
// 10^14 <= m < 10^15, with trailing zeros.
//
// x * 10^k has 15 digits before the point, and m is the integer nearest to
// it. The decimal m * 10^-k reads back as x exactly when m / 10^k, rounded
// to a double, is x: m and 10^k are exact doubles and the division rounds
// correctly, ties to even, as reading a decimal does. 15-digit decimals lie
// farther apart than the interval is wide (10^-15 > 2^-52 relative), so m is
// the only one the interval may hold, and a shorter decimal inside is m
// itself without its trailing zeros. The interval's half-width at this scale
// is below 0.12, so the rounded product x * 10^k is within 0.25 of a decimal
// inside and rounds to it. k comes from comparing x with the double nearest
// to 10^(e10 + 1), which is not below it here; a product rounded up to 10^15
// (x just below that double) stands for a decimal that reads back as it,
// not as x.
bool short_decimal(double x, std::uint64_t bits, Decimal& out) {
    out.exponent = kNoDecimal;
    // floor(log10(x)) is e10 or e10 + 1.
    const int e10 = floor_log10_pow2(static_cast<int>(bits >> 52) - 1023);
    if (static_cast<unsigned>(e10 + 6) > 19u) return false;
    const int k = 14 - e10 - (x >= kPow10Near[e10 + 6] ? 1 : 0);
    // The nearest integer to the product (it is positive, so adding one half and cutting rounds).
    const auto m = static_cast<std::int64_t>(x * kPow10Double[k] + 0.5);
    if (m >= static_cast<std::int64_t>(kPow10_15) || static_cast<double>(m) / kPow10Double[k] != x) return false;
    out = {static_cast<std::uint64_t>(m), -k};
    return true;
}

// The shortest closest decimal of a finite x > 0 that short_decimal has not found.
Decimal shortest_decimal(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>(bits >> 52);
    if (biased == 0) {
        // The two smallest subnormals: one digit fits either, chosen by
        // closeness (4.94e-324 and 9.88e-324).
        if (fraction == 1) return {5, -324};
        if (fraction == 2) return {1, -323};
        return shortest_of(-1074, fraction);
    }
    const std::uint64_t c = fraction | (std::uint64_t{1} << 52);
    const int q = biased - 1075;
    // Integers below 2^53 are their own shortest digits.
    if (q < 0 && q > -53) {
        const std::uint64_t whole = c >> -q;
        if (whole << -q == c) return {whole, 0};
    }
    return shortest_of(q, c);
}

// The digit values (0 to 9) of every number below 10^4 as four bytes, the
// first digit in the lowest byte.
struct FourDigits {
    std::uint32_t of[10000];
};

constexpr FourDigits four_digits() {
    FourDigits table{};
    for (std::uint32_t v = 0; v < 10000; ++v)
        table.of[v] = v / 1000 | (v / 100 % 10) << 8 | (v / 10 % 10) << 16 | (v % 10) << 24;
    return table;
}

constexpr FourDigits kFourDigits = four_digits();

// The eight digit values of v < 10^8, the first in the lowest byte.
inline std::uint64_t eight_digit_values(std::uint32_t v) {
    const std::uint32_t top = v / 10000;
    return kFourDigits.of[top] | std::uint64_t{kFourDigits.of[v - top * 10000]} << 32;
}

constexpr std::uint64_t kZeroChars = 0x3030303030303030u;

#if defined(__SSE2__)
// For 0 <= i <= 16, the bytes before byte i set.
struct ByteMasks {
    alignas(16) std::uint8_t below[17][16];
};

constexpr ByteMasks byte_masks() {
    ByteMasks masks{};
    for (int i = 0; i <= 16; ++i)
        for (int j = 0; j < 16; ++j) masks.below[i][j] = j < i ? 0xff : 0;
    return masks;
}

constexpr ByteMasks kByteMasks = byte_masks();

inline __m128i bytes_below(int i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kByteMasks.below[i]));
}

// Python's repr of x = d.digits * 10^d.exponent (10^14 <= d.digits < 10^15)
// when it is written without an exponent (1e-4 <= x < 1e16), into out (32
// bytes of room); 0 otherwise. The text is built in a vector register and
// stored whole, without jumps on the data: below 1, "0.000000" and the
// digits over it after the zeros; else the digits with the point put in
// after the integer part, and a "0" behind for when no digit follows.
inline std::size_t plain_short_decimal(const Decimal& d, char* out) {
    const int first_exponent = d.exponent + 14;  // of the first digit
    if (first_exponent < -4) return 0;
    // 15 digits and a zero: 8 digits, then 7 digits times ten (most
    // measured values have no more than 8 digits, and skip the second part).
    const auto high = static_cast<std::uint32_t>(d.digits / 10000000);
    const auto low = static_cast<std::uint32_t>(d.digits - std::uint64_t{high} * 10000000) * 10;
    const std::uint64_t low_digits = low != 0 ? eight_digit_values(low) : 0;
    const __m128i digits = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(eight_digit_values(high))),
                                              _mm_cvtsi64_si128(static_cast<long long>(low_digits)));
    const auto nonzero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()))) ^ 0xffffu;
    const int count = 32 - __builtin_clz(nonzero);  // up to the last nonzero digit (the first is one)
    const __m128i chars = _mm_or_si128(digits, _mm_set1_epi8('0'));

    // Below, `whole` is all ones for a text with an integer part, else 0:
    // choices made by masks, which the compiler does not turn into jumps.
    const int whole = ~(first_exponent >> 31);
    const int integer_digits = first_exponent + 1;
    const int point = 1 + ((integer_digits - 1) & whole);
    // The digits before the point, and each one after it a byte further on.
    const __m128i before = bytes_below(point);
    const __m128i with_point = _mm_or_si128(_mm_and_si128(before, chars), _mm_andnot_si128(before, _mm_slli_si128(chars, 1)));
    const __m128i zeros = _mm_set1_epi8('0');
    const __m128i fraction_start = _mm_setr_epi8('0', '.', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0');
    const __m128i whole_lanes = _mm_set1_epi32(whole);
    const __m128i first = _mm_or_si128(_mm_and_si128(whole_lanes, with_point), _mm_andnot_si128(whole_lanes, fraction_start));
    const __m128i second = _mm_or_si128(_mm_and_si128(whole_lanes, zeros), _mm_andnot_si128(whole_lanes, chars));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    out[point] = '.';
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ((16 & whole) | ((1 - first_exponent) & ~whole))), second);
    const int with_integer = integer_digits + 1 + std::max(count - integer_digits, 1);
    const int below_one = 1 - first_exponent + count;
    return static_cast<std::size_t>((with_integer & whole) | (below_one & ~whole));
}
#else
// Elsewhere every float takes the general layout.
inline std::size_t plain_short_decimal(const Decimal&, char*) { return 0; }
#endif

inline void store_digits(char* out, std::uint64_t values) {
    std::uint64_t chars = values + kZeroChars;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    chars = __builtin_bswap64(chars);
#endif
    std::memcpy(out, &chars, 8);
}

// Room, after the text's start, of the digit buffer: fixed-size copies read past the digits.
constexpr std::size_t kDigitRoom = 48;

// The significant digits of a decimal: `count` characters from `first`,
// without leading or trailing zeros; `exponent` is that of the last one.
struct DigitText {
    char chars[kDigitRoom];
    const char* first;
    int count;
    int exponent;
};

// Writes the digits of d (0 < d < 10^18) as blocks of 2, 8 and 8 digits and
// finds the first and last nonzero digits from the blocks' digit words.
void significant_digits(const Decimal& d, DigitText& out) {
    const std::uint64_t high = d.digits / 100000000;
    const auto top = static_cast<std::uint32_t>(d.digits / 10000000000000000u);
    const std::uint64_t middle = eight_digit_values(static_cast<std::uint32_t>(high - std::uint64_t{top} * 100000000));
    const std::uint64_t low = eight_digit_values(static_cast<std::uint32_t>(d.digits - high * 100000000));
    char* const c = out.chars;
    c[0] = static_cast<char>('0' + top / 10);
    c[1] = static_cast<char>('0' + top % 10);
    store_digits(c + 2, middle);
    store_digits(c + 10, low);
    // The branches are chosen by the data (16 or 17 digits): selected without jumps.
    const int first_top = top >= 10 ? 0 : 1;
    const int first_middle = 2 + __builtin_ctzll(middle | (std::uint64_t{1} << 63)) / 8;
    const int first_low = 10 + __builtin_ctzll(low | (std::uint64_t{1} << 63)) / 8;
    const int first = top != 0 ? first_top : (middle != 0 ? first_middle : first_low);
    const int end_low = 18 - __builtin_clzll(low | 1u) / 8;
    const int end_middle = 10 - __builtin_clzll(middle | 1u) / 8;
    const int end_top = top % 10 != 0 ? 2 : 1;
    const int end = low != 0 ? end_low : (middle != 0 ? end_middle : end_top);
    out.first = c + first;
    out.count = end - first;
    out.exponent = d.exponent + 18 - end;
}

// Copies 24 bytes: the longest digit run and more, in fixed-size moves.
inline void copy24(char* out, const char* from) { std::memcpy(out, from, 24); }

// Python's repr of any double (format_float64), for the values format_float
// does not write itself: kept out of line, so that the short path stays small.
[[gnu::noinline]] std::size_t format_any_float(double x, char* out) {
    if (std::isnan(x)) {
        // Python writes every NaN, whatever its sign bit, as "nan".
        std::memcpy(out, "nan", 3);
        return 3;
    }
    *out = '-';
    char* p = out + (std::signbit(x) ? 1 : 0);
    x = std::fabs(x);
    if (std::isinf(x)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (x == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    Decimal decimal;
    if (!short_decimal(x, bits, decimal)) decimal = shortest_decimal(x);
    DigitText text;
    significant_digits(decimal, text);
    const char* const digits = text.first;
    const int n = text.count;

    // Python's repr: the value is 0.d1d2... * 10^decpt; scientific notation
    // below 1e-4 and from 1e16 on, else plain digits with at least ".0".
    // Digits are copied 24 at a time and the text cut to its length after.
    const int decpt = text.exponent + n;
    if (decpt <= -4 || decpt > 16) {
        p[0] = digits[0];
        p[1] = '.';
        copy24(p + 2, digits + 1);
        p += n > 1 ? n + 1 : 1;
        const int exp10 = decpt - 1;
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        const int magnitude = exp10 < 0 ? -exp10 : exp10;
        if (magnitude < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, magnitude).ptr;
    } else if (decpt <= 0) {
        std::memcpy(p, "0.000", 5);
        p += 2 - decpt;
        copy24(p, digits);
        p += n;
    } else if (decpt >= n) {
        copy24(p, digits);
        std::memset(p + n, '0', 16);
        p += decpt;
        *p++ = '.';
        *p++ = '0';
    } else {
        copy24(p, digits);
        p[decpt] = '.';
        copy24(p + decpt + 1, digits + decpt);
        p += n + 1;
    }
    return static_cast<std::size_t>(p - out);
}

// short_decimal of |x|, for any x (`out` has the exponent kNoDecimal when none is found).
inline void short_decimal_of(double x, Decimal& out) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    short_decimal(std::fabs(x), bits & ~(std::uint64_t{1} << 63), out);
}

// Python's repr of x (format_float64), given short_decimal_of(x): short
// decimals written without an exponent take the inline path, every other
// value format_any_float.
inline std::size_t format_float(double x, const Decimal& decimal, char* out) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The sign is written and kept or overwritten, without a jump on it.
    *out = '-';
    char* const p = out + (bits >> 63);
    // 0 for a decimal not found (exponent kNoDecimal) or not written plain.
    const std::size_t length = plain_short_decimal(decimal, p);
    return length != 0 ? static_cast<std::size_t>(p - out) + length : format_any_float(x, out);
}

// ---------------------------------------------------------------- row text

template <class T>
inline T load(const ChecksumColumn& col, std::size_t row) {
    T value;
    std::memcpy(&value, col.data + static_cast<std::ptrdiff_t>(row) * col.stride, sizeof(T));
    return value;
}

// Copies n bytes; short texts (most cells) in two overlapping fixed-size moves, without a call.
inline void copy_text(char* out, const char* in, std::size_t n) {
    if (n <= 16 && n >= 4) {
        if (n >= 8) {
            std::memcpy(out, in, 8);
            std::memcpy(out + n - 8, in + n - 8, 8);
        } else {
            std::memcpy(out, in, 4);
            std::memcpy(out + n - 4, in + n - 4, 4);
        }
    } else {
        std::memcpy(out, in, n);
    }
}

// The longest texts of integers (20 chars) and of format_float64 (24 chars),
// and the bytes past a text's end that format_float64 may write over.
constexpr std::size_t kIntegerTextMax = 20;
constexpr std::size_t kFloatTextLongest = 24;
static_assert(kFloat64TextMax >= kFloatTextLongest);
// Room behind a row's text: the bytes a cell may write past its text and
// MD5's padding (at most 72 bytes).
constexpr std::size_t kRowSlack = std::max<std::size_t>({kFloat64TextMax, kPaddedTextMax, 72});

// The most chars a cell of a column of fixed-size cells adds to its row's
// text (a separator aside); text cells are measured one by one.
std::size_t widest_cell(const ChecksumColumn& col) {
    std::size_t widest = 0;
    switch (col.kind) {
        case CellKind::Int64:
        case CellKind::UInt64:
            widest = kIntegerTextMax;
            break;
        case CellKind::Bool:
            widest = 5;
            break;
        case CellKind::Float64:
            widest = kFloatTextLongest;
            break;
        case CellKind::Bytes:
            widest = col.width;
            break;
        case CellKind::Text:
            break;
        case CellKind::Coded:
            break;  // measured one by one, as texts
    }
    return col.missing != nullptr ? std::max(widest, col.missing_text.size) : widest;
}

// A fixed-width cell as numpy reads it: trailing NULs are padding.
inline std::size_t write_fixed_bytes(char* out, const ChecksumColumn& col, std::size_t row) {
    const char* cell = col.data + static_cast<std::ptrdiff_t>(row) * col.stride;
    std::size_t length = col.width;
    while (length > 0 && cell[length - 1] == '\0') --length;
    copy_text(out, cell, length);
    return length;
}

// Rows are written and hashed in tiles: the cells of one column are written
// into the texts of the tile's rows before the next column's, so each
// column is read in order and its kind is looked at once per tile.
constexpr std::size_t kTileRows = 256;

// Writes the cells of rows [first, first + n) of a column at the ends of the
// row texts, each after a separator unless it is the first column, and
// moves the ends on; a missing cell is written as the column's text for
// missing values. `write` writes one cell and returns its length.
template <bool Separator, bool Missing, class Write>
void append_cells(char** ends, std::size_t n, const ChecksumColumn& col, std::size_t first, Write& write) {
    for (std::size_t r = 0; r < n; ++r) {
        char* p = ends[r];
        if (Separator) *p++ = '|';
        if (Missing && col.missing[first + r]) {
            copy_text(p, col.missing_text.data, col.missing_text.size);
            p += col.missing_text.size;
        } else {
            p += write(p, first + r);
        }
        ends[r] = p;
    }
}

template <class Write>
void append_cells(char** ends, std::size_t n, const ChecksumColumn& col, std::size_t first, bool separator,
                  Write&& write) {
    const bool missing = col.missing != nullptr;
    if (separator && missing) append_cells<true, true>(ends, n, col, first, write);
    if (separator && !missing) append_cells<true, false>(ends, n, col, first, write);
    if (!separator && missing) append_cells<false, true>(ends, n, col, first, write);
    if (!separator && !missing) append_cells<false, false>(ends, n, col, first, write);
}

// The text of a Coded column's cell: texts[code], the last of them for code -1 (and for any code
// out of range, which another thread may have written into the codes since they were checked).
template <class Code>
inline TextCell coded_cell(const ChecksumColumn& col, std::size_t row) {
    const auto code = static_cast<std::size_t>(load<Code>(col, row));  // -1: the largest size_t
    return col.texts[code < col.n_texts ? code : col.n_texts];
}

// Calls `with` with a Code type of the Coded column's width (0 of type std::int8_t etc.).
template <class With>
void with_code_type(const ChecksumColumn& col, With&& with) {
    switch (col.width) {
        case 1:
            with(std::int8_t{0});
            break;
        case 2:
            with(std::int16_t{0});
            break;
        case 4:
            with(std::int32_t{0});
            break;
        default:
            with(std::int64_t{0});
            break;
    }
}

template <class Int>
inline std::size_t write_integer(char* out, Int value) {
    return static_cast<std::size_t>(std::to_chars(out, out + kIntegerTextMax, value).ptr - out);
}

// The float cells of rows [first, first + n) of a column (format_float):
// first every value's short decimal, then the texts. The first pass's long
// chains of dependent arithmetic, one a value, overlap there.
void append_floats(char** ends, std::size_t n, const ChecksumColumn& col, std::size_t first, bool separator) {
    Decimal decimals[kTileRows];
    for (std::size_t r = 0; r < n; ++r) short_decimal_of(load<double>(col, first + r), decimals[r]);
    append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
        return format_float(load<double>(col, row), decimals[row - first], p);
    });
}

void append_column(char** ends, std::size_t n, const ChecksumColumn& col, std::size_t column,
                   std::size_t first) {
    const bool separator = column > 0;
    switch (col.kind) {
        case CellKind::Int64:
            append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                return write_integer(p, load<std::int64_t>(col, row));
            });
            break;
        case CellKind::UInt64:
            append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                return write_integer(p, load<std::uint64_t>(col, row));
            });
            break;
        case CellKind::Bool:
            append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) -> std::size_t {
                if (load<std::uint8_t>(col, row)) {
                    std::memcpy(p, "True", 4);
                    return 4;
                }
                std::memcpy(p, "False", 5);
                return 5;
            });
            break;
        case CellKind::Float64:
            append_floats(ends, n, col, first, separator);
            break;
        case CellKind::Text:
            if (col.padded) {
                append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                    const TextCell cell = load<TextCell>(col, row);
                    if (cell.size <= kPaddedTextMax)
                        std::memcpy(p, cell.data, kPaddedTextMax);
                    else
                        std::memcpy(p, cell.data, cell.size);
                    return cell.size;
                });
            } else {
                append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                    const TextCell cell = load<TextCell>(col, row);
                    copy_text(p, cell.data, cell.size);
                    return cell.size;
                });
            }
            break;
        case CellKind::Bytes:
            append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                return write_fixed_bytes(p, col, row);
            });
            break;
        case CellKind::Coded:
            with_code_type(col, [&](auto code) {
                using Code = decltype(code);
                append_cells(ends, n, col, first, separator, [&](char* p, std::size_t row) {
                    const TextCell cell = coded_cell<Code>(col, row);
                    if (col.padded && cell.size <= kPaddedTextMax)
                        std::memcpy(p, cell.data, kPaddedTextMax);
                    else
                        copy_text(p, cell.data, cell.size);
                    return cell.size;
                });
            });
            break;
    }
}

// ---------------------------------------------------------------- MD5 of 8 rows at once

// Rows are hashed several at a time, one per lane of vectors of 32-bit
// words, in two groups of vectors: the independent chains of the lanes and
// of the groups keep the arithmetic units busy where one MD5 chain would
// wait on its own results.
using Lanes4 = std::uint32_t __attribute__((vector_size(16)));
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));
constexpr int kGroups = 2;
constexpr std::size_t kMostLanes = 16;

// Picks lanes of two vectors: lane i of the result is lane indices[i] of
// `a` followed by `b`.
#if defined(__clang__) || __GNUC__ >= 12
#define VAXO_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VAXO_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, decltype(a){__VA_ARGS__})
#endif

template <class W>
[[gnu::always_inline]] inline void load_vector(W& v, const std::uint8_t* p) {
    std::memcpy(&v, p, sizeof v);
}

// The message words of the 64-byte blocks of the lanes of W (m[i]: word i
// of each), read one by one.
template <class W>
[[gnu::always_inline]] inline void load_words_one_by_one(const std::uint8_t* const block[], W m[16]) {
    for (std::size_t l = 0; l < sizeof(W) / 4; ++l)
        for (int i = 0; i < 16; ++i) m[i][l] = load_le32(block[l] + 4 * i);
}

// As load_words_one_by_one for four lanes: four words of the four at a
// time, turned from rows into columns (where words are stored little end
// first, as MD5 reads them).
[[gnu::always_inline]] inline void load_words(const std::uint8_t* const block[4], Lanes4 m[16]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    load_words_one_by_one(block, m);
#else
    for (int q = 0; q < 4; ++q) {
        Lanes4 r0, r1, r2, r3;
        load_vector(r0, block[0] + 16 * q);
        load_vector(r1, block[1] + 16 * q);
        load_vector(r2, block[2] + 16 * q);
        load_vector(r3, block[3] + 16 * q);
        const Lanes4 low01 = VAXO_SHUFFLE(r0, r1, 0, 4, 1, 5);
        const Lanes4 low23 = VAXO_SHUFFLE(r2, r3, 0, 4, 1, 5);
        const Lanes4 high01 = VAXO_SHUFFLE(r0, r1, 2, 6, 3, 7);
        const Lanes4 high23 = VAXO_SHUFFLE(r2, r3, 2, 6, 3, 7);
        m[4 * q] = VAXO_SHUFFLE(low01, low23, 0, 1, 4, 5);
        m[4 * q + 1] = VAXO_SHUFFLE(low01, low23, 2, 3, 6, 7);
        m[4 * q + 2] = VAXO_SHUFFLE(high01, high23, 0, 1, 4, 5);
        m[4 * q + 3] = VAXO_SHUFFLE(high01, high23, 2, 3, 6, 7);
    }
#endif
}

// As above for eight lanes: eight words of the eight at a time (the
// compiler maps the shuffles to the processor's, within and across the
// vectors' halves).
[[gnu::always_inline]] inline void load_words(const std::uint8_t* const block[8], Lanes8 m[16]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    load_words_one_by_one(block, m);
#else
    for (int h = 0; h < 2; ++h) {
        Lanes8 r[8];
        for (int l = 0; l < 8; ++l) load_vector(r[l], block[l] + 32 * h);
        // pairs[2q], pairs[2q + 1]: words (0, 1, 4, 5) and (2, 3, 6, 7) of lanes 2q and 2q + 1, alternating.
        Lanes8 pairs[8];
        for (int q = 0; q < 4; ++q) {
            pairs[2 * q] = VAXO_SHUFFLE(r[2 * q], r[2 * q + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            pairs[2 * q + 1] = VAXO_SHUFFLE(r[2 * q], r[2 * q + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        // quads[4k + j]: word j of lanes 4k to 4k + 3, then word j + 4 of them.
        Lanes8 quads[8];
        for (int k = 0; k < 2; ++k) {
            quads[4 * k] = VAXO_SHUFFLE(pairs[4 * k], pairs[4 * k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            quads[4 * k + 1] = VAXO_SHUFFLE(pairs[4 * k], pairs[4 * k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            quads[4 * k + 2] = VAXO_SHUFFLE(pairs[4 * k + 1], pairs[4 * k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            quads[4 * k + 3] = VAXO_SHUFFLE(pairs[4 * k + 1], pairs[4 * k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (int j = 0; j < 4; ++j) {
            m[8 * h + j] = VAXO_SHUFFLE(quads[j], quads[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
            m[8 * h + j + 4] = VAXO_SHUFFLE(quads[j], quads[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
#endif
}

// The sum of the MD5 values of the padded texts (texts[t], blocks[t] blocks
// of 64 bytes): each lane hashes one text at a time and takes the next one
// as soon as its text is done.
template <class W>
[[gnu::always_inline]] inline HashSum hash_lanes(const char* const* texts, const std::size_t* blocks, std::size_t n) {
    constexpr std::size_t kWidth = sizeof(W) / 4;
    constexpr std::size_t kLanes = kGroups * kWidth;
    static_assert(kLanes <= kMostLanes, "room for every lane");
    static constexpr std::uint8_t kIdle[64] = {};
    W state[kGroups][4] = {};
    W words[kGroups][16];
    const std::uint8_t* block[kLanes];
    std::size_t lane_text[kLanes] = {};
    std::size_t lane_block[kLanes] = {};
    std::size_t lane_blocks[kLanes] = {};
    HashSum sum;
    std::size_t next = 0;
    std::size_t busy = 0;
    while (true) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (lane_block[l] == lane_blocks[l]) {
                if (next == n) {
                    block[l] = kIdle;
                    continue;
                }
                lane_text[l] = next++;
                lane_block[l] = 0;
                lane_blocks[l] = blocks[lane_text[l]];
                for (int i = 0; i < 4; ++i) state[l / kWidth][i][l % kWidth] = kMd5Start[i];
                ++busy;
            }
            block[l] = reinterpret_cast<const std::uint8_t*>(texts[lane_text[l]]) + 64 * lane_block[l];
        }
        if (busy == 0) break;
        for (int g = 0; g < kGroups; ++g) load_words(block + g * kWidth, words[g]);
        md5_compress<W, kGroups>(state, words);
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (lane_block[l] < lane_blocks[l] && ++lane_block[l] == lane_blocks[l]) {
                const W* lane_state = state[l / kWidth];
                const std::size_t e = l % kWidth;
                sum += digest_value(lane_state[0][e], lane_state[1][e], lane_state[2][e], lane_state[3][e]);
                --busy;
            }
        }
    }
    return sum;
}

HashSum hash_padded_narrow(const char* const* texts, const std::size_t* blocks, std::size_t n) {
    return hash_lanes<Lanes4>(texts, blocks, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// AVX2's 8 lanes of 32 bits in a vector, where the processor has them.
__attribute__((target("avx2"))) HashSum hash_padded_wide(const char* const* texts, const std::size_t* blocks,
                                                          std::size_t n) {
    return hash_lanes<Lanes8>(texts, blocks, n);
}

// What this processor has of the instructions write_rows_wide and
// hash_padded_wide are compiled for.
WideInstructions processor_instructions() {
    __builtin_cpu_init();
    WideInstructions cpu;
    cpu.avx2 = __builtin_cpu_supports("avx2");
    cpu.bmi = __builtin_cpu_supports("bmi");
    cpu.bmi2 = __builtin_cpu_supports("bmi2");
    cpu.popcnt = __builtin_cpu_supports("popcnt");
    // LZCNT is read from CPUID: not every compiler has a name for it here.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpu.lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
    return cpu;
}

// Read when the library loads (see process_state in parallel.hpp).
const bool kWideLanes = runs_wide_rows(processor_instructions());

bool has_wide_lanes() { return kWideLanes; }

HashSum hash_padded(const char* const* texts, const std::size_t* blocks, std::size_t n, bool wide) {
    return wide ? hash_padded_wide(texts, blocks, n) : hash_padded_narrow(texts, blocks, n);
}
#else
bool has_wide_lanes() { return false; }

HashSum hash_padded(const char* const* texts, const std::size_t* blocks, std::size_t n, bool) {
    return hash_padded_narrow(texts, blocks, n);
}
#endif

// Writes the cells of rows [first, first + n) of the columns at the ends of
// their row texts.
void write_rows(char** ends, std::size_t n, const std::vector<ChecksumColumn>& columns, std::size_t first) {
    for (std::size_t c = 0; c < columns.size(); ++c) append_column(ends, n, columns[c], c, first);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// write_rows with everything it calls compiled for AVX2 and the bit
// instructions that come with it (fewer instructions for the same texts);
// runs_wide_rows checks each of them.
__attribute__((flatten, target("avx2,bmi,bmi2,lzcnt,popcnt"))) void write_rows_wide(
    char** ends, std::size_t n, const std::vector<ChecksumColumn>& columns, std::size_t first) {
    write_rows(ends, n, columns, first);
}
#else
void write_rows_wide(char** ends, std::size_t n, const std::vector<ChecksumColumn>& columns, std::size_t first) {
    write_rows(ends, n, columns, first);
}
#endif

// Adds n contiguous float64 values (not aligned) to the count, least and greatest of `seen`: NaN
// fails every comparison, and the minimum and maximum instructions keep the value held unless the
// new one is below (above) it, as the comparisons of a loop do.
inline void range_of(const char* values, std::size_t n, FloatsSeen& seen) {
    std::size_t r = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // Two chains of two lanes each: one chain waits on each minimum before the next.
    __m128i valid0 = _mm_setzero_si128(), valid1 = _mm_setzero_si128();
    __m128d low0 = _mm_set1_pd(seen.low), low1 = low0, high0 = _mm_set1_pd(seen.high), high1 = high0;
    for (; r + 4 <= n; r += 4) {
        const __m128d v0 = _mm_loadu_pd(reinterpret_cast<const double*>(values + r * sizeof(double)));
        const __m128d v1 = _mm_loadu_pd(reinterpret_cast<const double*>(values + (r + 2) * sizeof(double)));
        valid0 = _mm_sub_epi64(valid0, _mm_castpd_si128(_mm_cmpeq_pd(v0, v0)));
        valid1 = _mm_sub_epi64(valid1, _mm_castpd_si128(_mm_cmpeq_pd(v1, v1)));
        low0 = _mm_min_pd(v0, low0);
        low1 = _mm_min_pd(v1, low1);
        high0 = _mm_max_pd(v0, high0);
        high1 = _mm_max_pd(v1, high1);
    }
    alignas(16) std::uint64_t counts[2];
    alignas(16) double lows[4], highs[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), _mm_add_epi64(valid0, valid1));
    _mm_store_pd(lows, low0);
    _mm_store_pd(lows + 2, low1);
    _mm_store_pd(highs, high0);
    _mm_store_pd(highs + 2, high1);
    seen.valid += counts[0] + counts[1];
    for (int k = 0; k < 4; ++k) {
        seen.low = lows[k] < seen.low ? lows[k] : seen.low;
        seen.high = highs[k] > seen.high ? highs[k] : seen.high;
    }
#endif
    for (; r < n; ++r) {
        double v;
        std::memcpy(&v, values + r * sizeof(double), sizeof(double));
        seen.valid += static_cast<std::size_t>(v == v);
        seen.low = v < seen.low ? v : seen.low;
        seen.high = v > seen.high ? v : seen.high;
    }
}

// What one worker keeps from tile to tile: the room of a tile's row texts.
class TileHasher {
public:
    // `wide`: hash with the processor's widest vectors (has_wide_lanes); `watch`: keep what it
    // reads of the Float64 columns (seen()).
    explicit TileHasher(bool wide, bool watch = false) : wide_(wide), watch_(watch) {}
    TileHasher(const TileHasher&) = delete;
    TileHasher& operator=(const TileHasher&) = delete;

    // The sum of the row hashes of rows [first, first + n) of the columns, n <= kTileRows.
    HashSum hash(const std::vector<ChecksumColumn>& columns, std::size_t first, std::size_t n) {
        // Each row's text gets room for its widest cells, measured before
        // any is written, so that cells are written without checks.
        std::size_t fixed = kRowSlack;
        for (const ChecksumColumn& col : columns) fixed += widest_cell(col) + 1;
        for (std::size_t r = 0; r < n; ++r) room_[r] = fixed;
        for (const ChecksumColumn& col : columns) {
            if (col.kind == CellKind::Text) {
                for (std::size_t r = 0; r < n; ++r)
                    if (col.missing == nullptr || !col.missing[first + r]) room_[r] += load<TextCell>(col, first + r).size;
            } else if (col.kind == CellKind::Coded) {
                with_code_type(col, [&](auto code) {
                    for (std::size_t r = 0; r < n; ++r) room_[r] += coded_cell<decltype(code)>(col, first + r).size;
                });
            }
        }
        std::size_t total = 0;
        for (std::size_t r = 0; r < n; ++r) total += room_[r];
        if (bytes_.size() < total) bytes_.resize(std::max(total, 2 * bytes_.size()));
        char* start = bytes_.data();
        for (std::size_t r = 0; r < n; ++r) {
            texts_[r] = ends_[r] = start;
            start += room_[r];
        }
        if (wide_)
            write_rows_wide(ends_, n, columns, first);
        else
            write_rows(ends_, n, columns, first);
        if (watch_) watch(columns, first, n);
        for (std::size_t r = 0; r < n; ++r) {
            const auto length = static_cast<std::size_t>(ends_[r] - texts_[r]);
            const std::size_t padding = md5_padding(reinterpret_cast<std::uint8_t*>(ends_[r]), length);
            blocks_[r] = (length + padding) / 64;
        }
        return hash_padded(texts_, blocks_, n, wide_);
    }

    // What the tiles hashed so far held of each Float64 column.
    const std::vector<FloatsSeen>& seen() const { return seen_; }

private:
    // The tile's values were just read to be written: read again here, they come from the cache.
    void watch(const std::vector<ChecksumColumn>& columns, std::size_t first, std::size_t n) {
        if (seen_.size() < columns.size()) seen_.resize(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const ChecksumColumn& col = columns[c];
            if (col.kind != CellKind::Float64) continue;
            FloatsSeen tile;
            if (col.missing == nullptr && col.stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
                const char* values = col.data + static_cast<std::ptrdiff_t>(first) * col.stride;
                range_of(values, n, tile);
            } else {
                for (std::size_t r = 0; r < n; ++r) {
                    const double v = load<double>(col, first + r);
                    if (v != v || (col.missing != nullptr && col.missing[first + r])) continue;
                    ++tile.valid;
                    tile.low = v < tile.low ? v : tile.low;
                    tile.high = v > tile.high ? v : tile.high;
                }
            }
            // The signs of zeros matter only where a zero is the least or the greatest value, and it
            // is then the least or the greatest of every tile that holds one.
            if (tile.low == 0.0 || tile.high == 0.0) {
                for (std::size_t r = 0; r < n; ++r) {
                    const double v = load<double>(col, first + r);
                    if (v == 0.0 && (col.missing == nullptr || !col.missing[first + r]))
                        tile.zeros |= std::signbit(v) ? FloatsSeen::kNegativeZero : FloatsSeen::kPositiveZero;
                }
            }
            seen_[c].add(tile);
        }
    }

    bool wide_, watch_;
    std::vector<FloatsSeen> seen_;
    std::vector<char> bytes_;
    char* texts_[kTileRows];
    char* ends_[kTileRows];
    std::size_t room_[kTileRows];
    std::size_t blocks_[kTileRows];
};

// One block of rows in a slot of the pipeline below; its tiles are counted under the pipeline's
// lock.
struct Block {
    std::vector<ChecksumColumn> columns;
    std::size_t rows = 0, tiles = 0;
    std::size_t next_tile = 0, hashed = 0;  // tiles taken up and tiles hashed
};

// Blocks are filled on the calling thread, two slots in turn, while it and the pool's threads
// hash the tiles of the blocks filled: each takes the next tile of the oldest block with tiles
// left, so a thread that the machine holds back holds up no other. A slot is filled again once
// every block before the one it holds is hashed (a text of a block's cells may be held by the
// slot filled next, until its next block). The calling thread hashes tiles too while it waits
// for a slot and once every block is filled, so the sum needs no other thread.
class Pipeline {
public:
    Pipeline(RowBlocks& source, std::size_t threads, bool wide, bool watch)
        : source_(source), partial_(threads), wide_(wide), watch_(watch) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    HashSum run() {
        {
            const std::function<void(std::size_t)> helper = [this](std::size_t slot) { work(slot); };
            Helpers helpers(partial_.size() - 1, helper);
            try {
                produce();
            } catch (...) {
                stop(std::current_exception());
            }
        }
        if (error_) std::rethrow_exception(error_);
        HashSum total;
        for (const HashSum& s : partial_) total += s;
        return total;
    }

    // What the threads' hashing read of each Float64 column, joined (with watch).
    const std::vector<FloatsSeen>& seen() const { return seen_; }

private:
    // A tile taken up: its block's slot and first row.
    struct Tile {
        Block* block;
        std::size_t first;
    };

    void produce() {
        TileHasher hasher(wide_, watch_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (std::size_t b = 0;; ++b) {
            // The slot's block, and the block before it, hashed (here too, while others hash).
            if (!hash_until(lock, hasher, [&] { return b < 2 || hashed_blocks_ + 1 >= b; })) return;
            lock.unlock();
            std::vector<ChecksumColumn> columns;
            const std::size_t rows = source_.fill(static_cast<int>(b % 2), columns);
            lock.lock();
            if (rows == 0) break;
            Block& slot = slots_[b % 2];
            slot.columns = std::move(columns);
            slot.rows = rows;
            slot.tiles = (rows + kTileRows - 1) / kTileRows;
            slot.next_tile = slot.hashed = 0;
            ++filled_;
            ready_.notify_all();
        }
        finished_ = true;
        ready_.notify_all();
        hash_until(lock, hasher, [&] { return hashed_blocks_ == filled_; });
        join_seen(hasher);
    }

    // Joins what a hasher read into seen_ (under the lock).
    void join_seen(const TileHasher& hasher) {
        const std::vector<FloatsSeen>& seen = hasher.seen();
        if (seen_.size() < seen.size()) seen_.resize(seen.size());
        for (std::size_t c = 0; c < seen.size(); ++c) seen_[c].add(seen[c]);
    }

    // Hashes tiles on the calling thread until done() holds (under the lock), sleeping while
    // other threads hash the last tiles taken up; false if a thread failed.
    template <class Done>
    bool hash_until(std::unique_lock<std::mutex>& lock, TileHasher& hasher, Done&& done) {
        while (!stopped_ && !done()) {
            Tile tile;
            if (take(tile)) {
                if (!hash(lock, hasher, tile, partial_[0])) return false;
            } else {
                done_.wait(lock);
            }
        }
        return !stopped_;
    }

    // The next tile of the oldest block with tiles left (under the lock).
    bool take(Tile& tile) {
        for (std::size_t b = hashed_blocks_; b < filled_; ++b) {
            Block& block = slots_[b % 2];
            if (block.next_tile < block.tiles) {
                tile = {&block, block.next_tile++ * kTileRows};
                return true;
            }
        }
        return false;
    }

    // Hashes a tile taken up into `sum`, the lock released meanwhile; false (the pipeline
    // stopped) if the hash failed.
    bool hash(std::unique_lock<std::mutex>& lock, TileHasher& hasher, const Tile& tile, HashSum& sum) {
        lock.unlock();
        try {
            Block& block = *tile.block;
            sum += hasher.hash(block.columns, tile.first, std::min(kTileRows, block.rows - tile.first));
        } catch (...) {
            stop(std::current_exception());
            lock.lock();
            return false;
        }
        lock.lock();
        if (++tile.block->hashed == tile.block->tiles) {
            while (hashed_blocks_ < filled_ && slots_[hashed_blocks_ % 2].hashed == slots_[hashed_blocks_ % 2].tiles)
                ++hashed_blocks_;
            done_.notify_all();
        }
        return true;
    }

    // A pool thread's share: tiles while there are any or blocks may come.
    void work(std::size_t slot) {
        TileHasher hasher(wide_, watch_);
        HashSum sum;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            Tile tile;
            if (take(tile)) {
                if (!hash(lock, hasher, tile, sum)) break;
            } else if (finished_) {
                break;
            } else {
                ready_.wait(lock);
            }
        }
        partial_[slot] += sum;
        join_seen(hasher);
    }

    // Stops every thread; the first error is the one kept.
    void stop(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = error;
        stopped_ = true;
        ready_.notify_all();
        done_.notify_all();
    }

    RowBlocks& source_;
    std::vector<HashSum> partial_;  // per thread (the calling thread's first), under the lock
    bool wide_, watch_;
    std::vector<FloatsSeen> seen_;  // under the lock
    Block slots_[2];
    std::mutex mutex_;
    std::condition_variable ready_;  // pool threads wait for a block
    std::condition_variable done_;   // the calling thread waits for tiles to be hashed
    std::size_t filled_ = 0;         // blocks filled
    std::size_t hashed_blocks_ = 0;  // blocks hashed, from the first
    bool finished_ = false;          // every block filled
    bool stopped_ = false;
    std::exception_ptr error_;
};

// The rows of given columns as one block.
class WholeRows : public RowBlocks {
public:
    WholeRows(const std::vector<ChecksumColumn>& columns, std::size_t n_rows) : columns_(columns), n_rows_(n_rows) {}
    std::size_t fill(int, std::vector<ChecksumColumn>& columns) override {
        if (given_) return 0;
        given_ = true;
        columns = columns_;
        return n_rows_;
    }

private:
    const std::vector<ChecksumColumn>& columns_;
    std::size_t n_rows_;
    bool given_ = false;
};

}  // namespace

bool runs_wide_rows(const WideInstructions& cpu) {
    return cpu.avx2 && cpu.bmi && cpu.bmi2 && cpu.lzcnt && cpu.popcnt;
}

std::size_t first_code_out_of_range(const ChecksumColumn& col, std::size_t n_rows) {
    std::size_t row = 0;
    with_code_type(col, [&](auto code) {
        using Code = decltype(code);
        const auto n_texts = static_cast<std::int64_t>(col.n_texts);
        for (; row < n_rows; ++row) {
            const std::int64_t value = load<Code>(col, row);
            if (value < -1 || value >= n_texts) break;
        }
    });
    return row;
}

std::int64_t code_at(const ChecksumColumn& col, std::size_t row) {
    std::int64_t value = 0;
    with_code_type(col, [&](auto code) { value = load<decltype(code)>(col, row); });
    return value;
}

std::string hex_text(const HashSum& sum) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (const std::uint64_t word : {sum.hi, sum.lo}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            const unsigned nibble = static_cast<unsigned>((word >> shift) & 0xfu);
            if (nibble != 0) started = true;
            if (started) out.push_back(kDigits[nibble]);
        }
    }
    return started ? out : std::string("0");
}

std::size_t format_float64(double x, char* out) {
    Decimal decimal;
    short_decimal_of(x, decimal);
    return format_float(x, decimal, out);
}

std::array<std::uint8_t, 16> md5(const void* data, std::size_t n) {
    std::uint32_t state[4] = {kMd5Start[0], kMd5Start[1], kMd5Start[2], kMd5Start[3]};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::size_t full = n / 64 * 64;
    for (std::size_t off = 0; off < full; off += 64) md5_block(state, bytes + off);

    std::uint8_t tail[136] = {};
    const std::size_t rest = n - full;
    if (rest) std::memcpy(tail, bytes + full, rest);
    const std::size_t tail_len = rest + md5_padding(tail + rest, n);
    for (std::size_t off = 0; off < tail_len; off += 64) md5_block(state, tail + off);

    std::array<std::uint8_t, 16> digest{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            digest[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (8 * k));
        }
    }
    return digest;
}

HashSum blocks_hash_sum(RowBlocks& blocks, std::size_t n_rows, std::size_t workers, Vectors vectors,
                        std::vector<FloatsSeen>* seen) {
    const bool wide = vectors == Vectors::Widest && has_wide_lanes();
    const std::size_t tiles = (n_rows + kTileRows - 1) / kTileRows;
    workers = std::max<std::size_t>(1, std::min({workers, tiles, available_cores()}));
    if (workers > 1) {
        Pipeline pipeline(blocks, workers, wide, seen != nullptr);
        const HashSum sum = pipeline.run();
        if (seen != nullptr) *seen = pipeline.seen();
        return sum;
    }
    TileHasher hasher(wide, seen != nullptr);
    HashSum sum;
    std::vector<ChecksumColumn> columns;
    for (std::size_t rows; (rows = blocks.fill(0, columns)) != 0;) {
        for (std::size_t first = 0; first < rows; first += kTileRows)
            sum += hasher.hash(columns, first, std::min(kTileRows, rows - first));
    }
    if (seen != nullptr) *seen = hasher.seen();
    return sum;
}

HashSum rows_hash_sum(const std::vector<ChecksumColumn>& columns, std::size_t n_rows, std::size_t workers,
                      Vectors vectors) {
    WholeRows rows(columns, n_rows);
    return blocks_hash_sum(rows, n_rows, workers, vectors);
}

}  // namespace vaxo
