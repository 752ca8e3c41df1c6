// Bindings of the binning kernels.
#include <pybind11/numpy.h>

#include <string>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/binning.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

// Binds kernel(a, na, b, nb, bins) -> edges, for two float samples.
template <class Kernel>
void def_edges(py::module_& m, const char* name, Kernel kernel, const char* doc) {
    m.def(
        name,
        [kernel](const Floats& a, const Floats& b, std::int64_t bins) {
            const View<double> va = view_1d(a, "a");
            const View<double> vb = view_1d(b, "b");
            const std::size_t k = count_of(bins, 1, "bins");
            std::vector<double> edges;
            {
                py::gil_scoped_release release;
                edges = kernel(va.data, va.size, vb.data, vb.size, k);
            }
            return to_array(edges);
        },
        py::arg("a"), py::arg("b"), py::arg("bins"), doc);
}

}  // namespace

void register_binning(py::module_& m) {
    m.def(
        "count_valid",
        [](const Floats& x) {
            const View<double> vx = view_1d(x, "x");
            py::gil_scoped_release release;
            return count_valid(vx.data, vx.size);
        },
        py::arg("x"), "Number of values of x that are not NaN.");

    m.def(
        "percent_grid",
        [](std::int64_t bins) { return to_array(percent_grid(count_of(bins, 1, "bins"))); },
        py::arg("bins"), "The levels (j / bins) * 100 for j = 0 .. bins.");

    def_edges(m, "even_edges", &even_edges,
              "Equal-width edges from the smallest to the largest non-NaN value of a and b.");
    def_edges(m, "percentile_edges", &percentile_edges,
              "np.percentile (linear) of the non-NaN values of a and b at the grid levels.");

    m.def(
        "histogram_counts",
        [](const Floats& x, const Floats& edges) {
            const View<double> vx = view_1d(x, "x");
            const View<double> ve = view_1d(edges, "edges");
            std::vector<std::int64_t> counts;
            {
                py::gil_scoped_release release;
                counts = histogram_counts(vx.data, vx.size, ve.data, ve.size);
            }
            return to_array(counts);
        },
        py::arg("x"), py::arg("edges"), "Counts of x per bin, as np.histogram(x, edges)[0].");

    m.def(
        "code_counts",
        [](const Codes& codes, std::int64_t n_codes) {
            const View<std::int64_t> vc = view_1d(codes, "codes");
            const std::size_t k = count_of(n_codes, 0, "n_codes");
            std::vector<std::int64_t> counts;
            {
                py::gil_scoped_release release;
                counts = code_counts(vc.data, vc.size, k);
            }
            return to_array(counts);
        },
        py::arg("codes").noconvert(), py::arg("n_codes"),
        "Occurrences of each code 0 .. n_codes - 1; negative codes are skipped.");

    m.def(
        "pairwise_sum",
        [](const Floats& x) {
            const View<double> vx = view_1d(x, "x");
            py::gil_scoped_release release;
            return pairwise_sum(vx.data, vx.size);
        },
        py::arg("x"), "Sum in the order of NumPy's pairwise summation.");

    m.def(
        "jensen_shannon",
        [](const Floats& p, const Floats& q) {
            const View<double> vp = view_1d(p, "p");
            const View<double> vq = view_1d(q, "q");
            check_same_length(vp, vq, "p", "q");
            py::gil_scoped_release release;
            return jensen_shannon(vp.data, vq.data, vp.size);
        },
        py::arg("p"), py::arg("q"),
        "Jensen-Shannon distance (natural logarithm), as scipy's jensenshannon.");
}

}  // namespace vaxo::bindings
