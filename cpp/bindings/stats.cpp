// Bindings of the stats kernels.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/stats.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

// Two equally long coded variables and their numbers of codes.
struct CodedPair {
    // These views point into the arrays the caller passed in and own nothing, so a pair must not
    // outlive the arguments it was made from.
    View<std::int64_t> x, y;
    std::size_t n_x, n_y;
};

// NumPy's legacy generator state from its key (624 words) and position, as
// numpy.random.get_state() shows them; the position is checked by the kernels.
LegacyRandomState legacy_state(const Exact<std::uint32_t>& key,
                               std::int64_t pos) {
    // The view is checked and read while the GIL is held, before anything is copied out of the
    // caller's array.
    const View<std::uint32_t> words = view_1d(key, "key");
    if (words.size != 624)
        throw std::invalid_argument("'key' must hold 624 words, got " + std::to_string(words.size));
    LegacyRandomState state;
    // This copy takes exactly 624 words whatever the array's length, so the size check above has
    // to come first. The state is then independent of the caller's array, which the draws leave
    // unchanged.
    std::copy(words.data, words.data + 624, state.key.begin());
    state.pos = pos;
    return state;
}

// The reverse of legacy_state for the key: the words are copied into a new array, so what Python
// gets back no longer depends on the state. Together with `pos` it can be passed in again to go on
// with the same stream of numbers.
py::array_t<std::uint32_t> key_of(const LegacyRandomState& state) {
    return to_array(std::vector<std::uint32_t>(state.key.begin(), state.key.end()));
}

// Does the argument checks shared by the kernels of two coded variables. It uses Python and may
// throw, so callers run it before they release the GIL. Position i of both views describes the
// same row, which is why unequal lengths are refused.
CodedPair coded_pair(const Codes& x, const Codes& y, std::int64_t n_x, std::int64_t n_y) {
    CodedPair pair{view_1d(x, "x"), view_1d(y, "y"), count_of(n_x, 0, "n_x"),
                   count_of(n_y, 0, "n_y")};
    check_same_length(pair.x, pair.y, "x", "y");
    return pair;
}

// Binds kernel(x, y, n) -> double for two equally long float arrays.
template <class Kernel>
void def_pair(py::module_& m, const char* name, Kernel kernel, const char* doc) {
    // The closure holds the kernel by value, because pybind11 keeps the closure for as long as the
    // module function exists, long after def_pair has returned.
    m.def(
        name,
        [kernel](const Floats& x, const Floats& y) {
            const View<double> vx = view_1d(x, "x");
            const View<double> vy = view_1d(y, "y");
            check_same_length(vx, vy, "x", "y");
            // The GIL is let go only after the views are made and checked, since those steps may
            // touch Python objects. The kernel sees nothing but raw pointers and a length, and the
            // call's arguments keep the arrays alive meanwhile. The guard ends with the lambda, so
            // pybind11 has the GIL again when it turns the double into a Python float.
            py::gil_scoped_release release;
            return kernel(vx.data, vy.data, vx.size);
        },
        py::arg("x"), py::arg("y"), doc);
}

// Binds kernel(groups, y, n, n_groups) -> double for codes and float values.
template <class Kernel>
void def_grouped(py::module_& m, const char* name, Kernel kernel, const char* doc) {
    m.def(
        name,
        [kernel](const Codes& groups, const Floats& y, std::int64_t n_groups) {
            const View<std::int64_t> vg = view_1d(groups, "groups");
            const View<double> vy = view_1d(y, "y");
            // The kernel gets one length for both arrays, so a shorter one would be read past its
            // end without this check.
            check_same_length(vg, vy, "groups", "y");
            const std::size_t k = count_of(n_groups, 0, "n_groups");
            // Refuses a group count whose table could not be sized, at four 8-byte integers per
            // group: one million groups stand for 32,000,000 bytes. It runs before the kernel,
            // with the GIL held, so that a bad n_groups ends in an ordinary error.
            check_fits(k, 4 * sizeof(std::int64_t), "a table of group counts");
            py::gil_scoped_release release;
            return kernel(vg.data, vy.data, vy.size, k);
        },
        py::arg("groups").noconvert(), py::arg("y"), py::arg("n_groups"), doc);
}

// Binds outcome_counts<T> under `name`.
template <class T>
void def_outcome_counts(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Array<T>& pred, const Array<T>& label,
           const std::optional<Exact<std::uint8_t>>& flags,
           std::int64_t n_groups, std::optional<T> positive, std::optional<T> negative) {
            const View<T> vp = view_1d(pred, "pred");
            const View<T> vl = view_1d(label, "label");
            check_same_length(vp, vl, "pred", "label");
            // A null pointer tells the kernel that no flags were given. Only flags that are given
            // have their length compared with pred, as the kernel reads one flag byte per row.
            const std::uint8_t* member = nullptr;
            if (flags) {
                const View<std::uint8_t> vf = view_1d(*flags, "flags");
                check_same_length(vp, vf, "pred", "flags");
                member = vf.data;
            }
            const std::size_t groups = count_of(n_groups, 0, "n_groups");
            // The second field records whether a value was given, because the filler T{} is itself
            // a possible label: positive=None becomes {0, false}, while positive=0 becomes {0,
            // true}. The kernel must look at that field before it uses the value.
            const Outcome<T> pos{positive.value_or(T{}), positive.has_value()};
            const Outcome<T> neg{negative.value_or(T{}), negative.has_value()};
            // Declared outside the block so that the counts outlive the GIL release; turning them
            // into an array needs the GIL back.
            std::vector<std::int64_t> counts;
            {
                py::gil_scoped_release release;
                counts = outcome_counts<T>(vp.data, vl.data, vp.size, member, groups, pos, neg);
            }
            py::array_t<std::int64_t> out = to_array(counts);
            // The counts are flat and laid out row by row: count c of group g is at g *
            // kOutcomeCounts + c. The reshape fails if the kernel returned any number of counts
            // other than groups * kOutcomeCounts.
            return out.reshape({static_cast<py::ssize_t>(groups),
                                static_cast<py::ssize_t>(kOutcomeCounts)});
        },
        py::arg("pred").noconvert(), py::arg("label").noconvert(), py::arg("flags"),
        py::arg("n_groups"), py::arg("positive"), py::arg("negative"),
        "Per-group counts of prediction and label comparisons, one row per group, one "
        "column per member of OutcomeCount.");
}

// Binds group_flags<T> under `name`.
template <class T>
void def_group_flags(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Array<T>& values, const std::vector<std::vector<T>>& sets) {
            const View<T> vv = view_1d(values, "values");
            // A flag is one byte, so it can tell apart at most eight sets. A value found in
            // sets[0] and sets[2] but in no other set gets 1 + 4 = 5.
            py::array_t<std::uint8_t> flags(static_cast<py::ssize_t>(vv.size));
            // The pointer is fetched under the GIL, as mutable_data also checks that the array may
            // be written. The new array's bytes are not initialised, so the kernel has to write
            // each flag, the zero ones included.
            std::uint8_t* out = flags.mutable_data();
            {
                py::gil_scoped_release release;
                group_flags<T>(vv.data, vv.size, sets, out);
            }
            return flags;
        },
        py::arg("values").noconvert(), py::arg("sets"),
        "Bit s of each flag is set when the value equals a member of sets[s] (np.isin).");
}

// The data pointers of equally long one-dimensional variables; `n` holds the
// common length once a first variable has set it (`known`).
template <class T, int Flags>
std::vector<const T*> variable_data(const std::vector<py::array_t<T, Flags>>& arrays,
                                    const char* name, std::size_t& n, bool& known) {
    std::vector<const T*> data;
    data.reserve(arrays.size());
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // Names the variable as Python would index it, such as floats[2], so that an error points
        // at the list element at fault.
        const std::string item = std::string(name) + "[" + std::to_string(k) + "]";
        const View<T> view = view_1d(arrays[k], item.c_str());
        // The first variable of all may have any length, and later ones must match it. The caller
        // passes the same n and known for both of its lists, so with floats of 100 values a
        // codes[0] of 90 is refused here too.
        if (known && view.size != n)
            throw std::invalid_argument("'" + item + "' must hold " + std::to_string(n) +
                                        " values like the variables before it, got " +
                                        std::to_string(view.size));
        n = view.size;
        // A flag of its own is needed because 0 is a real length: after an empty first variable, n
        // is still 0, yet a longer second one must be refused.
        known = true;
        // The raw pointer outlives this view but not the array, so the caller must keep `arrays`
        // for as long as it uses the result.
        data.push_back(view.data);
    }
    return data;
}

// Checks the shape of each argument, gathers the raw pointers in one PairVariables and runs the
// kernel on them without the GIL. The vectors and arrays passed in own the memory, and they live
// until the call returns.
py::array_t<double> bound_pair_measures(const std::vector<Floats>& floats,
                                        const std::vector<Codes>& codes, const Codes& code_counts,
                                        const Codes& positions, const Codes& offsets,
                                        const Codes& jobs) {
    // With no variables in either list, n stays 0 and known stays false.
    std::size_t n = 0;
    bool known = false;
    const std::vector<const double*> float_data = variable_data(floats, "floats", n, known);
    const std::vector<const std::int64_t*> code_data = variable_data(codes, "codes", n, known);
    // This table has two dimensions, so view_1d does not fit and the buffer is requested directly.
    // The buffer_info sits outside the GIL-free block because releasing a buffer on destruction
    // needs the GIL.
    const py::buffer_info job_info = jobs.request();
    // The number of dimensions is tested first: for a one-dimensional array there is no shape[1]
    // to read.
    if (job_info.ndim != 2 || job_info.shape[1] != 4)
        throw std::invalid_argument("'jobs' must have 4 columns (measure, x, y, set)");
    const auto n_jobs = static_cast<std::size_t>(job_info.shape[0]);
    const View<std::int64_t> counts = view_1d(code_counts, "code_counts");
    const View<std::int64_t> vp = view_1d(positions, "positions");
    const View<std::int64_t> vo = view_1d(offsets, "offsets");
    // The kernel takes a single length for the code variables and their counts, so the two lists
    // must match one to one.
    if (counts.size != code_data.size())
        throw std::invalid_argument("'code_counts' must hold one count per variable of 'codes'");
    // The number of sets is one less than the number of offsets, so three offsets describe two
    // sets. Without this check an empty array would make the unsigned vo.size - 1 wrap round to a
    // huge number.
    if (vo.size == 0) throw std::invalid_argument("'offsets' must hold at least one entry");
    // Only pointers are stored here, so float_data and code_data, which hold the pointer tables,
    // have to stay in scope until the kernel is done.
    const PairVariables variables{float_data.data(), float_data.size(), code_data.data(),
                                  counts.data, code_data.size(), n};
    std::vector<double> values;
    {
        py::gil_scoped_release release;
        values = pair_measures(variables, vp.data, vp.size, vo.data, vo.size - 1,
                               static_cast<const std::int64_t*>(job_info.ptr), n_jobs);
    }
    return to_array(values);
}

}  // namespace

// Adds the enum and the kernels to the module. Arguments marked noconvert are refused unless they
// already have the needed type, so that codes are not silently cast from another dtype; float
// arguments without the mark may be converted.
void register_stats(py::module_& m) {
    // The members name the columns of the arrays that the outcome_counts functions return, so a
    // member can be used directly as a column index. The closing finalize() is what creates the
    // Python enum and adds it to the module.
    py::native_enum<OutcomeCount>(m, "OutcomeCount", "enum.IntEnum",
                                  "The columns of the outcome counts, in order.")
        .value("ROWS", kRows, "rows of the group")
        .value("CORRECT", kCorrect, "pred == label")
        .value("LABEL_POSITIVE", kLabelPositive, "label == positive")
        .value("TRUE_POSITIVE", kTruePositive, "pred == label and label == positive")
        .value("LABEL_NEGATIVE", kLabelNegative, "label == negative")
        .value("TRUE_NEGATIVE", kTrueNegative, "pred == label and label == negative")
        .value("PRED_POSITIVE", kPredPositive, "pred == positive")
        .value("PRED_NEGATIVE", kPredNegative, "pred == negative")
        .value("POSITIVE_TO_NEGATIVE", kPositiveToNegative, "label == positive and pred == negative")
        .value("NEGATIVE_TO_POSITIVE", kNegativeToPositive, "label == negative and pred == positive")
        .finalize();

    def_pair(m, "pearson", &pearson,
             "Pearson's coefficient, as np.corrcoef(x, y)[0, 1]; NaN for NaN or constant input.");
    def_pair(m, "spearman", &spearman,
             "Spearman's coefficient, as scipy.stats.spearmanr; NaN for NaN input.");

    m.def(
        "contingency_table",
        [](const Codes& x, const Codes& y, std::int64_t n_x, std::int64_t n_y) {
            const CodedPair pair = coded_pair(x, y, n_x, n_y);
            // The result is not used. The call stands here so that it runs with the GIL held and
            // ahead of the kernel, which builds a table of n_x times n_y counts of 8 bytes each.
            table_cells(pair.n_x, pair.n_y, sizeof(std::int64_t));
            std::vector<std::int64_t> table;
            {
                py::gil_scoped_release release;
                table = contingency_table(pair.x.data, pair.y.data, pair.x.size, pair.n_x,
                                          pair.n_y);
            }
            py::array_t<std::int64_t> out = to_array(table);
            // Row by row: the count of the pair (i, j) is at i * n_y + j. With n_x = 2 and n_y =
            // 3, the pair (1, 0) is the entry at index 3, the first of the second row.
            return out.reshape({static_cast<py::ssize_t>(pair.n_x),
                                static_cast<py::ssize_t>(pair.n_y)});
        },
        py::arg("x").noconvert(), py::arg("y").noconvert(), py::arg("n_x"), py::arg("n_y"),
        "Counts of the code pairs in which neither code is negative, n_x by n_y.");

    m.def(
        "chi_square",
        [](const Array<double>& table) {
            // Checked before shape[0] and shape[1] are read below, which exist only for a table of
            // two dimensions.
            if (table.ndim() != 2)
                throw std::invalid_argument(
                    "The 'table' argument must be two-dimensional. Got shape " + shape_text(table) +
                    " instead.");
            const py::buffer_info info = table.request();
            const auto* data = static_cast<const double*>(info.ptr);
            const auto r = static_cast<std::size_t>(info.shape[0]);
            const auto k = static_cast<std::size_t>(info.shape[1]);
            // Declared after `info` on purpose: locals are destroyed in reverse order, so the GIL
            // is held again by the time the buffer is released.
            py::gil_scoped_release release;
            return chi_square(data, r, k);
        },
        py::arg("table"), "Pearson's chi-square statistic of a table, no continuity correction.");

    m.def(
        "cramers_v",
        [](const Codes& x, const Codes& y, std::int64_t n_x, std::int64_t n_y) {
            const CodedPair pair = coded_pair(x, y, n_x, n_y);
            py::gil_scoped_release release;
            return cramers_v(pair.x.data, pair.y.data, pair.x.size, pair.n_x, pair.n_y);
        },
        py::arg("x").noconvert(), py::arg("y").noconvert(), py::arg("n_x"), py::arg("n_y"),
        "Cramer's V of two coded variables; NaN with fewer than two rows or columns.");

    def_grouped(m, "rank_biserial", &rank_biserial,
                "Rank-biserial coefficient of largest absolute value over all pairs of groups.");
    def_grouped(m, "kruskal_h", &kruskal_h,
                "Kruskal-Wallis H, tie corrected, as scipy.stats.kruskal.");

    m.def(
        "hellinger_distance",
        [](const Codes& counts1, std::int64_t n1, const Codes& counts2, std::int64_t n2) {
            const View<std::int64_t> c1 = view_1d(counts1, "counts1");
            const View<std::int64_t> c2 = view_1d(counts2, "counts2");
            check_same_length(c1, c2, "counts1", "counts2");
            // The sizes go through count_of for its check alone. The kernel takes the signed
            // numbers as they came, so the results are dropped.
            count_of(n1, 0, "n1");
            count_of(n2, 0, "n2");
            py::gil_scoped_release release;
            return hellinger_distance(c1.data, n1, c2.data, n2, c1.size);
        },
        py::arg("counts1").noconvert(), py::arg("n1"), py::arg("counts2").noconvert(),
        py::arg("n2"),
        "Hellinger distance of two samples from their counts per class and their sizes.");

    m.def(
        "hellinger_subset_null",
        [](const Exact<std::int32_t>& parent_classes,
           std::int64_t n_classes, std::int64_t n_child, std::int64_t draws,
           const Exact<std::uint32_t>& key, std::int64_t pos,
           std::int64_t threads) {
            const View<std::int32_t> parent = view_1d(parent_classes, "parent_classes");
            // A local state, advanced by the kernel and returned at the end. The caller's key
            // array does not change, so a caller that wants to go on with the stream must store
            // the returned key and position.
            LegacyRandomState state = legacy_state(key, pos);
            const std::size_t k = count_of(n_classes, 0, "n_classes");
            const std::size_t child = count_of(n_child, 0, "n_child");
            const std::size_t n_draws = count_of(draws, 0, "draws");
            const std::size_t workers = count_of(threads, 0, "threads");
            // The null distribution holds one double per draw, 8,000 bytes for 1,000 draws. The
            // check precedes the allocation inside the kernel.
            check_fits(n_draws, sizeof(double), "a null distribution");
            std::vector<double> null;
            {
                py::gil_scoped_release release;
                null = hellinger_subset_null(parent.data, parent.size, k, child, n_draws, state,
                                             workers);
            }
            return py::make_tuple(to_array(null), key_of(state), state.pos);
        },
        py::arg("parent_classes").noconvert(), py::arg("n_classes"), py::arg("n_child"),
        py::arg("draws"), py::arg("key").noconvert(), py::arg("pos"), py::arg("threads") = 0,
        "(null distances, key, pos): Hellinger distances of the parent against the subsets "
        "that numpy.random.shuffle of a mask of n_child set flags draws from the legacy "
        "generator state (key, pos), and the state after the draws.");

    m.def(
        "hellinger_tests",
        [](const Exact<std::int32_t>& classes, std::int64_t n_classes,
           const py::list& first, const py::list& second, std::int64_t draws,
           const Exact<std::uint32_t>& key, std::int64_t pos,
           std::int64_t threads, std::int64_t reach_limit) {
            const View<std::int32_t> values = view_1d(classes, "classes");
            LegacyRandomState state = legacy_state(key, pos);
            // Test t compares first[t] with second[t], so both lists need the same number of
            // samples.
            check_same_length(first.size(), second.size(), "first", "second");
            // The flags are kept referenced here: the lists may change while the
            // kernel runs without the GIL.
            std::vector<py::array> held;
            std::vector<const std::uint8_t*> firsts, seconds;
            held.reserve(2 * first.size());
            // Checks each sample of one list, keeps a reference to it in `held` and appends its
            // data pointer to `out`. It is called once per list, so `held` ends up with the arrays
            // of both.
            const auto flags_of = [&](const py::list& samples, const std::string& name,
                                      std::vector<const std::uint8_t*>& out) {
                out.reserve(samples.size());
                for (std::size_t t = 0; t < samples.size(); ++t) {
                    const py::handle item = samples[t];
                    const std::string item_name = name + "[" + std::to_string(t) + "]";
                    // Tests the type without converting. A conversion would make a temporary
                    // array, and an integer array would be taken for flags; both are avoided by
                    // refusing anything but contiguous booleans.
                    if (!py::isinstance<py::array_t<bool, py::array::c_style>>(item))
                        wrong_type(item_name, "a C-contiguous array of booleans", type_text(item));
                    held.push_back(py::reinterpret_borrow<py::array>(item));
                    check_rows(held.back(), values.size, item_name);
                    // NumPy stores a boolean in one byte, so the flags can be read as uint8 in
                    // place. The pointer stays good because `held` owns a reference to the array.
                    out.push_back(static_cast<const std::uint8_t*>(held.back().data()));
                }
            };
            flags_of(first, "first", firsts);
            flags_of(second, "second", seconds);
            const std::size_t k = count_of(n_classes, 0, "n_classes");
            const std::size_t n_draws = count_of(draws, 0, "draws");
            const std::size_t workers = count_of(threads, 0, "threads");
            // -1: every reach counted in full.
            const std::size_t limit =
                reach_limit == -1 ? SIZE_MAX : count_of(reach_limit, 0, "reach_limit");
            check_fits(n_draws, sizeof(double), "a null distribution");
            HellingerTests found;
            {
                py::gil_scoped_release release;
                // All tests draw from the one state in turn, so changing the order of the samples
                // changes which random numbers each test gets.
                found = hellinger_tests(values.data, values.size, k, firsts, seconds, n_draws,
                                        state, workers, limit);
            }
            return py::make_tuple(to_array(found.distances), to_array(found.reached),
                                  key_of(state), state.pos);
        },
        py::arg("classes").noconvert(), py::arg("n_classes"), py::arg("first"), py::arg("second"),
        py::arg("draws"), py::arg("key").noconvert(), py::arg("pos"), py::arg("threads") = 0,
        py::arg("reach_limit") = -1,
        "(distances, reached, key, pos): Hellinger tests of the samples of classes flagged in "
        "first[t] and second[t], one after the other from the legacy generator state (key, "
        "pos): each test's distance, the number of its draws' distances that reach it, and the "
        "state after the draws. With reach_limit >= 0 a reach above it is reported as "
        "reach_limit + 1, its test's remaining draws skipped; -1 counts every reach.");

    // The row sets and the jobs are arrays rather than nested lists, so one call can cover many
    // pairs over many sets and the GIL is released once for all of them.
    m.def("pair_measures", &bound_pair_measures, py::arg("floats"), py::arg("codes").noconvert(),
          py::arg("code_counts").noconvert(), py::arg("positions").noconvert(),
          py::arg("offsets").noconvert(), py::arg("jobs").noconvert(),
          "Measures of pairs of variables (lists of equally long float and code arrays) over sets "
          "of rows: one value per job (measure, x, y, set), measure 0 Pearson, 1 Cramer's V, 2 "
          "rank-biserial.");

    // Each element type gets a name of its own instead of an overload, so the caller picks the
    // type and, with noconvert on the arrays, a wrong one is an error and not a cast.
    def_outcome_counts<double>(m, "outcome_counts_float");
    def_outcome_counts<std::int64_t>(m, "outcome_counts_int");
    def_group_flags<double>(m, "group_flags_float");
    def_group_flags<std::int64_t>(m, "group_flags_int");
    m.def(
        "present_among_int",
        [](const Array<std::int64_t>& values, const std::vector<Array<std::int64_t>>& among) {
            const View<std::int64_t> vv = view_1d(values, "values");
            // Pointer and length of each array, not its values. The vector `among` holds the
            // references that keep those arrays alive during the kernel. An empty list leaves this
            // empty, so nothing can be matched.
            std::vector<std::pair<const std::int64_t*, std::size_t>> arrays;
            for (std::size_t k = 0; k < among.size(); ++k) {
                const std::string name = "among[" + std::to_string(k) + "]";
                const View<std::int64_t> view = view_1d(among[k], name.c_str());
                arrays.emplace_back(view.data, view.size);
            }
            py::array_t<std::uint8_t> flags(static_cast<py::ssize_t>(vv.size));
            std::uint8_t* out = flags.mutable_data();
            {
                py::gil_scoped_release release;
                present_among(vv.data, vv.size, arrays, out);
            }
            return flags;
        },
        py::arg("values").noconvert(), py::arg("among"),
        "1 for each value that equals a value of one of the int64 arrays `among` (np.isin of the "
        "values in them joined), else 0.");
}

}  // namespace vaxo::bindings
