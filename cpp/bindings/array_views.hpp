// Typed NumPy views and results shared by the kernel bindings.
//
// Views are taken while the GIL is held; the pointers they hold stay valid
// as long as the array objects they come from live.
#pragma once

#include <pybind11/numpy.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo::bindings {

template <class T>
using Array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;
using Floats = Array<double>;
// Integer codes are taken without conversion, so floats are never truncated.
using Codes = pybind11::array_t<std::int64_t, pybind11::array::c_style>;

template <class T>
struct View {
    const T* data;
    std::size_t size;
};

// A view of a one-dimensional array; `name` names the argument in errors.
template <class T, int Flags>
View<T> view_1d(const pybind11::array_t<T, Flags>& array, const char* name) {
    const pybind11::buffer_info info = array.request();
    if (info.ndim != 1)
        throw std::invalid_argument(std::string("'") + name +
                                    "' must be one-dimensional, got " +
                                    std::to_string(info.ndim) + " dimensions");
    return {static_cast<const T*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

// Views of two arrays that must be equally long.
template <class A, class B>
void check_same_length(const View<A>& a, const View<B>& b, const char* name_a,
                       const char* name_b) {
    if (a.size != b.size)
        throw std::invalid_argument(std::string("'") + name_a + "' and '" + name_b +
                                    "' must have the same length, got " +
                                    std::to_string(a.size) + " and " +
                                    std::to_string(b.size));
}

// A count argument checked to be at least `minimum`.
inline std::size_t count_of(std::int64_t value, std::int64_t minimum, const char* name) {
    if (value < minimum)
        throw std::invalid_argument(std::string("'") + name + "' must be at least " +
                                    std::to_string(minimum) + ", got " + std::to_string(value));
    return static_cast<std::size_t>(value);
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
