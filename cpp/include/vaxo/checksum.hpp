// Content checksums of tables: every row is written as text, hashed with
// MD5, and the row hashes are summed as 128-bit integers.
//
// A row's text is the Python str() of each of its values, joined by "|".
// The caller decides each column's cell kind (the row's common type);
// numbers and truth values are formatted here exactly as Python's str()
// writes them, texts arrive as code units (UTF-8, Latin-1, UCS-2 or UCS-4)
// and are written as UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo {

// How the cells of one column are stored and written.
enum class CellKind : std::uint8_t {
    Int64,    // std::int64_t, written as a decimal integer
    UInt64,   // std::uint64_t, written as a decimal integer
    Bool,     // one byte, 0 or 1, written "False" / "True"
    Float64,  // double, written as Python's repr of a float
    Text,     // TextCell, written as the UTF-8 of its code points
    Bytes,    // `width` bytes of UTF-8, trailing NULs dropped (numpy's "S" text)
};

// The code units of a text cell: one byte of UTF-8 or of Latin-1 (code
// points below 256), or two or four bytes in the machine's byte order, each
// one code point (the layouts of a Python str).
enum class TextUnits : std::uint8_t { Utf8, Latin1, Ucs2, Ucs4 };

// A text cell: `length` code units at `data`, which belong to the caller.
struct TextCell {
    const void* data;
    std::size_t length;
    TextUnits units = TextUnits::Utf8;
};

// One column: its kind, the address of its first cell, the distance in
// bytes from one cell to the next and, for Bytes, the bytes per cell.
struct ChecksumColumn {
    CellKind kind;
    const char* data;
    std::ptrdiff_t stride;
    std::size_t width = 0;
};

// A text cell holding a lone surrogate, which has no UTF-8 form.
struct UnencodableText : std::invalid_argument {
    UnencodableText(std::size_t column, std::size_t row);
    std::size_t column;
    std::size_t row;
};

// A sum of row hashes modulo 2^128.
struct HashSum {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    HashSum& operator+=(const HashSum& other) {
        const std::uint64_t low = lo + other.lo;
        hi += other.hi + (low < lo ? 1u : 0u);
        lo = low;
        return *this;
    }
};

// Lowercase hexadecimal digits without leading zeros ("0" for zero), as
// Python's format(value, "x").
std::string hex_text(const HashSum& sum);

// The room format_float64 needs at `out`. Its texts have at most 24 chars
// ("-2.2250738585072014e-308"), but it moves digits in fixed-size copies
// that may write past the text's end.
constexpr std::size_t kFloat64TextMax = 48;

// Writes x as Python's repr(float) does (shortest round-trip digits, the
// closest to x among them and the even one of two equally close; "nan",
// "inf", "-inf", "-0.0", "1e-05", "1e+16", "100.0") into out, which holds at
// least kFloat64TextMax chars; returns the length of the text.
std::size_t format_float64(double x, char* out);

// The MD5 digest (RFC 1321) of n bytes; reproduces hashlib.md5.
std::array<std::uint8_t, 16> md5(const void* data, std::size_t n);

// Sum modulo 2^128 of the MD5 digests, read as big-endian integers, of the
// texts of rows [0, n_rows). Every column holds n_rows cells. Rows are split
// across `workers` threads (1 runs serially, never more than the cores); the
// result does not depend on it. Throws UnencodableText for a text that has
// no UTF-8 form.
HashSum rows_hash_sum(const std::vector<ChecksumColumn>& columns, std::size_t n_rows,
                      std::size_t workers);

// hex_text of rows_hash_sum.
std::string frame_checksum(const std::vector<ChecksumColumn>& columns,
                           std::size_t n_rows, std::size_t workers);

}  // namespace vaxo
