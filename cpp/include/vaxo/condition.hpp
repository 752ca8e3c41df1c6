// Condition texts: a closed expression language for selecting rows.
//
// A condition compares columns with literals and combines the comparisons:
//   operands     a column name, bare (`age`) or in backquotes (`marital-status`,
//                a backquote inside doubled); integers, floats, True/False,
//                strings in single or double quotes with backslash escapes,
//                and bracketed lists of literals;
//   comparisons  == != < <= > >= in, not in, and chains such as 20.5 < age <= 40.5;
//   combinators  and or not & | ~ and parentheses (& and | bind like and/or).
// Nothing else is accepted: no @ names, attributes, calls, subscripts or
// arithmetic. Parsing needs no data; evaluation binds the names to the columns
// of a Frame and writes one truth value per row.
//
// Missing values (NaN, code -1, a marked integer) make every comparison false
// except !=, which is true. Numbers compare as doubles, two integers exactly
// whatever their signedness; texts compare by code point (bytewise on their
// UTF-8). Texts nest at most kMaxNesting levels of parentheses, brackets and
// prefix operators (not, ~, signs); deeper ones are a syntax error, so no
// text can exhaust the stack.
//
// Positions in messages count code points from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vaxo {
namespace condition {

// Every failure of parsing or evaluating a condition.
class ConditionError : public std::runtime_error {
public:
    enum class Kind {
        Empty,        // the text holds nothing but blanks
        Syntax,       // malformed text
        Refused,      // a construct outside the language (calls, arithmetic, ...)
        UnknownName,  // a name that is no column of the frame
        Type,         // values that cannot be compared (a number with '<' text)
    };
    ConditionError(Kind kind, const std::string& message, std::size_t position,
                   std::string name = {})
        : std::runtime_error(message), kind_(kind), position_(position), name_(std::move(name)) {}
    Kind kind() const { return kind_; }
    std::size_t position() const { return position_; }
    // The unknown name for UnknownName; empty otherwise.
    const std::string& name() const { return name_; }

private:
    Kind kind_;
    std::size_t position_;
    std::string name_;
};

// Throws the ConditionError of `kind` about `what` at `position` (code
// points), worded as every error of its kind: "invalid condition: <what> at
// position N" (Syntax), "conditions do not allow <what> (at position N)"
// (Refused), "<what> (at position N)" (Type), "name '<what>' is not defined"
// (UnknownName: `what` is the name), "expr cannot be an empty string" (Empty).
[[noreturn]] void fail(ConditionError::Kind kind, const std::string& what, std::size_t position);

// The deepest nesting a text may have, as for Python's own parentheses.
constexpr std::size_t kMaxNesting = 200;

enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

// The operator as written: "==", "!=", "<", "<=", ">", ">=", "in", "not in".
const char* op_text(CmpOp op);

// A literal value. Integers keep their magnitude exactly when it fits 64 bits.
struct Literal {
    enum class Type { Integer, Float, Bool, Text };
    Type type = Type::Integer;
    double number = 0.0;       // the value as a double (Integer, Float, Bool)
    std::uint64_t magnitude = 0;  // |value| for Integer
    bool magnitude_overflow = false;  // |value| >= 2**64
    bool negative = false;     // sign of an Integer
    std::string digits;        // Integer: its digits without underscores, after any base prefix ("12", "0x1f")
    std::string text;          // UTF-8 for Text
    bool fits_int64() const;
    std::int64_t as_int64() const;  // only when fits_int64()
};

// One node of the syntax tree; children are indices into Expression::nodes(),
// always below their parent's own index.
struct Node {
    enum class Type { Or, And, Not, Invert, Compare, Name, Literal, List };
    Type type = Type::Literal;
    std::size_t position = 0;           // where the node starts (code points)
    std::vector<std::size_t> children;  // Or/And: operands; Not/Invert: one; Compare: k+1 operands
    std::vector<CmpOp> ops;             // Compare: k operators
    std::string name;                   // Name: the column name (UTF-8)
    struct Literal literal;             // Literal
    std::vector<struct Literal> items;  // List
    std::string source;                 // Name/Literal/List: the source text, for messages
};

// A parsed condition: parse once, evaluate over many frames.
class Expression {
public:
    // Parses UTF-8 text; throws ConditionError (Empty, Syntax or Refused).
    explicit Expression(std::string_view text);
    const std::vector<Node>& nodes() const { return nodes_; }
    std::size_t root() const { return root_; }
    // Distinct column names in order of first use.
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<Node> nodes_;
    std::size_t root_ = 0;
    std::vector<std::string> names_;
};

// The spans [begin, end) in code points of the top-level clauses joined by
// `and`/`&`, blanks trimmed. A text with a top-level `or`/`|` is one clause;
// a blank text has none. Only tokenizes: the clauses need not be valid.
std::vector<std::pair<std::size_t, std::size_t>> top_level_clauses(std::string_view text);

// Numbers of one type, each held exactly: doubles, or signed or unsigned
// 64-bit integers.
struct Numbers {
    enum class Type { Float, Int, UInt };
    Type type = Type::Float;
    std::vector<double> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::uint64_t> uints;
    std::size_t size() const;
};

// One column of a Frame. Buffers are borrowed: they must outlive the Frame.
//
// A Mixed column holds numbers and texts, as two aligned parts: `number_part`
// (a Float, Int or UInt column, missing where the row holds a text or
// nothing) and `text_part` (a TextCodes column ordered by value, code -1 where
// the row holds a number or nothing). It compares with literals by == and !=
// and lists by in and not in, as Python compares its values: a number never
// equals a text. It is never ordered, and compared with no column but itself.
struct Column {
    enum class Kind { Float, Int, UInt, Bool, TextCodes, NumberCodes, Mixed };
    // How coded columns order their values: by value (plain text columns),
    // not at all (unordered categories), or by category position.
    enum class Order { ByValue, Unordered, ByPosition };
    Kind kind = Kind::Float;
    const double* floats = nullptr;         // Float: NaN is missing
    const std::int64_t* ints = nullptr;     // Int
    const std::uint64_t* uints = nullptr;   // UInt
    const std::uint8_t* missing = nullptr;  // Int, UInt: 1 marks a missing value; null when none is
    const std::uint8_t* bools = nullptr;    // Bool: 0 or 1
    const std::int32_t* codes = nullptr;    // *Codes: index into the categories, -1 missing
    bool single_precision = false;          // Float read from float32: literals round to float32
    std::vector<std::string> texts;         // TextCodes categories (UTF-8)
    Numbers numbers;                        // NumberCodes categories
    Order order = Order::ByValue;
    std::shared_ptr<const Column> number_part, text_part;  // Mixed
};

// The named columns of a table of `rows` rows. A frame only grows by making
// a new frame (`with`), which shares the columns already made, so a frame
// that is being evaluated never changes.
class Frame {
public:
    explicit Frame(std::size_t rows) : rows_(rows) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::size_t rows() const { return rows_; }
    // A new frame with this frame's columns and `column` under `name` (in place
    // of a column of that name); throws std::invalid_argument for a code
    // outside [-1, number of categories), and for a Mixed column whose parts
    // are not of their kinds or both hold a value in one row.
    std::unique_ptr<Frame> with(const std::string& name, Column column) const;
    const Column* find(const std::string& name) const;

private:
    std::size_t rows_;
    std::unordered_map<std::string, std::shared_ptr<const Column>> columns_;
};

// Writes the truth value of `expression` for every row of `frame` into
// out[0 .. frame.rows()). Names and types are checked before any row is
// evaluated (ConditionError: UnknownName, Type or Refused). Runs in parallel.
void evaluate(const Expression& expression, const Frame& frame, std::uint8_t* out);

}  // namespace condition
}  // namespace vaxo
