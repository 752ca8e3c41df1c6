// Parsing of condition texts (see condition.hpp), and the one place where
// condition errors are worded.
//
// The text is tokenized once and parsed by recursive descent into an
// index-linked syntax tree; condition_eval.cpp binds the tree to a Frame.
#include "vaxo/condition.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>
#include <utility>

namespace vaxo {
namespace condition {

using Kind = ConditionError::Kind;

// The wording and position of each error are fixed here, so callers pass only the varying part in
// what. Empty ignores what, and UnknownName also hands the bare name to the exception as a
// separate argument. Each path throws, and callers count on that: the error cases in
// Tokenizer::read have no break after the call and would otherwise fall into the next case.
void fail(Kind kind, const std::string& what, std::size_t position) {
    const std::string at = std::to_string(position);
    switch (kind) {
        case Kind::Empty: throw ConditionError(kind, "expr cannot be an empty string", position);
        case Kind::Syntax:
            throw ConditionError(kind, "invalid condition: " + what + " at position " + at, position);
        case Kind::Refused:
            throw ConditionError(kind, "conditions do not allow " + what + " (at position " + at + ")",
                                 position);
        case Kind::UnknownName:
            throw ConditionError(kind, "name '" + what + "' is not defined", position, what);
        // Type has no fixed phrase, so it leaves the switch and gets the caller's own words plus
        // the position.
        case Kind::Type: break;
    }
    throw ConditionError(kind, what + " (at position " + at + ")", position);
}


// Magnitude and sign are stored apart, so the two ends of the range are tested separately:
// 9223372036854775808 fits only when negative, 9223372036854775807 fits with either sign. The
// overflow flag has to be checked as well, because magnitude then does not hold the value that was
// written.
bool Literal::fits_int64() const {
    if (type != Type::Integer || magnitude_overflow) return false;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    return negative ? magnitude <= limit : magnitude < limit;
}

// Meaningful only when fits_int64() is true; nothing is checked again here.
std::int64_t Literal::as_int64() const {
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64 counterpart, so negating after the cast would overflow. The
    // minimum is returned directly instead.
    if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// Spelling of an operator as it appears in the list errors of Parser::check_lists.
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
    End, Name, QuotedName, Number, String, LParen, RParen, LBracket, RBracket,
    Comma, Compare, And, Or, Not, In, Tilde, Plus, Minus, True, False,
    Other,  // a character outside the language, kept only when tokenizing leniently
};

// Two coordinate systems run side by side: byte offsets cut pieces out of the text, code point
// positions go into errors and clause spans. After "é" the byte offset is 2 and the position is 1,
// so they must not be mixed.
struct Token {
    Tok type = Tok::End;
    std::size_t begin = 0;  // byte offsets in the text
    std::size_t end = 0;
    std::size_t pos = 0;    // code points before begin
    // Stays 0 on the End token, which has no width; use its pos instead.
    std::size_t end_pos = 0;  // code points before end
    // Set by the tokenizer for Compare tokens only. For 'in' and 'not in' the parser picks the
    // operator itself.
    CmpOp op = CmpOp::Eq;   // Compare
    std::string value;      // Name/QuotedName: the name; String: the decoded text
    Literal number;         // Number
};

// Each byte from 0x80 up counts as a letter, so UTF-8 names pass through whole without being
// decoded. The Unicode class of the character is not looked at.
bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// A fixed ASCII set that does not depend on the locale. skip_blanks and is_blank share it, so a
// text that is not blank yields at least one token before End.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Gives -1 for anything that is not a hex digit, including the 0 that Tokenizer::at returns past
// the end. That is how hex_escape notices a text that stops too early.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends a code point as UTF-8; surrogates are encoded like any other code
// point, so texts carrying them still order by code point.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two-byte form: U+00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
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

// Made when the library loads (see process_state in parallel.hpp) and never freed.
const std::unordered_set<std::string_view>& kPythonKeywords = *new std::unordered_set<std::string_view>{
    "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
    "elif", "else", "except", "finally", "for", "from", "global", "if", "import",
    "lambda", "nonlocal", "pass", "raise", "return", "try", "while", "with", "yield"};

const std::unordered_set<std::string_view>& python_keywords() { return kPythonKeywords; }

// Splits the text into tokens that end with one End token. i_ is the read position shared by the
// read_ methods: each starts with i_ on its first character and leaves it just past its last.
// run() consumes the text, so an object serves for one pass. The text is held as a view and must
// outlive the tokenizer.
class Tokenizer {
public:
    // A lenient tokenizer turns what it would refuse into Other tokens, except
    // unterminated strings and names, which leave no trustworthy token bounds.
    explicit Tokenizer(std::string_view text, bool lenient = false) : text_(text), lenient_(lenient) {}

    // The vector returned is never empty, since End is appended before returning. Parser::peek and
    // top_level_clauses index size() - 1 on the strength of that.
    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            // Blanks are skipped before begin and pos are taken, so no span starts on a blank, and
            // End sits after trailing blanks.
            skip_blanks();
            Token t;
            t.begin = i_;
            t.pos = position(i_);
            if (i_ >= text_.size()) {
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
        // The count is kept between calls, so positions asked for in rising order cost one pass
        // over the text in total. A request further back starts again from zero.
        if (byte < counted_) counted_ = points_ = 0;
        while (counted_ < byte && counted_ < text_.size()) {
            // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each code point
            // counts once, at its first byte.
            if ((static_cast<unsigned char>(text_[counted_]) & 0xC0) != 0x80) ++points_;
            ++counted_;
        }
        return points_;
    }

private:
    // In strict mode this is just read(). In lenient mode a refused piece becomes an Other token
    // one character long and reading resumes right behind it: 'a.b' gives Name, Other for the dot,
    // Name.
    void read_or_keep(Token& t) {
        const std::size_t start = i_;
        const unsigned char c = at(i_);
        // Quoted tokens skip the try block, so their errors leave the tokenizer even in lenient
        // mode.
        if (!lenient_ || c == '`' || c == '\'' || c == '"') return read(t);
        try {
            read(t);
        } catch (const ConditionError&) {
            // read_word raises the prefix error with i_ still on the quote, which is how this case
            // is told apart from a refused word such as None.
            if (is_name_start(c) && (at(i_) == '\'' || at(i_) == '"')) throw;  // a prefixed string
            // read() may have filled in part of the token before it threw; read_number, for one,
            // sets the type first. Starting from a fresh Token drops those leftovers.
            t = Token();
            t.begin = start;
            t.pos = position(start);
            t.type = Tok::Other;
            // The failed read may have moved i_ well ahead, so it is set from start and not from
            // where it stopped.
            i_ = start + 1;
            while (i_ < text_.size() && (static_cast<unsigned char>(text_[i_]) & 0xC0) == 0x80) ++i_;
        }
    }

    // Yields 0 past the end, so the readers can look one or two characters ahead without bounds
    // checks. The name and digit tests all reject 0, which also ends their loops at the end of the
    // text.
    unsigned char at(std::size_t k) const {
        return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0;
    }

    void skip_blanks() {
        while (i_ < text_.size() && is_space(at(i_))) ++i_;
    }

    // Picks the reader from the first character, with one more character of lookahead. Constructs
    // that Python knows but conditions do not are recognized here just to be refused by name,
    // which tells the user more than a plain "unexpected".
    void read(Token& t) {
        const unsigned char c = at(i_);
        const unsigned char d = at(i_ + 1);
        if (c == '`') return read_quoted_name(t);
        if (c == '\'' || c == '"') return read_string(t, i_);
        // Has to come before the '.' case below: '.5' is a number, while '.x' is attribute access.
        if (is_digit(c) || (c == '.' && is_digit(d))) return read_number(t);
        if (is_name_start(c)) return read_word(t);
        const std::size_t start = i_;
        auto simple = [&](Tok type, std::size_t width) {
            t.type = type;
            i_ += width;
        };
        // The width differs by operator: 2 for '<=', 1 for '<'. The cases below therefore test the
        // second character before they settle for the short form.
        auto compare = [&](CmpOp op, std::size_t width) {
            t.type = Tok::Compare;
            t.op = op;
            i_ += width;
        };
        switch (c) {
            case '(': return simple(Tok::LParen, 1);
            case ')': return simple(Tok::RParen, 1);
            case '[': return simple(Tok::LBracket, 1);
            case ']': return simple(Tok::RBracket, 1);
            case ',': return simple(Tok::Comma, 1);
            case '~': return simple(Tok::Tilde, 1);
            case '&':
                if (d == '=') fail(Kind::Refused, "assignment '&='", position(start));
                // '&' yields the same token as the word 'and', and '|' the same as 'or', so they
                // take the loose precedence of the words. `a > 1 & b < 2` reads as `(a > 1) and (b
                // < 2)`, where Python would bind the '&' first.
                return simple(Tok::And, 1);
            case '|':
                if (d == '=') fail(Kind::Refused, "assignment '|='", position(start));
                return simple(Tok::Or, 1);
            case '+':
            case '-':
                if (d == '=')
                    fail(Kind::Refused, std::string("assignment '") + char(c) + "='", position(start));
                if (c == '-' && d == '>')
                    fail(Kind::Refused, "an annotation arrow '->'", position(start));
                return simple(c == '+' ? Tok::Plus : Tok::Minus, 1);
            case '=':
                if (d == '=') return compare(CmpOp::Eq, 2);
                fail(Kind::Refused, "assignment '='", position(start));
            case '!':
                if (d == '=') return compare(CmpOp::Ne, 2);
                fail(Kind::Syntax, "unexpected '!'", position(start));
            case '<':
                if (d == '=') return compare(CmpOp::Le, 2);
                if (d == '>') fail(Kind::Syntax, "unexpected '<>'", position(start));
                if (d == '<') fail(Kind::Refused, "the shift operator '<<'", position(start));
                return compare(CmpOp::Lt, 1);
            case '>':
                if (d == '=') return compare(CmpOp::Ge, 2);
                if (d == '>') fail(Kind::Refused, "the shift operator '>>'", position(start));
                return compare(CmpOp::Gt, 1);
            case '@': {
                // The name after '@' is scanned only to be quoted in the message; i_ itself does
                // not move.
                std::size_t k = i_ + 1;
                while (is_name_char(at(k))) ++k;
                fail(Kind::Refused,
                     "local variables ('" + std::string(text_.substr(i_, k - i_)) + "')",
                     position(start));
            }
            case '.': {
                std::size_t k = i_ + 1;
                while (is_name_char(at(k))) ++k;
                fail(Kind::Refused,
                     "attribute access ('" + std::string(text_.substr(i_, k - i_)) + "')",
                     position(start));
            }
            case '*':
            case '/':
            case '%':
            case '^': {
                std::string op(1, char(c));
                // Doubles the operator for '**' and '//', so that the message shows it as written.
                if ((c == '*' || c == '/') && d == c) op += char(c);
                fail(Kind::Refused, "arithmetic ('" + op + "')", position(start));
            }
            case '{':
            case '}': fail(Kind::Refused, "set or dict literals", position(start));
            case ':': fail(Kind::Refused,
                           d == '=' ? "assignment ':='" : "the ':' of slices and dicts",
                           position(start));
            case ';': fail(Kind::Refused, "several statements (';')", position(start));
            case '#': fail(Kind::Refused, "comments ('#')", position(start));
            default: break;
        }
        // For these the message names the problem in words and does not echo the character, which
        // may be unprintable.
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '$' || c == '?')
            fail(Kind::Syntax,
                 c == '\\' ? std::string("unexpected backslash") : "invalid character", position(start));
        fail(Kind::Syntax, std::string("unexpected '") + char(c) + "'", position(start));
    }

    // Backquotes allow names that are no plain word, such as ones with spaces or ones spelled like
    // a keyword. All bytes up to the closing backquote are taken as they are, newlines included.
    void read_quoted_name(Token& t) {
        const std::size_t start = i_;
        ++i_;
        std::string name;
        for (;;) {
            if (i_ >= text_.size()) fail(Kind::Syntax, "unterminated backquoted name", position(start));
            const char ch = text_[i_];
            if (ch == '`') {
                // A doubled backquote stands for one inside the name, so it must be tested before
                // the closing one: `a``b` names a`b.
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
        t.type = Tok::QuotedName;
        t.value = std::move(name);
    }

    void read_word(Token& t) {
        const std::size_t start = i_;
        while (i_ < text_.size() && is_name_char(at(i_))) ++i_;
        const std::string_view word = text_.substr(start, i_ - start);
        const unsigned char next = at(i_);
        // A quote directly after a word makes the word a string prefix. Only u and U are accepted,
        // as they do not change the meaning; others such as r or b would.
        if (next == '\'' || next == '"') {
            // i_ is already on the quote, while start still points at the prefix, so an
            // unterminated string is reported from its prefix on.
            if (word == "u" || word == "U") return read_string(t, start);
            fail(Kind::Refused, "string prefixes ('" + std::string(word) + "')", position(start));
        }
        // Whole words are compared, case included: 'android' and 'AND' are ordinary names. The
        // words the language uses come before the keyword set, which holds only those to be
        // refused.
        if (word == "and") { t.type = Tok::And; return; }
        if (word == "or") { t.type = Tok::Or; return; }
        if (word == "not") { t.type = Tok::Not; return; }
        if (word == "in") { t.type = Tok::In; return; }
        if (word == "True") { t.type = Tok::True; return; }
        if (word == "False") { t.type = Tok::False; return; }
        if (word == "is") fail(Kind::Refused, "identity tests ('is')", position(start));
        if (word == "None") fail(Kind::Refused, "None", position(start));
        if (python_keywords().count(word))
            fail(Kind::Refused, "the keyword '" + std::string(word) + "'", position(start));
        // Bare inf is a float literal and not a name, and '-inf' comes from the unary minus in the
        // parser. A name spelled inf can still be reached in backquotes, since those never come
        // through here.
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
                if (!accept(at(i_ + 1))) fail(Kind::Syntax, "invalid number", position(i_));
                ++i_;
            }
        }
        return out;
    }

    // Fills a Literal in several forms: digits as text, magnitude as an integer with its overflow
    // flag, and number as a double. The sign is never part of the token; Parser::parse_unary adds
    // it later.
    void read_number(Token& t) {
        const std::size_t start = i_;
        t.type = Tok::Number;
        Literal& lit = t.number;
        const unsigned char c1 = at(i_ + 1);
        if (at(i_) == '0' && (c1 == 'x' || c1 == 'X' || c1 == 'o' || c1 == 'O' || c1 == 'b' ||
                              c1 == 'B')) {
            i_ += 2;
            // Python allows one underscore right after the base prefix, as in 0x_ff. digit_run
            // accepts underscores only after a digit, so this one is taken here.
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
            // Catches a prefix without digits (0x) and a digit that does not belong to the base:
            // 0b12 stops after the 1 and finds the 2.
            if (digits.empty() || is_name_char(at(i_)))
                fail(Kind::Syntax, "invalid number", position(start));
            lit.type = Literal::Type::Integer;
            lit.digits = std::string{'0', static_cast<char>(c1)} + digits;
            double value = 0.0;
            // Builds the double digit by digit: 0xFF gives 15, then 15 * 16 + 15 = 255. It also
            // yields a value for integers too long for magnitude, where precision may be lost.
            for (char ch : digits) value = value * base + hex_value(static_cast<unsigned char>(ch));
            lit.number = value;
            // from_chars does not accept a 0x, 0o or 0b prefix, so it is given the bare digits and
            // not lit.digits.
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), lit.magnitude, base);
            // On overflow from_chars leaves magnitude untouched, so the flag alone tells that it
            // does not hold the value.
            lit.magnitude_overflow = r.ec == std::errc::result_out_of_range;
            return;
        }
        // Empty for a number such as '.5'; the float path below puts in the missing zero.
        std::string whole = digit_run(is_digit);
        bool is_float = false;
        std::string fraction;
        if (at(i_) == '.') {
            is_float = true;
            ++i_;
            fraction = digit_run(is_digit);
        }
        std::string exponent;
        if (at(i_) == 'e' || at(i_) == 'E') {
            const std::size_t mark = i_;
            ++i_;
            // The sign stays at the front of exponent and is passed on with its digits.
            if (at(i_) == '+' || at(i_) == '-') exponent += static_cast<char>(at(i_++));
            const std::string e_digits = digit_run(is_digit);
            if (e_digits.empty()) fail(Kind::Syntax, "invalid number", position(mark));
            exponent += e_digits;
            is_float = true;
        }
        // Tested before the general check below, since 'j' is a name character too and '2j' would
        // otherwise be reported as an invalid number.
        if (at(i_) == 'j' || at(i_) == 'J') fail(Kind::Refused, "complex numbers", position(start));
        // Keeps '12abc' from being read as a number followed by a name.
        if (is_name_char(at(i_))) fail(Kind::Syntax, "invalid number", position(start));
        if (!is_float) {
            // As in Python, 007 is an error while 0 and 00 are fine, because a run made up only of
            // zeros is allowed.
            if (whole.size() > 1 && whole[0] == '0' &&
                whole.find_first_not_of('0') != std::string::npos)
                fail(Kind::Syntax, "leading zeros in a decimal integer", position(start));
            lit.type = Literal::Type::Integer;
            lit.digits = whole;
            // Without a base argument from_chars reads decimal.
            auto r = std::from_chars(whole.data(), whole.data() + whole.size(), lit.magnitude);
            lit.magnitude_overflow = r.ec == std::errc::result_out_of_range;
            lit.number = parse_double(whole, exponent);
            return;
        }
        lit.type = Literal::Type::Float;
        // Makes the text complete before conversion: '.5' becomes "0.5" and '1.' becomes "1.0".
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

    // start is where errors are reported; it is the prefix for a u'...' string and the quote
    // otherwise. The value collected is the decoded text, without quotes.
    void read_string(Token& t, std::size_t start) {
        if (at(i_) == 'u' || at(i_) == 'U') ++i_;
        const char quote = text_[i_];
        // Three quotes in a row open a triple-quoted string. Two alone are an empty string: triple
        // is false and the loop closes at once on the second quote.
        const bool triple = at(i_ + 1) == static_cast<unsigned char>(quote) &&
                            at(i_ + 2) == static_cast<unsigned char>(quote);
        i_ += triple ? 3 : 1;
        std::string out;
        for (;;) {
            if (i_ >= text_.size()) fail(Kind::Syntax, "unterminated string", position(start));
            const char ch = text_[i_];
            if (ch == quote) {
                if (!triple) {
                    ++i_;
                    break;
                }
                // Inside a triple-quoted string one or two quotes are ordinary text. Without three
                // in a row, control falls through and the quote is appended below.
                if (at(i_ + 1) == static_cast<unsigned char>(quote) &&
                    at(i_ + 2) == static_cast<unsigned char>(quote)) {
                    i_ += 3;
                    break;
                }
            }
            // Only a raw newline ends up here. One after a backslash is consumed by read_escape
            // and continues the string on the next line.
            if (ch == '\n' && !triple) fail(Kind::Syntax, "unterminated string", position(start));
            if (ch == '\\') {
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
            // A backslash before a newline joins the two lines and adds nothing to the text.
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
            // The digits name a code point and not a byte: \xe9 appends the two UTF-8 bytes of
            // U+00E9.
            case 'x': return append_utf8(out, hex_escape(2, start));
            case 'u': return append_utf8(out, hex_escape(4, start));
            case 'U': {
                const std::uint32_t cp = hex_escape(8, start);
                // Eight hex digits can exceed the last Unicode code point, 0x10FFFF; the shorter
                // escapes cannot.
                if (cp > 0x10FFFF) fail(Kind::Syntax, "invalid \\U escape", position(start));
                return append_utf8(out, cp);
            }
            case 'N': fail(Kind::Refused, "named escapes ('\\N{...}')", position(start));
            case 0: fail(Kind::Syntax, "unterminated string", position(start));
            default: break;
        }
        // Octal escape of one to three digits, the first of which is already in e. \101 gives 1,
        // then 8, then 65, the letter A.
        if (e >= '0' && e <= '7') {
            std::uint32_t cp = e - '0';
            for (int k = 0; k < 2 && at(i_) >= '0' && at(i_) <= '7'; ++k) cp = cp * 8 + (at(i_++) - '0');
            return append_utf8(out, cp);
        }
        out += '\\';
        i_ -= 1;  // the escaped character is read as ordinary text
    }

    // Reads exactly width digits. Fewer are an error, and further ones stay ordinary text: \x414
    // is A followed by 4.
    std::uint32_t hex_escape(int width, std::size_t start) {
        std::uint32_t cp = 0;
        for (int k = 0; k < width; ++k) {
            const int h = hex_value(at(i_));
            if (h < 0) fail(Kind::Syntax, "truncated escape", position(start));
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++i_;
        }
        return cp;
    }

    std::string_view text_;
    bool lenient_ = false;
    std::size_t i_ = 0;
    std::size_t counted_ = 0;
    std::size_t points_ = 0;
};

// True for an empty text as well, since all_of holds on an empty range.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------- parser

class Parser {
public:
    Parser(std::string_view text, std::vector<Token> tokens, std::vector<Node>& nodes)
        : text_(text), tokens_(std::move(tokens)), nodes_(nodes) {}

    std::size_t run() {
        const std::size_t root = parse_or();
        // A complete condition may be followed by leftovers, as in 'a b'; without this test they
        // would be ignored silently.
        if (peek().type != Tok::End) unexpected(peek());
        return root;
    }

private:
    // Clamped to the last token, which is End. Looking ahead or taking more at the end of the text
    // therefore keeps yielding End.
    const Token& peek(std::size_t ahead = 0) const {
        return tokens_[std::min(k_ + ahead, tokens_.size() - 1)];
    }
    const Token& take() { return tokens_[std::min(k_++, tokens_.size() - 1)]; }

    [[noreturn]] void unexpected(const Token& t) const {
        // End covers no text that could be quoted, so it gets a message of its own.
        if (t.type == Tok::End) fail(Kind::Syntax, "unexpected end of text", t.pos);
        fail(Kind::Syntax,
             "unexpected '" + std::string(text_.substr(t.begin, t.end - t.begin)) + "'", t.pos);
    }

    // One level of nesting, counted while it lives: the parser recurses once
    // per level, so the levels are bounded before they can exhaust the stack.
    class Nested {
    public:
        Nested(Parser& parser, std::size_t pos) : parser_(parser) {
            if (++parser_.depth_ > kMaxNesting)
                fail(Kind::Syntax,
                     "more than " + std::to_string(kMaxNesting) +
                         " nested levels of parentheses, brackets or prefix operators",
                     pos);
        }
        ~Nested() { --parser_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    // Returns the index by which a parent refers to the node.
    std::size_t add(Node node) {
        nodes_.push_back(std::move(node));
        return nodes_.size() - 1;
    }

    // Shared by or and and; next parses the operands one level tighter. A single operand is
    // returned as it is, with no node around it. 'a and b and c' becomes one And node with three
    // children, not a nested pair.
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

    // parse_or asks parse_and for its operands, which makes 'a or b and c' read as 'a or (b and
    // c)'.
    std::size_t parse_or() { return parse_chain(Tok::Or, Node::Type::Or, &Parser::parse_and); }
    std::size_t parse_and() { return parse_chain(Tok::And, Node::Type::And, &Parser::parse_not); }

    // 'not' is looser than a comparison, so 'not a == b' negates the whole comparison, while '~a
    // == b' inverts only a. It recurses into itself so that 'not not a' works.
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
        // 'not' continues a comparison only together with 'in'. In 'a not b' it is left alone and
        // later reported as unexpected.
        return t == Tok::Compare || t == Tok::In || (t == Tok::Not && peek(1).type == Tok::In);
    }

    // A chain stays in one Compare node, where ops[j] stands between children[j] and children[j +
    // 1]. '1 < a < 5' gives two ops and three children.
    std::size_t parse_comparison() {
        const std::size_t first = parse_unary();
        if (!at_comparison()) {
            // check_lists sees only comparisons, so a list with no operator after it gets its
            // error here. Parentheses lead here too, so 'a in ([1, 2])' is refused although 'a in
            // [1, 2]' is accepted.
            if (nodes_[first].type == Node::Type::List)
                fail(Kind::Refused, "a list outside a comparison", nodes_[first].position);
            return first;
        }
        Node node;
        node.type = Node::Type::Compare;
        node.position = nodes_[first].position;
        node.children.push_back(first);
        while (at_comparison()) {
            const Token& t = take();
            CmpOp op = t.op;
            if (t.type == Tok::In) op = CmpOp::In;
            // 'not in' arrives as two tokens; at_comparison has already made sure that the second
            // is 'in'.
            if (t.type == Tok::Not) {
                take();
                op = CmpOp::NotIn;
            }
            node.ops.push_back(op);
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
            // Also refuses a plain name on the right, as in 'a in b', and not just a list in the
            // wrong place.
            if (member && !right_list)
                fail(Kind::Refused,
                     "'" + std::string(op_text(op)) + "' with anything but a bracketed list of literals on its right",
                     right.position);
            if ((left_list || right_list) && k > 1)
                fail(Kind::Refused,
                     "a list in a chained comparison", (left_list ? left : right).position);
            // With this test '[1] in [2]' and '[1] == [2]' both fail, so at most one side of an
            // accepted comparison is a list.
            if (left_list && (!equality || right_list))
                fail(Kind::Refused,
                     "a list on the left of '" + std::string(op_text(op)) + "'", left.position);
            if (right_list && !member && !equality)
                fail(Kind::Refused,
                     "a list on the right of '" + std::string(op_text(op)) + "'", right.position);
        }
        // `[1, 2] == a` reads as `a in [1, 2]`, and `a != [..]` as `a not in [..]`.
        if (k == 1) {
            const bool left_list = nodes_[node.children[0]].type == Node::Type::List;
            const bool right_list = nodes_[node.children[1]].type == Node::Type::List;
            // After the swap a list is in children[1] whichever side it was written on.
            // node.position was taken earlier and still marks the start of the comparison in the
            // text.
            if (left_list) std::swap(node.children[0], node.children[1]);
            if (left_list || right_list) {
                if (node.ops[0] == CmpOp::Eq) node.ops[0] = CmpOp::In;
                if (node.ops[0] == CmpOp::Ne) node.ops[0] = CmpOp::NotIn;
            }
        }
    }

    // Binds tighter than any comparison. '~' gets a node of its own, whereas a sign is folded into
    // the number that follows it.
    std::size_t parse_unary() {
        const Token& t = peek();
        if (t.type == Tok::Tilde) {
            take();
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
            // Taken only after parse_unary has returned, because nodes added during that call may
            // move the vector's storage.
            Node& target = nodes_[operand];
            const bool number = target.type == Node::Type::Literal &&
                                (target.literal.type == Literal::Type::Integer ||
                                 target.literal.type == Literal::Type::Float);
            if (!number)
                fail(Kind::Refused,
                     std::string("arithmetic (unary '") + (sign.type == Tok::Minus ? "-" : "+") +
                         "' on anything but a number)",
                     sign.pos);
            if (sign.type == Tok::Minus) {
                // Flips the sign and does not just set it, so '--5' is 5 again. The magnitude
                // stays as it is, and the double is negated along with the flag so that both forms
                // agree.
                target.literal.negative = !target.literal.negative;
                target.literal.number = -target.literal.number;
            }
            target.position = sign.pos;
            // source_end_ is the end of the operand, closing parenthesis included, so the source
            // of '-(5)' is the whole '-(5)'.
            target.source = std::string(text_.substr(sign.begin, source_end_ - sign.begin));
            return operand;
        }
        // What may not follow an operand is looked at here, so that 'f(x)', 'a[0]' and 'a + 1' are
        // refused by what they are and not as an unexpected token.
        const std::size_t operand = parse_primary();
        const Tok after = peek().type;
        if (after == Tok::LParen) fail(Kind::Refused, "function calls", peek().pos);
        if (after == Tok::LBracket) fail(Kind::Refused, "subscripts", peek().pos);
        if (after == Tok::Plus || after == Tok::Minus)
            fail(Kind::Refused,
                 std::string("arithmetic ('") + (after == Tok::Plus ? "+" : "-") + "')", peek().pos);
        return operand;
    }

    // Names, literals and lists each yield one node. Parentheses yield none: the index of the
    // inner expression is returned, so '(a)' and 'a' give the same tree.
    std::size_t parse_primary() {
        const Token& t = take();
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
                // A Bool keeps its value in number, as 1.0 or 0.0.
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
                // Redone because the earlier source covers only the first string; for 'a' 'b' it
                // now runs through the last one, gaps included.
                node.source = std::string(text_.substr(t.begin, source_end_ - t.begin));
                return add(std::move(node));
            }
            case Tok::LParen: {
                const Nested level(*this, t.pos);
                const std::size_t inner = parse_or();
                // parse_or stops at the comma of '(1, 2)', so this is where a tuple shows.
                if (peek().type == Tok::Comma) fail(Kind::Refused, "tuples", t.pos);
                if (peek().type != Tok::RParen) {
                    if (peek().type == Tok::End) fail(Kind::Syntax, "'(' never closed", t.pos);
                    unexpected(peek());
                }
                // Moves the end past the parenthesis, for a sign or list around it that needs its
                // full source.
                source_end_ = take().end;
                return inner;
            }
            case Tok::LBracket: return parse_list(t);
            default: unexpected(t);
        }
    }

    // The loop condition admits an empty list and a trailing comma: '[]' and '[1, 2,]' both parse.
    // Items go through parse_unary, so signed numbers are allowed, and a nested list is refused as
    // no literal.
    std::size_t parse_list(const Token& open) {
        const Nested level(*this, open.pos);
        Node node;
        node.type = Node::Type::List;
        node.position = open.pos;
        while (peek().type != Tok::RBracket) {
            const Token& first = peek();
            if (first.type == Tok::End) fail(Kind::Syntax, "'[' never closed", open.pos);
            const std::size_t item = parse_unary();
            const Node& value = nodes_[item];
            if (value.type != Node::Type::Literal)
                fail(Kind::Refused, "anything but literals in a list", value.position);
            node.items.push_back(value.literal);
            // An accepted item is a single Literal node and the last one added, since signs and
            // parentheses add none, so pop_back removes exactly that node. It must come after the
            // copy above, and value is dangling from here on.
            nodes_.pop_back();  // the literal lives on in the list
            if (peek().type == Tok::Comma) {
                take();
            } else if (peek().type != Tok::RBracket) {
                if (peek().type == Tok::End) fail(Kind::Syntax, "'[' never closed", open.pos);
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
    // Byte offset just past the last primary read, set by parse_primary and parse_list. Enclosing
    // constructs use it to cut their source text.
    std::size_t source_end_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

// Throws on a bad text, so an Expression that exists has a complete tree.
Expression::Expression(std::string_view text) {
    if (is_blank(text))
        fail(Kind::Empty, "", 0);
    // The whole text is tokenized before parsing starts. A refused character near the end is
    // therefore reported ahead of a grammar error further left.
    Parser parser(text, Tokenizer(text).run(), nodes_);
    root_ = parser.run();
    std::unordered_set<std::string> seen;
    // Each name is listed once, in order of first appearance: nodes are added from left to right,
    // and the operand swap for lists changes only child indices. 'b > a and b < 5' gives b, a.
    for (const Node& node : nodes_)
        if (node.type == Node::Type::Name && seen.insert(node.name).second) names_.push_back(node.name);
}

// Splits the text at the 'and' tokens outside brackets and returns code point ranges, end
// exclusive: 'a > 1 and b < 2' gives (0, 5) and (10, 15). The clauses are not parsed, so invalid
// ones get a span too. Blank text gives no spans; an unterminated string or backquoted name still
// throws.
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
        // An unbalanced bracket, opening or closing, moves depth off zero, and no cuts are made
        // until it is evened out.
        if (depth != 0) continue;
        if (type == Tok::Or) top_level_or = true;
        if (type == Tok::And) cuts.push_back(k);
    }
    // 'a and b or c' means '(a and b) or c', so its 'and' does not separate clauses of the whole
    // text.
    if (top_level_or) cuts.clear();  // `or` binds looser: the whole text is one clause
    cuts.push_back(tokens.size() - 1);  // the End token closes the last clause
    std::size_t first = 0;
    for (std::size_t cut : cuts) {
        // Also covers a text that ends in 'and': first is then the End token, and the span is
        // empty at its position.
        if (cut == first) {  // an empty clause, as in "a and and b"
            spans.emplace_back(tokens[cut].pos, tokens[cut].pos);
        } else {
            // cut - 1 is at least first and never the End token, so its end_pos is set. Blanks
            // around the 'and' stay outside both spans.
            spans.emplace_back(tokens[first].pos, tokens[cut - 1].end_pos);
        }
        first = cut + 1;
    }
    return spans;
}


}  // namespace condition
}  // namespace vaxo
