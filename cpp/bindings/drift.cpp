// Bindings of the drift kernels.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/drift.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

// Turns Python column lists into raw-pointer specs for the drift kernels, runs these without the
// GIL and packs their results into tuples. drift_columns reads each item under the GIL, through
// coded_sample for coded categories and given_range for ranges read before, and leaves the owning
// references in `arrays` and `held`, since a DriftColumn holds bare pointers. summarize_drift
// keeps those owners on its stack for one blocking call, while DriftJob keeps them in a
// BoundDriftJob for as long as its threads may read. Both hand every DriftSummary to
// summary_tuple, which creates Python objects and so needs the GIL.
py::tuple summary_tuple(const DriftSummary& s) {
    // The p-value slot stays None unless the kernel set has_ks_pvalue, so a caller can tell "not
    // computed" from any number. The agreement is cast to int so that Python receives a plain
    // number.
    py::object pvalue = py::none();
    if (s.has_ks_pvalue)
        pvalue = py::make_tuple(s.ks_pvalue.value, static_cast<int>(s.ks_pvalue.agreement));
    return py::make_tuple(s.valid_a, s.valid_b, s.binned, s.capped, s.std, to_array(s.edges),
                          to_array(s.counts_a), to_array(s.counts_b), s.ks, pvalue);
}

// A coded sample (codes of any signed integer width, and the int64 table they index) as kernel input;
// `held` keeps the arrays read.
CodedSample coded_sample(const py::handle& codes, const py::handle& table, const std::string& name,
                         std::vector<py::object>& held) {
    // The type test has to come first: reinterpret_borrow below checks nothing and would treat any
    // object as an array.
    if (!py::isinstance<py::array>(codes)) wrong_type(name + " codes", "an integer array", type_text(codes));
    const auto given = py::reinterpret_borrow<py::array>(codes);
    const py::dtype dtype = given.dtype();
    const auto width = static_cast<int>(dtype.itemsize());
    // The kernel gets an untyped pointer and a width in bytes, so the dtype must be exact. Kind
    // 'i' leaves out unsigned and bool arrays, and a foreign byte order would change the codes: an
    // int16 1 with swapped bytes reads as 256. Contiguity matters because no stride is passed on.
    if (dtype.kind() != 'i' || !(given.flags() & py::array::c_style) || !dtype.attr("isnative").cast<bool>() ||
        (width != 1 && width != 2 && width != 4 && width != 8))
        wrong_dtype(given, name + " codes", "a contiguous array of int8, int16, int32 or int64");
    const py::array array = aligned_array(given);
    const Codes entries = table.cast<Codes>();
    const View<std::int64_t> view = view_1d(entries, name + " table");
    // The references kept are those of `array` and `entries`, from which the pointers are taken,
    // and not of the caller's objects, which may differ where a conversion made a new array.
    // Growth of `held` moves the references but not the buffers.
    held.push_back(array);
    held.push_back(entries);
    return {array.data(), length_1d(array, name + " codes"), width, view.data, view.size};
}

// The sample_range (valid, low, high) given for n values; valid may not pass n.
SampleRange given_range(const py::handle& given, std::size_t n, const std::string& name) {
    const auto range = given.cast<py::tuple>();
    if (range.size() != 3)
        throw std::invalid_argument(name + " range must be (valid, low, high), got " + std::to_string(range.size()) +
                                    " items");
    const auto valid = range[0].cast<std::int64_t>();
    // The count is read as signed so that a negative one is caught here, before the cast to
    // unsigned. For n = 100 a count of 100 passes and 101 throws.
    if (valid < 0 || static_cast<std::uint64_t>(valid) > n)
        throw std::invalid_argument(name + " range counts " + std::to_string(valid) + " values of " +
                                    std::to_string(n));
    return {static_cast<std::size_t>(valid), range[1].cast<double>(), range[2].cast<double>()};
}

// The columns as kernel input: (base values, comparison values, categorical), with the sample_range of
// each sample as a fourth item ((valid, low, high), (valid, low, high)) where they were read before, or a
// coded categorical column (base codes, base table, comparison codes, comparison table, ranks); `arrays`
// and `held` keep the arrays read, which the kernel reads without the GIL.
std::vector<DriftColumn> drift_columns(const py::list& columns, std::vector<Floats>& arrays,
                                       std::vector<py::object>& held) {
    std::vector<DriftColumn> specs;
    // A column adds at most two arrays, and a coded one adds none, so 5 columns never need more
    // than the 10 places reserved.
    arrays.reserve(2 * columns.size());
    specs.reserve(columns.size());
    for (const py::handle item : columns) {
        const auto column = item.cast<py::tuple>();
        // The number of items alone selects the layout: 5 means coded, 3 or 4 means plain values.
        // The coded branch leaves a, b and the ranges at their zero state from DriftColumn{}, and
        // takes the sample sizes from the numbers of codes.
        if (column.size() == 5) {
            DriftColumn spec{};
            spec.categorical = true;
            spec.coded = true;
            spec.coded_a = coded_sample(column[0], column[1], "base", held);
            spec.coded_b = coded_sample(column[2], column[3], "comparison", held);
            const Codes ranks = column[4].cast<Codes>();
            const View<std::int64_t> rank = view_1d(ranks, "ranks");
            held.push_back(ranks);
            spec.n_categories = rank.size;
            spec.rank = rank.data;
            spec.na = spec.coded_a.n;
            spec.nb = spec.coded_b.n;
            specs.push_back(spec);
            continue;
        }
        if (column.size() != 3 && column.size() != 4)
            throw std::invalid_argument(
                "each column must be a tuple (base values, comparison values, categorical[, ranges]) or (base "
                "codes, base table, comparison codes, comparison table, ranks), got " +
                std::to_string(column.size()) + " items");
        arrays.push_back(column[0].cast<Floats>());
        arrays.push_back(column[1].cast<Floats>());
        // The views are taken from the stored arrays, which own any converted copy. The pair just
        // pushed is the last two entries: after a third plain column the size is 6, so the base is
        // at 4 and the comparison at 5.
        const View<double> a = view_1d(arrays[arrays.size() - 2], "base values");
        const View<double> b = view_1d(arrays.back(), "comparison values");
        DriftColumn spec{};
        spec.a = a.data;
        spec.na = a.size;
        spec.b = b.data;
        spec.nb = b.size;
        spec.categorical = column[2].cast<bool>();
        if (column.size() == 4) {
            const auto ranges = column[3].cast<py::tuple>();
            if (ranges.size() != 2)
                throw std::invalid_argument("the ranges of a column must be (base range, comparison range), got " +
                                            std::to_string(ranges.size()) + " items");
            spec.ranges_given = true;
            spec.range_a = given_range(ranges[0], spec.na, "the base");
            spec.range_b = given_range(ranges[1], spec.nb, "the comparison");
        }
        // One spec is pushed per item, in list order, so an index into the specs is also the index
        // of the column in the Python list.
        specs.push_back(spec);
    }
    return specs;
}

// A drift job and the arrays it reads; the job is destroyed, and its workers
// joined, before the arrays are released.
struct BoundDriftJob {
    std::vector<Floats> arrays;
    std::vector<py::object> held;
    // Members are destroyed in reverse order of declaration, so `job` must stay last: declared
    // above the arrays, it would outlive the buffers its workers read.
    std::unique_ptr<DriftJob> job;
};

}  // namespace

void register_drift(py::module_& m) {
    m.def(
        "ks_statistic",
        [](const Floats& a, const Floats& b) {
            const View<double> va = view_1d(a, "a");
            const View<double> vb = view_1d(b, "b");
            // Declared after the views, which need the GIL, and alive until the lambda returns;
            // pybind11 turns the double into a Python float only after that.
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
        [](const py::list& columns, std::int64_t n_samples, std::size_t block, std::int64_t max_bins,
           bool ks_pvalues) {
            std::vector<Floats> arrays;
            std::vector<py::object> held;
            // The specs point into buffers owned by `arrays` and `held`, so both must live until
            // the kernel returns. The caller's list may change while the GIL is released, but
            // these references keep the buffers alive.
            const std::vector<DriftColumn> specs = drift_columns(columns, arrays, held);
            const std::size_t n = count_of(n_samples, 0, "n_samples");
            const std::size_t bins = count_of(max_bins, 1, "max_bins");
            std::vector<DriftSummary> summaries;
            {
                // The inner block ends the release before the list is built; if the kernel throws,
                // unwinding takes the GIL back too.
                py::gil_scoped_release release;
                summaries = summarize_drift(specs, n, block, bins, ks_pvalues);
            }
            py::list out;
            for (const DriftSummary& s : summaries) out.append(summary_tuple(s));
            return out;
        },
        py::arg("columns"), py::arg("n_samples"), py::arg("block"), py::arg("max_bins"),
        py::arg("ks_pvalues") = false,
        "Per column (base, comparison, categorical[, ranges]): (valid_a, valid_b, binned, capped, std, edges, "
        "counts_a, counts_b, ks, ks_pvalue), computed in parallel over the columns; ks_pvalue is "
        "(p, agreement) as ks_pvalue gives it, where asked for and computed, else None.");

    py::class_<BoundDriftJob>(
        m, "DriftJob",
        "The summaries of summarize_drift, computed by the pool's threads from the job's start; next() "
        "hands out each column as soon as it is done, and summarises one itself while none is.")
        .def(py::init([](const py::list& columns, std::int64_t n_samples, std::size_t block,
                         std::int64_t max_bins, bool ks_pvalues) {
                 auto bound = std::make_unique<BoundDriftJob>();
                 // The owners are filled in their final place before the job exists, because its
                 // threads may read the columns as soon as it starts. If a column is refused,
                 // `bound` is destroyed with a null job.
                 std::vector<DriftColumn> specs = drift_columns(columns, bound->arrays, bound->held);
                 bound->job = std::make_unique<DriftJob>(std::move(specs),
                                                         count_of(n_samples, 0, "n_samples"), block,
                                                         count_of(max_bins, 1, "max_bins"), ks_pvalues);
                 return bound;
             }),
             py::arg("columns"), py::arg("n_samples"), py::arg("block"), py::arg("max_bins"),
             py::arg("ks_pvalues") = false)
        .def(
            "next",
            [](BoundDriftJob& self) -> py::object {
                std::size_t k;
                {
                    py::gil_scoped_release release;
                    k = self.job->next();
                }
                // The sentinel must be tested before summary(k), as it is no column index. Columns
                // come in the order they finish, so k is returned with the summary to say which
                // one it belongs to.
                if (k == DriftJob::kNone) return py::none();
                return py::make_tuple(k, summary_tuple(self.job->summary(k)));
            },
            "(index, summary) of the next column done, or None when every column was handed out.");
}

}  // namespace vaxo::bindings
