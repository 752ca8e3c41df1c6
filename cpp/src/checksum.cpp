// Row texts, MD5 and the 128-bit sum behind the table checksums.
#include "vaxo/checksum.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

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

// Several rows are hashed at once, one per lane of a vector of 32-bit words:
// the compiler maps it to the machine's vector registers (or to plain words),
// and the lanes' independent chains keep the arithmetic units busy where one
// MD5 chain would wait on its own results.
constexpr std::size_t kLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(4 * kLanes)));

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) |
           (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// The four auxiliary functions of RFC 1321, section 3.4, on words or lanes
// (results through a reference: lanes never pass by value between functions).
template <class W> inline void md5_f(W& out, const W& x, const W& y, const W& z) { out = z ^ (x & (y ^ z)); }
template <class W> inline void md5_g(W& out, const W& x, const W& y, const W& z) { out = y ^ (z & (x ^ y)); }
template <class W> inline void md5_h(W& out, const W& x, const W& y, const W& z) { out = x ^ y ^ z; }
template <class W> inline void md5_i(W& out, const W& x, const W& y, const W& z) { out = y ^ (x | ~z); }

// One round of 16 steps; step i reads message word (first + stride * i) mod 16.
template <class W, void (*Fn)(W&, const W&, const W&, const W&), int Round, int First, int Stride>
inline void md5_round(W& a, W& b, W& c, W& d, const W m[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int step = 16 * Round + i;
        const int shift = kMd5Shifts[step];
        W mixed;
        Fn(mixed, b, c, d);
        const W x = a + mixed + kMd5Sines[step] + m[(First + Stride * i) % 16];
        const W next = b + ((x << shift) | (x >> (32 - shift)));
        a = d;
        d = c;
        c = b;
        b = next;
    }
}

// Folds one 64-byte block (per lane) into the state (RFC 1321, section 3.4).
template <class W>
inline void md5_compress(W state[4], const W m[16]) {
    W a = state[0], b = state[1], c = state[2], d = state[3];
    md5_round<W, md5_f<W>, 0, 0, 1>(a, b, c, d, m);
    md5_round<W, md5_g<W>, 1, 1, 5>(a, b, c, d, m);
    md5_round<W, md5_h<W>, 2, 5, 3>(a, b, c, d, m);
    md5_round<W, md5_i<W>, 3, 0, 7>(a, b, c, d, m);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_block(std::uint32_t state[4], const std::uint8_t* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    md5_compress(state, m);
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

// 5^k and 10^k for k = 0 .. 20 (all exact as doubles).
constexpr std::uint64_t kPow5[21] = {
    1u, 5u, 25u, 125u, 625u, 3125u, 15625u, 78125u, 390625u, 1953125u, 9765625u,
    48828125u, 244140625u, 1220703125u, 6103515625u, 30517578125u, 152587890625u,
    762939453125u, 3814697265625u, 19073486328125u, 95367431640625u};
constexpr double kPow10Double[21] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                                     1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

constexpr std::uint64_t kPow10_15 = 1000000000000000u;

// The shortest closest decimal of x = c * 2^q (2^52 < c < 2^53) when one of
// at most 15 significant digits lies in its rounding interval, for x from
// about 1e-6 to 1e15; false otherwise. Measured data mostly has such values.
//
// x * 10^k has 15 digits before the point; m, the integer nearest to it, is
// checked exactly. 15-digit decimals lie farther apart than the interval is
// wide (10^-15 > 2^-52 relative), so m is the only one the interval may
// hold, and a shorter decimal inside is m itself without its trailing
// zeros, which the caller drops. The interval's half-width at this scale is
// below 0.12, so the rounded product x * 10^k is within 0.25 of a decimal
// inside and rounds to it. An interval narrower below than above (c = 2^52)
// is left to the general method.
bool short_decimal(double x, int q, std::uint64_t c, Decimal& out) {
    const int e10 = floor_log10_pow2(q + 52);  // floor(log10(x)) is e10 or e10 + 1
    if (e10 < -6 || e10 > 13) return false;
    int k = 14 - e10;
    // The nearest integer to the product (it is positive, so adding one half and cutting rounds).
    auto m = static_cast<std::uint64_t>(x * kPow10Double[k] + 0.5);
    if (m > kPow10_15) {
        --k;
        m = static_cast<std::uint64_t>(x * kPow10Double[k] + 0.5);
    }
    // x * 10^k = c * 5^k / 2^shift, with 0 < shift < 64 in this range.
    const int shift = -(q + k);
    const auto scaled = static_cast<__int128>(static_cast<U128>(c) * kPow5[k]);
    const __int128 difference = static_cast<__int128>(static_cast<U128>(m) << shift) - scaled;
    const __int128 sign = difference >> 127;
    const auto distance = static_cast<U128>((difference ^ sign) - sign);
    // Inside when within half a unit in the last place, 5^k / 2^(shift + 1)
    // here; a bound reads back as x only for even c. (No branches: which
    // side m lies on and the parity of c are as good as random.)
    const bool inside = 2 * distance <= kPow5[k] - (c & 1u);
    out = {m, -k};
    return inside;
}

// The shortest closest decimal of a finite x > 0.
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
    Decimal d;
    if (fraction != 0 && short_decimal(x, q, c, d)) return d;
    return shortest_of(q, c);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two characters of v < 100, the first in the lower byte.
inline std::uint64_t digit_pair(std::uint64_t v) {
    std::uint16_t pair;
    std::memcpy(&pair, kDigitPairs + 2 * v, 2);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    pair = __builtin_bswap16(pair);
#endif
    return pair;
}

// The eight decimal digits of v < 10^8 as the bytes of a word, the first
// digit in the lowest byte: v / 10^6 as a fixed-point number with 48 bits
// of fraction, whose next two digits each multiplication by 100 brings above
// the point (exact for every v below 10^8).
inline std::uint64_t eight_digit_values(std::uint32_t v) {
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 48) - 1;
    std::uint64_t y = std::uint64_t{v} * 281474977u;  // ceil(2^48 / 10^6)
    std::uint64_t chars = digit_pair(y >> 48);
    y = (y & kFraction) * 100;
    chars |= digit_pair(y >> 48) << 16;
    y = (y & kFraction) * 100;
    chars |= digit_pair(y >> 48) << 32;
    y = (y & kFraction) * 100;
    chars |= digit_pair(y >> 48) << 48;
    return chars - 0x3030303030303030u;
}

constexpr std::uint64_t kZeroChars = 0x3030303030303030u;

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

// ---------------------------------------------------------------- row text

// A growing byte buffer for one row's text and its MD5 padding.
class RowText {
public:
    std::uint8_t* reserve(std::size_t more) {
        if (size_ + more > bytes_.size()) bytes_.resize(std::max(bytes_.size() * 2, size_ + more));
        return bytes_.data() + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    void append(const void* data, std::size_t n) {
        std::uint8_t* out = reserve(n);
        const auto* in = static_cast<const std::uint8_t*>(data);
        if (n <= 16 && n >= 4) {
            // Short texts (most cells) in two overlapping fixed-size moves, without a call.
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
        size_ += n;
    }
    void push(char c) {
        *reserve(1) = static_cast<std::uint8_t>(c);
        ++size_;
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(256);
    std::size_t size_ = 0;
};

template <class T>
inline T load(const ChecksumColumn& col, std::size_t row) {
    T value;
    std::memcpy(&value, col.data + static_cast<std::ptrdiff_t>(row) * col.stride, sizeof(T));
    return value;
}

template <class Int>
inline void append_integer(RowText& out, Int value) {
    char* p = reinterpret_cast<char*>(out.reserve(24));
    out.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

inline void append_float(RowText& out, double value) {
    char* p = reinterpret_cast<char*>(out.reserve(kFloat64TextMax));
    out.commit(format_float64(value, p));
}

// A fixed-width cell as numpy reads it: trailing NULs are padding.
void append_fixed_bytes(RowText& out, const ChecksumColumn& col, std::size_t row) {
    const char* cell = col.data + static_cast<std::ptrdiff_t>(row) * col.stride;
    std::size_t length = col.width;
    while (length > 0 && cell[length - 1] == '\0') --length;
    out.append(cell, length);
}

// Rows are written and hashed in tiles: the cells of one column are written
// into the texts of the tile's rows before the next column's, so each
// column is read in order and its kind is looked at once per tile.
constexpr std::size_t kTileRows = 256;

// Appends the cells of rows [first, first + n) of a column to the texts,
// each after a separator unless it is the first column; a missing cell is
// written as the column's text for missing values.
template <bool Separator, bool Missing, class Write>
void append_cells(std::vector<RowText>& texts, std::size_t n, const ChecksumColumn& col, std::size_t first,
                  Write& write) {
    for (std::size_t r = 0; r < n; ++r) {
        RowText& text = texts[r];
        if (Separator) text.push('|');
        if (Missing && col.missing[first + r])
            text.append(col.missing_text.data, col.missing_text.size);
        else
            write(text, first + r);
    }
}

template <class Write>
void append_cells(std::vector<RowText>& texts, std::size_t n, const ChecksumColumn& col, std::size_t first,
                  bool separator, Write&& write) {
    const bool missing = col.missing != nullptr;
    if (separator && missing) append_cells<true, true>(texts, n, col, first, write);
    if (separator && !missing) append_cells<true, false>(texts, n, col, first, write);
    if (!separator && missing) append_cells<false, true>(texts, n, col, first, write);
    if (!separator && !missing) append_cells<false, false>(texts, n, col, first, write);
}

void append_column(std::vector<RowText>& texts, std::size_t n, const ChecksumColumn& col,
                   std::size_t column, std::size_t first) {
    const bool separator = column > 0;
    switch (col.kind) {
        case CellKind::Int64:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                append_integer(t, load<std::int64_t>(col, row));
            });
            break;
        case CellKind::UInt64:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                append_integer(t, load<std::uint64_t>(col, row));
            });
            break;
        case CellKind::Bool:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                if (load<std::uint8_t>(col, row))
                    t.append("True", 4);
                else
                    t.append("False", 5);
            });
            break;
        case CellKind::Float64:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                append_float(t, load<double>(col, row));
            });
            break;
        case CellKind::Text:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                const TextCell cell = load<TextCell>(col, row);
                t.append(cell.data, cell.size);
            });
            break;
        case CellKind::Bytes:
            append_cells(texts, n, col, first, separator, [&](RowText& t, std::size_t row) {
                append_fixed_bytes(t, col, row);
            });
            break;
    }
}

// The sum of the MD5 values of the padded texts: each lane hashes one text
// at a time and takes the next one as soon as its text is done.
HashSum hash_padded(const std::vector<RowText>& texts, std::size_t n) {
    static constexpr std::uint8_t kIdle[64] = {};
    Lanes state[4] = {};
    Lanes words[16];
    const std::uint8_t* blocks[kLanes];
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
                    blocks[l] = kIdle;
                    continue;
                }
                lane_text[l] = next++;
                lane_block[l] = 0;
                lane_blocks[l] = texts[lane_text[l]].size() / 64;
                for (int i = 0; i < 4; ++i) state[i][l] = kMd5Start[i];
                ++busy;
            }
            blocks[l] = texts[lane_text[l]].data() + 64 * lane_block[l];
        }
        if (busy == 0) break;
        for (std::size_t l = 0; l < kLanes; ++l)
            for (int i = 0; i < 16; ++i) words[i][l] = load_le32(blocks[l] + 4 * i);
        md5_compress(state, words);
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (lane_block[l] < lane_blocks[l] && ++lane_block[l] == lane_blocks[l]) {
                sum += digest_value(state[0][l], state[1][l], state[2][l], state[3][l]);
                --busy;
            }
        }
    }
    return sum;
}

// What one worker keeps from tile to tile: the texts of a tile's rows.
class TileHasher {
public:
    TileHasher() : texts_(kTileRows) {}
    TileHasher(const TileHasher&) = delete;
    TileHasher& operator=(const TileHasher&) = delete;

    // The sum of the row hashes of rows [first, first + n) of the columns, n <= kTileRows.
    HashSum hash(const std::vector<ChecksumColumn>& columns, std::size_t first, std::size_t n) {
        for (std::size_t r = 0; r < n; ++r) texts_[r].clear();
        for (std::size_t c = 0; c < columns.size(); ++c) append_column(texts_, n, columns[c], c, first);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t length = texts_[r].size();
            texts_[r].commit(md5_padding(texts_[r].reserve(72), length));
        }
        return hash_padded(texts_, n);
    }

private:
    std::vector<RowText> texts_;
};

// One block of rows in a slot of the pipeline below.
struct Block {
    std::vector<ChecksumColumn> columns;
    std::size_t rows = 0;
    std::size_t tiles = 0;
    std::atomic<std::size_t> next_tile{0};
    std::size_t passed = 0;  // workers done with the block, under the pipeline's lock
};

// Blocks are filled on the calling thread, two slots in turn, while worker
// threads hash the tiles of the blocks filled before: a worker takes the
// next tile of the oldest block not yet taken up, so a worker the machine
// holds back does not hold up the others. A slot is filled again once every
// worker is done with its block (each worker goes through every block).
class Pipeline {
public:
    Pipeline(RowBlocks& source, std::size_t workers) : source_(source), partial_(workers) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    HashSum run() {
        std::vector<std::thread> threads;
        threads.reserve(partial_.size());
        try {
            for (std::size_t w = 0; w < partial_.size(); ++w) threads.emplace_back([this, w] { work(w); });
        } catch (const std::exception& e) {
            stop(std::make_exception_ptr(std::runtime_error(std::string("could not start a worker thread: ") + e.what())));
            for (auto& t : threads) t.join();
            std::rethrow_exception(error_);
        }
        try {
            produce();
        } catch (...) {
            stop(std::current_exception());
        }
        for (auto& t : threads) t.join();
        if (error_) std::rethrow_exception(error_);
        HashSum total;
        for (const HashSum& s : partial_) total += s;
        return total;
    }

private:
    void produce() {
        for (std::size_t b = 0;; ++b) {
            Block& slot = slots_[b % 2];
            if (b >= 2) {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [&] { return stopped_ || slot.passed == partial_.size(); });
                if (stopped_) return;
            }
            std::vector<ChecksumColumn> columns;
            const std::size_t rows = source_.fill(static_cast<int>(b % 2), columns);
            std::lock_guard<std::mutex> lock(mutex_);
            if (rows == 0) {
                finished_ = true;
                ready_.notify_all();
                return;
            }
            slot.columns = std::move(columns);
            slot.rows = rows;
            slot.tiles = (rows + kTileRows - 1) / kTileRows;
            slot.next_tile = 0;
            slot.passed = 0;
            ++published_;
            ready_.notify_all();
        }
    }

    void work(std::size_t w) {
        TileHasher hasher;
        HashSum sum;
        for (std::size_t b = 0;; ++b) {
            Block* block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopped_ || finished_ || published_ > b; });
                if (stopped_ || published_ <= b) break;
                block = &slots_[b % 2];
            }
            try {
                for (std::size_t tile = block->next_tile++; tile < block->tiles && !halted_; tile = block->next_tile++) {
                    const std::size_t first = tile * kTileRows;
                    sum += hasher.hash(block->columns, first, std::min(kTileRows, block->rows - first));
                }
            } catch (...) {
                stop(std::current_exception());
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (++block->passed == partial_.size()) done_.notify_all();
        }
        partial_[w] = sum;
    }

    // Stops every thread; the first error is the one kept.
    void stop(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = error;
        stopped_ = true;
        halted_ = true;
        ready_.notify_all();
        done_.notify_all();
    }

    RowBlocks& source_;
    std::vector<HashSum> partial_;
    Block slots_[2];
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::size_t published_ = 0;
    bool finished_ = false;
    bool stopped_ = false;
    std::atomic<bool> halted_{false};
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

std::string hex_text(const HashSum& sum) {
    static const char kDigits[] = "0123456789abcdef";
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
    char* p = out;
    if (std::isnan(x)) {
        // Python writes every NaN, whatever its sign bit, as "nan".
        std::memcpy(p, "nan", 3);
        return 3;
    }
    // The sign is written and kept or overwritten, without a jump on it.
    *p = '-';
    p += std::signbit(x) ? 1 : 0;
    x = std::fabs(x);
    if (std::isinf(x)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (x == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    DigitText text;
    significant_digits(shortest_decimal(x), text);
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

HashSum blocks_hash_sum(RowBlocks& blocks, std::size_t n_rows, std::size_t workers) {
    const std::size_t tiles = (n_rows + kTileRows - 1) / kTileRows;
    workers = std::max<std::size_t>(1, std::min({workers, tiles, available_cores()}));
    if (workers > 1) return Pipeline(blocks, workers).run();
    TileHasher hasher;
    HashSum sum;
    std::vector<ChecksumColumn> columns;
    for (std::size_t rows; (rows = blocks.fill(0, columns)) != 0;) {
        for (std::size_t first = 0; first < rows; first += kTileRows)
            sum += hasher.hash(columns, first, std::min(kTileRows, rows - first));
    }
    return sum;
}

HashSum rows_hash_sum(const std::vector<ChecksumColumn>& columns, std::size_t n_rows, std::size_t workers) {
    WholeRows rows(columns, n_rows);
    return blocks_hash_sum(rows, n_rows, workers);
}

std::string frame_checksum(const std::vector<ChecksumColumn>& columns, std::size_t n_rows,
                           std::size_t workers) {
    return hex_text(rows_hash_sum(columns, n_rows, workers));
}

}  // namespace vaxo
