// The condition evaluator below its binding: frames that never change under
// an evaluation, masks written exactly to their rows, the literal integers at
// the edges of int64, and the wording of every kind of error.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "vaxo/condition.hpp"

namespace cond = vaxo::condition;

namespace {

// The column only points at the vector's data, so the vector must outlive, and not be resized
// under, every frame that uses the column. That also rules out passing a temporary whose column is
// used after the full expression.
cond::Column float_column(const std::vector<double>& values) {
    cond::Column column;
    column.kind = cond::Column::Kind::Float;
    column.floats = values.data();
    return column;
}

std::vector<std::uint8_t> mask(const cond::Frame& frame, const std::string& text) {
    // One byte per row, sized up front because evaluate gets a bare pointer and cannot grow the
    // vector.
    std::vector<std::uint8_t> out(frame.rows());
    cond::evaluate(cond::Expression(text), frame, out.data());
    return out;
}

// The literal on the right of "a == <literal>".
cond::Literal literal_of(const std::string& literal) {
    // The left operand is a name, so the first literal node found is the one asked for. It is
    // returned by value since the expression ends with this call.
    const cond::Expression expression("a == " + literal);
    for (const cond::Node& node : expression.nodes())
        if (node.type == cond::Node::Type::Literal) return node.literal;
    throw std::logic_error("no literal in " + literal);
}

}  // namespace

TEST_CASE(a_frame_never_changes_when_a_column_is_added_or_replaced) {
    const std::vector<double> low = {1.0, 2.0, 3.0};
    const std::vector<double> high = {10.0, 20.0, 30.0};
    const cond::Frame empty(3);
    const std::unique_ptr<cond::Frame> first = empty.with("a", float_column(low));
    const std::unique_ptr<cond::Frame> second = first->with("a", float_column(high));
    CHECK(empty.find("a") == nullptr);
    // Comparing addresses, not values, shows that the first frame still holds the very column it
    // was given after the second replaced "a".
    CHECK(first->find("a")->floats == low.data());
    // The threshold 5 lies between the two columns (at most 3, at least 10), so all zeros or all
    // ones tells which column was read.
    CHECK(mask(*first, "a > 5") == std::vector<std::uint8_t>({0, 0, 0}));
    CHECK(mask(*second, "a > 5") == std::vector<std::uint8_t>({1, 1, 1}));
}

TEST_CASE(evaluate_writes_one_value_per_row_and_nothing_beyond) {
    constexpr std::uint8_t kGuard = 0xAB;
    // Row counts sit one below, at and one above 4096 and 65536, besides no rows, a single row and
    // a large odd count.
    for (std::size_t rows : {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 200003}) {
        std::vector<double> values(rows);
        for (std::size_t i = 0; i < rows; ++i) values[i] = double(i % 10);
        const std::unique_ptr<cond::Frame> frame = cond::Frame(rows).with("x", float_column(values));
        // The 64 extra bytes hold a value that is neither 0 nor 1, so a write past the last row
        // shows up.
        std::vector<std::uint8_t> out(rows + 64, kGuard);
        cond::evaluate(cond::Expression("x >= 5 and not x == 7"), *frame, out.data());
        // In each ten rows 5, 6, 8 and 9 are chosen: "not" applies to the whole comparison x == 7.
        // Comparing the byte with a bool demands exactly 0 or 1, not just a nonzero value.
        for (std::size_t i = 0; i < rows; ++i) CHECK(out[i] == (i % 10 >= 5 && i % 10 != 7));
        for (std::size_t i = rows; i < out.size(); ++i) CHECK(out[i] == kGuard);
    }
}

TEST_CASE(integer_literals_fit_int64_exactly_to_its_edges) {
    // The magnitude is one more than INT64_MAX, so this fits only when the minus sign is taken as
    // part of the literal.
    const cond::Literal lowest = literal_of("-9223372036854775808");
    CHECK(lowest.fits_int64() && lowest.as_int64() == INT64_MIN);
    const cond::Literal highest = literal_of("9223372036854775807");
    CHECK(highest.fits_int64() && highest.as_int64() == INT64_MAX);
    // The same digits without the sign no longer fit int64, but still fit 64 unsigned bits, hence
    // no magnitude overflow.
    const cond::Literal beyond = literal_of("9223372036854775808");
    CHECK(!beyond.fits_int64() && !beyond.magnitude_overflow);
    // 2^64 is one past the largest unsigned 64-bit value; the digits stay available as text.
    const cond::Literal huge = literal_of("18446744073709551616");
    CHECK(!huge.fits_int64() && huge.magnitude_overflow && huge.digits == "18446744073709551616");
}

TEST_CASE(every_error_kind_is_worded_by_one_helper) {
    using Kind = cond::ConditionError::Kind;
    struct Expected {
        Kind kind;
        const char* message;
        const char* name;
    };
    const Expected cases[] = {
        {Kind::Empty, "expr cannot be an empty string", ""},
        {Kind::Syntax, "invalid condition: what at position 4", ""},
        {Kind::Refused, "conditions do not allow what (at position 4)", ""},
        {Kind::UnknownName, "name 'what' is not defined", "what"},
        {Kind::Type, "what (at position 4)", ""},
    };
    for (const Expected& expected : cases) {
        try {
            cond::fail(expected.kind, "what", 4);
            // Reached only if fail returns. The Failure thrown here is no ConditionError, so the
            // handler below does not swallow it.
            CHECK(false);
        } catch (const cond::ConditionError& error) {
            // The position is kept on the error even for the kinds whose message leaves it out.
            CHECK(error.kind() == expected.kind && error.position() == 4);
            CHECK(std::string(error.what()) == expected.message && error.name() == expected.name);
        }
    }
    // The parser and the evaluator throw through it.
    CHECK_THROWS(cond::ConditionError, cond::Expression("   "));
    try {
        // The frame has no columns, so the name is unknown. Positions count from 0 in the text as
        // given: the two leading blanks put the name at 2.
        mask(cond::Frame(1), "  nope == 1");
        CHECK(false);
    } catch (const cond::ConditionError& error) {
        CHECK(error.kind() == Kind::UnknownName && error.position() == 2 && error.name() == "nope");
    }
}

namespace {

// A text column of `rows` rows cycling through `texts` (code -1 every `missing_every` rows).
cond::Column text_column(const std::vector<std::string>& texts, std::vector<std::int32_t>& codes,
                         std::size_t rows, std::size_t missing_every, cond::Column::Order order) {
    // The caller owns the codes, as the column keeps only a pointer to them; they must stay in
    // place while a frame uses it.
    codes.resize(rows);
    // A missing_every of 0 means no missing rows and is tested first to avoid a modulo by zero.
    // With 5 texts and 11, rows 0 and 11 get -1 and row 6 gets code 1.
    for (std::size_t r = 0; r < rows; ++r)
        codes[r] = (missing_every && r % missing_every == 0) ? -1 : static_cast<std::int32_t>(r % texts.size());
    cond::Column column;
    column.kind = cond::Column::Kind::TextCodes;
    column.codes = codes.data();
    column.texts = texts;
    column.order = order;
    return column;
}

// The text of row r, or null for a missing one.
const std::string* text_at(const std::vector<std::string>& texts, const std::vector<std::int32_t>& codes,
                           std::size_t r) {
    return codes[r] < 0 ? nullptr : &texts[static_cast<std::size_t>(codes[r])];
}

}  // namespace

TEST_CASE(text_tests_joined_by_or_and_and_match_each_clause_alone) {
    // Categories in an order that is not sorted, and more lookups than are scanned one by one.
    std::vector<std::string> texts;
    // Runs from t40 down to t1, so code 0 is "t40" and code 39 is "t1".
    for (int i = 40; i > 0; --i) texts.push_back("t" + std::to_string(i));
    std::vector<std::int32_t> codes;
    const std::size_t rows = 9001;
    const auto frame = cond::Frame(rows).with("s", text_column(texts, codes, rows, 7, cond::Column::Order::ByValue));
    std::string any, none, within, listed;
    // Ten clauses each, for t0, t3, t6 and so on up to t27.
    for (int i = 0; i < 30; i += 3) {
        const std::string literal = "'t" + std::to_string(i) + "'";  // t0 is no category
        any += (any.empty() ? "" : " or ") + ("s == " + literal);
        none += (none.empty() ? "" : " and ") + ("s != " + literal);
        within += (within.empty() ? "" : " or ") + ("(s == " + literal + " and s >= 't1')");
        listed += (listed.empty() ? "" : " or ") + ("(s in [" + literal + ", 'absent'] and s < 't9')");
    }
    const std::vector<std::uint8_t> got_any = mask(*frame, any), got_none = mask(*frame, none);
    const std::vector<std::uint8_t> got_within = mask(*frame, within), got_listed = mask(*frame, listed);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string* text = text_at(texts, codes, r);
        bool chosen = false;
        for (int i = 0; i < 30; i += 3) chosen = chosen || (text && *text == "t" + std::to_string(i));
        CHECK(got_any[r] == chosen);
        CHECK(got_none[r] == !chosen);  // a missing text is unequal to each
        // A chosen row always has a text, so the pointer is read only when it is not null.
        CHECK(got_within[r] == (chosen && *text >= "t1"));
        // Texts compare character by character, so "t12" is below "t9"; of the chosen texts only
        // t9 itself drops out.
        CHECK(got_listed[r] == (chosen && *text < "t9"));
    }
}

TEST_CASE(text_orderings_follow_code_points_and_ordered_categories_their_positions) {
    // The third text is UTF-8 with accented letters. By code point the order is Zebra, apple, fig,
    // pear, then the accented one, unlike the order of the list.
    const std::vector<std::string> texts = {"pear", "apple", "\xc3\xa9t\xc3\xa9", "Zebra", "fig"};
    std::vector<std::int32_t> codes;
    const std::size_t rows = 5003;
    const auto by_value = cond::Frame(rows).with("s", text_column(texts, codes, rows, 11, cond::Column::Order::ByValue));
    for (const char* op : {"<", "<=", ">", ">=", "==", "!="}) {
        // Some literals equal a category, while others fall between two: "figs" lies after fig and
        // before pear.
        for (const std::string literal : {"fig", "figs", "a", "\xc3\xa9", "zz", ""}) {
            const std::vector<std::uint8_t> got = mask(*by_value, std::string("s ") + op + " '" + literal + "'");
            for (std::size_t r = 0; r < rows; ++r) {
                const std::string* text = text_at(texts, codes, r);
                const std::string o = op;
                // std::string compares bytes as unsigned, which for UTF-8 is code point order. The
                // value 2 marks a missing text, for which only != holds.
                const int order = text ? (*text < literal ? -1 : (*text == literal ? 0 : 1)) : 2;
                const bool expected = order == 2 ? o == "!=" :
                    (o == "<" ? order < 0 : o == "<=" ? order <= 0 : o == ">" ? order > 0 :
                     o == ">=" ? order >= 0 : o == "==" ? order == 0 : order != 0);
                CHECK(got[r] == expected);
            }
        }
    }
    // Refills the same codes with identical values and size, so the pointer held by the first
    // frame stays valid.
    const auto by_position =
        cond::Frame(rows).with("s", text_column(texts, codes, rows, 11, cond::Column::Order::ByPosition));
    // By position, apple is 1 and Zebra is 3, which leaves codes 2 and 3. By value Zebra sorts
    // before apple and no row would match, so the test tells the two orders apart.
    const std::vector<std::uint8_t> got = mask(*by_position, "s > 'apple' and s <= 'Zebra'");
    for (std::size_t r = 0; r < rows; ++r) CHECK(got[r] == (codes[r] == 2 || codes[r] == 3));
}
