// Bindings of the binning kernels.
#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/binning.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

// Runs factorize(values, n, codes) into a new codes array; returns the codes
// and each code's first position.
template <class Values>
py::tuple factorized(const Values* values, std::size_t n) {
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
    std::int64_t* out = codes.mutable_data();
    std::vector<std::int64_t> first;
    {
        py::gil_scoped_release release;
        first = factorize(values, n, out);
    }
    return py::make_tuple(codes, to_array(first));
}

// The UTF-8 view of one element: a text, or missing (None, NaN, a view
// without data); false when it is neither or a text has no UTF-8 form.
bool text_view(PyObject* item, std::string_view& view) {
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        view = std::string_view(text, static_cast<std::size_t>(size));
        return true;
    }
    view = std::string_view();
    return is_missing_object(item);
}

// Texts of an object array as UTF-8 views, or false when an element is
// neither a text nor missing. Repeated objects are looked up once: the views
// of recent objects are kept by address.
bool text_views(const ObjectColumn& column, std::vector<std::string_view>& views) {
    constexpr std::size_t kRecent = 256;
    std::array<PyObject*, kRecent> recent_item{};
    std::array<std::string_view, kRecent> recent_view{};
    views.resize(column.size());
    for (std::size_t i = 0; i < column.size(); ++i) {
        PyObject* item = column[i];
        const std::size_t slot = (reinterpret_cast<std::uintptr_t>(item) >> 4) & (kRecent - 1);
        if (recent_item[slot] != item) {
            if (!text_view(item, recent_view[slot])) return false;
            recent_item[slot] = item;
        }
        views[i] = recent_view[slot];
    }
    return true;
}

// A number of bins of at least 1 whose edges fit in memory.
std::size_t bin_count(std::int64_t bins) {
    const std::size_t k = count_of(bins, 1, "bins");
    check_fits(k, 4 * sizeof(double), "a grid of bin edges");
    return k;
}

// Binds factorize over a typed array under `name`.
template <class T>
void def_factorize(py::module_& m, const char* name) {
    m.def(
        name,
        [](const py::array_t<T, py::array::c_style>& values) {
            const View<T> view = view_1d(values, "values");
            return factorized(view.data, view.size);
        },
        py::arg("values").noconvert(),
        "Codes in order of first appearance (-1 for missing) and each code's first position.");
}

}  // namespace

void register_binning(py::module_& m) {
    def_factorize<double>(m, "factorize_float");
    def_factorize<std::int64_t>(m, "factorize_int");
    m.def(
        "factorize_text",
        [](const py::array& values) -> py::object {
            std::vector<std::string_view> views;
            if (!text_views(ObjectColumn(values, "values"), views)) return py::none();
            return factorized(views.data(), views.size());
        },
        py::arg("values"),
        "Codes of texts in order of first appearance (-1 for None and NaN) and each code's "
        "first position; None when an element is neither a text nor missing.");

    m.def(
        "percent_grid",
        [](std::int64_t bins) { return to_array(percent_grid(bin_count(bins))); },
        py::arg("bins"), "The levels (j / bins) * 100 for j = 0 .. bins.");

    m.def(
        "sample_range",
        [](const Floats& x) {
            const View<double> vx = view_1d(x, "x");
            SampleRange range;
            {
                py::gil_scoped_release release;
                range = sample_range(vx.data, vx.size);
            }
            return py::make_tuple(range.valid, range.low, range.high);
        },
        py::arg("x"),
        "The number of non-NaN values of x and their minimum and maximum (NaN without values).");

    m.def(
        "even_edges",
        [](double low, double high, std::int64_t bins) {
            return to_array(even_edges(low, high, bin_count(bins)));
        },
        py::arg("low"), py::arg("high"), py::arg("bins"),
        "Edges of equal-width bins from low to high, in NumPy's order of operations.");
    m.def(
        "percentile_edges",
        [](const Floats& a, const Floats& b, std::int64_t bins) {
            const View<double> va = view_1d(a, "a");
            const View<double> vb = view_1d(b, "b");
            const std::size_t k = bin_count(bins);
            std::vector<double> edges;
            {
                py::gil_scoped_release release;
                edges = percentile_edges(va.data, va.size, vb.data, vb.size, k);
            }
            return to_array(edges);
        },
        py::arg("a"), py::arg("b"), py::arg("bins"),
        "np.percentile (linear) of the non-NaN values of a and b at the grid levels.");

    m.def(
        "quantiles",
        [](const Floats& x, const Floats& levels) {
            const View<double> vx = view_1d(x, "x");
            const View<double> vq = view_1d(levels, "levels");
            std::vector<double> result;
            {
                py::gil_scoped_release release;
                result = quantiles(vx.data, vx.size, vq.data, vq.size);
            }
            return to_array(result);
        },
        py::arg("x"), py::arg("levels"),
        "np.quantile (linear) of the non-NaN values of x at the levels, from 0 to 1.");
    m.def(
        "edges_below",
        [](const Floats& x, const Floats& edges) {
            const View<double> vx = view_1d(x, "x");
            const View<double> ve = view_1d(edges, "edges");
            py::array_t<double> out(static_cast<py::ssize_t>(vx.size));
            double* result = out.mutable_data();
            {
                py::gil_scoped_release release;
                edges_below(vx.data, vx.size, ve.data, ve.size, result);
            }
            return out;
        },
        py::arg("x"), py::arg("edges"),
        "For each value, the number of edges strictly below it (NaN stays NaN), as floats.");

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
        "histogram_bins",
        [](const Floats& x, const Floats& edges) {
            const View<double> vx = view_1d(x, "x");
            const View<double> ve = view_1d(edges, "edges");
            py::array_t<std::int32_t> bins(static_cast<py::ssize_t>(vx.size));
            std::int32_t* out = bins.mutable_data();
            {
                py::gil_scoped_release release;
                histogram_bins(vx.data, vx.size, ve.data, ve.size, out);
            }
            return bins;
        },
        py::arg("x"), py::arg("edges"),
        "The bin of every x as np.histogram(x, edges) counts it; -1 outside the edges, -2 for NaN.");

    m.def(
        "code_counts",
        [](const Codes& codes, std::int64_t n_codes) {
            const View<std::int64_t> vc = view_1d(codes, "codes");
            const std::size_t k = count_of(n_codes, 0, "n_codes");
            check_fits(k, sizeof(std::int64_t), "a table of code counts");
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
        [](const Floats& x, std::size_t block) {
            const View<double> vx = view_1d(x, "x");
            py::gil_scoped_release release;
            return pairwise_sum(vx.data, vx.size, block);
        },
        py::arg("x"), py::arg("block") = 0,
        "Sum in the order of NumPy's pairwise summation, in runs of block values (0: one run).");

    m.def(
        "jensen_shannon",
        [](const Floats& p, const Floats& q, std::size_t block) {
            const View<double> vp = view_1d(p, "p");
            const View<double> vq = view_1d(q, "q");
            check_same_length(vp, vq, "p", "q");
            py::gil_scoped_release release;
            return jensen_shannon(vp.data, vq.data, vp.size, block);
        },
        py::arg("p"), py::arg("q"), py::arg("block") = 0,
        "Jensen-Shannon distance (natural logarithm), as scipy's jensenshannon.");
}

}  // namespace vaxo::bindings
