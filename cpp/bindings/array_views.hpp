// Typed NumPy views and results shared by the kernel bindings.
//
// Views are taken while the GIL is held; the pointers they hold stay valid
// as long as the array objects they come from live.
#pragma once

#include <pybind11/numpy.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo::bindings {

// NumPy's flag of a buffer aligned for its dtype, which pybind11 does not name. Every array type
// below asks for it, so an unaligned buffer (one NumPy views at an odd offset of a byte buffer) is
// copied before a kernel reads it as T.
constexpr int aligned = pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;

template <class T>
using Array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast | aligned>;
using Floats = Array<double>;
// An array of exactly T when bound with .noconvert(): a C-contiguous array whose dtype equals T's
// (so in native byte order; an equal dtype that is another object, as unpickling makes, is T's too),
// copied as it is where it is not aligned.
template <class T>
using Exact = pybind11::array_t<T, pybind11::array::c_style | aligned>;
// Integer codes are taken without conversion, so floats are never truncated.
using Codes = Exact<std::int64_t>;

// Whether the array holds values of T: its dtype equals T's. Dtypes are compared by value, never
// by identity: an unpickled array's dtype is an equal object of its own.
template <class T>
bool holds(const pybind11::array& array) {
    return array.dtype().equal(pybind11::dtype::of<T>());
}

// An array that `ensure` made of one whose dtype it holds already: it fails only when NumPy
// cannot allocate the copy, and clears the error, so that is raised as MemoryError.
template <class A>
A ensured(A array) {
    if (!array) throw std::bad_alloc();
    return array;
}

// The array where its buffer is aligned, else an aligned copy of it (the same dtype and values).
inline pybind11::array aligned_array(const pybind11::array& array) {
    if (array.flags() & aligned) return array;
    return ensured(pybind11::array::ensure(array, aligned));
}

template <class T>
struct View {
    const T* data;
    std::size_t size;
};

// Every argument check of the bindings words its error the same way, naming
// the argument (`name`, e.g. "x" or "columns[2]") as the Python side does:
// ValueError for a wrong shape, length or count, TypeError for a wrong type.

// An array's shape as NumPy writes it: "(3,)", "(3, 2)".
inline std::string shape_text(const pybind11::array& array) {
    std::string text = "(";
    for (pybind11::ssize_t d = 0; d < array.ndim(); ++d)
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The length of a one-dimensional array.
inline std::size_t length_1d(const pybind11::array& array, const std::string& name) {
    if (array.ndim() != 1)
        throw std::invalid_argument("The '" + name + "' argument must be one-dimensional. Got shape " +
                                    shape_text(array) + " instead.");
    return static_cast<std::size_t>(array.shape(0));
}

inline void check_same_length(std::size_t a, std::size_t b, const std::string& name_a,
                              const std::string& name_b) {
    if (a != b)
        throw std::invalid_argument("The '" + name_a + "' and '" + name_b +
                                    "' arguments must have the same length. Got " +
                                    std::to_string(a) + " and " + std::to_string(b) +
                                    " values instead.");
}

template <class A, class B>
void check_same_length(const View<A>& a, const View<B>& b, const std::string& name_a,
                       const std::string& name_b) {
    check_same_length(a.size, b.size, name_a, name_b);
}

// A column of a table of `rows` rows holds one value per row.
inline void check_rows(std::size_t got, std::size_t rows, const std::string& name) {
    if (got != rows)
        throw std::invalid_argument("The '" + name + "' argument must hold one value per row (" +
                                    std::to_string(rows) + "). Got " + std::to_string(got) +
                                    " values instead.");
}

inline void check_rows(const pybind11::array& array, std::size_t rows, const std::string& name) {
    check_rows(length_1d(array, name), rows, name);
}

// Refuses an argument of the wrong type; `expected` says what it must be.
[[noreturn]] inline void wrong_type(const std::string& name, const std::string& expected,
                                    const std::string& got) {
    throw pybind11::type_error("The '" + name + "' argument must be " + expected + ". Got " + got +
                               " instead.");
}

// "type list", "dtype float32": what an argument of the wrong type is.
inline std::string type_text(const pybind11::handle& item) {
    if (pybind11::isinstance<pybind11::array>(item))
        return "dtype " + std::string(pybind11::str(pybind11::reinterpret_borrow<pybind11::array>(item).dtype()));
    return "type " + std::string(pybind11::str(pybind11::type::handle_of(item).attr("__name__")));
}

[[noreturn]] inline void wrong_dtype(const pybind11::array& array, const std::string& name,
                                     const std::string& expected) {
    wrong_type(name, expected, type_text(array));
}

// A view of a one-dimensional array.
template <class T, int Flags>
View<T> view_1d(const pybind11::array_t<T, Flags>& array, const std::string& name) {
    return {array.data(), length_1d(array, name)};
}

// A count argument checked to be at least `minimum`.
inline std::size_t count_of(std::int64_t value, std::int64_t minimum, const std::string& name) {
    if (value < minimum)
        throw std::invalid_argument("The '" + name + "' argument must be at least " +
                                    std::to_string(minimum) + ". Got " + std::to_string(value) +
                                    " instead.");
    return static_cast<std::size_t>(value);
}

// The entries of a one-dimensional object array, read with the GIL held.
class ObjectColumn {
public:
    ObjectColumn(const pybind11::array& values, const std::string& name) {
        size_ = length_1d(values, name);
        if (values.dtype().kind() != 'O')
            wrong_dtype(values, name, "an array of objects (dtype object)");
        base_ = static_cast<const char*>(values.data());
        stride_ = values.strides(0);
    }
    std::size_t size() const { return size_; }
    PyObject* operator[](std::size_t i) const {
        return *reinterpret_cast<PyObject* const*>(base_ + static_cast<pybind11::ssize_t>(i) * stride_);
    }

private:
    const char* base_ = nullptr;
    pybind11::ssize_t stride_ = 0;
    std::size_t size_ = 0;
};

// None and float NaN stand for a missing entry of an object array.
inline bool is_missing_object(PyObject* item) {
    return item == Py_None || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

// Bytes of memory the machine has (the largest size_t where it cannot tell).
inline std::size_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 &&
        static_cast<std::size_t>(pages) <= SIZE_MAX / static_cast<std::size_t>(page_size))
        return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
#endif
    return SIZE_MAX;
}

// Refuses, with MemoryError, a table of `count` values of `bytes` each that
// does not fit in the machine's memory; `what` names the table.
inline void check_fits(std::size_t count, std::size_t bytes, const std::string& what) {
    if (count <= physical_memory() / bytes) return;
    const std::string message = what + " of " + std::to_string(count) +
                                " values does not fit in the memory of this machine";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw pybind11::error_already_set();
}

// The cells of an n_x by n_y table, refused with ValueError when they cannot
// be counted and with MemoryError when they do not fit.
inline std::size_t table_cells(std::size_t n_x, std::size_t n_y, std::size_t bytes) {
    if (n_y != 0 && n_x > SIZE_MAX / n_y)
        throw std::invalid_argument("a table of " + std::to_string(n_x) + " by " +
                                    std::to_string(n_y) + " cells is too large to index");
    check_fits(n_x * n_y, bytes, "a table");
    return n_x * n_y;
}

template <class T>
pybind11::array_t<T> to_array(const std::vector<T>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace vaxo::bindings
