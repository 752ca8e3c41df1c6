// Evaluation of parsed condition texts over a Frame (see condition.hpp).
//
// Binding checks names and value kinds and builds a small plan, which is then
// run over blocks of rows in parallel. Text columns arrive as category codes,
// so a comparison of a text column with a literal becomes a test of the row's
// code: against the literal's code (== and !=), against the literal's place
// among the column's sorted texts (orderings), or a table lookup per category.
// Memory does not grow with the number of clauses times the rows or the
// categories: equality tests of one text column joined by `or` (inequality
// tests joined by `and`) become one table, a single test keeps one code, and
// the scratch buffers of a run are one set per nesting level, not per step.
#include "vaxo/condition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "vaxo/parallel.hpp"

namespace vaxo {
namespace condition {

using Kind = ConditionError::Kind;

// ---------------------------------------------------------------- frame

std::size_t Numbers::size() const {
    switch (type) {
        case Type::Float: return floats.size();
        case Type::Int: return ints.size();
        case Type::UInt: return uints.size();
    }
    return 0;
}

namespace {

void check_codes(const std::string& name, const Column& column, std::size_t rows) {
    if (column.kind != Column::Kind::TextCodes && column.kind != Column::Kind::NumberCodes) return;
    const std::size_t categories = column.kind == Column::Kind::TextCodes ? column.texts.size()
                                                                         : column.numbers.size();
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t code = column.codes[r];
        if (code < -1 || (code >= 0 && static_cast<std::size_t>(code) >= categories))
            throw std::invalid_argument("column '" + name + "' has the code " + std::to_string(code) + " for " +
                                        std::to_string(categories) + " categories");
    }
}

bool number_present(const Column& part, std::size_t r) {
    if (part.kind == Column::Kind::Float) return !std::isnan(part.floats[r]);
    return !part.missing || !part.missing[r];
}

// The parts of a Mixed column: a number column and a text column that hold no value in one row.
void check_mixed(const std::string& name, const Column& column, std::size_t rows) {
    const Column* numbers = column.number_part.get();
    const Column* texts = column.text_part.get();
    const bool number_kind = numbers && (numbers->kind == Column::Kind::Float || numbers->kind == Column::Kind::Int ||
                                         numbers->kind == Column::Kind::UInt);
    if (!number_kind || !texts || texts->kind != Column::Kind::TextCodes || texts->order != Column::Order::ByValue)
        throw std::invalid_argument("column '" + name + "' needs a number part and a text part");
    check_codes(name, *texts, rows);
    for (std::size_t r = 0; r < rows; ++r)
        if (texts->codes[r] >= 0 && number_present(*numbers, r))
            throw std::invalid_argument("column '" + name + "' holds both a number and a text in row " +
                                        std::to_string(r));
}

}  // namespace

std::unique_ptr<Frame> Frame::with(const std::string& name, Column column) const {
    if (column.kind == Column::Kind::Mixed)
        check_mixed(name, column, rows_);
    else
        check_codes(name, column, rows_);
    auto next = std::make_unique<Frame>(rows_);
    next->columns_ = columns_;
    next->columns_[name] = std::make_shared<const Column>(std::move(column));
    return next;
}

const Column* Frame::find(const std::string& name) const {
    auto it = columns_.find(name);
    return it == columns_.end() ? nullptr : it->second.get();
}

namespace {

// ---------------------------------------------------------------- comparing numbers

struct Eq { template <class T> bool operator()(T a, T b) const { return a == b; } };
struct Ne { template <class T> bool operator()(T a, T b) const { return a != b; } };
struct Lt { template <class T> bool operator()(T a, T b) const { return a < b; } };
struct Le { template <class T> bool operator()(T a, T b) const { return a <= b; } };
struct Gt { template <class T> bool operator()(T a, T b) const { return a > b; } };
struct Ge { template <class T> bool operator()(T a, T b) const { return a >= b; } };

template <class F>
void with_op(CmpOp op, F&& f) {
    switch (op) {
        case CmpOp::Eq: return f(Eq{});
        case CmpOp::Ne: return f(Ne{});
        case CmpOp::Lt: return f(Lt{});
        case CmpOp::Le: return f(Le{});
        case CmpOp::Gt: return f(Gt{});
        case CmpOp::Ge: return f(Ge{});
        default: return;
    }
}

// Two integers compare exactly, whatever their signedness; anything else as
// doubles, as NumPy does.
template <class Cmp, class L, class R>
inline bool apply(L a, R b) {
    if constexpr (std::is_same_v<L, double> || std::is_same_v<R, double>) {
        return Cmp{}(static_cast<double>(a), static_cast<double>(b));
    } else if constexpr (std::is_same_v<L, R>) {
        return Cmp{}(a, b);
    } else if constexpr (std::is_same_v<L, std::int64_t>) {  // b is unsigned
        return a < 0 ? Cmp{}(0, 1) : Cmp{}(static_cast<std::uint64_t>(a), b);
    } else {  // a is unsigned, b signed
        return b < 0 ? Cmp{}(1, 0) : Cmp{}(a, static_cast<std::uint64_t>(b));
    }
}

// One number of one of the exact types.
struct Number {
    Numbers::Type type = Numbers::Type::Float;
    double f = 0.0;
    std::int64_t i = 0;
    std::uint64_t u = 0;
};

template <class F>
void visit(const Number& x, F&& f) {
    switch (x.type) {
        case Numbers::Type::Float: return f(x.f);
        case Numbers::Type::Int: return f(x.i);
        case Numbers::Type::UInt: return f(x.u);
    }
}

Number number_at(const Numbers& numbers, std::size_t c) {
    Number x;
    x.type = numbers.type;
    switch (numbers.type) {
        case Numbers::Type::Float: x.f = numbers.floats[c]; break;
        case Numbers::Type::Int: x.i = numbers.ints[c]; break;
        case Numbers::Type::UInt: x.u = numbers.uints[c]; break;
    }
    return x;
}

// An integer literal beyond every 64-bit integer, signed or not.
bool beyond_64_bits(const Literal& lit) {
    return lit.type == Literal::Type::Integer && !lit.fits_int64() &&
           (lit.negative || lit.magnitude_overflow);
}

// A number literal in the exact type that holds it; integers beyond 64 bits
// become doubles (see beyond_64_bits).
Number literal_number(const Literal& lit) {
    Number x;
    if (lit.type == Literal::Type::Bool || lit.fits_int64()) {
        x.type = Numbers::Type::Int;
        x.i = lit.type == Literal::Type::Bool ? static_cast<std::int64_t>(lit.number) : lit.as_int64();
    } else if (lit.type == Literal::Type::Integer && !beyond_64_bits(lit)) {
        x.type = Numbers::Type::UInt;
        x.u = lit.magnitude;
    } else {
        x.f = lit.number;
    }
    return x;
}

bool holds(CmpOp op, const Number& a, const Number& b) {
    bool result = false;
    with_op(op, [&](auto cmp) {
        using Cmp = decltype(cmp);
        visit(a, [&](auto x) { visit(b, [&](auto y) { result = apply<Cmp>(x, y); }); });
    });
    return result;
}

// The outcome of a three-way comparison result (<0, 0, >0) under op.
bool holds(CmpOp op, int order) {
    switch (op) {
        case CmpOp::Eq: return order == 0;
        case CmpOp::Ne: return order != 0;
        case CmpOp::Lt: return order < 0;
        case CmpOp::Le: return order <= 0;
        case CmpOp::Gt: return order > 0;
        case CmpOp::Ge: return order >= 0;
        default: return false;
    }
}

// A number compared with a number literal: exactly, and an integer with an
// integer literal beyond 64 bits by the literal's sign.
bool holds_literal(CmpOp op, const Number& value, const Literal& lit) {
    if (value.type != Numbers::Type::Float && beyond_64_bits(lit)) return holds(op, lit.negative ? 1 : -1);
    return holds(op, value, literal_number(lit));
}

// The numbers of a list, for looking values up in sorted arrays: integers
// exactly, and as doubles the values that compare as doubles.
class MemberSet {
public:
    explicit MemberSet(const std::vector<Literal>& items) {
        for (const Literal& item : items) {
            if (item.type == Literal::Type::Text) continue;
            if (!std::isnan(item.number)) all_.push_back(item.number + 0.0);  // -0.0 is 0.0
            const Number x = literal_number(item);
            if (item.type == Literal::Type::Float) {
                if (!std::isnan(item.number)) floats_.push_back(item.number + 0.0);
            } else if (x.type == Numbers::Type::Int) {
                ints_.push_back(x.i);
            } else if (x.type == Numbers::Type::UInt) {
                uints_.push_back(x.u);
            }
        }
        for (auto* v : {&all_, &floats_}) sort_unique(*v);
        sort_unique(ints_);
        sort_unique(uints_);
    }

    bool empty() const { return all_.empty(); }
    bool has(double v) const { return !std::isnan(v) && found(all_, v + 0.0); }
    bool has(std::int64_t v) const { return found(ints_, v) || as_float(static_cast<double>(v)); }
    bool has(std::uint64_t v) const {
        const bool exact = v < (std::uint64_t{1} << 63) ? found(ints_, static_cast<std::int64_t>(v))
                                                        : found(uints_, v);
        return exact || as_float(static_cast<double>(v));
    }

private:
    template <class T>
    static void sort_unique(std::vector<T>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    template <class T>
    static bool found(const std::vector<T>& v, T x) {
        return std::binary_search(v.begin(), v.end(), x);
    }
    // An integer meets the float items of the list as a double.
    bool as_float(double v) const { return !floats_.empty() && found(floats_, v); }

    std::vector<double> all_, floats_;
    std::vector<std::int64_t> ints_;
    std::vector<std::uint64_t> uints_;
};

// ---------------------------------------------------------------- plan

// A numeric operand of a comparison, read block by block.
struct Num {
    enum class Src { Floats, Ints, UInts, Bools, NumberCodes, Truth, Scalar };
    Src src = Src::Scalar;
    const double* floats = nullptr;
    const std::int64_t* ints = nullptr;
    const std::uint64_t* uints = nullptr;
    const std::uint8_t* missing = nullptr;  // Ints, UInts
    const std::uint8_t* bools = nullptr;
    const std::int32_t* codes = nullptr;
    const Numbers* categories = nullptr;    // NumberCodes
    std::size_t step = 0;                   // Truth: the step giving the values
    Number value;                           // Scalar
    bool integral() const {
        switch (src) {
            case Src::Floats: return false;
            case Src::NumberCodes: return categories->type != Numbers::Type::Float;
            case Src::Scalar: return value.type != Numbers::Type::Float;
            default: return true;
        }
    }
    bool scalar() const { return src == Src::Scalar; }
};

struct Step {
    enum class Type { Const, And, Or, Not, Bools, Table, CodeIs, CodeIn, Ranked, CodesCompare, Compare, Member };
    Type type = Type::Const;
    bool value = false;                      // Const
    const std::uint8_t* missing = nullptr;   // Const: rows that take missing_result instead
    bool missing_result = false;
    std::vector<std::size_t> children;       // And/Or/Not
    const std::uint8_t* bools = nullptr;
    const std::int32_t* codes = nullptr;     // Table, CodesCompare (left)
    const std::int32_t* codes2 = nullptr;    // CodesCompare (right)
    std::vector<std::uint8_t> table;         // Table: result for [missing, category 0, ...]
    std::int32_t code = -2;                  // CodeIs: the category tested (-2: none, so no row has it)
    bool negate = false;                     // CodeIs, CodeIn: the result of a row that does not match
    std::vector<std::int32_t> code_set;      // CodeIn: the categories tested, sorted
    std::shared_ptr<const std::vector<std::int32_t>> shared_ranks;  // Ranked: rank per category; null: the code
    std::int32_t place = 0;                  // Ranked: the literal's place among the ranks
    bool at_place = false;                   // Ranked: whether the rank `place` equals the literal
    std::vector<std::int32_t> ranks, ranks2; // CodesCompare: rank per [missing, category 0, ...]
    CmpOp op = CmpOp::Eq;
    Num left, right;
    std::shared_ptr<const MemberSet> items;  // Member
};

bool is_ordering(CmpOp op) {
    return op == CmpOp::Lt || op == CmpOp::Le || op == CmpOp::Gt || op == CmpOp::Ge;
}

CmpOp flipped(CmpOp op) {
    switch (op) {
        case CmpOp::Lt: return CmpOp::Gt;
        case CmpOp::Le: return CmpOp::Ge;
        case CmpOp::Gt: return CmpOp::Lt;
        case CmpOp::Ge: return CmpOp::Le;
        default: return op;
    }
}

template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int text_order(const std::string& a, const std::string& b) {
    const int c = a.compare(b);  // char_traits<char> compares as unsigned char: code point order
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Turns the syntax tree into steps, checking names and kinds against a frame.
class Binder {
public:
    Binder(const Expression& expression, const Frame& frame, std::vector<Step>& steps)
        : nodes_(expression.nodes()), frame_(frame), steps_(steps) {}

    // The step giving the truth value of a node.
    std::size_t truth(std::size_t index) {
        const Node& node = nodes_[index];
        switch (node.type) {
            case Node::Type::Or:
            case Node::Type::And: return junction(node);
            case Node::Type::Not:
            case Node::Type::Invert: {
                Step step;
                step.type = Step::Type::Not;
                step.children.push_back(operand_truth(node.children[0], node));
                return add(std::move(step));
            }
            case Node::Type::Compare: {
                std::vector<std::size_t> parts;
                for (std::size_t j = 0; j < node.ops.size(); ++j)
                    parts.push_back(compare(node.children[j], node.ops[j], node.children[j + 1]));
                if (parts.size() == 1) return parts[0];
                Step step;
                step.type = Step::Type::And;
                step.children = std::move(parts);
                return add(std::move(step));
            }
            case Node::Type::Name: {
                const Column& column = find(node);
                if (column.kind != Column::Kind::Bool)
                    fail(Kind::Refused,
                         "the column '" + node.name + "' as a truth value (it holds " +
                             describe(column) + "; compare it with a value)",
                         node.position);
                Step step;
                step.type = Step::Type::Bools;
                step.bools = column.bools;
                return add(std::move(step));
            }
            case Node::Type::Literal:
                if (node.literal.type != Literal::Type::Bool)
                    fail(Kind::Refused,
                         "the literal " + node.source + " as a truth value", node.position);
                return constant(node.literal.number != 0.0);
            case Node::Type::List: break;
        }
        fail(Kind::Refused, "a list as a truth value", node.position);
    }

private:
    // The texts that one text column is tested for by the clauses of a junction.
    struct TextSet {
        const Column* column = nullptr;
        std::vector<std::size_t> clauses;             // the clauses, by node index
        std::unordered_set<std::string_view> texts;
    };

    // An `or` (`and`) of clauses. The clauses that test one text column for
    // being (`or`: == or in) or not being (`and`: != or not in) some texts make
    // one table of that column, built in one pass over its categories.
    std::size_t junction(const Node& node) {
        const bool any = node.type == Node::Type::Or;
        std::vector<TextSet> sets;
        for (std::size_t child : node.children) {
            const Node* name = nullptr;
            std::vector<const Literal*> texts;
            if (!text_membership(child, any, name, texts)) continue;
            const Column* column = frame_.find(name->name);
            auto set = std::find_if(sets.begin(), sets.end(), [&](const TextSet& t) { return t.column == column; });
            if (set == sets.end()) set = sets.insert(sets.end(), TextSet{column, {}, {}});
            set->clauses.push_back(child);
            for (const Literal* text : texts) set->texts.insert(text->text);
        }
        Step step;
        step.type = any ? Step::Type::Or : Step::Type::And;
        for (std::size_t child : node.children) {
            auto set = std::find_if(sets.begin(), sets.end(), [&](const TextSet& t) {
                return std::find(t.clauses.begin(), t.clauses.end(), child) != t.clauses.end();
            });
            if (set == sets.end() || set->clauses.size() < 2) {
                step.children.push_back(operand_truth(child, node));
            } else if (set->clauses.front() == child) {
                step.children.push_back(text_table(*set->column, set->texts, !any));
            }
        }
        return add(std::move(step));
    }

    // Whether a clause tests a text column for being (`any`: == or in) or not
    // being (!any: != or not in) some texts, and then the name and the texts.
    bool text_membership(std::size_t index, bool any, const Node*& name, std::vector<const Literal*>& texts) const {
        const Node& node = nodes_[index];
        if (node.type != Node::Type::Compare || node.ops.size() != 1) return false;
        const Node* left = &nodes_[node.children[0]];
        const Node* right = &nodes_[node.children[1]];
        const CmpOp op = node.ops[0];
        const bool listed = op == CmpOp::In || op == CmpOp::NotIn;
        if (listed ? op != (any ? CmpOp::In : CmpOp::NotIn) : op != (any ? CmpOp::Eq : CmpOp::Ne)) return false;
        if (!listed && left->type == Node::Type::Literal) std::swap(left, right);
        if (left->type != Node::Type::Name) return false;
        const Column* column = frame_.find(left->name);
        if (!column || column->kind != Column::Kind::TextCodes) return false;
        if (listed) {
            if (right->type != Node::Type::List) return false;
            for (const Literal& item : right->items)
                if (item.type == Literal::Type::Text) texts.push_back(&item);
        } else {
            if (right->type != Node::Type::Literal || right->literal.type != Literal::Type::Text) return false;
            texts.push_back(&right->literal);
        }
        name = left;
        return true;
    }

    // The table of a text column: whether each category (and a missing value)
    // is among `texts`, negated for `negate`.
    std::size_t text_table(const Column& column, const std::unordered_set<std::string_view>& texts, bool negate) {
        Step step;
        step.type = Step::Type::Table;
        step.codes = column.codes;
        step.table.assign(column.texts.size() + 1, negate);
        for (std::size_t c = 0; c < column.texts.size(); ++c)
            step.table[c + 1] = (texts.count(column.texts[c]) > 0) != negate;
        return add(std::move(step));
    }

    // What the binder knows of a text column: where its texts stand in
    // sorted order, made when first needed and shared by its clauses.
    struct TextIndex {
        std::size_t lookups = 0;
        std::vector<std::int32_t> sorted;  // codes in ascending order of their texts
        std::shared_ptr<std::vector<std::int32_t>> ranks;  // rank per [missing, category 0, ...]
    };

    // Lookups of a text column's code scan its categories; beyond this many,
    // the column's categories are sorted once and searched.
    static constexpr std::size_t kScannedLookups = 8;

    TextIndex& index_of(const Column& column) { return text_indexes_[&column]; }

    void sort_texts(const Column& column, TextIndex& index) {
        if (!index.sorted.empty() || column.texts.empty()) return;
        index.sorted.resize(column.texts.size());
        for (std::size_t c = 0; c < column.texts.size(); ++c) index.sorted[c] = static_cast<std::int32_t>(c);
        std::sort(index.sorted.begin(), index.sorted.end(), [&](std::int32_t a, std::int32_t b) {
            return column.texts[static_cast<std::size_t>(a)] < column.texts[static_cast<std::size_t>(b)];
        });
    }

    // The position in the column's sorted texts of the first text not below `text`.
    std::size_t lower_place(const Column& column, TextIndex& index, const std::string& text) {
        sort_texts(column, index);
        return static_cast<std::size_t>(
            std::lower_bound(index.sorted.begin(), index.sorted.end(), text,
                             [&](std::int32_t c, const std::string& t) {
                                 return column.texts[static_cast<std::size_t>(c)] < t;
                             }) -
            index.sorted.begin());
    }

    // The code of a text among a text column's categories, -2 when it is none of them.
    std::int32_t code_of(const Column& column, const std::string& text) {
        TextIndex& index = index_of(column);
        if (++index.lookups <= kScannedLookups) {
            for (std::size_t c = 0; c < column.texts.size(); ++c)
                if (column.texts[c] == text) return static_cast<std::int32_t>(c);
            return -2;
        }
        const std::size_t place = lower_place(column, index, text);
        if (place < index.sorted.size() && column.texts[static_cast<std::size_t>(index.sorted[place])] == text)
            return index.sorted[place];
        return -2;
    }

    // A text column's rank per [missing, category 0, ...]: -1 for missing, then
    // the place of each category's text in sorted order (categories are distinct).
    std::shared_ptr<const std::vector<std::int32_t>> ranks_of(const Column& column) {
        TextIndex& index = index_of(column);
        if (!index.ranks) {
            sort_texts(column, index);
            index.ranks = std::make_shared<std::vector<std::int32_t>>(column.texts.size() + 1, -1);
            for (std::size_t r = 0; r < index.sorted.size(); ++r)
                (*index.ranks)[static_cast<std::size_t>(index.sorted[r]) + 1] = static_cast<std::int32_t>(r);
        }
        return index.ranks;
    }

    // A value as a comparison sees it.
    struct Value {
        enum class Kind { Column, Truth, Scalar, List };
        Kind kind = Kind::Scalar;
        const Column* column = nullptr;
        std::size_t step = 0;
        const Node* node = nullptr;
        bool text() const {
            if (kind == Kind::Column) return column->kind == Column::Kind::TextCodes;
            return kind == Kind::Scalar && node->literal.type == Literal::Type::Text;
        }
        bool coded() const {
            return kind == Kind::Column && (column->kind == Column::Kind::TextCodes ||
                                            column->kind == Column::Kind::NumberCodes);
        }
    };

    std::size_t add(Step step) {
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    std::size_t constant(bool value) {
        Step step;
        step.type = Step::Type::Const;
        step.value = value;
        return add(std::move(step));
    }

    const Column& find(const Node& node) const {
        const Column* column = frame_.find(node.name);
        if (!column)
            fail(Kind::UnknownName, node.name, node.position);
        return *column;
    }

    static std::string describe(const Column& column) {
        switch (column.kind) {
            case Column::Kind::Float:
            case Column::Kind::Int:
            case Column::Kind::UInt: return "numbers";
            case Column::Kind::Bool: return "truth values";
            case Column::Kind::TextCodes: return "texts";
            case Column::Kind::NumberCodes: return "numbered categories";
            case Column::Kind::Mixed: return "numbers and texts";
        }
        return "values";
    }

    std::string label(const Value& v) const {
        switch (v.kind) {
            case Value::Kind::Column: return "the column '" + v.node->name + "' (" + describe(*v.column) + ")";
            case Value::Kind::Scalar:
                return (v.node->literal.type == Literal::Type::Text ? "the text " : "the number ") + v.node->source;
            case Value::Kind::Truth: return "a truth value";
            case Value::Kind::List: return "a list";
        }
        return "a value";
    }

    std::size_t operand_truth(std::size_t child, const Node& parent) {
        const Node& node = nodes_[child];
        const bool invert = parent.type == Node::Type::Invert;
        if (node.type == Node::Type::Name && find(node).kind != Column::Kind::Bool)
            fail(Kind::Refused,
                 invert ? "arithmetic ('~' on the column '" + node.name + "', which holds " +
                              describe(find(node)) + ")"
                        : "the column '" + node.name + "' as a truth value (it holds " +
                              describe(find(node)) + "; compare it with a value)",
                 node.position);
        if (invert && node.type == Node::Type::Literal && node.literal.type != Literal::Type::Bool)
            fail(Kind::Refused, "arithmetic ('~' on the number " + node.source + ")", node.position);
        return truth(child);
    }

    Value value(std::size_t index) {
        const Node& node = nodes_[index];
        Value v;
        v.node = &node;
        switch (node.type) {
            case Node::Type::Name:
                v.kind = Value::Kind::Column;
                v.column = &find(node);
                return v;
            case Node::Type::Literal: v.kind = Value::Kind::Scalar; return v;
            case Node::Type::List: v.kind = Value::Kind::List; return v;
            default:
                v.kind = Value::Kind::Truth;
                v.step = truth(index);
                return v;
        }
    }

    std::size_t compare(std::size_t left_index, CmpOp op, std::size_t right_index) {
        const Value a = value(left_index);
        const Value b = value(right_index);
        return compare(a, op, b);
    }

    std::size_t compare(Value a, CmpOp op, Value b) {
        if (b.kind == Value::Kind::List) return member(a, op, *b.node);
        if ((a.kind == Value::Kind::Scalar && b.kind != Value::Kind::Scalar) || (mixed(b) && !mixed(a))) {
            std::swap(a, b);
            op = flipped(op);
        }
        if (mixed(a)) return mixed_compare(a, op, b);
        if (a.text() != b.text()) {  // a text against a number never matches
            if (op == CmpOp::Eq || op == CmpOp::Ne) return constant(op == CmpOp::Ne);
            fail(Kind::Type,
                 "cannot compare " + label(a) + " with " + label(b) + " using '" + op_text(op) + "'",
                 a.node->position);
        }
        if (a.kind == Value::Kind::Scalar) return constant(compare_literals(a.node->literal, op, b.node->literal));
        check_categorical_order(a, op, b);
        if (a.coded() && b.kind == Value::Kind::Scalar) return table(a, op, b.node->literal);
        if (a.text()) return codes_compare(a, op, b);
        return numeric_compare(a, op, b);
    }

    static bool mixed(const Value& v) {
        return v.kind == Value::Kind::Column && v.column->kind == Column::Kind::Mixed;
    }

    // The text or the number part of a column of numbers and texts, named as the column.
    static Value part(const Value& v, bool text) {
        Value p = v;
        p.column = (text ? v.column->text_part : v.column->number_part).get();
        return p;
    }

    // A column of numbers and texts (`a`) against a literal: the part of the literal's kind, whose
    // missing rows (the other kind's) compare as a number never equals a text. Against itself: both
    // parts. Orderings would compare a number with a text, as pandas refuses to.
    std::size_t mixed_compare(const Value& a, CmpOp op, const Value& b) {
        const bool itself = b.kind == Value::Kind::Column && b.column == a.column;
        if (is_ordering(op))
            fail(Kind::Type, "cannot compare " + label(a) + " with " + label(b) + " using '" + op_text(op) + "'",
                 a.node->position);
        if (b.kind != Value::Kind::Scalar && !itself)
            fail(Kind::Type,
                 "cannot compare " + label(a) + " with " + label(b) + " using '" + op_text(op) +
                     "': a column of numbers and texts compares with values and with itself only",
                 a.node->position);
        if (b.kind == Value::Kind::Scalar) return compare(part(a, b.text()), op, b);
        Step step;
        step.type = op == CmpOp::Eq ? Step::Type::Or : Step::Type::And;
        for (const bool text : {false, true}) step.children.push_back(compare(part(a, text), op, part(b, text)));
        return add(std::move(step));
    }

    void check_categorical_order(const Value& a, CmpOp op, const Value& b) const {
        if (!is_ordering(op)) return;
        for (const Value* v : {&a, &b}) {
            if (!v->coded() || v->column->order == Column::Order::ByValue) continue;
            if (v->column->order == Column::Order::Unordered)
                fail(Kind::Type,
                     "Unordered Categoricals can only compare equality or not: the column '" +
                         v->node->name + "' with '" + op_text(op) + "'",
                     v->node->position);
            if (v == &b || b.kind != Value::Kind::Scalar)
                fail(Kind::Type,
                     "the ordered categories of the column '" + v->node->name +
                         "' can be ordered against their own categories only",
                     v->node->position);
        }
    }

    static bool compare_literals(const Literal& a, CmpOp op, const Literal& b) {
        if (a.type == Literal::Type::Text) return holds(op, text_order(a.text, b.text));
        const bool integers = a.type != Literal::Type::Float && b.type != Literal::Type::Float;
        if (integers && (beyond_64_bits(a) || beyond_64_bits(b))) {
            if (beyond_64_bits(a) && beyond_64_bits(b) && a.negative == b.negative)
                return holds(op, three_way(a.number, b.number));
            if (beyond_64_bits(b)) return holds(op, b.negative ? 1 : -1);
            return holds(op, a.negative ? -1 : 1);
        }
        return holds(op, literal_number(a), literal_number(b));
    }

    // A coded column against a literal of its own kind: one result per category.
    std::size_t table(const Value& a, CmpOp op, const Literal& lit) {
        const Column& column = *a.column;
        const bool text = column.kind == Column::Kind::TextCodes;
        const std::size_t count = text ? column.texts.size() : column.numbers.size();
        std::size_t position = count;  // the literal's category, for ordered categories
        if (column.order == Column::Order::ByPosition && is_ordering(op)) {
            for (std::size_t c = 0; c < count && position == count; ++c)
                if (text ? column.texts[c] == lit.text
                         : holds_literal(CmpOp::Eq, number_at(column.numbers, c), lit))
                    position = c;
            if (position == count)
                fail(Kind::Type,
                     "cannot order the column '" + a.node->name + "' against " + label_literal(lit) +
                         ", which is not one of its categories",
                     a.node->position);
        }
        Step step;
        step.codes = column.codes;
        if (position != count || (text && is_ordering(op))) {
            // Ordered by category position, or texts by value: the row's rank against the literal's place.
            step.type = Step::Type::Ranked;
            step.op = op;
            if (position != count) {
                step.place = static_cast<std::int32_t>(position);
                step.at_place = true;
            } else {
                step.shared_ranks = ranks_of(column);
                TextIndex& index = index_of(column);
                const std::size_t place = lower_place(column, index, lit.text);
                step.place = static_cast<std::int32_t>(place);
                step.at_place = place < index.sorted.size() &&
                                column.texts[static_cast<std::size_t>(index.sorted[place])] == lit.text;
            }
            return add(std::move(step));
        }
        if (text) {  // == or !=: the row's code against the literal's
            step.type = Step::Type::CodeIs;
            step.code = code_of(column, lit.text);
            step.negate = op == CmpOp::Ne;
            return add(std::move(step));
        }
        step.type = Step::Type::Table;
        step.table.assign(count + 1, 0);
        step.table[0] = op == CmpOp::Ne;
        for (std::size_t c = 0; c < count; ++c) {
            step.table[c + 1] = holds_literal(op, number_at(column.numbers, c), lit);
        }
        return add(std::move(step));
    }

    static std::string label_literal(const Literal& lit) {
        if (lit.type == Literal::Type::Text) return "the text '" + lit.text + "'";
        return "the number " + std::to_string(lit.number);
    }

    // Two text columns: both code sets are mapped onto the ranks of their union.
    std::size_t codes_compare(const Value& a, CmpOp op, const Value& b) {
        std::vector<std::string> all(a.column->texts);
        all.insert(all.end(), b.column->texts.begin(), b.column->texts.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        auto ranks = [&](const Column& column) {
            std::vector<std::int32_t> out(column.texts.size() + 1, -1);
            for (std::size_t c = 0; c < column.texts.size(); ++c)
                out[c + 1] = static_cast<std::int32_t>(
                    std::lower_bound(all.begin(), all.end(), column.texts[c]) - all.begin());
            return out;
        };
        Step step;
        step.type = Step::Type::CodesCompare;
        step.op = op;
        step.codes = a.column->codes;
        step.codes2 = b.column->codes;
        step.ranks = ranks(*a.column);
        step.ranks2 = ranks(*b.column);
        return add(std::move(step));
    }

    Num num(const Value& v) const {
        Num n;
        if (v.kind == Value::Kind::Truth) {
            n.src = Num::Src::Truth;
            n.step = v.step;
            return n;
        }
        if (v.kind == Value::Kind::Scalar) {
            n.src = Num::Src::Scalar;
            n.value = literal_number(v.node->literal);
            return n;
        }
        const Column& c = *v.column;
        n.missing = c.missing;
        switch (c.kind) {
            case Column::Kind::Float: n.src = Num::Src::Floats; n.floats = c.floats; break;
            case Column::Kind::Int: n.src = Num::Src::Ints; n.ints = c.ints; break;
            case Column::Kind::UInt: n.src = Num::Src::UInts; n.uints = c.uints; break;
            case Column::Kind::Bool: n.src = Num::Src::Bools; n.bools = c.bools; break;
            default:
                n.src = Num::Src::NumberCodes;
                n.codes = c.codes;
                n.categories = &c.numbers;
        }
        return n;
    }

    std::size_t numeric_compare(const Value& a, CmpOp op, const Value& b) {
        Step step;
        step.type = Step::Type::Compare;
        step.op = op;
        step.left = num(a);
        step.right = num(b);
        if (b.kind == Value::Kind::Scalar) {
            const Literal& lit = b.node->literal;
            if (beyond_64_bits(lit) && step.left.integral()) {
                // Beyond every 64-bit integer: one outcome for every value present.
                Step outcome;
                outcome.type = Step::Type::Const;
                outcome.value = holds(op, lit.negative ? 1 : -1);
                outcome.missing = step.left.missing;
                outcome.missing_result = op == CmpOp::Ne;
                return add(std::move(outcome));
            }
            if (a.kind == Value::Kind::Column && a.column->single_precision) {
                // A float32 column meets a Python number in float32, as NumPy does.
                Number& value = step.right.value;
                float rounded = 0.0f;
                visit(value, [&](auto x) { rounded = static_cast<float>(x); });
                value = Number{};
                value.f = static_cast<double>(rounded);
            }
        }
        return add(std::move(step));
    }

    std::size_t member(const Value& a, CmpOp op, const Node& list) {
        const bool negate = op == CmpOp::NotIn;
        if (mixed(a)) {
            // Each part looks for the listed values of its kind; `in` holds for either, `not in` for both.
            bool texts = false, numbers = false;
            for (const Literal& item : list.items) (item.type == Literal::Type::Text ? texts : numbers) = true;
            if (!texts || !numbers) return member(part(a, texts), op, list);
            Step step;
            step.type = negate ? Step::Type::And : Step::Type::Or;
            for (const bool text : {false, true}) step.children.push_back(member(part(a, text), op, list));
            return add(std::move(step));
        }
        if (a.kind == Value::Kind::Scalar) {
            bool found = false;
            for (const Literal& item : list.items)
                if ((item.type == Literal::Type::Text) == a.text())
                    found = found || compare_literals(a.node->literal, CmpOp::Eq, item);
            return constant(found != negate);
        }
        if (a.coded()) {
            // Texts: the listed codes; numbers: one lookup per category in the sorted numbers.
            const Column& column = *a.column;
            Step step;
            step.type = Step::Type::Table;
            step.codes = column.codes;
            if (column.kind == Column::Kind::TextCodes) {
                // The listed texts' codes: as many as the list holds, whatever the categories.
                step.type = Step::Type::CodeIn;
                step.negate = negate;
                for (const Literal& item : list.items) {
                    if (item.type != Literal::Type::Text) continue;
                    const std::int32_t code = code_of(column, item.text);
                    if (code >= 0) step.code_set.push_back(code);
                }
                std::sort(step.code_set.begin(), step.code_set.end());
                step.code_set.erase(std::unique(step.code_set.begin(), step.code_set.end()), step.code_set.end());
            } else {
                const MemberSet items(list.items);
                step.table.assign(column.numbers.size() + 1, negate);
                for (std::size_t c = 0; c < column.numbers.size(); ++c) {
                    bool found = false;
                    visit(number_at(column.numbers, c), [&](auto x) { found = items.has(x); });
                    step.table[c + 1] = found != negate;
                }
            }
            return add(std::move(step));
        }
        if (a.text()) return constant(negate);
        Step step;
        step.type = Step::Type::Member;
        step.op = op;
        step.left = num(a);
        step.items = std::make_shared<const MemberSet>(list.items);
        if (step.items->empty()) return constant(negate);  // missing values too are in no list
        return add(std::move(step));
    }

    const std::vector<Node>& nodes_;
    const Frame& frame_;
    std::vector<Step>& steps_;
    std::unordered_map<const Column*, TextIndex> text_indexes_;
};

// ---------------------------------------------------------------- running

constexpr std::size_t kBlock = 4096;

// Up to this many listed codes are looked through one by one; more are searched.
constexpr std::size_t kScannedCodes = 8;

template <class Cmp, class L, class R>
void compare_scalar(const L* a, R b, std::size_t n, std::uint8_t* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = apply<Cmp>(a[k], b);
}

template <class Cmp, class L, class R>
void compare_vectors(const L* a, const R* b, std::size_t n, std::uint8_t* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = apply<Cmp>(a[k], b[k]);
}

// The values of a numeric operand over one block, in one of the exact types,
// and the marks of its missing values (null when none is).
struct Block {
    const double* d = nullptr;
    const std::int64_t* i = nullptr;
    const std::uint64_t* u = nullptr;
    const std::uint8_t* missing = nullptr;
};

template <class F>
void visit(const Block& block, F&& f) {
    if (block.d) return f(block.d);
    if (block.i) return f(block.i);
    f(block.u);
}

// Gives the rows marked missing the value `result`.
void mark_missing(const std::uint8_t* missing, std::size_t n, std::uint8_t result, std::uint8_t* out) {
    if (!missing) return;
    for (std::size_t k = 0; k < n; ++k)
        if (missing[k]) out[k] = result;
}

// Scratch buffers of one nesting level of a run, made on first use.
struct Buffers {
    std::vector<std::uint8_t> mask;
    std::vector<double> doubles[2];
    std::vector<std::int64_t> ints[2];
    std::vector<std::uint64_t> uints[2];
    std::vector<std::uint8_t> missing[2];
};

template <class T>
T* sized(std::vector<T>& buffer) {
    if (buffer.size() < kBlock) buffer.resize(kBlock);
    return buffer.data();
}

// Evaluates the steps over blocks of rows; one per worker thread. A step
// takes its scratch buffers from its nesting level (`depth`), so a run holds
// one set per level however many steps there are.
class Runner {
public:
    explicit Runner(const std::vector<Step>& steps) : steps_(steps) {}

    void run(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out, std::size_t depth = 0) {
        const Step& step = steps_[s];
        switch (step.type) {
            case Step::Type::Const:
                std::memset(out, step.value ? 1 : 0, n);
                if (step.missing) mark_missing(step.missing + begin, n, step.missing_result, out);
                return;
            case Step::Type::Bools: std::memcpy(out, step.bools + begin, n); return;
            case Step::Type::Not:
                run(step.children[0], begin, n, out, depth + 1);
                for (std::size_t k = 0; k < n; ++k) out[k] ^= 1;
                return;
            case Step::Type::And:
            case Step::Type::Or: return combine(s, begin, n, out, depth);
            case Step::Type::Table: {
                const std::int32_t* codes = step.codes + begin;
                const std::uint8_t* table = step.table.data() + 1;
                for (std::size_t k = 0; k < n; ++k) out[k] = table[codes[k]];
                return;
            }
            case Step::Type::CodeIs: {
                const std::int32_t* codes = step.codes + begin;
                const std::int32_t code = step.code;
                const std::uint8_t negate = step.negate;
                for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(codes[k] == code) ^ negate;
                return;
            }
            case Step::Type::CodeIn: {
                const std::int32_t* codes = step.codes + begin;
                const std::vector<std::int32_t>& set = step.code_set;
                const std::uint8_t negate = step.negate;
                if (set.size() <= kScannedCodes) {
                    for (std::size_t k = 0; k < n; ++k)
                        out[k] = static_cast<std::uint8_t>(std::find(set.begin(), set.end(), codes[k]) != set.end()) ^
                                 negate;
                } else {
                    for (std::size_t k = 0; k < n; ++k)
                        out[k] = static_cast<std::uint8_t>(std::binary_search(set.begin(), set.end(), codes[k])) ^
                                 negate;
                }
                return;
            }
            case Step::Type::Ranked: return ranked(step, begin, n, out);
            case Step::Type::CodesCompare: return codes_compare(step, begin, n, out);
            case Step::Type::Compare: return compare(s, begin, n, out, depth);
            case Step::Type::Member: return member(s, begin, n, out, depth);
        }
    }

private:
    Buffers& scratch(std::size_t depth) {
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        return scratch_[depth];
    }

    void combine(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out, std::size_t depth) {
        const Step& step = steps_[s];
        const bool conjunction = step.type == Step::Type::And;
        run(step.children[0], begin, n, out, depth + 1);
        for (std::size_t c = 1; c < step.children.size(); ++c) {
            // Stop once the block is decided: all false for `and`, all true for `or`.
            const std::uint8_t decided = conjunction ? 0 : 1;
            if (std::all_of(out, out + n, [&](std::uint8_t v) { return v == decided; })) return;
            std::uint8_t* other = sized(scratch(depth).mask);
            run(step.children[c], begin, n, other, depth + 1);
            if (conjunction)
                for (std::size_t k = 0; k < n; ++k) out[k] &= other[k];
            else
                for (std::size_t k = 0; k < n; ++k) out[k] |= other[k];
        }
    }

    // A row's rank (its code, or the code's entry in the shared ranks) against
    // the literal's place: below it, at it (equal when `at_place`), or above.
    void ranked(const Step& step, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const std::int32_t* codes = step.codes + begin;
        const std::int32_t* ranks = step.shared_ranks ? step.shared_ranks->data() + 1 : nullptr;
        const std::int32_t place = step.place;
        const int at_place = step.at_place ? 0 : 1;
        const std::uint8_t missing = step.op == CmpOp::Ne;
        const CmpOp op = step.op;
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t code = codes[k];
            if (code < 0) {
                out[k] = missing;
                continue;
            }
            const std::int32_t rank = ranks ? ranks[code] : code;
            out[k] = holds(op, rank < place ? -1 : (rank == place ? at_place : 1));
        }
    }

    void codes_compare(const Step& step, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const std::int32_t* a = step.codes + begin;
        const std::int32_t* b = step.codes2 + begin;
        const std::int32_t* ra = step.ranks.data() + 1;
        const std::int32_t* rb = step.ranks2.data() + 1;
        const std::uint8_t missing = step.op == CmpOp::Ne;
        with_op(step.op, [&](auto cmp) {
            using Cmp = decltype(cmp);
            for (std::size_t k = 0; k < n; ++k) {
                const std::int32_t x = ra[a[k]], y = rb[b[k]];
                out[k] = (x < 0 || y < 0) ? missing : static_cast<std::uint8_t>(Cmp{}(x, y));
            }
        });
    }

    // Category values of coded rows, the missing ones marked.
    template <class T>
    void gather(const std::vector<T>& categories, const std::int32_t* codes, std::size_t n, T* values,
                std::uint8_t* missing) {
        for (std::size_t k = 0; k < n; ++k) {
            missing[k] = codes[k] < 0;
            values[k] = codes[k] < 0 ? T{} : categories[static_cast<std::size_t>(codes[k])];
        }
    }

    Block fetch(int side, const Num& num, std::size_t begin, std::size_t n, std::size_t depth) {
        Buffers& buffers = scratch(depth);
        Block block;
        switch (num.src) {
            case Num::Src::Floats: block.d = num.floats + begin; return block;
            case Num::Src::Ints:
                block.i = num.ints + begin;
                block.missing = num.missing ? num.missing + begin : nullptr;
                return block;
            case Num::Src::UInts:
                block.u = num.uints + begin;
                block.missing = num.missing ? num.missing + begin : nullptr;
                return block;
            case Num::Src::Bools:
            case Num::Src::Truth: {
                std::int64_t* ints = sized(buffers.ints[side]);
                if (num.src == Num::Src::Truth) {
                    std::uint8_t* own = sized(buffers.mask);  // a comparison step uses no mask of its own
                    run(num.step, begin, n, own, depth + 1);
                    for (std::size_t k = 0; k < n; ++k) ints[k] = own[k];
                } else {
                    const std::uint8_t* bits = num.bools + begin;
                    for (std::size_t k = 0; k < n; ++k) ints[k] = bits[k];
                }
                block.i = ints;
                return block;
            }
            case Num::Src::NumberCodes: {
                const std::int32_t* codes = num.codes + begin;
                const Numbers& categories = *num.categories;
                std::uint8_t* missing = sized(buffers.missing[side]);
                block.missing = missing;
                switch (categories.type) {
                    case Numbers::Type::Float:
                        block.d = sized(buffers.doubles[side]);
                        gather(categories.floats, codes, n, sized(buffers.doubles[side]), missing);
                        break;
                    case Numbers::Type::Int:
                        block.i = sized(buffers.ints[side]);
                        gather(categories.ints, codes, n, sized(buffers.ints[side]), missing);
                        break;
                    case Numbers::Type::UInt:
                        block.u = sized(buffers.uints[side]);
                        gather(categories.uints, codes, n, sized(buffers.uints[side]), missing);
                        break;
                }
                return block;
            }
            case Num::Src::Scalar: return block;  // scalars are read directly
        }
        return block;
    }

    void compare(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out, std::size_t depth) {
        const Step& step = steps_[s];
        const Block a = fetch(0, step.left, begin, n, depth);
        const Num& right = step.right;
        const Block b = right.scalar() ? Block{} : fetch(1, right, begin, n, depth);
        with_op(step.op, [&](auto cmp) {
            using Cmp = decltype(cmp);
            visit(a, [&](const auto* x) {
                if (right.scalar())
                    visit(right.value, [&](auto y) { compare_scalar<Cmp>(x, y, n, out); });
                else
                    visit(b, [&](const auto* y) { compare_vectors<Cmp>(x, y, n, out); });
            });
        });
        const std::uint8_t missing = step.op == CmpOp::Ne;
        mark_missing(a.missing, n, missing, out);
        mark_missing(b.missing, n, missing, out);
    }

    void member(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out, std::size_t depth) {
        const Step& step = steps_[s];
        const Block a = fetch(0, step.left, begin, n, depth);
        const std::uint8_t negate = step.op == CmpOp::NotIn;
        const MemberSet& items = *step.items;
        visit(a, [&](const auto* x) {
            for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(items.has(x[k])) ^ negate;
        });
        mark_missing(a.missing, n, negate, out);
    }

    const std::vector<Step>& steps_;
    std::deque<Buffers> scratch_;  // by nesting level; growing keeps the buffers of the levels in use
};

}  // namespace

void evaluate(const Expression& expression, const Frame& frame, std::uint8_t* out) {
    std::vector<Step> steps;
    Binder binder(expression, frame, steps);
    const std::size_t root = binder.truth(expression.root());
    const std::size_t n = frame.rows();
    parallel_for(n, worker_count(n, 16 * kBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        Runner runner(steps);
        for (std::size_t b = begin; b < end; b += kBlock)
            runner.run(root, b, std::min(kBlock, end - b), out + b);
    });
}

}  // namespace condition
}  // namespace vaxo
