// Bindings of the Kolmogorov-Smirnov p-values.
#include <cstdint>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/ks.hpp"

namespace py = pybind11;

namespace vaxo::bindings {

namespace {

// Exposes the Kolmogorov-Smirnov p-values, their lower bounds and the Smirnov function to Python.
// The sample-size arguments of the p-value and bound functions go through count_of before the GIL
// is released, and results with an agreement become (value, int) tuples here once it is held
// again. The flag set through set_numpy_math_is_c_library bears on the agreement of later
// p-values, so it should be set before they are asked for.
py::tuple pvalue_tuple(const KsPvalue& p) { return py::make_tuple(p.value, static_cast<int>(p.agreement)); }

}  // namespace

void register_ks(py::module_& m) {
    m.def(
        "ks_pvalue",
        [](double statistic, std::int64_t n1, std::int64_t n2) {
            const std::size_t a = count_of(n1, 1, "n1"), b = count_of(n2, 1, "n2");
            // Declared outside the inner block so that the result outlives the release:
            // pvalue_tuple creates Python objects and must run with the GIL held.
            KsPvalue p;
            {
                py::gil_scoped_release release;
                p = ks_pvalue(statistic, a, b);
            }
            return pvalue_tuple(p);
        },
        py::arg("statistic"), py::arg("n1"), py::arg("n2"),
        "(p, agreement): the p-value of scipy.stats.ks_2samp for samples of n1 and n2 values whose "
        "statistic is given; agreement 0 is SciPy's value bit for bit, 1 where SciPy's exact method "
        "fails and it warns as it switches to the asymptotic one, 2 where SciPy's value depends on its "
        "BLAS (p is then the same formula evaluated here), 3 where it depends on NumPy's exp and power "
        "and those are not the C library's (see set_numpy_math_is_c_library; p is then within 1e-12 of "
        "it).");
    m.def(
        "kstwo_sf",
        [](double d, std::int64_t n) {
            const std::size_t size = count_of(n, 1, "n");
            KsPvalue p;
            {
                py::gil_scoped_release release;
                p = kstwo_sf(d, size);
            }
            return pvalue_tuple(p);
        },
        py::arg("d"), py::arg("n"),
        "(p, agreement): scipy.stats.kstwo.sf(d, n); agreement as for ks_pvalue.");
    m.def("set_numpy_math_is_c_library", &set_numpy_math_is_c_library, py::arg("same"),
          "Tell the core whether NumPy's exp and power give the C library's values in this process: "
          "where they do, ks_pvalue's Pelz-Good values are SciPy's bit for bit (agreement 0, else 3).");
    m.def("numpy_math_is_c_library", &numpy_math_is_c_library,
          "What set_numpy_math_is_c_library was last told (False before).");
    m.def(
        "ks_pvalue_floor",
        [](double statistic, std::int64_t n1, std::int64_t n2, bool fine) {
            const std::size_t a = count_of(n1, 1, "n1"), b = count_of(n2, 1, "n2");
            // No inner block is needed here, unlike in ks_pvalue: the result is a plain double,
            // which pybind11 converts after the lambda has returned and the GIL is back.
            py::gil_scoped_release release;
            return ks_pvalue_floor(statistic, a, b, fine);
        },
        py::arg("statistic"), py::arg("n1"), py::arg("n2"), py::arg("fine") = false,
        "A lower bound of ks_pvalue(statistic, n1, n2)'s p-value where that costs much; NaN where it "
        "is cheap or has no sure bound. `fine`: the tighter, costlier bound of the exact method.");
    m.def(
        "ks_pvalue_floor_below",
        [](double larger_statistic, double statistic, std::int64_t n1, std::int64_t n2) {
            const std::size_t a = count_of(n1, 1, "n1"), b = count_of(n2, 1, "n2");
            py::gil_scoped_release release;
            // The p-value of the larger statistic is computed in full first and passed on with its
            // agreement, so a call costs at least one ks_pvalue. Both calls must get the same
            // sizes, as the bound carries over only between statistics of the same n1 and n2.
            return ks_pvalue_floor_below(ks_pvalue(larger_statistic, a, b), larger_statistic, statistic, a, b);
        },
        py::arg("larger_statistic"), py::arg("statistic"), py::arg("n1"), py::arg("n2"),
        "A lower bound of ks_pvalue(statistic, n1, n2)'s p-value from that of a larger statistic of the "
        "same sizes; NaN where the exact method does not answer or the statistic is the larger one.");
    // n is passed on as a signed int64 without going through count_of, and the GIL stays held
    // during the call.
    m.def(
        "smirnov",
        [](std::int64_t n, double x) { return smirnov(n, x); }, py::arg("n"), py::arg("x"),
        "scipy.special.smirnov(n, x).");
}

}  // namespace vaxo::bindings
