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
#include <limits>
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
    Coded,    // a signed integer code of `width` bytes (1, 2, 4 or 8), written as `texts[code]`
};

// A UTF-8 text cell; the bytes belong to the caller.
struct TextCell {
    const char* data;
    std::size_t size;
};

// Text cells of at most this many bytes that a column says are padded may
// be read as this many bytes (their text, then any bytes).
constexpr std::size_t kPaddedTextMax = 16;

// One column: its kind, the address of its first cell, the distance in
// bytes from one cell to the next and, for Bytes, the bytes per cell.
// Where `missing` is given (one byte per row, nonzero for a missing cell),
// a missing cell is written as `missing_text` (UTF-8) whatever it holds.
// `padded` (Text and Coded) says that its short cells may be read whole, as
// kPaddedTextMax says, which copies them without looking at their length.
// A Coded column's codes are all within [-1, n_texts), and `texts` holds
// n_texts + 1 cells: the last is written for code -1.
struct ChecksumColumn {
    CellKind kind;
    const char* data;
    std::ptrdiff_t stride;
    std::size_t width = 0;
    const std::uint8_t* missing = nullptr;
    TextCell missing_text = {nullptr, 0};
    bool padded = false;
    const TextCell* texts = nullptr;
    std::size_t n_texts = 0;
};

// The first of rows [0, n_rows) of a Coded column whose code lies outside
// [-1, n_texts), n_rows without one; code_at reads a row's code.
std::size_t first_code_out_of_range(const ChecksumColumn& col, std::size_t n_rows);
std::int64_t code_at(const ChecksumColumn& col, std::size_t row);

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

// The vector instructions the row hashing uses: the widest this processor
// has, or the baseline ones of its architecture. The result is the same.
enum class Vectors : std::uint8_t { Widest, Baseline };

// The instructions beyond x86-64's baseline that the widest row hashing is
// compiled for, as a processor reports them.
struct WideInstructions {
    bool avx2 = false;
    bool bmi = false;
    bool bmi2 = false;
    bool lzcnt = false;
    bool popcnt = false;
};

// Whether a processor with these instructions may run the widest row hashing:
// only with every one of them (without LZCNT, for one, its instruction runs
// as another that counts differently, and the texts would be wrong).
bool runs_wide_rows(const WideInstructions& cpu);

// What the hashing read of a float64 column: how many of its cells hold a
// number (not NaN, not missing), the least and the greatest of those (+inf
// and -inf before any) and the signs of the zeros among them, which decide
// which zero is the least or the greatest in the rows' order (read where a
// zero may be either: complete wherever low or high is a zero).
struct FloatsSeen {
    static constexpr unsigned kNegativeZero = 1, kPositiveZero = 2;
    std::size_t valid = 0;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    unsigned zeros = 0;

    void add(const FloatsSeen& other) {
        valid += other.valid;
        low = other.low < low ? other.low : low;
        high = other.high > high ? other.high : high;
        zeros |= other.zeros;
    }
};

// Sum modulo 2^128 of the MD5 digests, read as big-endian integers, of the
// texts of rows [0, n_rows). Every column holds n_rows cells. Rows are split
// across `workers` threads (1 runs serially, never more than the cores); the
// result does not depend on it.
HashSum rows_hash_sum(const std::vector<ChecksumColumn>& columns, std::size_t n_rows,
                      std::size_t workers, Vectors vectors = Vectors::Widest);

// Rows handed over a block at a time, for tables whose cells are made ready
// on the calling thread while worker threads hash the rows made ready before.
class RowBlocks {
public:
    virtual ~RowBlocks() = default;
    // Makes the next block of rows ready in `slot` (0 or 1): writes its
    // columns to `columns` and returns its number of rows, 0 when no rows are
    // left. Called on the thread that called blocks_hash_sum, never while
    // rows of the block last filled into the same slot are still hashed, so
    // a slot's views need to stay valid only until the slot is filled again
    // (or blocks_hash_sum returns).
    virtual std::size_t fill(int slot, std::vector<ChecksumColumn>& columns) = 0;
};

// rows_hash_sum of all the rows of the blocks (n_rows of them in all, which
// bounds the workers). An error of the source or of a worker stops the
// others and leaves once they have joined. With `seen`, it also holds what
// the hashing read of each Float64 column (by column; others stay empty), at
// no further pass over the values.
HashSum blocks_hash_sum(RowBlocks& blocks, std::size_t n_rows, std::size_t workers,
                        Vectors vectors = Vectors::Widest, std::vector<FloatsSeen>* seen = nullptr);

}  // namespace vaxo
