// Typed NumPy views and results shared by the kernel bindings.
//
// Views are taken while the GIL is held; the pointers they hold stay valid
// as long as the array objects they come from live.
#pragma once

#include <pybind11/numpy.h>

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

template <class T>
pybind11::array_t<T> to_array(const std::vector<T>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace vaxo::bindings
