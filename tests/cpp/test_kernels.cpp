// Edges of the kernels that the bindings never hand them: null pointers with
// no values, texts without data, key columns in a shape the binding refuses
// earlier, and the MD5 and number formatting under the checksum.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "vaxo/binning.hpp"
#include "vaxo/checksum.hpp"
#include "vaxo/quality.hpp"

namespace {

std::string hex(const std::array<std::uint8_t, 16>& digest) {
    std::string text;
    char byte[3];
    for (std::uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

std::string formatted(double x) {
    char out[vaxo::kFloat64TextMax];
    return std::string(out, vaxo::format_float64(x, out));
}

}  // namespace

TEST_CASE(md5_reproduces_the_test_suite_of_rfc_1321) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) CHECK(hex(vaxo::md5(text.data(), text.size())) == digest);
}

TEST_CASE(format_float64_keeps_the_longest_texts_within_its_bound) {
    const std::pair<double, const char*> cases[] = {
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {1e-5, "1e-05"},
        {123456789012345.6, "123456789012345.6"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [x, text] : cases) CHECK(formatted(x) == text);
}

TEST_CASE(format_float64_writes_the_shortest_closest_digits) {
    // Python's repr of each value (worked out with the interpreter).
    const std::pair<double, const char*> cases[] = {
        {2.345, "2.345"},                                  // few digits, found without the general method
        {0.1 + 0.2, "0.30000000000000004"},                // 17 digits
        {562949953421312.25, "562949953421312.2"},         // halfway: the even last digit
        {562949953421312.75, "562949953421312.8"},
        {9007199254740993.0, "9007199254740992.0"},        // above 2^53: the even neighbour
        {1e23, "1e+23"},
        {std::nextafter(1e23, 0.0), "9.999999999999997e+22"},
        {4.9406564584124654e-324 * 2, "1e-323"},           // the two smallest subnormals: one digit
        {4.9406564584124654e-324 * 3, "1.5e-323"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {1234567890123456.0, "1234567890123456.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {8.0, "8.0"},
        {0.5, "0.5"},
        {std::ldexp(1.0, -1022), "2.2250738585072014e-308"},  // a power of two: narrower below
        {std::ldexp(1.0, 100), "1.2676506002282294e+30"},
        {-123.456, "-123.456"},
    };
    for (const auto& [x, text] : cases) CHECK(formatted(x) == text);
}

namespace {

// Python's repr of x from the standard library's shortest round-trip digits
// (std::to_chars), laid out by Python's rules: an exponent below 1e-4 and
// from 1e16 on, else plain digits with at least ".0".
std::string repr_of(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    char text[64];
    const char* const end = std::to_chars(text, text + sizeof text, std::fabs(x), std::chars_format::scientific).ptr;
    const std::string scientific(text, static_cast<std::size_t>(end - text));
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::stoi(scientific.substr(e + 1));
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;
    std::string out;
    if (point <= -4 || point > 16) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + tail;
    } else if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        out = digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return (std::signbit(x) ? "-" : "") + out;
}

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

}  // namespace

TEST_CASE(format_float64_equals_the_shortest_round_trip_texts_of_the_standard_library) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto uniform_int = [&](int low, int high) { return low + static_cast<int>(rng() % static_cast<std::uint64_t>(high - low + 1)); };
    std::vector<double> values;
    for (int i = 0; i < 300000; ++i) {
        // Every bit pattern; decimals of 1 to 17 digits of every magnitude
        // (as a text is read); values with three decimals; neighbours of
        // powers of ten and two; doubles between 1e-7 and 1e17.
        values.push_back(from_bits(rng()));
        char text[48];
        std::snprintf(text, sizeof text, "%.*e", uniform_int(0, 16), unit(rng) * std::pow(10.0, uniform_int(-30, 30)));
        values.push_back(std::strtod(text, nullptr));
        values.push_back(std::nearbyint((unit(rng) - 0.5) * std::pow(10.0, uniform_int(0, 12))) / 1000.0);
        const double power = std::pow(10.0, uniform_int(-8, 18));
        values.push_back(std::nextafter(power, uniform_int(0, 1) ? 0.0 : HUGE_VAL));
        values.push_back(power * (1.0 - uniform_int(1, 30) * 1e-15));
        values.push_back(std::nextafter(std::ldexp(1.0, uniform_int(-80, 80)), uniform_int(0, 1) ? 0.0 : HUGE_VAL));
        values.push_back(from_bits((rng() >> 12) | (static_cast<std::uint64_t>(uniform_int(1000, 1080)) << 52)));
        values.push_back(from_bits(rng() >> 12));  // subnormals
    }
    std::size_t wrong = 0;
    for (const double x : values) {
        for (const double signed_x : {x, -x}) {
            if (formatted(signed_x) == repr_of(signed_x)) continue;
            if (++wrong <= 5) std::printf("  %.17g: %s, expected %s\n", signed_x, formatted(signed_x).c_str(), repr_of(signed_x).c_str());
        }
    }
    CHECK(wrong == 0);
}

namespace {

// One float column given in blocks of `block` rows; fill throws at block `failing`.
class FloatBlocks : public vaxo::RowBlocks {
public:
    FloatBlocks(const std::vector<double>& values, std::size_t block, std::size_t failing)
        : values_(values), block_(block), failing_(failing) {}
    std::size_t fill(int, std::vector<vaxo::ChecksumColumn>& columns) override {
        if (filled_ == failing_) throw std::runtime_error("no block");
        const std::size_t first = filled_++ * block_;
        if (first >= values_.size()) return 0;
        columns = {{vaxo::CellKind::Float64, reinterpret_cast<const char*>(values_.data() + first), 8}};
        return std::min(block_, values_.size() - first);
    }

private:
    const std::vector<double>& values_;
    std::size_t block_;
    std::size_t failing_;
    std::size_t filled_ = 0;
};

}  // namespace

TEST_CASE(rows_given_in_blocks_sum_as_the_whole_table_and_a_failing_source_stops_the_workers) {
    std::vector<double> values(20000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 7.0;
    const std::vector<vaxo::ChecksumColumn> whole = {
        {vaxo::CellKind::Float64, reinterpret_cast<const char*>(values.data()), 8}};
    const std::string expected = vaxo::hex_text(vaxo::rows_hash_sum(whole, values.size(), 1));
    for (const std::size_t workers : {1, 2, 4}) {
        for (const std::size_t block : {1000, 3333, 20000, 50000}) {
            FloatBlocks blocks(values, block, SIZE_MAX);
            CHECK(vaxo::hex_text(vaxo::blocks_hash_sum(blocks, values.size(), workers)) == expected);
        }
        for (const std::size_t failing : {0, 1, 3}) {
            FloatBlocks blocks(values, 1000, failing);
            CHECK_THROWS(std::runtime_error, vaxo::blocks_hash_sum(blocks, values.size(), workers));
        }
    }
}

TEST_CASE(rows_hashed_with_the_baseline_vectors_sum_as_with_the_widest) {
    // Texts of 0 to 300 bytes (1 to 6 MD5 blocks) in every order, so that lanes
    // finish their rows at every step of the others.
    std::mt19937_64 rng(7);
    std::vector<std::string> texts(3000);
    for (std::string& text : texts) text.assign(rng() % 300, static_cast<char>('a' + rng() % 26));
    std::vector<vaxo::TextCell> cells;
    for (const std::string& text : texts) cells.push_back({text.data(), text.size()});
    std::vector<double> values(texts.size());
    for (double& value : values) value = static_cast<double>(rng() % 100000) / 7.0;
    const std::vector<vaxo::ChecksumColumn> columns = {
        {vaxo::CellKind::Text, reinterpret_cast<const char*>(cells.data()), sizeof(vaxo::TextCell)},
        {vaxo::CellKind::Float64, reinterpret_cast<const char*>(values.data()), 8}};
    vaxo::HashSum expected;
    for (std::size_t r = 0; r < texts.size(); ++r) {
        const std::string row_text = texts[r] + "|" + formatted(values[r]);
        const std::array<std::uint8_t, 16> digest = vaxo::md5(row_text.data(), row_text.size());
        vaxo::HashSum row;
        for (int i = 0; i < 8; ++i) row.hi = row.hi << 8 | digest[i];
        for (int i = 8; i < 16; ++i) row.lo = row.lo << 8 | digest[i];
        expected += row;
    }
    for (const vaxo::Vectors vectors : {vaxo::Vectors::Widest, vaxo::Vectors::Baseline}) {
        for (const std::size_t workers : {1, 3}) {
            const vaxo::HashSum sum = vaxo::rows_hash_sum(columns, texts.size(), workers, vectors);
            CHECK(sum.hi == expected.hi && sum.lo == expected.lo);
        }
    }
}

TEST_CASE(wide_rows_run_only_with_every_instruction_they_are_compiled_for) {
    vaxo::WideInstructions all;
    all.avx2 = all.bmi = all.bmi2 = all.lzcnt = all.popcnt = true;
    CHECK(vaxo::runs_wide_rows(all));
    // A processor (or a virtual machine) may report AVX2 and hide any of the others.
    for (bool vaxo::WideInstructions::*missing :
         {&vaxo::WideInstructions::avx2, &vaxo::WideInstructions::bmi, &vaxo::WideInstructions::bmi2,
          &vaxo::WideInstructions::lzcnt, &vaxo::WideInstructions::popcnt}) {
        vaxo::WideInstructions cpu = all;
        cpu.*missing = false;
        CHECK(!vaxo::runs_wide_rows(cpu));
    }
    CHECK(!vaxo::runs_wide_rows(vaxo::WideInstructions{}));
}

TEST_CASE(tables_of_distinct_values_are_refused_past_the_largest_that_can_be_indexed) {
    CHECK(vaxo::distinct_table_slots(0) == 16 && vaxo::distinct_table_slots(7) == 16);
    CHECK(vaxo::distinct_table_slots(8) == 32 && vaxo::distinct_table_slots(100) == 256);
    // Doubling the slots past the largest power of 2 would wrap to zero and never end.
    const std::size_t largest = std::numeric_limits<std::size_t>::max() >> 2;
    CHECK(vaxo::distinct_table_slots(largest) == 2 * (largest + 1));
    CHECK_THROWS(std::length_error, vaxo::distinct_table_slots(largest + 1));
    CHECK_THROWS(std::length_error, vaxo::distinct_table_slots(std::numeric_limits<std::size_t>::max()));
}

TEST_CASE(a_distinct_limit_beyond_the_values_sizes_no_table_by_the_limit) {
    // A table of SIZE_MAX distinct values cannot be indexed: only the three values size it.
    const double x[] = {2.0, -0.0, 2.0};
    const vaxo::ColumnSummary<double> huge =
        vaxo::summarize_column(x, nullptr, 3, std::numeric_limits<std::size_t>::max());
    CHECK(!huge.many && huge.present == 3 && huge.low == 0.0 && huge.high == 2.0);
    std::vector<std::pair<double, std::int64_t>> pairs;
    for (std::size_t i = 0; i < huge.distinct.size(); ++i) pairs.emplace_back(huge.distinct[i], huge.counts[i]);
    std::sort(pairs.begin(), pairs.end());
    CHECK((pairs == std::vector<std::pair<double, std::int64_t>>{{0.0, 1}, {2.0, 2}}));
    // The limit still counts where it is below the number of values.
    CHECK(vaxo::summarize_column(x, nullptr, 3, 1).many);
}

TEST_CASE(kernels_take_no_values_from_a_null_pointer) {
    const double edges[] = {0.0, 1.0, 2.0};
    CHECK(vaxo::histogram_counts(nullptr, 0, edges, 3) == std::vector<std::int64_t>({0, 0}));
    const vaxo::SampleRange range = vaxo::sample_range(nullptr, 0);
    CHECK(range.valid == 0 && std::isnan(range.low) && std::isnan(range.high));
    CHECK(vaxo::code_counts(nullptr, 0, 3) == std::vector<std::int64_t>({0, 0, 0}));
    CHECK(vaxo::factorize(static_cast<const double*>(nullptr), 0, nullptr).empty());
    CHECK(vaxo::pairwise_sum(nullptr, 0, 0) == 0.0);
    CHECK(vaxo::first_appearances(static_cast<const std::int64_t*>(nullptr), 0).empty());
}

TEST_CASE(factorize_of_texts_reads_a_view_without_data_as_missing) {
    // The empty text is a category of its own; only a view without data is missing.
    const std::string_view texts[] = {"", std::string_view(), "b", "", std::string_view()};
    std::int64_t codes[5];
    const std::vector<std::int64_t> first = vaxo::factorize(texts, 5, codes);
    CHECK(first == std::vector<std::int64_t>({0, 2}));
    CHECK(std::vector<std::int64_t>(codes, codes + 5) == std::vector<std::int64_t>({0, -1, 1, 0, -1}));
}

TEST_CASE(duplicated_rows_refuses_key_columns_without_exactly_one_kind_of_values) {
    const std::int64_t ints[] = {1, 1};
    const double floats[] = {1.0, 1.0};
    vaxo::KeyColumn neither;
    vaxo::KeyColumn both;
    both.ints = ints;
    both.floats = floats;
    CHECK_THROWS(std::invalid_argument, vaxo::duplicated_rows(&neither, 1, 2));
    CHECK_THROWS(std::invalid_argument, vaxo::duplicated_rows(&both, 1, 2));
    CHECK_THROWS(std::invalid_argument, vaxo::duplicated_rows(nullptr, 0, 2));
    vaxo::KeyColumn plain;
    plain.ints = ints;
    CHECK(vaxo::duplicated_rows(&plain, 1, 2) == std::vector<std::uint8_t>({1, 1}));
}

namespace {

// The largest distance of screening_logs from logl (64-bit mantissa, within 1e-19 relative) over
// xs, as a multiple of its bound, and the largest relative distance.
struct LogDistances {
    double of_bound = 0.0, relative = 0.0;
};

LogDistances screening_log_distances(const std::vector<double>& xs) {
    std::vector<double> out(xs.size());
    vaxo::screening_logs(xs.data(), out.data(), xs.size());
    LogDistances worst;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const long double exact = std::log(static_cast<long double>(xs[i]));
        const double distance = static_cast<double>(std::fabs(static_cast<long double>(out[i]) - exact));
        worst.of_bound = std::max(worst.of_bound, distance / vaxo::screening_log_error(out[i]));
        if (exact != 0.0L)
            worst.relative = std::max(worst.relative, distance / static_cast<double>(std::fabs(exact)));
    }
    return worst;
}

}  // namespace

TEST_CASE(screening_logs_stay_within_their_bound_on_the_reduced_interval_and_at_its_edges) {
    // The reduced interval [sqrt(1/2), sqrt(2)), densely and at its edges (either side of
    // sqrt(1/2), sqrt(2) and 1), where the stated relative error of 3.9e-16 holds.
    const double low = 0x1.6a09e667f3bcdp-1, high = 2 * low;
    std::vector<double> reduced;
    constexpr int kSteps = 400001;  // odd: the pairs of the vector loop and the one left alone
    for (int i = 0; i < kSteps; ++i) reduced.push_back(low + (high - low) * i / kSteps);
    double edge = low;
    for (int i = 0; i < 64; ++i, edge = std::nextafter(edge, 2.0)) reduced.push_back(edge);
    edge = std::nextafter(high, 0.0);
    for (int i = 0; i < 64; ++i, edge = std::nextafter(edge, 0.0)) reduced.push_back(edge);
    for (const double toward : {0.0, 2.0}) {
        edge = 1.0;
        for (int i = 0; i < 64; ++i, edge = std::nextafter(edge, toward)) reduced.push_back(edge);
    }
    const LogDistances on_reduced = screening_log_distances(reduced);
    CHECK(on_reduced.relative <= 3.9e-16);
    CHECK(on_reduced.of_bound <= 1.0);

    // One at a time and in lanes of two and of four (the tree scorer's forms), the same bits.
    std::size_t differ = 0;
    for (std::size_t i = 0; i + 4 <= reduced.size(); i += 4) {
        const double* x = reduced.data() + i;
        vaxo::DoubleLanes pair_low = {x[0], x[1]}, pair_high = {x[2], x[3]}, out_low, out_high;
        vaxo::WideDoubleLanes four = {x[0], x[1], x[2], x[3]}, out_four;
        vaxo::screening_log<vaxo::DoubleLanes, vaxo::WordLanes>(pair_low, out_low);
        vaxo::screening_log<vaxo::DoubleLanes, vaxo::WordLanes>(pair_high, out_high);
        vaxo::screening_log<vaxo::WideDoubleLanes, vaxo::WideWordLanes>(four, out_four);
        const double lanes[4] = {out_low[0], out_low[1], out_high[0], out_high[1]};
        for (int j = 0; j < 4; ++j) {
            double one;
            vaxo::screening_log<double, std::uint64_t>(x[j], one);
            differ += one != lanes[j] || one != out_four[j];
        }
    }
    CHECK(differ == 0);

    // Every exponent of the normal numbers, with the edges of the reduction (just below sqrt(1/2),
    // the previous exponent's) and random mantissas.
    std::mt19937_64 rng(20261228);
    std::uniform_real_distribution<double> mantissa(0.5, 1.0);
    std::vector<double> scaled;
    for (int k = -1021; k <= 1024; ++k) {
        for (const double m : {low, std::nextafter(low, 0.0), std::nextafter(high, 0.0), 0.5, 1.0,
                               std::nextafter(1.0, 0.0), std::nextafter(0.5, 1.0)})
            scaled.push_back(std::ldexp(m, k));
        for (int i = 0; i < 32; ++i) scaled.push_back(std::ldexp(mantissa(rng), k));
    }
    scaled.push_back(std::numeric_limits<double>::min());
    scaled.push_back(std::numeric_limits<double>::max());
    CHECK(screening_log_distances(scaled).of_bound <= 1.0);
}

TEST_CASE(screening_logs_give_std_log_itself_outside_the_positive_normal_numbers) {
    const double outside[] = {0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min() / 3, -1.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (const double x : outside) {
        // Beside ordinary values, in either lane of a pair and in the tail.
        const double xs[5] = {2.0, x, x, 3.0, x};
        double out[5];
        vaxo::screening_logs(xs, out, 5);
        const double exact = std::log(x);
        for (const int i : {1, 2, 4})
            CHECK(std::isnan(exact) ? std::isnan(out[i]) : out[i] == exact);
        CHECK(std::fabs(out[0] - std::log(2.0)) <= vaxo::screening_log_error(out[0]));
        CHECK(std::fabs(out[3] - std::log(3.0)) <= vaxo::screening_log_error(out[3]));
    }
}

TEST_CASE(exact_sum_rounds_the_exact_sum_once_to_the_nearest_even) {
    // Hand-worked sums whose running sum in order loses what the exact sum keeps.
    const double u = std::ldexp(1.0, -53);  // half a unit of 1.0
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{}, 0.0},
        {{1e16, 1.0, -1e16}, 1.0},
        {{1.0, 1e100, 1.0, -1e100}, 2.0},
        {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
        // Exactly half a unit above 1.0: the tie goes to the even 1.0; a little more goes up.
        {{1.0, u}, 1.0},
        {{1.0, u, std::ldexp(1.0, -110)}, std::nextafter(1.0, 2.0)},
        {{std::nextafter(1.0, 2.0), u}, std::nextafter(std::nextafter(1.0, 2.0), 2.0)},
        {{1.0, u, -std::ldexp(1.0, -110)}, 1.0},
        {{3.0, -3.0}, 0.0},
    };
    for (const auto& [terms, expected] : cases) CHECK(vaxo::exact_sum(terms.data(), terms.size()) == expected);
}
