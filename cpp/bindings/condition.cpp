// Bindings of the condition evaluator.
//
// Texts and names cross as UTF-8 bytes (encoded with surrogatepass on the
// Python side), so that any Python string, lone surrogates included, reaches
// the parser unchanged. Failures raise _native.ConditionError (a ValueError)
// with the arguments (kind, message, position, name), kind a member of
// ConditionErrorKind; vaxo.conditions maps the kinds onto the public exception types.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/condition.hpp"

namespace py = pybind11;
namespace cond = vaxo::condition;

namespace vaxo::bindings {
namespace {

// A Frame together with the arrays whose buffers it borrows. Adding a column
// makes a new frame that shares the others, so an evaluation running without
// the GIL keeps the frame it started with; the arrays are kept until the
// holder goes, since an older frame may still read them.
class FrameHolder {
public:
    explicit FrameHolder(std::size_t rows) : frame_(std::make_shared<const cond::Frame>(rows)) {}

    // Keeps the borrowed buffers alive for the holder's whole life. `column` carries raw pointers
    // into NumPy memory, so `owner` must hold a reference to each array those pointers came from:
    // either the array itself or a list of several. The old frame is never changed; `frame_` is
    // pointed at the one `with` returns, and a caller that took `frame()` earlier keeps its own.
    void add(const std::string& name, cond::Column column, py::object owner) {
        frame_ = frame_->with(name, std::move(column));
        owners_.push_back(std::move(owner));
    }
    bool has(const std::string& name) const { return frame_->find(name) != nullptr; }
    std::shared_ptr<const cond::Frame> frame() const { return frame_; }
    std::size_t rows() const { return frame_->rows(); }

private:
    // Points to a const frame, so a new column means replacing the pointer, not editing what it
    // points to.
    std::shared_ptr<const cond::Frame> frame_;
    // Grows by one entry per added column and never shrinks, even when a later frame no longer
    // needs an entry.
    std::vector<py::object> owners_;
};

template <class T>
using strict_array = Exact<T>;

// The values of a column of the frame, checked to hold one value per row;
// `name` names the argument in errors.
template <class T>
const T* checked(const FrameHolder& holder, const strict_array<T>& values, const std::string& name) {
    // The length check comes before the pointer is handed out, because the bare pointer carries no
    // length of its own. The result borrows the buffer of `values`, so the caller must also store
    // the array with the column's owners.
    check_rows(values, holder.rows(), name);
    return values.data();
}

// The marks of missing values (a bool array or None) of an integer column.
const std::uint8_t* missing_marks(const FrameHolder& holder, const std::optional<strict_array<bool>>& missing,
                                  py::list& owners) {
    // None becomes a null pointer, which is how a column without marks is stored. A given array is
    // added to `owners`, since the column keeps only its address.
    if (!missing) return nullptr;
    const bool* marks = checked(holder, *missing, "missing");
    owners.append(*missing);
    return reinterpret_cast<const std::uint8_t*>(marks);
}

// The binding of an integer column of type T (held in `field`), with the
// marks of its missing values (a bool array or None).
template <class T>
auto add_integers(cond::Column::Kind kind, const T* cond::Column::*field) {
    // `kind` and `field` are captured by value, as the lambda lives on as a bound method after
    // this function has returned. The two must agree: `kind` is the tag of the column and `field`
    // is the pointer that gets filled, such as Kind::Int with `ints`.
    return [kind, field](FrameHolder& h, const py::bytes& name, const strict_array<T>& values,
                         const std::optional<strict_array<bool>>& missing) {
        const std::string key(name);
        py::list owners;
        owners.append(values);
        cond::Column column;
        column.kind = kind;
        column.*field = checked(h, values, "values");
        column.missing = missing_marks(h, missing, owners);
        // Adding comes last, so an exception from either check above leaves the holder with the
        // frame it had. The list goes in as a single owner and keeps both the values and the marks
        // alive.
        h.add(key, std::move(column), owners);
    };
}

// Truth values as bytes 0 and 1: a bool array may hold other nonzero bytes
// (made by a view), which are true; they are copied as 1.
py::array_t<bool> normalised_bools(const strict_array<bool>& values) {
    // Read as bytes, not as bool, because a C++ bool holding anything but 0 or 1 is undefined
    // behaviour.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    const auto n = static_cast<std::size_t>(values.size());
    // Usual arrays, and empty ones, for which all_of is true, pass through without being
    // rewritten. Only a byte above 1 leads to the copy: bytes 0, 2, 1 come out as 0, 1, 1. The
    // caller must therefore take its pointer from the returned array and not from its argument.
    if (std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b <= 1; })) return values;
    py::array_t<bool> copy(values.size());
    auto* out = reinterpret_cast<std::uint8_t*>(copy.mutable_data());
    for (std::size_t k = 0; k < n; ++k) out[k] = bytes[k] != 0;
    return copy;
}

// Number categories in the array's own type: float64, int64 or uint64.
cond::Numbers numbers_of(const py::array& categories) {
    length_1d(categories, "categories");
    cond::Numbers numbers;
    const py::dtype dtype = categories.dtype();
    // The element type follows from the target vector, so one lambda serves all three cases. The
    // categories are copied into `numbers`, which is why the caller needs no owner for this array,
    // unlike the codes.
    auto copy = [&](auto& target) {
        using T = typename std::decay_t<decltype(target)>::value_type;
        const auto values = ensured(Array<T>::ensure(categories));
        target.assign(values.data(), values.data() + values.size());
    };
    // The types are matched exactly and nothing is widened: an int32 or a byte-swapped float64
    // array falls through to the error branch. Integers are not passed through double, which would
    // merge large neighbours such as 9007199254740992 and 9007199254740993.
    if (dtype.equal(py::dtype::of<double>())) {
        numbers.type = cond::Numbers::Type::Float;
        copy(numbers.floats);
    } else if (dtype.equal(py::dtype::of<std::int64_t>())) {
        numbers.type = cond::Numbers::Type::Int;
        copy(numbers.ints);
    } else if (dtype.equal(py::dtype::of<std::uint64_t>())) {
        numbers.type = cond::Numbers::Type::UInt;
        copy(numbers.uints);
    } else {
        wrong_dtype(categories, "categories", "a float64, int64 or uint64 array in native byte order");
    }
    return numbers;
}

// The array of T read for `values` (checked to be one): itself, or its aligned copy; kept in `owners`.
template <class T>
strict_array<T> held_as(const py::array& values, py::list& owners) {
    const strict_array<T> array = ensured(strict_array<T>::ensure(values));
    // The reference stored here outlives the returned handle. Callers pass the result straight to
    // `checked` as a temporary and keep only the pointer, which would dangle without this entry.
    owners.append(array);
    return array;
}

// The number part of a column of numbers and texts: a float64 array (NaN where missing), or an
// int64 or uint64 array with the marks of its missing values.
cond::Column number_part(const FrameHolder& h, const py::array& values, const std::optional<strict_array<bool>>& missing,
                         py::list& owners) {
    cond::Column column;
    if (py::isinstance<strict_array<double>>(values)) {
        // NaN already marks a missing float, so a second set of marks is refused instead of being
        // ignored. The float branch returns early and does not reach `missing_marks`; the integer
        // types have no NaN and need it.
        if (missing) throw py::value_error("a float64 number part marks its missing values by NaN");
        column.kind = cond::Column::Kind::Float;
        column.floats = checked(h, held_as<double>(values, owners), "numbers");
        return column;
    }
    if (py::isinstance<strict_array<std::int64_t>>(values)) {
        column.kind = cond::Column::Kind::Int;
        column.ints = checked(h, held_as<std::int64_t>(values, owners), "numbers");
    } else if (py::isinstance<strict_array<std::uint64_t>>(values)) {
        column.kind = cond::Column::Kind::UInt;
        column.uints = checked(h, held_as<std::uint64_t>(values, owners), "numbers");
    } else {
        wrong_dtype(values, "numbers", "a C-contiguous float64, int64 or uint64 array in native byte order");
    }
    column.missing = missing_marks(h, missing, owners);
    return column;
}

// Turns UTF-8 bytes into a Python str, keeping lone surrogates: U+D800 arrives as the bytes ED A0
// 80, which strict decoding would reject. pybind11's own conversion of std::string is strict, so
// text sent to Python as str goes through here.
py::str decode(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) {
        // The failed attempt has left a Python error set, which must be cleared before the next
        // call into the interpreter. The second attempt puts U+FFFD in place of what cannot be
        // decoded, so that building an error message does not itself fail on bad bytes.
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    return py::reinterpret_steal<py::str>(s);
}

// The strings are part of the Python interface and are listed in the docstring of `nodes`; change
// both together. With no default case, compilers can warn about an enumerator that is not handled,
// and the final return covers values outside the enumeration.
const char* node_kind(cond::Node::Type type) {
    switch (type) {
        case cond::Node::Type::Or: return "or";
        case cond::Node::Type::And: return "and";
        case cond::Node::Type::Not: return "not";
        case cond::Node::Type::Invert: return "invert";
        case cond::Node::Type::Compare: return "compare";
        case cond::Node::Type::Name: return "name";
        case cond::Node::Type::Literal: return "literal";
        case cond::Node::Type::List: return "list";
    }
    return "literal";
}

// Takes over a new reference from a C API call. Null means that the call failed with a Python
// error set, and that error is thrown on as a C++ exception. Do not pass borrowed references, as
// their count would drop once too often.
py::object steal_checked(PyObject* object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// A literal as the Python value it stands for; integers exactly, whatever their size.
py::object literal_value(const cond::Literal& literal) {
    switch (literal.type) {
        case cond::Literal::Type::Integer: {
            // Base 0 lets the prefix choose the base, so "0x1F" gives 31 and "31" gives 31 too.
            // The sign is kept apart from the digits: "5" with `negative` set becomes -5 through
            // PyNumber_Negative, with no fixed-width integer in between.
            py::object value = steal_checked(PyLong_FromString(literal.digits.c_str(), nullptr, 0));
            return literal.negative ? steal_checked(PyNumber_Negative(value.ptr())) : value;
        }
        case cond::Literal::Type::Float: return py::float_(literal.number);
        case cond::Literal::Type::Bool: return py::bool_(literal.number != 0.0);
        case cond::Literal::Type::Text: return decode(literal.text);
    }
    return py::none();
}

// (kind, position, children, operators, value, source) of one syntax-tree node.
py::tuple node_tuple(const cond::Node& node) {
    // Stays None for the operator nodes (or, and, not, invert, compare). A name gives a str, a
    // literal its Python value, and a list a tuple of such values.
    py::object value = py::none();
    if (node.type == cond::Node::Type::Name) value = decode(node.name);
    if (node.type == cond::Node::Type::Literal) value = literal_value(node.literal);
    if (node.type == cond::Node::Type::List) {
        py::tuple items(node.items.size());
        for (std::size_t k = 0; k < node.items.size(); ++k) items[k] = literal_value(node.items[k]);
        value = std::move(items);
    }
    // Built for every node, so the tuple has the same six fields throughout; a node without
    // operators gives an empty tuple.
    py::tuple ops(node.ops.size());
    for (std::size_t k = 0; k < node.ops.size(); ++k) ops[k] = py::str(cond::op_text(node.ops[k]));
    return py::make_tuple(node_kind(node.type), node.position, py::tuple(py::cast(node.children)), ops, value,
                          decode(node.source));
}

}  // namespace

void register_condition(py::module_& m) {
    // Conversion of `e.kind()` in the exception translator below relies on this registration.
    py::native_enum<cond::ConditionError::Kind>(m, "ConditionErrorKind", "enum.Enum",
                                                "What a ConditionError is about.")
        .value("EMPTY", cond::ConditionError::Kind::Empty, "the text holds nothing but blanks")
        .value("SYNTAX", cond::ConditionError::Kind::Syntax, "malformed text")
        .value("REFUSED", cond::ConditionError::Kind::Refused, "a construct outside the language")
        .value("UNKNOWN_NAME", cond::ConditionError::Kind::UnknownName, "a name that is no column")
        .value("TYPE", cond::ConditionError::Kind::Type, "values that cannot be compared")
        .finalize();
    // Must be registered before the frame class: pybind11 converts default arguments while a
    // method is being defined, and `order` defaults to a value of this enumeration.
    py::native_enum<cond::Column::Order>(m, "ConditionOrder", "enum.Enum",
                                         "How a coded column orders its values.")
        .value("BY_VALUE", cond::Column::Order::ByValue, "by value (plain text columns)")
        .value("UNORDERED", cond::Column::Order::Unordered, "not at all (unordered categories)")
        .value("BY_POSITION", cond::Column::Order::ByPosition, "by category position")
        .finalize();

    // Static storage lets the translator below use the type without a capture, which it may not
    // have because pybind11 takes it as a plain function pointer. The stored object is not
    // destroyed at process exit, when the interpreter may already be gone.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> error_type;
    error_type.call_once_and_store_result([&]() {
        return py::object(py::reinterpret_steal<py::object>(
            PyErr_NewException("vaxo._native.ConditionError", PyExc_ValueError, nullptr)));
    });
    m.attr("ConditionError") = error_type.get_stored();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const cond::ConditionError& e) {
            // Python calls the exception type with a tuple's items as separate arguments, so
            // `args` on the raised error is (kind, message, position, name). Exceptions of other
            // types leave this function uncaught, and pybind11 then tries its other translators.
            py::tuple args = py::make_tuple(e.kind(), decode(e.what()), e.position(), decode(e.name()));
            PyErr_SetObject(error_type.get_stored().ptr(), args.ptr());
        }
    });

    py::class_<cond::Expression>(m, "ConditionExpression",
                                 "A parsed condition text (UTF-8 bytes); parse once, evaluate often.")
        .def(py::init([](const py::bytes& text) { return cond::Expression(std::string(text)); }),
             py::arg("text"))
        .def_property_readonly(
            "names",
            [](const cond::Expression& e) {
                py::list out;
                // Explicit bytes, since a plain std::string would be decoded strictly and fail on
                // a lone surrogate.
                for (const std::string& name : e.names()) out.append(py::bytes(name));
                return out;
            },
            "Distinct column names in order of first use, as UTF-8 bytes.")
        .def_property_readonly("root", &cond::Expression::root, "The index of the root node.")
        .def_property_readonly(
            "nodes",
            [](const cond::Expression& e) {
                py::list out;
                for (const cond::Node& node : e.nodes()) out.append(node_tuple(node));
                return out;
            },
            "The syntax tree's nodes as (kind, position, children, operators, value, source); children\n"
            "are indices of earlier nodes. Kinds: or, and, not, invert, compare, name, literal, list.");

    py::class_<FrameHolder>(m, "ConditionFrame", "Columns a condition is evaluated over.")
        .def(py::init<std::size_t>(), py::arg("rows"))
        .def_property_readonly("rows", &FrameHolder::rows)
        .def("has", [](const FrameHolder& h, const py::bytes& name) { return h.has(std::string(name)); })
        .def(
            "add_float",
            [](FrameHolder& h, const py::bytes& name, const strict_array<double>& values, bool single) {
                const std::string key(name);
                cond::Column column;
                column.kind = cond::Column::Kind::Float;
                column.floats = checked(h, values, "values");
                // The values are float64 whatever this flag says; it is only stored with the
                // column here.
                column.single_precision = single;
                h.add(key, std::move(column), values);
            },
            py::arg("name"), py::arg("values").noconvert(), py::arg("single_precision") = false)
        .def("add_int", add_integers<std::int64_t>(cond::Column::Kind::Int, &cond::Column::ints), py::arg("name"),
             py::arg("values").noconvert(), py::arg("missing").noconvert() = py::none(),
             "An int64 column; `missing` (bool) marks the values that are missing.")
        .def("add_uint", add_integers<std::uint64_t>(cond::Column::Kind::UInt, &cond::Column::uints),
             py::arg("name"), py::arg("values").noconvert(), py::arg("missing").noconvert() = py::none(),
             "A uint64 column; `missing` (bool) marks the values that are missing.")
        .def(
            "add_bool",
            [](FrameHolder& h, const py::bytes& name, const strict_array<bool>& values) {
                const std::string key(name);
                // Called only for its length check; the pointer is dropped because normalising may
                // yield another array.
                checked(h, values, "values");
                const py::array_t<bool> bools = normalised_bools(values);
                cond::Column column;
                column.kind = cond::Column::Kind::Bool;
                column.bools = reinterpret_cast<const std::uint8_t*>(bools.data());
                // The owner is `bools`, whose buffer the column points into. Passing `values`
                // instead would leave the pointer dangling whenever a copy was made.
                h.add(key, std::move(column), bools);
            },
            py::arg("name"), py::arg("values").noconvert())
        .def(
            "add_text_codes",
            [](FrameHolder& h, const py::bytes& name, const strict_array<std::int32_t>& codes,
               const std::vector<std::string>& categories, cond::Column::Order order) {
                const std::string key(name);
                cond::Column column;
                column.kind = cond::Column::Kind::TextCodes;
                column.codes = checked(h, codes, "codes");
                // The category strings are copied into the column, so the codes are the only
                // buffer borrowed and the only owner needed.
                column.texts = categories;
                column.order = order;
                h.add(key, std::move(column), codes);
            },
            py::arg("name"), py::arg("codes").noconvert(), py::arg("categories"), py::arg("order") = cond::Column::Order::ByValue,
            "Categories are UTF-8 bytes; `order` (a ConditionOrder) says how they order.")
        .def(
            "add_number_codes",
            [](FrameHolder& h, const py::bytes& name, const strict_array<std::int32_t>& codes,
               const py::array& categories, cond::Column::Order order) {
                const std::string key(name);
                cond::Column column;
                column.kind = cond::Column::Kind::NumberCodes;
                column.codes = checked(h, codes, "codes");
                column.numbers = numbers_of(categories);
                column.order = order;
                h.add(key, std::move(column), codes);
            },
            py::arg("name"), py::arg("codes").noconvert(), py::arg("categories"), py::arg("order") = cond::Column::Order::ByValue,
            "Categories are a float64, int64 or uint64 array; they compare exactly in their own type.")
        .def(
            "add_mixed",
            [](FrameHolder& h, const py::bytes& name, const py::array& numbers,
               const std::optional<strict_array<bool>>& missing, const strict_array<std::int32_t>& codes,
               const std::vector<std::string>& categories) {
                const std::string key(name);
                // One list collects the owners of both parts: the codes here, then the numbers and
                // any marks inside `number_part`.
                py::list owners;
                owners.append(codes);
                cond::Column texts;
                texts.kind = cond::Column::Kind::TextCodes;
                // Codes and numbers are both checked against the frame's row count, so the same
                // index means the same row in each part. For the rows 3, "a" and missing, the
                // numbers are 3.0, NaN, NaN and the codes -1, 0, -1, with "a" as category 0.
                texts.codes = checked(h, codes, "codes");
                texts.texts = categories;
                cond::Column column;
                column.kind = cond::Column::Kind::Mixed;
                column.number_part = std::make_shared<const cond::Column>(number_part(h, numbers, missing, owners));
                column.text_part = std::make_shared<const cond::Column>(std::move(texts));
                h.add(key, std::move(column), owners);
            },
            py::arg("name"), py::arg("numbers").noconvert(), py::arg("missing").noconvert(), py::arg("codes").noconvert(),
            py::arg("categories"),
            "A column of numbers and texts as two aligned parts: `numbers` (float64 with NaN, or int64 or uint64\n"
            "with `missing` marks) where a row holds a number, and text `codes` (-1 where it holds none) into\n"
            "`categories` (UTF-8 bytes). No row may hold both.")
        .def(
            "evaluate",
            [](const FrameHolder& h, const cond::Expression& expression) {
                // A copy of the shared pointer, taken while the GIL is held. Another thread may
                // add a column during the evaluation and replace the holder's frame; this one
                // stays alive, and `out` is sized from the same frame that is evaluated.
                const std::shared_ptr<const cond::Frame> frame = h.frame();
                py::array_t<bool> out(static_cast<py::ssize_t>(frame->rows()));
                auto* data = reinterpret_cast<std::uint8_t*>(out.mutable_data());
                {
                    // Only the C++ expression, the frame and the raw output pointer are used in
                    // this block; no Python object may be touched here. The destructor takes the
                    // GIL back even if `evaluate` throws, so the translator can build the Python
                    // error, and `out` is returned after the block for the same reason.
                    py::gil_scoped_release release;
                    cond::evaluate(expression, *frame, data);
                }
                return out;
            },
            py::arg("expression"), "The truth value of the condition for every row, as a bool array.");

    // Exported so that Python code can read the limit instead of repeating the number.
    m.attr("CONDITION_NESTING_LIMIT") = cond::kMaxNesting;

    // Takes bytes but answers in code points, so the spans fit slices of the Python str and not of
    // the encoded text. In "é>1 and b" the name b is at code point 8 but at byte 9, as é takes two
    // bytes.
    m.def(
        "condition_clauses",
        [](const py::bytes& text) { return cond::top_level_clauses(std::string(text)); },
        py::arg("text"),
        "Code-point spans (begin, end) of the top-level clauses joined by and/&.");
}

}  // namespace vaxo::bindings
