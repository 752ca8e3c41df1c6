// Edges of the kernels that the bindings never hand them: null pointers with
// no values, texts without data, key columns in a shape the binding refuses
// earlier, and the MD5 and number formatting under the checksum.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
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
