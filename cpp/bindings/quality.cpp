// Bindings of the data-quality kernels.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/hashing.hpp"
#include "vaxo/quality.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

using Ints = Exact<std::int64_t>;
using Reals = Exact<double>;
using Flags = Exact<std::uint8_t>;

// The array `item` of a key column as int64 or float64, taken without any
// conversion of its values (a non-contiguous or unaligned array is copied as it is).
py::array key_array(const py::handle& item, const std::string& name, std::size_t n_rows) {
    if (!py::isinstance<py::array>(item))
        wrong_type(name, "a NumPy array", type_text(item));
    const auto array = py::reinterpret_borrow<py::array>(item);
    const bool ints = holds<std::int64_t>(array);
    const bool floats = holds<double>(array);
    if (!ints && !floats) wrong_dtype(array, name, "an int64 or float64 array in native byte order");
    check_rows(array, n_rows, name);
    if (ints) return ensured(Ints::ensure(array));
    return ensured(Reals::ensure(array));
}

// The missing flags of a key column: None, or a bool array of n_rows entries.
py::object missing_array(const py::handle& item, const std::string& name, std::size_t n_rows) {
    if (item.is_none()) return py::none();
    if (!py::isinstance<py::array>(item) ||
        py::reinterpret_borrow<py::array>(item).dtype().kind() != 'b')
        wrong_type(name, "None or a bool array", type_text(item));
    const auto array = py::reinterpret_borrow<py::array>(item);
    check_rows(array, n_rows, name);
    return ensured(Flags::ensure(array));
}

py::array_t<bool> duplicated(const py::list& columns, const py::list& missing) {
    const std::size_t n_columns = columns.size();
    check_same_length(n_columns, missing.size(), "columns", "missing");
    if (n_columns == 0)
        throw std::invalid_argument(
            "The 'columns' argument must hold at least one column. Got an empty list instead.");
    const py::handle first = columns[0];
    if (!py::isinstance<py::array>(first)) wrong_type("columns[0]", "a NumPy array", type_text(first));
    const std::size_t n_rows = length_1d(py::reinterpret_borrow<py::array>(first), "columns[0]");
    // The arrays stay referenced here while the kernel reads them without the GIL.
    std::vector<py::object> keep;
    std::vector<KeyColumn> keys(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        const std::string name = "columns[" + std::to_string(c) + "]";
        const py::array values = key_array(columns[c], name, n_rows);
        if (values.dtype().kind() == 'i')
            keys[c].ints = static_cast<const std::int64_t*>(values.data());
        else
            keys[c].floats = static_cast<const double*>(values.data());
        const py::object flags = missing_array(missing[c], "missing[" + std::to_string(c) + "]", n_rows);
        if (!flags.is_none())
            keys[c].missing = static_cast<const std::uint8_t*>(py::array(flags).data());
        keep.push_back(values);
        keep.push_back(flags);
    }
    std::vector<std::uint8_t> found;
    {
        py::gil_scoped_release release;
        found = duplicated_rows(keys.data(), n_columns, n_rows);
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(n_rows));
    bool* data = out.mutable_data();
    for (std::size_t i = 0; i < n_rows; ++i) data[i] = found[i] != 0;
    return out;
}

// Distinct Python texts, compared as Python compares them (hash, then content).
class TextTable {
public:
    // Adds the text unless an equal one is held; returns whether it was new.
    bool add(PyObject* text) {
        const Py_hash_t hash = PyObject_Hash(text);
        if (hash == -1) throw py::error_already_set();
        std::size_t slot = find(hash, text);
        if (texts_[slot] != nullptr) return false;
        texts_[slot] = text;
        hashes_[slot] = hash;
        if (2 * ++count_ > texts_.size()) grow();
        return true;
    }

private:
    std::size_t find(Py_hash_t hash, PyObject* text) const {
        const std::size_t mask = texts_.size() - 1;
        std::size_t slot = mix64(static_cast<std::uint64_t>(hash)) & mask;
        while (texts_[slot] != nullptr &&
               !(hashes_[slot] == hash &&
                 (texts_[slot] == text || PyUnicode_Compare(texts_[slot], text) == 0)))
            slot = (slot + 1) & mask;
        return slot;
    }
    void grow() {
        std::vector<PyObject*> texts(2 * texts_.size(), nullptr);
        std::vector<Py_hash_t> hashes(texts.size(), 0);
        texts.swap(texts_);
        hashes.swap(hashes_);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            if (texts[k] == nullptr) continue;
            const std::size_t slot = find(hashes[k], texts[k]);
            texts_[slot] = texts[k];
            hashes_[slot] = hashes[k];
        }
    }

    std::vector<PyObject*> texts_ = std::vector<PyObject*>(16, nullptr);
    std::vector<Py_hash_t> hashes_ = std::vector<Py_hash_t>(16, 0);
    std::size_t count_ = 0;
};

// The positions of the first appearance of each distinct text of an object
// array, in order of first appearance, and the position of its first missing
// entry (None or NaN; -1 without one); None when an entry is neither. An
// object met again is known by its address.
py::object first_appearances_text(const py::array& values) {
    const ObjectColumn column(values, "values");
    TextTable texts;
    std::array<PyObject*, 256> recent{};
    std::vector<std::int64_t> positions;
    std::int64_t first_missing = -1;
    for (std::size_t i = 0; i < column.size(); ++i) {
        PyObject* item = column[i];
        PyObject*& seen = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) & 255];
        if (seen == item) continue;
        if (PyUnicode_Check(item)) {
            if (texts.add(item)) positions.push_back(static_cast<std::int64_t>(i));
            seen = item;
        } else if (!is_missing_object(item)) {
            return py::none();
        } else if (first_missing < 0) {
            first_missing = static_cast<std::int64_t>(i);
        }
    }
    return py::make_tuple(to_array(positions), first_missing);
}

// Flags of the missing entries (None, float NaN) of an object array of texts,
// or None when an entry is neither a text nor one of those.
py::object missing_texts(const py::array& values) {
    const ObjectColumn column(values, "values");
    const std::size_t n = column.size();
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* missing = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = column[i];
        if (PyUnicode_Check(item)) {
            missing[i] = false;
        } else if (is_missing_object(item)) {
            missing[i] = true;
        } else {
            return py::none();
        }
    }
    return std::move(out);
}

// Whether isinstance(x, T) depends on nothing but the type of x for every x whose class is a
// `type`-plain class (below): true when T is a class whose metaclass is `type` itself (no
// __instancecheck__ of its own).
bool answers_by_type(PyObject* cls) { return PyType_Check(cls) && Py_IS_TYPE(cls, &PyType_Type); }

// Whether an object of this type reports its type as its __class__: the type reads attributes
// the standard way and inherits object's __class__, so isinstance looks at the type alone.
bool reports_own_class(PyTypeObject* type, const py::str& name, PyObject* objects_class) {
    return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name.ptr()) == objects_class;
}

// The position of the first entry of an object array for which isinstance(entry, types) holds,
// -1 without one. The answer for an entry of a class that reports its own type is taken once per
// class where every one of `types` answers by type; any other entry is asked isinstance itself,
// which may run Python code: the array is read again after each such call.
std::int64_t first_instance(const py::array& values, const py::tuple& types) {
    bool by_type = true;
    for (const py::handle cls : types) {
        if (!PyType_Check(cls.ptr()))
            wrong_type("types", "a tuple of classes", type_text(cls));
        by_type = by_type && answers_by_type(cls.ptr());
    }
    struct Answer {
        PyTypeObject* type;
        bool plain, instance;
    };
    std::vector<Answer> answers;  // by class met: columns hold few
    const py::str class_name("__class__");
    PyObject* const objects_class = _PyType_Lookup(&PyBaseObject_Type, class_name.ptr());
    ObjectColumn column(values, "values");
    PyTypeObject* last_type = nullptr;  // of the entry before, answered by type as not an instance
    for (std::size_t i = 0; i < column.size(); ++i) {
        PyObject* item = column[i];
        PyTypeObject* const type = Py_TYPE(item);
        if (type == last_type) continue;
        const Answer* known = nullptr;
        for (const Answer& answer : answers) {
            if (answer.type == type) {
                known = &answer;
                break;
            }
        }
        if (known == nullptr && by_type && answers.size() < 64) {
            Answer answer{type, reports_own_class(type, class_name, objects_class), false};
            if (answer.plain) {
                for (const py::handle cls : types)
                    answer.instance = answer.instance || PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls.ptr()));
            }
            answers.push_back(answer);
            known = &answers.back();
        }
        if (known != nullptr && known->plain) {
            if (known->instance) return static_cast<std::int64_t>(i);
            last_type = type;
            continue;
        }
        last_type = nullptr;
        const py::object held = py::reinterpret_borrow<py::object>(item);
        const int found = PyObject_IsInstance(item, types.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return static_cast<std::int64_t>(i);
        column = ObjectColumn(values, "values");
    }
    return -1;
}

}  // namespace

void register_quality(py::module_& m) {
    m.def(
        "first_appearances_float",
        [](const Reals& values) {
            const View<double> view = view_1d(values, "values");
            std::int64_t first_nan = -1;
            std::vector<std::int64_t> positions;
            {
                py::gil_scoped_release release;
                positions = first_appearances(view.data, view.size, &first_nan);
            }
            return py::make_tuple(to_array(positions), first_nan);
        },
        py::arg("values").noconvert(),
        "Positions of the first appearance of each distinct non-NaN value, in order of first "
        "appearance, and the position of the first NaN (-1 without one).");
    m.def(
        "first_appearances_int",
        [](const Ints& values) {
            const View<std::int64_t> view = view_1d(values, "values");
            std::vector<std::int64_t> positions;
            {
                py::gil_scoped_release release;
                positions = first_appearances(view.data, view.size);
            }
            return to_array(positions);
        },
        py::arg("values").noconvert(),
        "Positions of the first appearance of each distinct value, in order of first appearance.");
    m.def(
        "equal_float",
        [](const Reals& a, const Reals& b, bool nan_equal) {
            const View<double> va = view_1d(a, "a");
            const View<double> vb = view_1d(b, "b");
            check_same_length(va, vb, "a", "b");
            py::gil_scoped_release release;
            return equal_columns(va.data, vb.data, va.size, nan_equal);
        },
        py::arg("a").noconvert(), py::arg("b").noconvert(), py::arg("nan_equal"),
        "Whether a and b hold equal values position by position; with nan_equal NaN equals NaN, "
        "else a NaN makes them differ.");
    m.def(
        "equal_int",
        [](const Ints& a, const Ints& b) {
            const View<std::int64_t> va = view_1d(a, "a");
            const View<std::int64_t> vb = view_1d(b, "b");
            check_same_length(va, vb, "a", "b");
            py::gil_scoped_release release;
            return equal_columns(va.data, vb.data, va.size);
        },
        py::arg("a").noconvert(), py::arg("b").noconvert(),
        "Whether a and b hold equal values position by position.");
    m.def("first_appearances_text", &first_appearances_text, py::arg("values"),
          "Positions of the first appearance of each distinct text of an object array, in order "
          "of first appearance, and the position of the first None or NaN (-1 without one); None "
          "when an entry is neither a text nor missing.");
    m.def("missing_texts", &missing_texts, py::arg("values"),
          "Flags of the None and NaN entries of an object array of texts; None when an entry "
          "is neither a text nor missing.");
    m.def("first_instance", &first_instance, py::arg("values"), py::arg("types"),
          "The position of the first entry of an object array for which isinstance(entry, types) "
          "holds (types: a tuple of classes), -1 without one.");
    m.def("duplicated_rows", &duplicated, py::arg("columns"), py::arg("missing"),
          "Flags of the rows whose values over all key columns (int64 or float64 arrays) equal "
          "another row's; a row with a NaN or a set missing flag (a bool array or None per "
          "column) is never flagged.");
}

}  // namespace vaxo::bindings
