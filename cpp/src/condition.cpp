// Parsing and evaluation of condition texts (see condition.hpp).
//
// The text is tokenized once, parsed by recursive descent into an index-linked
// syntax tree, and bound to a Frame at evaluation time: binding checks names
// and value kinds and builds a small plan, which is then run over blocks of
// rows in parallel. Text columns arrive as category codes, so a comparison of
// a text column with a literal becomes a table lookup per category.
#include "vaxo/condition.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "vaxo/parallel.hpp"

namespace vaxo {
namespace condition {

// The literal is stored as a sign and an unsigned magnitude, and the two ends of the range differ
// by one: 9223372036854775808 fits with a minus sign and not without. Bool literals get false
// here, so callers test for Bool separately.
bool Literal::fits_int64() const {
    if (type != Type::Integer || magnitude_overflow) return false;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    return negative ? magnitude <= limit : magnitude < limit;
}

// Call this only when fits_int64() is true: no range check is made here, and a larger magnitude
// would simply be cast.
std::int64_t Literal::as_int64() const {
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64 counterpart, so the cast-and-negate below cannot produce this
    // value; it is returned directly.
    if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

const char* op_text(CmpOp op) {
    switch (op) {
        case CmpOp::Eq: return "==";
        case CmpOp::Ne: return "!=";
        case CmpOp::Lt: return "<";
        case CmpOp::Le: return "<=";
        case CmpOp::Gt: return ">";
        case CmpOp::Ge: return ">=";
        case CmpOp::In: return "in";
        case CmpOp::NotIn: return "not in";
    }
    return "?";
}

namespace {

// ---------------------------------------------------------------- tokens

enum class Tok {
    // One token type can have several spellings: And stands for both the word and '&', Or for both
    // the word and '|'. The parser therefore gives the symbol and the word the same precedence.
    End, Name, QuotedName, Number, String, LParen, RParen, LBracket, RBracket,
    Comma, Compare, And, Or, Not, In, Tilde, Plus, Minus, True, False,
    Other,  // a character outside the language, kept only when tokenizing leniently
};

// Byte offsets cut source text out of the view, while pos and end_pos count code points and are
// what errors and clause spans report. The two differ as soon as non-ASCII text comes before the
// token.
struct Token {
    Tok type = Tok::End;
    std::size_t begin = 0;  // byte offsets in the text
    std::size_t end = 0;
    std::size_t pos = 0;    // code points before begin
    std::size_t end_pos = 0;  // code points before end
    CmpOp op = CmpOp::Eq;   // Compare
    std::string value;      // Name/QuotedName: the name; String: the decoded text
    Literal number;         // Number
};

// Every byte from 0x80 up counts as a name character, so a UTF-8 letter of several bytes stays
// inside one word without being decoded.
bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The set is fixed here and shared by skip_blanks and is_blank, so a text that is_blank accepts
// tokenizes to a lone End token.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result -1 means "not a hex digit"; both the digit test for 0x numbers and hex_escape rely on
// it being negative.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends a code point as UTF-8; surrogates are encoded like any other code
// point, so texts carrying them still order by code point.
void append_utf8(std::string& out, std::uint32_t cp) {
    // The branches pick the byte count by range. For example 0xE9 takes the second one: 0xC0 | 3
    // and 0x80 | 0x29 give the bytes C3 A9. Callers keep cp at or below 0x10FFFF, since the last
    // branch has room for four bytes and no more.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Words that may not stand bare in a condition. The words with a meaning or a message of their
// own, such as "and", "is" or "None", are handled before this lookup in read_word. A column with
// one of these names can still be reached in backquotes.
const std::unordered_set<std::string_view>& python_keywords() {
    static const std::unordered_set<std::string_view> words = {
        "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import",
        "lambda", "nonlocal", "pass", "raise", "return", "try", "while", "with", "yield"};
    return words;
}

// A single left-to-right pass with the cursor i_. Each read method starts with i_ on the first
// character of the token and leaves it just past the last one; run() derives the token's bounds
// from those two positions.
class Tokenizer {
public:
    // A lenient tokenizer turns what it would refuse into Other tokens, except
    // unterminated strings and names, which leave no trustworthy token bounds.
    explicit Tokenizer(std::string_view text, bool lenient = false) : text_(text), lenient_(lenient) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            skip_blanks();
            Token t;
            t.begin = i_;
            t.pos = position(i_);
            if (i_ >= text_.size()) {
                // The list always ends with exactly one End token. Parser clamps its lookahead to
                // it and top_level_clauses uses it as the closing cut, so neither has to handle an
                // empty list.
                t.type = Tok::End;
                t.end = i_;
                tokens.push_back(std::move(t));
                return tokens;
            }
            read_or_keep(t);
            t.end = i_;
            t.end_pos = position(i_);
            tokens.push_back(std::move(t));
        }
    }

    // Code points in text[0, byte).
    std::size_t position(std::size_t byte) {
        // The count is cached and moves forward with the tokens, which keeps the whole pass
        // linear. A request for an earlier byte, as an error about a token's start makes, restarts
        // from zero. Continuation bytes (10xxxxxx) are not counted, so after a two-byte letter at
        // the start position(2) is 1.
        if (byte < counted_) counted_ = points_ = 0;
        while (counted_ < byte && counted_ < text_.size()) {
            if ((static_cast<unsigned char>(text_[counted_]) & 0xC0) != 0x80) ++points_;
            ++counted_;
        }
        return points_;
    }

private:
    // Syntax is for malformed text; refuse() below is for readable constructs that the condition
    // language leaves out. The error kind lets callers tell the two apart.
    [[noreturn]] void syntax(const std::string& what, std::size_t byte) {
        throw ConditionError(ConditionError::Kind::Syntax,
                             "invalid condition: " + what + " at position " +
                                 std::to_string(position(byte)),
                             position(byte));
    }
    [[noreturn]] void refuse(const std::string& what, std::size_t byte) {
        throw ConditionError(ConditionError::Kind::Refused,
                             "conditions do not allow " + what + " (at position " +
                                 std::to_string(position(byte)) + ")",
                             position(byte));
    }

    void read_or_keep(Token& t) {
        const std::size_t start = i_;
        const unsigned char c = at(i_);
        // Quoted tokens bypass the catch below even in lenient mode, so an unterminated one still
        // throws: its end is unknown, and the words inside it could be mistaken for operators.
        if (!lenient_ || c == '`' || c == '\'' || c == '"') return read(t);
        try {
            read(t);
        } catch (const ConditionError&) {
            // A refused prefix leaves i_ on the opening quote. Skipping one character and going on
            // would read the string as if it had no such prefix, so the error is passed on
            // instead.
            if (is_name_start(c) && (at(i_) == '\'' || at(i_) == '"')) throw;  // a prefixed string
            t = Token();
            t.begin = start;
            t.pos = position(start);
            t.type = Tok::Other;
            // Restart one code point after the failed token's start. The continuation bytes are
            // skipped too, so the next token cannot begin inside a character, and the cursor
            // always moves, so run() terminates.
            i_ = start + 1;
            while (i_ < text_.size() && (static_cast<unsigned char>(text_[i_]) & 0xC0) == 0x80) ++i_;
        }
    }

    // Reading past the end yields 0, which is no digit, name character, blank or quote. The
    // scanning loops can therefore look one or two characters ahead without checking the length.
    unsigned char at(std::size_t k) const {
        return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0;
    }

    void skip_blanks() {
        while (i_ < text_.size() && is_space(at(i_))) ++i_;
    }

    void read(Token& t) {
        const unsigned char c = at(i_);
        const unsigned char d = at(i_ + 1);
        if (c == '`') return read_quoted_name(t);
        if (c == '\'' || c == '"') return read_string(t, i_);
        // The number test comes before the switch, so ".5" is read as a number while ".name" falls
        // through to the attribute access case.
        if (is_digit(c) || (c == '.' && is_digit(d))) return read_number(t);
        if (is_name_start(c)) return read_word(t);
        const std::size_t start = i_;
        auto simple = [&](Tok type, std::size_t width) {
            t.type = type;
            i_ += width;
        };
        auto compare = [&](CmpOp op, std::size_t width) {
            t.type = Tok::Compare;
            t.op = op;
            i_ += width;
        };
        // The cases that call refuse() or syntax() need no break, because both are [[noreturn]].
        // Two-character operators are tested before their one-character prefixes; otherwise "<="
        // would come out as '<' followed by a stray '='.
        switch (c) {
            case '(': return simple(Tok::LParen, 1);
            case ')': return simple(Tok::RParen, 1);
            case '[': return simple(Tok::LBracket, 1);
            case ']': return simple(Tok::RBracket, 1);
            case ',': return simple(Tok::Comma, 1);
            case '~': return simple(Tok::Tilde, 1);
            case '&':
                if (d == '=') refuse("assignment '&='", start);
                return simple(Tok::And, 1);
            case '|':
                if (d == '=') refuse("assignment '|='", start);
                return simple(Tok::Or, 1);
            case '+':
            case '-':
                if (d == '=') refuse(std::string("assignment '") + char(c) + "='", start);
                if (c == '-' && d == '>') refuse("an annotation arrow '->'", start);
                return simple(c == '+' ? Tok::Plus : Tok::Minus, 1);
            case '=':
                if (d == '=') return compare(CmpOp::Eq, 2);
                refuse("assignment '='", start);
            case '!':
                if (d == '=') return compare(CmpOp::Ne, 2);
                syntax("unexpected '!'", start);
            case '<':
                if (d == '=') return compare(CmpOp::Le, 2);
                if (d == '>') syntax("unexpected '<>'", start);
                if (d == '<') refuse("the shift operator '<<'", start);
                return compare(CmpOp::Lt, 1);
            case '>':
                if (d == '=') return compare(CmpOp::Ge, 2);
                if (d == '>') refuse("the shift operator '>>'", start);
                return compare(CmpOp::Gt, 1);
            case '@': {
                // The name after '@' is scanned only to quote it in the message; i_ does not move.
                std::size_t k = i_ + 1;
                while (is_name_char(at(k))) ++k;
                refuse("local variables ('" + std::string(text_.substr(i_, k - i_)) + "')", start);
            }
            case '.': {
                std::size_t k = i_ + 1;
                while (is_name_char(at(k))) ++k;
                refuse("attribute access ('" + std::string(text_.substr(i_, k - i_)) + "')", start);
            }
            case '*':
            case '/':
            case '%':
            case '^': {
                std::string op(1, char(c));
                // Doubling is recognised for '*' and '/' only, so that the message can name '**'
                // or '//' as a single operator.
                if ((c == '*' || c == '/') && d == c) op += char(c);
                refuse("arithmetic ('" + op + "')", start);
            }
            case '{':
            case '}': refuse("set or dict literals", start);
            case ':': refuse(d == '=' ? "assignment ':='" : "the ':' of slices and dicts", start);
            case ';': refuse("several statements (';')", start);
            case '#': refuse("comments ('#')", start);
            default: break;
        }
        // Control characters are not echoed, since they would be invisible or disruptive in the
        // message.
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '$' || c == '?')
            syntax(c == '\\' ? std::string("unexpected backslash") : "invalid character", start);
        syntax(std::string("unexpected '") + char(c) + "'", start);
    }

    void read_quoted_name(Token& t) {
        const std::size_t start = i_;
        ++i_;
        std::string name;
        for (;;) {
            if (i_ >= text_.size()) syntax("unterminated backquoted name", start);
            const char ch = text_[i_];
            if (ch == '`') {
                // A doubled backquote stands for one literal backquote in the name, so it must be
                // tested before a single one is taken as the end.
                if (at(i_ + 1) == '`') {
                    name += '`';
                    i_ += 2;
                    continue;
                }
                ++i_;
                break;
            }
            name += ch;
            ++i_;
        }
        if (name.empty()) syntax("empty backquoted name", start);
        t.type = Tok::QuotedName;
        t.value = std::move(name);
    }

    void read_word(Token& t) {
        const std::size_t start = i_;
        while (i_ < text_.size() && is_name_char(at(i_))) ++i_;
        const std::string_view word = text_.substr(start, i_ - start);
        const unsigned char next = at(i_);
        // A word that touches a quote is a string prefix. Only u and U are accepted, as they
        // change nothing in the string; others, such as r or b, would change how the escapes or
        // the result are read. The start is passed on so that errors point at the prefix.
        if (next == '\'' || next == '"') {
            if (word == "u" || word == "U") return read_string(t, start);
            refuse("string prefixes ('" + std::string(word) + "')", start);
        }
        // Matching is case-sensitive, so "And" or "true" remains an ordinary column name.
        if (word == "and") { t.type = Tok::And; return; }
        if (word == "or") { t.type = Tok::Or; return; }
        if (word == "not") { t.type = Tok::Not; return; }
        if (word == "in") { t.type = Tok::In; return; }
        if (word == "True") { t.type = Tok::True; return; }
        if (word == "False") { t.type = Tok::False; return; }
        if (word == "is") refuse("identity tests ('is')", start);
        if (word == "None") refuse("None", start);
        if (python_keywords().count(word)) refuse("the keyword '" + std::string(word) + "'", start);
        // A bare inf is the float infinity, not a column; a column of that name needs backquotes.
        // With a sign in front, parse_unary turns it into minus infinity.
        if (word == "inf" || word == "Inf") {
            t.type = Tok::Number;
            t.number.type = Literal::Type::Float;
            t.number.number = std::numeric_limits<double>::infinity();
            return;
        }
        t.type = Tok::Name;
        t.value = std::string(word);
    }

    // Reads digits with single underscores between them; returns them without
    // the underscores.
    std::string digit_run(bool (*accept)(unsigned char)) {
        std::string out;
        while (accept(at(i_))) {
            out += static_cast<char>(at(i_));
            ++i_;
            if (at(i_) == '_') {
                // An underscore needs an accepted digit on both sides: "1_000" gives "1000", while
                // "1_" and "1__0" are errors. The left side is assured because the test follows a
                // digit just read.
                if (!accept(at(i_ + 1))) syntax("invalid number", i_);
                ++i_;
            }
        }
        return out;
    }

    void read_number(Token& t) {
        const std::size_t start = i_;
        t.type = Tok::Number;
        Literal& lit = t.number;
        const unsigned char c1 = at(i_ + 1);
        if (at(i_) == '0' && (c1 == 'x' || c1 == 'X' || c1 == 'o' || c1 == 'O' || c1 == 'b' ||
                              c1 == 'B')) {
            i_ += 2;
            // One underscore may follow the base prefix, as in 0x_ff; digit_run by itself would
            // not accept a leading one.
            if (at(i_) == '_') ++i_;
            int base = 16;
            std::string digits;
            if (c1 == 'x' || c1 == 'X') {
                digits = digit_run([](unsigned char c) { return hex_value(c) >= 0; });
            } else if (c1 == 'o' || c1 == 'O') {
                base = 8;
                digits = digit_run([](unsigned char c) { return c >= '0' && c <= '7'; });
            } else {
                base = 2;
                digits = digit_run([](unsigned char c) { return c == '0' || c == '1'; });
            }
            // A leftover name character means a digit outside the base or a glued-on word: in
            // "0b12" the run stops at '2' and the number is rejected, not split in two.
            if (digits.empty() || is_name_char(at(i_))) syntax("invalid number", start);
            lit.type = Literal::Type::Integer;
            lit.digits = std::string{'0', static_cast<char>(c1)} + digits;
            double value = 0.0;
            // The double is built digit by digit and exists even when the value is too large for
            // 64 bits: 0xff gives 15 * 16 + 15 = 255. The exact value goes into magnitude below.
            for (char ch : digits) value = value * base + hex_value(static_cast<unsigned char>(ch));
            lit.number = value;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), lit.magnitude, base);
            // On overflow from_chars leaves magnitude unwritten, so this flag must be checked
            // before magnitude is used; number still holds the value as a double.
            lit.magnitude_overflow = r.ec == std::errc::result_out_of_range;
            return;
        }
        std::string whole = digit_run(is_digit);
        bool is_float = false;
        std::string fraction;
        if (at(i_) == '.') {
            is_float = true;
            ++i_;
            fraction = digit_run(is_digit);
        }
        std::string exponent;
        // A digit must follow the 'e' and its optional sign, so "1e" and "1e+" are errors. An
        // exponent makes the literal a float even without a point: "1e5" is a float, as in Python.
        if (at(i_) == 'e' || at(i_) == 'E') {
            const std::size_t mark = i_;
            ++i_;
            if (at(i_) == '+' || at(i_) == '-') exponent += static_cast<char>(at(i_++));
            const std::string e_digits = digit_run(is_digit);
            if (e_digits.empty()) syntax("invalid number", mark);
            exponent += e_digits;
            is_float = true;
        }
        // This must come before the name-character test, which would also catch the 'j' but report
        // a mere invalid number.
        if (at(i_) == 'j' || at(i_) == 'J') refuse("complex numbers", start);
        if (is_name_char(at(i_))) syntax("invalid number", start);
        if (!is_float) {
            // "007" is rejected, but "000" passes because it has no nonzero digit, and "007.5"
            // never gets here because it is a float.
            if (whole.size() > 1 && whole[0] == '0' &&
                whole.find_first_not_of('0') != std::string::npos)
                syntax("leading zeros in a decimal integer", start);
            lit.type = Literal::Type::Integer;
            lit.digits = whole;
            auto r = std::from_chars(whole.data(), whole.data() + whole.size(), lit.magnitude);
            lit.magnitude_overflow = r.ec == std::errc::result_out_of_range;
            // Integers carry a double as well, for meeting float values and for magnitudes that do
            // not fit 64 bits.
            lit.number = parse_double(whole, exponent);
            return;
        }
        lit.type = Literal::Type::Float;
        // Missing halves are filled in so the conversion sees a complete number: ".5" becomes
        // "0.5" and "1." becomes "1.0".
        std::string text = (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
        lit.number = parse_double(text, exponent);
    }

    // Correctly rounded, locale-free decimal conversion; out-of-range values
    // become infinity or zero as Python's float() makes them.
    static double parse_double(const std::string& mantissa, const std::string& exponent) {
        const std::string text = exponent.empty() ? mantissa : mantissa + "e" + exponent;
        double value = 0.0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), value);
        if (r.ec == std::errc::result_out_of_range) {
            const bool tiny = !exponent.empty() && exponent[0] == '-';
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
        return value;
    }

    void read_string(Token& t, std::size_t start) {
        if (at(i_) == 'u' || at(i_) == 'U') ++i_;
        const char quote = text_[i_];
        // Three quotes in a row open a triple-quoted string. For the empty string of two quotes
        // the third test fails, so it is opened with one quote and closed at once by the next.
        const bool triple = at(i_ + 1) == static_cast<unsigned char>(quote) &&
                            at(i_ + 2) == static_cast<unsigned char>(quote);
        i_ += triple ? 3 : 1;
        std::string out;
        for (;;) {
            if (i_ >= text_.size()) syntax("unterminated string", start);
            const char ch = text_[i_];
            if (ch == quote) {
                if (!triple) {
                    ++i_;
                    break;
                }
                // Inside a triple-quoted string one or two quotes do not close it; they fall
                // through and are added as ordinary text.
                if (at(i_ + 1) == static_cast<unsigned char>(quote) &&
                    at(i_ + 2) == static_cast<unsigned char>(quote)) {
                    i_ += 3;
                    break;
                }
            }
            if (ch == '\n' && !triple) syntax("unterminated string", start);
            if (ch == '\\') {
                // read_escape moves i_ past the whole escape itself, hence the continue: the
                // increment below would skip a character. Because escapes are consumed here, an
                // escaped quote never reaches the closing test.
                read_escape(out);
                continue;
            }
            out += ch;
            ++i_;
        }
        t.type = Tok::String;
        t.value = std::move(out);
    }

    // Python's escapes; an unknown escape keeps its backslash.
    void read_escape(std::string& out) {
        const std::size_t start = i_;
        const unsigned char e = at(i_ + 1);
        i_ += 2;
        switch (e) {
            // A backslash before a line break joins the lines and adds nothing, which also lets a
            // single-quoted string run over two lines.
            case '\n': return;
            case '\\': out += '\\'; return;
            case '\'': out += '\''; return;
            case '"': out += '"'; return;
            case 'a': out += '\a'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'v': out += '\v'; return;
            case 'x': return append_utf8(out, hex_escape(2, start));
            case 'u': return append_utf8(out, hex_escape(4, start));
            case 'U': {
                const std::uint32_t cp = hex_escape(8, start);
                if (cp > 0x10FFFF) syntax("invalid \\U escape", start);
                return append_utf8(out, cp);
            }
            case 'N': refuse("named escapes ('\\N{...}')", start);
            // A backslash as the last character has nothing after it: at() returns 0 and the
            // string is reported as unterminated.
            case 0: syntax("unterminated string", start);
            default: break;
        }
        if (e >= '0' && e <= '7') {
            std::uint32_t cp = e - '0';
            // At most three octal digits are taken, counting the one already in cp: \101 gives 1,
            // then 8, then 65, the letter A.
            for (int k = 0; k < 2 && at(i_) >= '0' && at(i_) <= '7'; ++k) cp = cp * 8 + (at(i_++) - '0');
            return append_utf8(out, cp);
        }
        out += '\\';
        // Stepping back lets read_string copy the character itself, so "\q" keeps both characters
        // and a multi-byte character is copied whole.
        i_ -= 1;  // the escaped character is read as ordinary text
    }

    std::uint32_t hex_escape(int width, std::size_t start) {
        std::uint32_t cp = 0;
        // Exactly width digits are required: \x4 followed by a non-digit is an error, and \x41
        // gives 4 * 16 + 1 = 65.
        for (int k = 0; k < width; ++k) {
            const int h = hex_value(at(i_));
            if (h < 0) syntax("truncated escape", start);
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++i_;
        }
        return cp;
    }

    // A view, not a copy: the text must outlive the tokenizer. Tokens own their names and strings
    // but refer to the source by offsets.
    std::string_view text_;
    bool lenient_ = false;
    std::size_t i_ = 0;
    // The cache of position(): points_ is the number of code points in the first counted_ bytes.
    std::size_t counted_ = 0;
    std::size_t points_ = 0;
};

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------- parser

class Parser {
public:
    // Nodes go into the caller's vector and refer to each other by index. The tokens are owned
    // here and never change during parsing, so references to them stay valid across take();
    // references into nodes_ do not survive an add().
    Parser(std::string_view text, std::vector<Token> tokens, std::vector<Node>& nodes)
        : text_(text), tokens_(std::move(tokens)), nodes_(nodes) {}

    std::size_t run() {
        const std::size_t root = parse_or();
        // parse_or stops at the first token it cannot use. Without this check "a b" would be
        // accepted as just "a".
        if (peek().type != Tok::End) unexpected(peek());
        return root;
    }

private:
    const Token& peek(std::size_t ahead = 0) const {
        // Clamping to the last token, which is End, makes looking or taking beyond the end
        // harmless: the parser keeps seeing End.
        return tokens_[std::min(k_ + ahead, tokens_.size() - 1)];
    }
    const Token& take() { return tokens_[std::min(k_++, tokens_.size() - 1)]; }

    [[noreturn]] void syntax(const std::string& what, std::size_t pos) const {
        throw ConditionError(ConditionError::Kind::Syntax,
                             "invalid condition: " + what + " at position " + std::to_string(pos),
                             pos);
    }
    [[noreturn]] void refuse(const std::string& what, std::size_t pos) const {
        throw ConditionError(ConditionError::Kind::Refused,
                             "conditions do not allow " + what + " (at position " +
                                 std::to_string(pos) + ")",
                             pos);
    }
    [[noreturn]] void unexpected(const Token& t) const {
        // End has no text to quote, so it gets a message of its own.
        if (t.type == Tok::End) syntax("unexpected end of text", t.pos);
        syntax("unexpected '" + std::string(text_.substr(t.begin, t.end - t.begin)) + "'", t.pos);
    }

    // One level of nesting, counted while it lives: the parser recurses once
    // per level, so the levels are bounded before they can exhaust the stack.
    class Nested {
    public:
        Nested(Parser& parser, std::size_t pos) : parser_(parser) {
            // The parser is abandoned once this throws, so it does not matter that the destructor,
            // which will not run for a half-built object, leaves depth_ one too high.
            if (++parser_.depth_ > kMaxNesting)
                parser_.syntax("more than " + std::to_string(kMaxNesting) +
                                   " nested levels of parentheses, brackets or prefix operators",
                               pos);
        }
        ~Nested() { --parser_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    std::size_t add(Node node) {
        // Children are added before their parent, so a child's index is lower than its parent's
        // and the root comes last.
        nodes_.push_back(std::move(node));
        return nodes_.size() - 1;
    }

    // Parses operands of one precedence level. A single operand is returned as it is, without a
    // wrapper, and "a and b and c" becomes one And node with three children instead of nested
    // pairs. The node is built locally because next() can grow nodes_ while operands are parsed.
    std::size_t parse_chain(Tok joiner, Node::Type type, std::size_t (Parser::*next)()) {
        const std::size_t first = (this->*next)();
        if (peek().type != joiner) return first;
        Node node;
        node.type = type;
        node.position = nodes_[first].position;
        node.children.push_back(first);
        while (peek().type == joiner) {
            take();
            node.children.push_back((this->*next)());
        }
        return add(std::move(node));
    }

    // The call order sets the precedence, loosest first: or, and, not, comparison, prefix sign or
    // tilde. As '&' is an And token, "a > 1 & b < 2" means "(a > 1) and (b < 2)", unlike in plain
    // Python, where '&' binds tighter than the comparisons.
    std::size_t parse_or() { return parse_chain(Tok::Or, Node::Type::Or, &Parser::parse_and); }
    std::size_t parse_and() { return parse_chain(Tok::And, Node::Type::And, &Parser::parse_not); }

    // "not" covers a whole comparison: "not a in [1]" negates the result of "a in [1]". The
    // recursion allows "not not a", one nesting level per word.
    std::size_t parse_not() {
        if (peek().type != Tok::Not) return parse_comparison();
        Node node;
        node.type = Node::Type::Not;
        node.position = take().pos;
        const Nested level(*this, node.position);
        node.children.push_back(parse_not());
        return add(std::move(node));
    }

    bool at_comparison() const {
        const Tok t = peek().type;
        // "not" continues a comparison only when "in" follows it directly; the second token of
        // lookahead decides this before anything is taken.
        return t == Tok::Compare || t == Tok::In || (t == Tok::Not && peek(1).type == Tok::In);
    }

    std::size_t parse_comparison() {
        const std::size_t first = parse_unary();
        if (!at_comparison()) {
            // parse_list accepts a list wherever an operand may stand, so a lone one is rejected
            // here. This also rules out a list in parentheses, since its contents go through this
            // method too.
            if (nodes_[first].type == Node::Type::List)
                refuse("a list outside a comparison", nodes_[first].position);
            return first;
        }
        Node node;
        node.type = Node::Type::Compare;
        node.position = nodes_[first].position;
        node.children.push_back(first);
        while (at_comparison()) {
            const Token& t = take();
            // For Compare tokens the operator is already in the token; "in" and "not in" are set
            // here, the latter consuming its second word.
            CmpOp op = t.op;
            if (t.type == Tok::In) op = CmpOp::In;
            if (t.type == Tok::Not) {
                take();
                op = CmpOp::NotIn;
            }
            node.ops.push_back(op);
            // A chain stays in one node: "a < b < c" has two operators and three children, and
            // operator j joins children j and j + 1. Binder relies on this layout.
            node.children.push_back(parse_unary());
        }
        check_lists(node);
        return add(std::move(node));
    }

    // Lists may stand only on the right of in/not in/==/!=, or on the left
    // of ==/!= against a non-list, and only in a single comparison.
    void check_lists(Node& node) {
        const std::size_t k = node.ops.size();
        for (std::size_t j = 0; j < k; ++j) {
            Node& left = nodes_[node.children[j]];
            Node& right = nodes_[node.children[j + 1]];
            const CmpOp op = node.ops[j];
            const bool member = op == CmpOp::In || op == CmpOp::NotIn;
            const bool equality = op == CmpOp::Eq || op == CmpOp::Ne;
            const bool left_list = left.type == Node::Type::List;
            const bool right_list = right.type == Node::Type::List;
            // Membership needs a list on its right; a column, a text or a number there is refused,
            // so "'a' in name" is not read as a substring test.
            if (member && !right_list)
                refuse("'" + std::string(op_text(op)) + "' with anything but a bracketed list of literals on its right",
                       right.position);
            // Lists are barred from chains because the rewriting below swaps the two sides, which
            // would break up a chain.
            if ((left_list || right_list) && k > 1)
                refuse("a list in a chained comparison", (left_list ? left : right).position);
            if (left_list && (!equality || right_list))
                refuse("a list on the left of '" + std::string(op_text(op)) + "'", left.position);
            if (right_list && !member && !equality)
                refuse("a list on the right of '" + std::string(op_text(op)) + "'", right.position);
        }
        // `[1, 2] == a` reads as `a in [1, 2]`, and `a != [..]` as `a not in [..]`.
        if (k == 1) {
            const bool left_list = nodes_[node.children[0]].type == Node::Type::List;
            const bool right_list = nodes_[node.children[1]].type == Node::Type::List;
            // After this the list is on the right and the operator is In or NotIn, the one form
            // that Binder::compare expects for lists. "[1, 2] == a" ends as children a, [1, 2]
            // with In.
            if (left_list) std::swap(node.children[0], node.children[1]);
            if (left_list || right_list) {
                if (node.ops[0] == CmpOp::Eq) node.ops[0] = CmpOp::In;
                if (node.ops[0] == CmpOp::Ne) node.ops[0] = CmpOp::NotIn;
            }
        }
    }

    std::size_t parse_unary() {
        const Token& t = peek();
        if (t.type == Tok::Tilde) {
            take();
            // Counted before the recursive call, so a long run of '~' meets the nesting limit
            // instead of deepening the stack.
            const Nested level(*this, t.pos);
            Node node;
            node.type = Node::Type::Invert;
            node.position = t.pos;
            node.children.push_back(parse_unary());
            return add(std::move(node));
        }
        if (t.type == Tok::Minus || t.type == Tok::Plus) {
            const Token& sign = take();
            const Nested level(*this, sign.pos);
            const std::size_t operand = parse_unary();
            Node& target = nodes_[operand];
            // Only integers and floats take a sign. "-True" is refused, as is a sign before a
            // column or a text.
            const bool number = target.type == Node::Type::Literal &&
                                (target.literal.type == Literal::Type::Integer ||
                                 target.literal.type == Literal::Type::Float);
            if (!number)
                refuse(std::string("arithmetic (unary '") + (sign.type == Tok::Minus ? "-" : "+") +
                           "' on anything but a number)",
                       sign.pos);
            if (sign.type == Tok::Minus) {
                // The sign is folded into the literal rather than stored as a node, and toggling
                // it handles repeated signs: "--5" is 5 again. Both the exact sign and the double
                // must change, since either may be used later.
                target.literal.negative = !target.literal.negative;
                target.literal.number = -target.literal.number;
            }
            target.position = sign.pos;
            // source_end_ was set by the operand, so the source runs from the sign to the
            // operand's end, closing parentheses included: "-(5)" is quoted in full.
            target.source = std::string(text_.substr(sign.begin, source_end_ - sign.begin));
            return operand;
        }
        const std::size_t operand = parse_primary();
        // These tokens cannot follow an operand in this language. Catching them here names the
        // construct; otherwise "a + 1" would fail later as an unexpected '+'.
        const Tok after = peek().type;
        if (after == Tok::LParen) refuse("function calls", peek().pos);
        if (after == Tok::LBracket) refuse("subscripts", peek().pos);
        if (after == Tok::Plus || after == Tok::Minus)
            refuse(std::string("arithmetic ('") + (after == Tok::Plus ? "+" : "-") + "')", peek().pos);
        return operand;
    }

    std::size_t parse_primary() {
        const Token& t = take();
        // Every path that consumes more tokens updates source_end_ again, as a sign in front of
        // the operand needs its true end.
        source_end_ = t.end;
        Node node;
        node.position = t.pos;
        node.source = std::string(text_.substr(t.begin, t.end - t.begin));
        switch (t.type) {
            case Tok::Name:
            case Tok::QuotedName:
                node.type = Node::Type::Name;
                node.name = t.value;
                return add(std::move(node));
            case Tok::Number:
                node.type = Node::Type::Literal;
                node.literal = t.number;
                return add(std::move(node));
            case Tok::True:
            case Tok::False:
                node.type = Node::Type::Literal;
                node.literal.type = Literal::Type::Bool;
                // Booleans are held as 1.0 and 0.0, which is how they later compare with numbers.
                node.literal.number = t.type == Tok::True ? 1.0 : 0.0;
                return add(std::move(node));
            case Tok::String: {
                node.type = Node::Type::Literal;
                node.literal.type = Literal::Type::Text;
                node.literal.text = t.value;
                while (peek().type == Tok::String) {  // adjacent strings join, as in Python
                    const Token& more = take();
                    node.literal.text += more.value;
                    source_end_ = more.end;
                }
                node.source = std::string(text_.substr(t.begin, source_end_ - t.begin));
                return add(std::move(node));
            }
            case Tok::LParen: {
                const Nested level(*this, t.pos);
                // Parentheses start over at the loosest level and leave no node behind: the inner
                // index is returned unchanged.
                const std::size_t inner = parse_or();
                // Tested before the closing parenthesis, so that "(1, 2)" is reported as a tuple
                // at its opening.
                if (peek().type == Tok::Comma) refuse("tuples", t.pos);
                if (peek().type != Tok::RParen) {
                    if (peek().type == Tok::End) syntax("'(' never closed", t.pos);
                    unexpected(peek());
                }
                source_end_ = take().end;
                return inner;
            }
            case Tok::LBracket: return parse_list(t);
            default: unexpected(t);
        }
    }

    std::size_t parse_list(const Token& open) {
        const Nested level(*this, open.pos);
        Node node;
        node.type = Node::Type::List;
        node.position = open.pos;
        // The test at the loop's head accepts both an empty list and a trailing comma, as in "[1,
        // 2,]".
        while (peek().type != Tok::RBracket) {
            const Token& first = peek();
            if (first.type == Tok::End) syntax("'[' never closed", open.pos);
            const std::size_t item = parse_unary();
            const Node& value = nodes_[item];
            if (value.type != Node::Type::Literal)
                refuse("anything but literals in a list", value.position);
            node.items.push_back(value.literal);
            // An accepted item is a single literal node, just added as the last one, so popping it
            // removes exactly that node. The reference value is dead after this line.
            nodes_.pop_back();  // the literal lives on in the list
            // Items must be separated: after one, either a comma or the closing bracket has to
            // follow, so "[1 2]" is an error.
            if (peek().type == Tok::Comma) {
                take();
            } else if (peek().type != Tok::RBracket) {
                if (peek().type == Tok::End) syntax("'[' never closed", open.pos);
                unexpected(peek());
            }
        }
        source_end_ = take().end;
        node.source = std::string(text_.substr(open.begin, source_end_ - open.begin));
        return add(std::move(node));
    }

    std::string_view text_;
    std::vector<Token> tokens_;
    std::vector<Node>& nodes_;
    std::size_t k_ = 0;
    // Byte just past the operand parsed last, used to cut source texts out of text_.
    std::size_t source_end_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

// Blank text has its own error kind and is tested first; the parser would otherwise report an
// unexpected end. The constructor finishes only if the whole text was tokenized and parsed.
Expression::Expression(std::string_view text) {
    if (is_blank(text))
        throw ConditionError(ConditionError::Kind::Empty, "expr cannot be an empty string", 0);
    Parser parser(text, Tokenizer(text).run(), nodes_);
    root_ = parser.run();
    std::unordered_set<std::string> seen;
    // Distinct column names in the order they first appear in the text, since name nodes are added
    // as they are read.
    for (const Node& node : nodes_)
        if (node.type == Node::Type::Name && seen.insert(node.name).second) names_.push_back(node.name);
}

// Splits at the ands outside brackets and returns code point ranges. "a > 1 and b < 2" gives (0,
// 5) and (10, 15). It works on tokens, not on the syntax tree, so text that does not parse can
// still be split; strings containing the word "and" are single tokens and do not split.
std::vector<std::pair<std::size_t, std::size_t>> top_level_clauses(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (is_blank(text)) return spans;
    const std::vector<Token> tokens = Tokenizer(text, true).run();
    std::vector<std::size_t> cuts;  // indices of the top-level and-tokens
    bool top_level_or = false;
    int depth = 0;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const Tok type = tokens[k].type;
        if (type == Tok::LParen || type == Tok::LBracket) ++depth;
        if (type == Tok::RParen || type == Tok::RBracket) --depth;
        // The depth is updated first, so a closing bracket that returns to 0 is already top level.
        // After an unmatched closing bracket the depth is negative and nothing counts as top level
        // until it is balanced.
        if (depth != 0) continue;
        if (type == Tok::Or) top_level_or = true;
        if (type == Tok::And) cuts.push_back(k);
    }
    if (top_level_or) cuts.clear();  // `or` binds looser: the whole text is one clause
    cuts.push_back(tokens.size() - 1);  // the End token closes the last clause
    std::size_t first = 0;
    for (std::size_t cut : cuts) {
        // Two cuts in a row have no token between them. In "a and and b" the spans are (0, 1), the
        // empty (6, 6) at the second "and", and (10, 11).
        if (cut == first) {  // an empty clause, as in "a and and b"
            spans.emplace_back(tokens[cut].pos, tokens[cut].pos);
        } else {
            spans.emplace_back(tokens[first].pos, tokens[cut - 1].end_pos);
        }
        first = cut + 1;
    }
    return spans;
}

// ---------------------------------------------------------------- frame

std::size_t Numbers::size() const {
    switch (type) {
        case Type::Float: return floats.size();
        case Type::Int: return ints.size();
        case Type::UInt: return uints.size();
    }
    return 0;
}

// The frame itself is unchanged: the result is a new frame that shares the existing columns and
// adds or replaces one.
std::unique_ptr<Frame> Frame::with(const std::string& name, Column column) const {
    if (column.kind == Column::Kind::TextCodes || column.kind == Column::Kind::NumberCodes) {
        const std::size_t categories = column.kind == Column::Kind::TextCodes ? column.texts.size()
                                                                             : column.numbers.size();
        for (std::size_t r = 0; r < rows_; ++r) {
            const std::int32_t code = column.codes[r];
            // Codes index lookup tables during evaluation without a bounds check, so they are
            // checked once here. -1 marks a missing value; with 3 categories the allowed codes are
            // -1 to 2. The column must supply a code for each of the rows_ rows.
            if (code < -1 || (code >= 0 && static_cast<std::size_t>(code) >= categories))
                throw std::invalid_argument("column '" + name + "' has the code " +
                                            std::to_string(code) + " for " +
                                            std::to_string(categories) + " categories");
        }
    }
    auto next = std::make_unique<Frame>(rows_);
    next->columns_ = columns_;
    next->columns_[name] = std::make_shared<const Column>(std::move(column));
    return next;
}

const Column* Frame::find(const std::string& name) const {
    // The pointer belongs to the frame and is valid while a frame holding the column lives; null
    // means there is no such column.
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
    // Turns the run-time operator into a type and passes it to f, so loops inside f are compiled
    // per operator without a switch per row. In and NotIn do nothing: f is not called and the
    // caller's output stays as it was.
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
    // One double operand is enough to compare as doubles. Large integers may round there:
    // 9007199254740993 equals the float 9007199254740992.0.
    if constexpr (std::is_same_v<L, double> || std::is_same_v<R, double>) {
        return Cmp{}(static_cast<double>(a), static_cast<double>(b));
    } else if constexpr (std::is_same_v<L, R>) {
        return Cmp{}(a, b);
    } else if constexpr (std::is_same_v<L, std::int64_t>) {  // b is unsigned
        // A plain cast would turn -1 into 18446744073709551615 and make it the largest value. A
        // negative number is below every unsigned one, so any pair in that order, such as 0 and 1,
        // gives the right answer for each operator.
        return a < 0 ? Cmp{}(0, 1) : Cmp{}(static_cast<std::uint64_t>(a), b);
    } else {  // a is unsigned, b signed
        return b < 0 ? Cmp{}(1, 0) : Cmp{}(a, static_cast<std::uint64_t>(b));
    }
}

// One number of one of the exact types.
struct Number {
    // type tells which of the three fields is meaningful; the others stay 0.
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
    // Positive integers from 2^63 to 2^64 - 1 are not beyond, since uint64 holds them.
    // -9223372036854775809 is, and so is 18446744073709551616.
    return lit.type == Literal::Type::Integer && !lit.fits_int64() &&
           (lit.negative || lit.magnitude_overflow);
}

// A number literal in the exact type that holds it; integers beyond 64 bits
// become doubles (see beyond_64_bits).
Number literal_number(const Literal& lit) {
    Number x;
    // Signed is tried first, then unsigned, so 5 is an Int and 9223372036854775808 a UInt.
    // Booleans become the integers 1 and 0, so True equals 1 in comparisons.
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
        // The nested visits resolve both types, and apply() then picks the exact or the double
        // comparison for that pair.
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
    // As doubles, the uint64 value 18446744073709551615 and the literal 18446744073709551616 would
    // both be 2^64 and compare equal. The sign alone settles it: the value is above (1) a negative
    // literal and below (-1) a positive one.
    if (value.type != Numbers::Type::Float && beyond_64_bits(lit)) return holds(op, lit.negative ? 1 : -1);
    return holds(op, value, literal_number(lit));
}

// The numbers of a list, for looking values up in sorted arrays: integers
// exactly, and as doubles the values that compare as doubles.
class MemberSet {
public:
    // Every number goes into all_ as a double, for float values being looked up. Integers also go
    // into the exact sets and floats into floats_, for integer values being looked up. Texts are
    // skipped, as they match no number.
    explicit MemberSet(const std::vector<Literal>& items) {
        for (const Literal& item : items) {
            if (item.type == Literal::Type::Text) continue;
            if (!std::isnan(item.number)) all_.push_back(item.number + 0.0);  // -0.0 is 0.0
            const Number x = literal_number(item);
            // The test is on the literal's own type, not on x.type: an integer beyond 64 bits also
            // arrives as a double in x but must not go into floats_, where a rounded integer value
            // could match it.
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
    // Two lookups with different rules: 9007199254740993 is not found in [9007199254740992], which
    // is exact, but is found in [9007199254740992.0], where the value is rounded to a double
    // first.
    bool has(std::int64_t v) const { return found(ints_, v) || as_float(static_cast<double>(v)); }
    bool has(std::uint64_t v) const {
        // Values below 2^63 are stored as signed by literal_number and larger ones as unsigned, so
        // the value's size tells which set can hold it.
        const bool exact = v < (std::uint64_t{1} << 63) ? found(ints_, static_cast<std::int64_t>(v))
                                                        : found(uints_, v);
        return exact || as_float(static_cast<double>(v));
    }

private:
    template <class T>
    static void sort_unique(std::vector<T>& v) {
        // Sorted order is required by the binary search in found().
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
    // src selects the fields in use. The pointers refer to whole columns, and the block offset is
    // added when a block is fetched.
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
    // True when the operand's values are integers at run time. Booleans and truth values count,
    // because they are compared as 0 and 1.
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

// One operation of the plan, with type selecting the fields in use. Steps refer to each other by
// index and hold raw pointers into the frame's columns, so the frame must outlive the plan. The
// plan is not changed while it runs and is shared by all workers.
struct Step {
    enum class Type { Const, And, Or, Not, Bools, Table, CodesCompare, Compare, Member };
    Type type = Type::Const;
    bool value = false;                      // Const
    const std::uint8_t* missing = nullptr;   // Const: rows that take missing_result instead
    bool missing_result = false;
    std::vector<std::size_t> children;       // And/Or/Not
    const std::uint8_t* bools = nullptr;
    const std::int32_t* codes = nullptr;     // Table, CodesCompare (left)
    const std::int32_t* codes2 = nullptr;    // CodesCompare (right)
    // Shifting by one gives the missing code -1 a slot: code c is found at c + 1, so no branch on
    // missing values is needed per row.
    std::vector<std::uint8_t> table;         // Table: result for [missing, category 0, ...]
    std::vector<std::int32_t> ranks, ranks2; // CodesCompare: rank per [missing, category 0, ...]
    CmpOp op = CmpOp::Eq;
    Num left, right;
    std::shared_ptr<const MemberSet> items;  // Member
};

bool is_ordering(CmpOp op) {
    return op == CmpOp::Lt || op == CmpOp::Le || op == CmpOp::Gt || op == CmpOp::Ge;
}

// The operator to use after swapping the sides: "5 < a" becomes "a > 5". Equality and inequality
// are symmetric and stay as they are.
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
    // Steps are appended to the caller's vector. Since it can grow on each add, methods hand on
    // indices, never references to steps.
    Binder(const Expression& expression, const Frame& frame, std::vector<Step>& steps)
        : nodes_(expression.nodes()), frame_(frame), steps_(steps) {}

    // The step giving the truth value of a node.
    std::size_t truth(std::size_t index) {
        const Node& node = nodes_[index];
        switch (node.type) {
            case Node::Type::Or:
            case Node::Type::And: {
                Step step;
                step.type = node.type == Node::Type::Or ? Step::Type::Or : Step::Type::And;
                // The parent is passed along so that a refused operand is described in terms of
                // the operator it stands under.
                for (std::size_t child : node.children) step.children.push_back(operand_truth(child, node));
                return add(std::move(step));
            }
            case Node::Type::Not:
            case Node::Type::Invert: {
                Step step;
                step.type = Step::Type::Not;
                step.children.push_back(operand_truth(node.children[0], node));
                return add(std::move(step));
            }
            case Node::Type::Compare: {
                std::vector<std::size_t> parts;
                // A chain becomes one comparison per neighbouring pair, joined by And: "a < b < c"
                // is "a < b and b < c". The middle operand is bound once for each pair.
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
                // Only boolean columns have a truth value. Numbers are not taken as true when
                // nonzero; the message asks for a comparison instead.
                if (column.kind != Column::Kind::Bool)
                    refuse("the column '" + node.name + "' as a truth value (it holds " +
                               describe(column) + "; compare it with a value)",
                           node.position);
                Step step;
                step.type = Step::Type::Bools;
                step.bools = column.bools;
                return add(std::move(step));
            }
            case Node::Type::Literal:
                if (node.literal.type != Literal::Type::Bool)
                    refuse("the literal " + node.source + " as a truth value", node.position);
                return constant(node.literal.number != 0.0);
            case Node::Type::List: break;
        }
        refuse("a list as a truth value", node.position);
    }

private:
    // A value as a comparison sees it.
    struct Value {
        // Truth is a nested result, such as the left side of "(a > 1) == True", with step giving
        // its values. Column and Scalar are read directly, and List is handled by member().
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

    [[noreturn]] void refuse(const std::string& what, std::size_t pos) const {
        throw ConditionError(ConditionError::Kind::Refused,
                             "conditions do not allow " + what + " (at position " +
                                 std::to_string(pos) + ")",
                             pos);
    }
    [[noreturn]] void type_error(const std::string& what, std::size_t pos) const {
        throw ConditionError(ConditionError::Kind::Type, what + " (at position " + std::to_string(pos) + ")",
                             pos);
    }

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
            throw ConditionError(ConditionError::Kind::UnknownName,
                                 "name '" + node.name + "' is not defined", node.position, node.name);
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

    // Checks names and literals here to word the refusal for '~' or for a logical operator, then
    // leaves the binding to truth(). An unknown name throws from find() before its kind is looked
    // at.
    std::size_t operand_truth(std::size_t child, const Node& parent) {
        const Node& node = nodes_[child];
        const bool invert = parent.type == Node::Type::Invert;
        if (node.type == Node::Type::Name && find(node).kind != Column::Kind::Bool)
            refuse(invert ? "arithmetic ('~' on the column '" + node.name + "', which holds " +
                                describe(find(node)) + ")"
                          : "the column '" + node.name + "' as a truth value (it holds " +
                                describe(find(node)) + "; compare it with a value)",
                   node.position);
        if (invert && node.type == Node::Type::Literal && node.literal.type != Literal::Type::Bool)
            refuse("arithmetic ('~' on the number " + node.source + ")", node.position);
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
                // Binding a nested condition appends its steps now, ahead of the comparison that
                // uses them.
                v.step = truth(index);
                return v;
        }
    }

    std::size_t compare(std::size_t left_index, CmpOp op, std::size_t right_index) {
        // The left side is bound first, so when both sides have a problem of their own, the left
        // one is reported.
        Value a = value(left_index);
        Value b = value(right_index);
        if (b.kind == Value::Kind::List) return member(a, op, *b.node);
        // Puts a lone literal on the right, since Runner::compare looks for a scalar there and
        // nowhere else.
        if (a.kind == Value::Kind::Scalar && b.kind != Value::Kind::Scalar) {
            std::swap(a, b);
            op = flipped(op);
        }
        // A text and a number are unequal for every row, missing ones included, so == and !=
        // reduce to a constant. They have no order, so the other operators raise a type error.
        if (a.text() != b.text()) {  // a text against a number never matches
            if (op == CmpOp::Eq || op == CmpOp::Ne) return constant(op == CmpOp::Ne);
            type_error("cannot compare " + label(a) + " with " + label(b) + " using '" + op_text(op) + "'",
                       a.node->position);
        }
        // After the swap, a scalar on the left means both sides are literals, and the result is
        // known without reading a row.
        if (a.kind == Value::Kind::Scalar) return constant(compare_literals(a.node->literal, op, b.node->literal));
        check_categorical_order(a, op, b);
        // Literals go first: a coded column then needs one comparison per category instead of one
        // per row. Any text left after this is on both sides and comes from two columns.
        if (a.coded() && b.kind == Value::Kind::Scalar) return table(a, op, b.node->literal);
        if (a.text()) return codes_compare(a, op, b);
        return numeric_compare(a, op, b);
    }

    void check_categorical_order(const Value& a, CmpOp op, const Value& b) const {
        // Equality needs no order, so it is allowed for every coded column.
        if (!is_ordering(op)) return;
        for (const Value* v : {&a, &b}) {
            if (!v->coded() || v->column->order == Column::Order::ByValue) continue;
            if (v->column->order == Column::Order::Unordered)
                type_error("Unordered Categoricals can only compare equality or not: the column '" +
                               v->node->name + "' with '" + op_text(op) + "'",
                           v->node->position);
            // Positions have a meaning only within one column's categories, so an ordering by
            // position is accepted just for that column against a literal, which table() then
            // looks up among the categories.
            if (v == &b || b.kind != Value::Kind::Scalar)
                type_error("the ordered categories of the column '" + v->node->name +
                               "' can be ordered against their own categories only",
                           v->node->position);
        }
    }

    static bool compare_literals(const Literal& a, CmpOp op, const Literal& b) {
        if (a.type == Literal::Type::Text) return holds(op, text_order(a.text, b.text));
        const bool integers = a.type != Literal::Type::Float && b.type != Literal::Type::Float;
        // Handles the integers that literal_number would round to doubles. When only one side is
        // beyond 64 bits, or the signs differ, a sign gives the order.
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
        // count doubles as "not set": position differs from it only when the column is ordered by
        // position and op is an ordering.
        std::size_t position = count;  // the literal's category, for ordered categories
        if (column.order == Column::Order::ByPosition && is_ordering(op)) {
            for (std::size_t c = 0; c < count && position == count; ++c)
                if (text ? column.texts[c] == lit.text
                         : holds_literal(CmpOp::Eq, number_at(column.numbers, c), lit))
                    position = c;
            // A literal outside the categories has no position, so there is nothing to compare
            // with. For == and != this is not an error; every category simply differs from it.
            if (position == count)
                type_error("cannot order the column '" + a.node->name + "' against " + label_literal(lit) +
                               ", which is not one of its categories",
                           a.node->position);
        }
        Step step;
        step.type = Step::Type::Table;
        step.codes = column.codes;
        step.table.assign(count + 1, 0);
        // Slot 0 is the result for missing rows: false, except under !=, where a missing value
        // counts as different.
        step.table[0] = op == CmpOp::Ne;
        // With the ordered categories low, mid, high and "x < 'high'", position is 2 and the
        // results are 1, 1, 0, so the table is [0, 1, 1, 0].
        for (std::size_t c = 0; c < count; ++c) {
            bool result;
            if (position != count)
                result = holds(op, three_way(c, position));
            else if (text)
                result = holds(op, text_order(column.texts[c], lit.text));
            else
                result = holds_literal(op, number_at(column.numbers, c), lit);
            step.table[c + 1] = result;
        }
        return add(std::move(step));
    }

    static std::string label_literal(const Literal& lit) {
        if (lit.type == Literal::Type::Text) return "the text '" + lit.text + "'";
        return "the number " + std::to_string(lit.number);
    }

    // Two text columns: both code sets are mapped onto the ranks of their union.
    std::size_t codes_compare(const Value& a, CmpOp op, const Value& b) {
        // Codes of two columns are not comparable, since the same text may have different codes.
        // With categories {b, a} and {c, a} the sorted union is a, b, c, and the rank tables are
        // [-1, 1, 0] and [-1, 2, 0]. Equal texts share a rank, and rank order is text order.
        std::vector<std::string> all(a.column->texts);
        all.insert(all.end(), b.column->texts.begin(), b.column->texts.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        auto ranks = [&](const Column& column) {
            // Slot 0 stays -1 for missing rows; real ranks start at 0, so a negative rank
            // identifies a missing value.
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
                // The remaining kind that can get here is a column of numbered categories, as text
                // columns were handled in compare(). The operand points at the category numbers,
                // which stay in the column.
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
            // Integers would otherwise be compared with the rounded double of the literal. Float
            // operands skip this and compare with that double.
            if (beyond_64_bits(lit) && step.left.integral()) {
                // Beyond every 64-bit integer: one outcome for every value present.
                Step outcome;
                outcome.type = Step::Type::Const;
                outcome.value = holds(op, lit.negative ? 1 : -1);
                // Missing rows still need their own result: under "<" with a huge positive literal
                // the present values are true and the missing ones false.
                outcome.missing = step.left.missing;
                outcome.missing_result = op == CmpOp::Ne;
                return add(std::move(outcome));
            }
            if (a.kind == Value::Kind::Column && a.column->single_precision) {
                // A float32 column meets a Python number in float32, as NumPy does.
                Number& value = step.right.value;
                // A float32 value of 0.1 widens to about 0.10000000149, which differs from the
                // double 0.1. Rounding the literal to float32 and widening it back gives the same
                // number, so "a == 0.1" matches.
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
        if (a.kind == Value::Kind::Scalar) {
            bool found = false;
            // Items of the other kind are skipped, because a text never equals a number; comparing
            // them here would read the wrong field of the literal.
            for (const Literal& item : list.items)
                if ((item.type == Literal::Type::Text) == a.text())
                    found = found || compare_literals(a.node->literal, CmpOp::Eq, item);
            return constant(found != negate);
        }
        if (a.coded()) {
            // One lookup per category, in a hash set of the texts or sorted numbers.
            const Column& column = *a.column;
            Step step;
            step.type = Step::Type::Table;
            step.codes = column.codes;
            if (column.kind == Column::Kind::TextCodes) {
                std::unordered_set<std::string_view> texts;
                for (const Literal& item : list.items)
                    if (item.type == Literal::Type::Text) texts.insert(item.text);
                // The fill value also serves slot 0, which the loop does not touch: a missing
                // value is in no list, so it gives false for "in" and true for "not in".
                step.table.assign(column.texts.size() + 1, negate);
                for (std::size_t c = 0; c < column.texts.size(); ++c)
                    step.table[c + 1] = (texts.count(column.texts[c]) > 0) != negate;
            } else {
                const MemberSet items(list.items);
                step.table.assign(column.numbers.size() + 1, negate);
                for (std::size_t c = 0; c < column.numbers.size(); ++c) {
                    bool found = false;
                    // The category's own type selects the MemberSet lookup, so integer categories
                    // are matched exactly against integer items.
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
        // The set is built once while binding and only read afterwards; the shared pointer lets
        // all workers use the same one.
        step.items = std::make_shared<const MemberSet>(list.items);
        if (step.items->empty()) return constant(negate);  // missing values too are in no list
        return add(std::move(step));
    }

    const std::vector<Node>& nodes_;
    const Frame& frame_;
    std::vector<Step>& steps_;
};

// ---------------------------------------------------------------- running

constexpr std::size_t kBlock = 4096;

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
    // fetch() sets one pointer for every operand except a scalar, and that pointer tells the type.
    // A scalar's Block has none set and must not be passed here; Binder keeps scalars on the
    // right, where they are read separately.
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

// Scratch buffers of one step, made on first use.
struct Buffers {
    // Arrays of two hold one buffer per side of a comparison, so fetching the right operand does
    // not overwrite the left one.
    std::vector<std::uint8_t> mask;
    std::vector<double> doubles[2];
    std::vector<std::int64_t> ints[2];
    std::vector<std::uint64_t> uints[2];
    std::vector<std::uint8_t> missing[2];
};

template <class T>
T* sized(std::vector<T>& buffer) {
    // The buffer grows once and keeps its size, so later calls return the same pointer with the
    // contents intact.
    if (buffer.size() < kBlock) buffer.resize(kBlock);
    return buffer.data();
}

// Evaluates the steps over blocks of rows; one per worker thread.
class Runner {
public:
    // Buffers are indexed by step, so a step and the children it runs do not share scratch space.
    // They make a Runner unfit for use by two threads at once; the steps are only read.
    explicit Runner(const std::vector<Step>& steps) : steps_(steps), buffers_(steps.size()) {}

    // Writes the n results of step s, for rows begin to begin + n, to out[0] onwards. The bytes
    // are 0 or 1, which the bitwise logic below depends on.
    void run(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const Step& step = steps_[s];
        switch (step.type) {
            case Step::Type::Const:
                std::memset(out, step.value ? 1 : 0, n);
                if (step.missing) mark_missing(step.missing + begin, n, step.missing_result, out);
                return;
            case Step::Type::Bools: std::memcpy(out, step.bools + begin, n); return;
            case Step::Type::Not:
                run(step.children[0], begin, n, out);
                // Negation is done in place, after the child has written to the same out. Flipping
                // the lowest bit negates because the bytes are 0 or 1.
                for (std::size_t k = 0; k < n; ++k) out[k] ^= 1;
                return;
            case Step::Type::And:
            case Step::Type::Or: return combine(s, begin, n, out);
            case Step::Type::Table: {
                const std::int32_t* codes = step.codes + begin;
                // With the base moved by one, code -1 reads the missing entry and code 0 the first
                // category. The range check in Frame::with keeps the index inside the table.
                const std::uint8_t* table = step.table.data() + 1;
                for (std::size_t k = 0; k < n; ++k) out[k] = table[codes[k]];
                return;
            }
            case Step::Type::CodesCompare: return codes_compare(step, begin, n, out);
            case Step::Type::Compare: return compare(s, begin, n, out);
            case Step::Type::Member: return member(s, begin, n, out);
        }
    }

private:
    void combine(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const Step& step = steps_[s];
        const bool conjunction = step.type == Step::Type::And;
        // The first child writes straight into out, so a mask is needed only from the second one
        // on.
        run(step.children[0], begin, n, out);
        for (std::size_t c = 1; c < step.children.size(); ++c) {
            // Stop once the block is decided: all false for `and`, all true for `or`.
            const std::uint8_t decided = conjunction ? 0 : 1;
            // Tested before each further child, so later operands cost nothing for a settled
            // block: in "a and b" the b part is skipped when a is false for all n rows. Operands
            // have no side effects, so skipping changes no result.
            if (std::all_of(out, out + n, [&](std::uint8_t v) { return v == decided; })) return;
            std::uint8_t* other = sized(buffers_[s].mask);
            run(step.children[c], begin, n, other);
            if (conjunction)
                for (std::size_t k = 0; k < n; ++k) out[k] &= other[k];
            else
                for (std::size_t k = 0; k < n; ++k) out[k] |= other[k];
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
                // Each code becomes a rank in the shared order, and the ranks are compared as
                // plain integers. A negative rank on either side means a missing value and takes
                // the fixed result.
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
            // A missing row gets a placeholder, because -1 must not be used as an index;
            // mark_missing later overwrites the result computed from it.
            values[k] = codes[k] < 0 ? T{} : categories[static_cast<std::size_t>(codes[k])];
        }
    }

    Block fetch(std::size_t s, int side, const Num& num, std::size_t begin, std::size_t n) {
        Buffers& buffers = buffers_[s];
        Block block;
        switch (num.src) {
            // Float blocks carry no missing marks. A NaN compares false under every operator but
            // !=, and is in no list, which is the same outcome that marked rows get.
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
                    // The results are copied into the side's own integers at once, so the mask is
                    // free again when both sides are truth values.
                    run(num.step, begin, n, own);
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
                        // The second sized() call returns the buffer that the block already points
                        // to, so gather fills the memory the block describes.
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

    void compare(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const Step& step = steps_[s];
        const Block a = fetch(s, 0, step.left, begin, n);
        const Num& right = step.right;
        const Block b = right.scalar() ? Block{} : fetch(s, 1, right, begin, n);
        // The operator and both operand types are resolved once per block, outside the row loops.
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
        // This runs after the comparison, because missing rows hold arbitrary or placeholder
        // values whose results must be replaced. A row missing on either side is true for != and
        // false otherwise.
        mark_missing(a.missing, n, missing, out);
        mark_missing(b.missing, n, missing, out);
    }

    void member(std::size_t s, std::size_t begin, std::size_t n, std::uint8_t* out) {
        const Step& step = steps_[s];
        const Block a = fetch(s, 0, step.left, begin, n);
        const std::uint8_t negate = step.op == CmpOp::NotIn;
        const MemberSet& items = *step.items;
        visit(a, [&](const auto* x) {
            // XOR with negate flips the lookup for "not in" without a branch. Missing rows are
            // then overwritten, as their stored value could happen to be in the list.
            for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(items.has(x[k])) ^ negate;
        });
        mark_missing(a.missing, n, negate, out);
    }

    const std::vector<Step>& steps_;
    std::vector<Buffers> buffers_;
};

}  // namespace

// Writes one byte, 0 or 1, for each row of the frame, so out must have room for frame.rows()
// bytes.
void evaluate(const Expression& expression, const Frame& frame, std::uint8_t* out) {
    std::vector<Step> steps;
    Binder binder(expression, frame, steps);
    // All names and kinds are checked here, on the calling thread and before any row is evaluated,
    // so a condition that does not fit the frame throws with out untouched.
    const std::size_t root = binder.truth(expression.root());
    const std::size_t n = frame.rows();
    parallel_for(n, worker_count(n, 16 * kBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        // Each call makes its own Runner, as the scratch buffers cannot be shared. The ranges
        // write to separate parts of out and read the same steps.
        Runner runner(steps);
        // The last block may be shorter: a range of 10000 rows runs as 4096, 4096 and 1808.
        for (std::size_t b = begin; b < end; b += kBlock)
            runner.run(root, b, std::min(kBlock, end - b), out + b);
    });
}

}  // namespace condition
}  // namespace vaxo
