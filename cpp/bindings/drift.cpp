// Bindings of the drift kernels.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/drift.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

py::tuple summary_tuple(const DriftSummary& s) {
    return py::make_tuple(s.valid_a, s.valid_b, s.binned, s.capped, s.std, to_array(s.edges),
                          to_array(s.counts_a), to_array(s.counts_b), s.ks);
}

}  // namespace

void register_drift(py::module_& m) {
    m.def(
        "ks_statistic",
        [](const Floats& a, const Floats& b) {
            const View<double> va = view_1d(a, "a");
            const View<double> vb = view_1d(b, "b");
            py::gil_scoped_release release;
            return ks_statistic(va.data, va.size, vb.data, vb.size);
        },
        py::arg("a"), py::arg("b"),
        "The two-sided statistic of scipy.stats.ks_2samp(a, b); NaN for an empty sample or a NaN.");

    m.def(
        "drift_breakpoints",
        [](double std, double low, double high, std::int64_t n_samples, std::int64_t max_bins) {
            const Breakpoints out = drift_breakpoints(
                std, low, high, count_of(n_samples, 0, "n_samples"), count_of(max_bins, 1, "max_bins"));
            return py::make_tuple(to_array(out.edges), out.capped);
        },
        py::arg("std"), py::arg("low"), py::arg("high"), py::arg("n_samples"), py::arg("max_bins"),
        "The drift scan's bin edges of a continuous column, and whether the bin count was capped.");

    m.def(
        "summarize_drift",
        [](const py::list& columns, std::int64_t n_samples, std::size_t block, std::int64_t max_bins) {
            // The arrays stay referenced here while the kernel reads them without the GIL.
            std::vector<Floats> arrays;
            std::vector<DriftColumn> specs;
            arrays.reserve(2 * columns.size());
            specs.reserve(columns.size());
            for (const py::handle item : columns) {
                const auto column = item.cast<py::tuple>();
                if (column.size() != 3)
                    throw std::invalid_argument(
                        "each column must be a tuple (base values, comparison values, categorical), "
                        "got " + std::to_string(column.size()) + " items");
                arrays.push_back(column[0].cast<Floats>());
                arrays.push_back(column[1].cast<Floats>());
                const View<double> a = view_1d(arrays[arrays.size() - 2], "base values");
                const View<double> b = view_1d(arrays.back(), "comparison values");
                specs.push_back({a.data, a.size, b.data, b.size, column[2].cast<bool>()});
            }
            const std::size_t n = count_of(n_samples, 0, "n_samples");
            const std::size_t bins = count_of(max_bins, 1, "max_bins");
            std::vector<DriftSummary> summaries;
            {
                py::gil_scoped_release release;
                summaries = summarize_drift(specs, n, block, bins);
            }
            py::list out;
            for (const DriftSummary& s : summaries) out.append(summary_tuple(s));
            return out;
        },
        py::arg("columns"), py::arg("n_samples"), py::arg("block"), py::arg("max_bins"),
        "Per column (base, comparison, categorical): (valid_a, valid_b, binned, capped, std, edges, "
        "counts_a, counts_b, ks), computed in parallel over the columns.");
}

}  // namespace vaxo::bindings
