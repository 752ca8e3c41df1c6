// Bindings of the inference kernels.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/inference.hpp"

namespace py = pybind11;

namespace vaxo::bindings {

// Binds the grouped Naive-Bayes kernel: it views the five input arrays, checks the lengths that
// must agree, allocates one int8 per row and lets the kernel fill it without the GIL. The integer
// code arrays are bound with noconvert, so another dtype is refused rather than converted, while
// the log-likelihoods may be converted.
void register_inference(py::module_& m) {
    m.def(
        "naive_bayes_group_classes",
        [](const Codes& group_codes, std::int64_t n_groups, const Codes& value_codes,
           const Codes& label_of_value, const Floats& log_likelihood0,
           const Floats& log_likelihood1, double log_prior0, double log_prior1) {
            const View<std::int64_t> groups = view_1d(group_codes, "group_codes");
            const View<std::int64_t> values = view_1d(value_codes, "value_codes");
            const View<std::int64_t> labels = view_1d(label_of_value, "label_of_value");
            const View<double> log0 = view_1d(log_likelihood0, "log_likelihood0");
            const View<double> log1 = view_1d(log_likelihood1, "log_likelihood1");
            // The kernel takes groups.size for both code arrays and log0.size for both likelihood
            // tables, so these checks must pass before the call; a shorter second array would be
            // read past its end.
            check_same_length(groups, values, "group_codes", "value_codes");
            check_same_length(log0, log1, "log_likelihood0", "log_likelihood1");
            const std::size_t k = count_of(n_groups, 0, "n_groups");
            // Offsets need one entry more than there are groups, so 3 groups take a table of 4.
            check_fits(k + 1, sizeof(std::size_t), "a table of group offsets");
            // The new array is uninitialised, so the kernel has to write every row's entry, rows
            // without a group included.
            py::array_t<std::int8_t> classes(static_cast<py::ssize_t>(groups.size));
            std::int8_t* out = classes.mutable_data();
            {
                py::gil_scoped_release release;
                naive_bayes_group_classes(groups.data, values.data, groups.size, k, labels.data,
                                          labels.size, log0.data, log1.data, log0.size,
                                          log_prior0, log_prior1, out);
            }
            return classes;
        },
        py::arg("group_codes").noconvert(), py::arg("n_groups"), py::arg("value_codes").noconvert(),
        py::arg("label_of_value").noconvert(), py::arg("log_likelihood0"),
        py::arg("log_likelihood1"), py::arg("log_prior0"), py::arg("log_prior1"),
        "Naive-Bayes class (0 or 1) of every row's group from its rows' linked values; -1 for a "
        "row without a group (group code < 0). Ties go to class 0, NaN posteriors to class 1.");
}

}  // namespace vaxo::bindings
