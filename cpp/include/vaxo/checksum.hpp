// Content checksums of tables: every row is written as text, hashed with
// MD5, and the row hashes are summed as 128-bit integers.
//
// A row's text is the Python str() of each of its values, joined by "|".
// The caller decides each column's cell kind (the row's common type);
// numbers and truth values are formatted here exactly as Python's str()
// writes them, other values arrive as UTF-8 text already.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaxo {

// How the cells of one column are stored and written.
enum class CellKind : std::uint8_t {
    Int64,    // std::int64_t, written as a decimal integer
    UInt64,   // std::uint64_t, written as a decimal integer
    Bool,     // one byte, 0 or 1, written "False" / "True"
    Float64,  // double, written as Python's repr of a float
    Text,     // TextCell, written as its bytes
    Bytes,    // `width` bytes of UTF-8, trailing NULs dropped (numpy's "S" text)
};

// A UTF-8 text cell; the bytes belong to the caller.
struct TextCell {
    const char* data;
    std::size_t size;
};

// One column: its kind, the address of its first cell, the distance in
// bytes from one cell to the next and, for Bytes, the bytes per cell.
struct ChecksumColumn {
    CellKind kind;
    const char* data;
    std::ptrdiff_t stride;
    std::size_t width = 0;
};

// Longest text format_float64 writes ("-2.2250738585072014e-308" is 24).
constexpr std::size_t kFloat64TextMax = 32;

// Writes x as Python's repr(float) does (shortest round-trip digits;
// "nan", "inf", "-inf", "-0.0", "1e-05", "1e+16", "100.0") into out, which
// holds at least kFloat64TextMax chars; returns the number of chars written.
std::size_t format_float64(double x, char* out);

// The MD5 digest (RFC 1321) of n bytes; reproduces hashlib.md5.
std::array<std::uint8_t, 16> md5(const void* data, std::size_t n);

// Sum modulo 2^128 of the MD5 digests, read as big-endian integers, of the
// rows' texts; returned as lowercase hexadecimal digits without leading
// zeros ("0" for zero). Every column holds n_rows cells. Rows are split
// across `workers` threads (1 runs serially, never more than the cores); the
// result does not depend on it.
std::string frame_checksum(const std::vector<ChecksumColumn>& columns,
                           std::size_t n_rows, std::size_t workers);

}  // namespace vaxo
