// Bindings of the tree kernels: the split ladder and the split search.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/tree.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

using tree::Span;

// A minimum segment size: rows are compared with it as Python compares an int with it, and the
// quantile ladder divides it as Python does, so it must be finite and held exactly.
double segment_size(double value, const char* name) {
    // isfinite is needed for NaN, since a comparison with NaN is false and would let it through.
    // The limit itself is accepted: 4503599627370496 passes and 4503599627370497 does not. Up to
    // there a double holds each whole number exactly, so comparing it with a row count is not
    // blurred by rounding. Negative sizes are limited by their absolute value.
    if (!std::isfinite(value) || std::fabs(value) > 4503599627370496.0)  // 2**52
        throw std::invalid_argument(std::string("The '") + name +
                                    "' argument must be a finite number of at most 2**52 rows.");
    return value;
}

// A one-dimensional, C-contiguous array of exactly T (see `holds`), taken without any
// conversion, so codes are never truncated; its buffer is read in place, or copied as it is
// where it is not aligned for T.
template <class T>
Span<T> exact_view(const py::handle& object, const char* name, std::vector<py::object>& keep) {
    // Lists and other sequences are refused, not converted: a hidden conversion would cost a copy
    // and could change the dtype.
    if (!py::isinstance<py::array>(object))
        throw std::invalid_argument(std::string("'") + name + "' must be a NumPy array");
    auto array = py::reinterpret_borrow<py::array>(object);
    if (!holds<T>(array))
        throw std::invalid_argument(std::string("'") + name + "' must have the dtype " +
                                    py::str(py::dtype::of<T>()).cast<std::string>() + ", got " +
                                    py::str(array.dtype()).cast<std::string>());
    // A Span is just a pointer and a length, with no stride, so a slice such as a[::2] cannot be
    // described by it and is refused.
    if (array.ndim() != 1 || !(array.flags() & py::array::c_style))
        throw std::invalid_argument(std::string("'") + name +
                                    "' must be one-dimensional and contiguous");
    // After a copy, `array` refers to the copy, so the lines below keep alive and point into the
    // copy and not the caller's array.
    if (!(array.flags() & aligned)) array = ensured(Exact<T>::ensure(array));
    // The span does not own its memory. The caller chooses how long it lasts by the list it
    // passes: a local one for the rows of a single call, a member for operands that a workspace
    // uses again and again.
    keep.push_back(array);
    return Span<T>{static_cast<const T*>(array.data()), static_cast<std::size_t>(array.shape(0))};
}

// An optional operand: None gives an empty span.
template <class T>
Span<T> optional_view(const py::handle& object, const char* name, std::vector<py::object>& keep) {
    // None is accepted for operands that a tree may lack, such as the y rows of a tree over one
    // sample or the groups of a scorer.
    if (object.is_none()) return {};
    return exact_view<T>(object, name, keep);
}

// The leading fields of NumPy's ufunc object (PyUFuncObject), which NumPy keeps where they are
// for extensions built against any of its versions.
struct UfuncHead {
    // This struct is only laid over NumPy's object, never created, so the order and types of the
    // fields must match NumPy's. Adding, dropping or moving one would shift the offsets of all
    // that follow.
    PyObject_HEAD
    int nin, nout, nargs, identity;
    // functions, data and types run in parallel: entry k of each belongs to the same inner loop.
    ArrayLoop::Loop* functions;
    void* const* data;
    // Some fields here are not read by this code, but they must stay so that the pointers after
    // them are found at the right offset.
    int ntypes, reserved1;
    const char* name;
    const char* types;
};

// NumPy's number of its float64 type (NPY_DOUBLE).
constexpr char kNumpyDouble = 12;

// The float64 inner loop of the NumPy ufunc `name` of one input and output (its 'd->d' loop, the
// one NumPy runs on float64 arrays, SIMD code included), fetched from its ufunc object.
ArrayLoop numpy_float64_loop(const char* name) {
    // Finds the loop in three steps: make sure the attribute is a ufunc, make sure it has one
    // input and one output, then search its list of loops for the one from float64 to float64.
    const py::object ufunc = py::module_::import("numpy").attr(name);
    // The cast below checks nothing, so the object's type has to be confirmed first; reading
    // another object through UfuncHead would give meaningless pointers.
    if (!py::isinstance(ufunc, py::module_::import("numpy").attr("ufunc")))
        throw std::runtime_error(std::string("numpy.") + name + " is no ufunc");
    const auto* head = reinterpret_cast<const UfuncHead*>(ufunc.ptr());
    if (head->nin != 1 || head->nout != 1 || head->functions == nullptr || head->types == nullptr)
        throw std::runtime_error(std::string("numpy.") + name + " is no ufunc of one array");
    for (int k = 0; k < head->ntypes; ++k) {
        // `types` is one flat run of type numbers with one entry per operand of each loop. With
        // one input and one output that is two per loop, so loop 3 has its input type at index 6
        // and its output type at index 7.
        const char* types = head->types + 2 * k;
        // Both types must be float64; a loop that reads or writes another type would misread the
        // arrays it is given. The data table may be absent altogether, in which case the loop gets
        // a null pointer.
        if (types[0] == kNumpyDouble && types[1] == kNumpyDouble && head->functions[k] != nullptr)
            return {head->functions[k], head->data == nullptr ? nullptr : head->data[k]};
    }
    throw std::runtime_error(std::string("numpy.") + name + " has no float64 loop");
}

// numpy.log's float64 loop, fetched once when the module loads (register_tree), before any
// thread can read it.
ArrayLoop numpy_log;

// Narrows a count to the 32 bits in which the codes and ranks are stored. The range is tested on
// the 64-bit value before the cast: 2147483647 passes, while 2147483648 would turn negative and is
// refused.
std::int32_t small_count(std::int64_t value, const char* name) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument(std::string("'") + name + "' must be from 0 to 2^31 - 1, got " +
                                    std::to_string(value));
    return static_cast<std::int32_t>(value);
}

// Turns the scorer tuple from Python into the operands of one scorer. The first entry names the
// kind and the others are read by position, so the order here is a contract with the Python
// caller. The spans returned point into the arrays added to `keep`, which must live as long as the
// result is used.
tree::ScorerSpec scorer_spec(const py::tuple& spec, std::vector<py::object>& keep) {
    if (spec.size() < 1) throw std::invalid_argument("'scorer' must start with its kind");
    const std::string kind = spec[0].cast<std::string>();
    // The expected size includes the kind itself, hence the n - 1 in the message: a 'skew' tuple
    // of three entries is told that it takes 1 operand and got 2. Each branch calls this before it
    // reads its operands by index.
    const auto expect = [&](std::size_t n) {
        if (spec.size() != n)
            throw std::invalid_argument("the '" + kind + "' scorer takes " + std::to_string(n - 1) +
                                        " operands, got " + std::to_string(spec.size() - 1));
    };
    if (kind == "skew") {
        expect(2);
        return tree::SkewOperands{exact_view<std::uint8_t>(spec[1], "codes", keep)};
    }
    if (kind == "metric") {
        expect(4);
        const auto metric = spec[2].cast<std::int64_t>();
        // The number is cast to an enum below, and the cast accepts anything, so a value outside 0
        // to 3 has to be stopped here.
        if (metric < 0 || metric > 3)
            throw std::invalid_argument("unknown metric " + std::to_string(metric));
        return tree::MetricOperands{exact_view<std::uint8_t>(spec[1], "codes", keep),
                                    static_cast<tree::MetricKind>(metric), spec[3].cast<bool>()};
    }
    // Both drift kinds use the same operands and differ in the measure alone, so they share a
    // branch. The bins of the two samples come as separate arrays with one common number of bins.
    if (kind == "psi" || kind == "jensen_shannon") {
        expect(6);
        tree::BinnedOperands op;
        op.bins_x = exact_view<std::int32_t>(spec[1], "bins_x", keep);
        op.bins_y = exact_view<std::int32_t>(spec[2], "bins_y", keep);
        op.n_bins = small_count(spec[3].cast<std::int64_t>(), "n_bins");
        op.categorical = spec[4].cast<bool>();
        // Here the run length is a plain count. The special values -1 and -2 that a column accepts
        // have no meaning for a scorer.
        op.sum_block = count_of(spec[5].cast<std::int64_t>(), 0, "sum_block");
        op.measure = kind == "psi" ? tree::DriftKind::kPsi : tree::DriftKind::kJensenShannon;
        // Only PSI is given NumPy's logarithm loop; for Jensen-Shannon the field keeps its
        // default. The global was filled by register_tree, which runs before Python can call this.
        if (op.measure == tree::DriftKind::kPsi) op.log = numpy_log;
        return op;
    }
    if (kind == "pearson") {
        expect(4);
        // The groups may be None, which leaves an empty span.
        return tree::MomentOperands{exact_view<double>(spec[1], "a", keep),
                                    exact_view<double>(spec[2], "b", keep),
                                    optional_view<std::uint8_t>(spec[3], "groups", keep)};
    }
    if (kind == "cramersv") {
        expect(6);
        tree::ContingencyOperands op;
        op.a = exact_view<std::int32_t>(spec[1], "a", keep);
        // Each variable's codes are followed by their number of distinct codes, so the tuple
        // alternates arrays and counts.
        op.ka = small_count(spec[2].cast<std::int64_t>(), "ka");
        op.b = exact_view<std::int32_t>(spec[3], "b", keep);
        op.kb = small_count(spec[4].cast<std::int64_t>(), "kb");
        op.groups = optional_view<std::uint8_t>(spec[5], "groups", keep);
        return op;
    }
    if (kind == "rankbiserial") {
        expect(6);
        tree::RankBiserialOperands op;
        op.categories = exact_view<std::int32_t>(spec[1], "categories", keep);
        op.k = small_count(spec[2].cast<std::int64_t>(), "k");
        op.ranks = exact_view<std::int32_t>(spec[3], "ranks", keep);
        op.n_ranks = small_count(spec[4].cast<std::int64_t>(), "n_ranks");
        op.groups = optional_view<std::uint8_t>(spec[5], "groups", keep);
        return op;
    }
    if (kind == "concept") {
        expect(11);
        tree::ConceptOperands op;
        op.target_x = exact_view<std::int32_t>(spec[1], "target_x", keep);
        op.feature_x = exact_view<std::int32_t>(spec[2], "feature_x", keep);
        op.target_y = exact_view<std::int32_t>(spec[3], "target_y", keep);
        op.feature_y = exact_view<std::int32_t>(spec[4], "feature_y", keep);
        op.n_targets = small_count(spec[5].cast<std::int64_t>(), "n_targets");
        op.n_features = small_count(spec[6].cast<std::int64_t>(), "n_features");
        op.every_target_key = spec[7].cast<bool>();
        op.every_feature_key = spec[8].cast<bool>();
        // The measure is given by the full name and mapped to the enum. An unknown name raises an
        // error instead of falling back to some default.
        const std::string measure = spec[9].cast<std::string>();
        if (measure == "kl_divergence")
            op.measure = tree::ConceptMeasure::kKullbackLeibler;
        else if (measure == "jensen_shannon_distance")
            op.measure = tree::ConceptMeasure::kJensenShannon;
        else if (measure == "earth_mover_distance")
            op.measure = tree::ConceptMeasure::kWasserstein;
        else
            throw std::invalid_argument("unknown concept-drift measure '" + measure + "'");
        op.sum_block = count_of(spec[10].cast<std::int64_t>(), 0, "sum_block");
        return op;
    }
    if (kind == "ks") {
        expect(3);
        return tree::KsOperands{exact_view<std::int32_t>(spec[1], "ranks", keep),
                                small_count(spec[2].cast<std::int64_t>(), "n_ranks")};
    }
    if (kind == "drift_ks") {
        expect(4);
        return tree::DriftKsOperands{exact_view<std::int32_t>(spec[1], "ranks_x", keep),
                                     exact_view<std::int32_t>(spec[2], "ranks_y", keep),
                                     small_count(spec[3].cast<std::int64_t>(), "n_ranks")};
    }
    if (kind == "hellinger") {
        expect(3);
        return tree::HellingerOperands{exact_view<std::int32_t>(spec[1], "classes", keep),
                                       small_count(spec[2].cast<std::int64_t>(), "n_classes")};
    }
    if (kind == "fairness") {
        expect(6);
        tree::FairnessOperands op;
        // The features come as one flat array along with their number, because exact_view takes
        // arrays of one dimension only. The caller has to flatten a matrix first.
        op.features = exact_view<double>(spec[1], "features", keep);
        op.n_features = count_of(spec[2].cast<std::int64_t>(), 0, "n_features");
        op.pred = exact_view<double>(spec[3], "pred", keep);
        op.groups = optional_view<std::uint8_t>(spec[4], "groups", keep);
        op.sum_block = count_of(spec[5].cast<std::int64_t>(), 0, "sum_block");
        return op;
    }
    throw std::invalid_argument("unknown scorer '" + kind + "'");
}

// The ranks of a continuous column's values, with the arrays they were made
// from (kept alive, and checked to be the column's own when it is given).
struct Ranks {
    // The very objects the ranks were made from. column_spec compares them by identity, so they
    // must be the caller's objects and not converted copies.
    py::object x, y;
    // Shared, so that each column set made with these ranks refers to the same ones without
    // copying them.
    std::shared_ptr<const tree::RankedColumn> ranked;
};

// How NumPy computes a continuous column's ladder: None in float64, "float32" or "float16" in
// that type (x holding the values widened), or the column's int64 values (x holding their
// nearest doubles) in integers.
void column_numbers(const py::handle& numbers, tree::Column& col, std::vector<py::object>& keep) {
    // None leaves the column's default arithmetic untouched. A string changes the arithmetic
    // alone, while an int64 array is also stored as the exact values.
    if (numbers.is_none()) return;
    if (py::isinstance<py::str>(numbers)) {
        const std::string name = numbers.cast<std::string>();
        if (name == "float32")
            col.arithmetic = tree::Arithmetic::kSingle;
        else if (name == "float16")
            col.arithmetic = tree::Arithmetic::kHalf;
        else
            throw std::invalid_argument("a column's numbers are float32 or float16, got '" + name + "'");
        return;
    }
    col.arithmetic = tree::Arithmetic::kInteger;
    col.exact = exact_view<std::int64_t>(numbers, "numbers", keep);
}

// Reads one column tuple. The kind decides how x and y are read: as float64 values, as int32
// codes, or not at all. Two optional entries may follow the five required ones, and what the sixth
// means also depends on the kind. Arrays are added to `keep`, which must outlive the column.
tree::Column column_spec(const py::tuple& spec, std::vector<py::object>& keep) {
    if (spec.size() < 5 || spec.size() > 7)
        throw std::invalid_argument(
            "a column is (kind, x, y, n_codes, sum_block[, ranks or (kinds, kind_ranks)"
            "[, numbers]]); sum_block -1 for Python floats, -2 for Python integers");
    tree::Column col;
    const std::string kind = spec[0].cast<std::string>();
    // -1 and -2: the sums of Python floats and of Python integers.
    const auto sum_block = spec[4].cast<std::int64_t>();
    // The two special values are taken out before count_of sees the number. Any other value is a
    // run length and is passed on as it is, so 128 stays 128.
    col.sum_block = sum_block == -1   ? tree::kSequentialSum
                    : sum_block == -2 ? tree::kExactIntegerSum
                                      : count_of(sum_block, 0, "sum_block");
    if (kind == "continuous") {
        col.kind = tree::ColumnKind::kContinuous;
        col.x = exact_view<double>(spec[1], "x", keep);
        col.y = optional_view<double>(spec[2], "y", keep);
        if (spec.size() >= 6 && !spec[5].is_none()) {
            const Ranks& ranks = spec[5].cast<const Ranks&>();
            // Compares by identity, so an equal copy of x is refused as well; this avoids
            // comparing all values. For a column without y both sides are None, which is a single
            // object, so the test holds there too. The sizes are compared in addition because an
            // array can be the same object and yet have changed its length.
            if (!ranks.x.is(spec[1]) || !ranks.y.is(spec[2]) ||
                ranks.ranked->x.size() != col.x.size || ranks.ranked->y.size() != col.y.size)
                throw std::invalid_argument("the ranks of a column must be made from its own x and y");
            col.ranks = ranks.ranked;
        }
        // The numbers are read after x, with which they must go together: x holds the values as
        // doubles and the numbers say in which type they are computed.
        if (spec.size() == 7) column_numbers(spec[6], col, keep);
    } else if (kind == "categorical") {
        col.kind = tree::ColumnKind::kCategorical;
        col.codes_x = exact_view<std::int32_t>(spec[1], "x", keep);
        col.codes_y = optional_view<std::int32_t>(spec[2], "y", keep);
        col.n_codes = small_count(spec[3].cast<std::int64_t>(), "n_codes");
        // A categorical column is made of codes, so a seventh entry other than None is a mistake
        // by the caller and is reported.
        if (spec.size() == 7 && !spec[6].is_none())
            throw std::invalid_argument("only a continuous column has numbers of its own");
        if (spec.size() >= 6 && !spec[5].is_none()) {
            // The type is checked before the borrow below, which would take any object for a tuple
            // without looking.
            if (!py::isinstance<py::tuple>(spec[5]) || py::len(spec[5]) != 2)
                throw std::invalid_argument("the kinds of a column's categories are (kinds, kind_ranks)");
            const auto kinds = py::reinterpret_borrow<py::tuple>(spec[5]);
            col.kinds = exact_view<std::int32_t>(kinds[0], "kinds", keep);
            col.kind_ranks = exact_view<std::int32_t>(kinds[1], "kind_ranks", keep);
        }
    } else if (kind != "skip") {
        // A "skip" column does not get here. It is returned with only its sum_block set and its x
        // and y unread, yet it still takes its place in the list, so the numbers of the other
        // columns do not shift.
        throw std::invalid_argument("unknown column kind '" + kind + "'");
    }
    return col;
}

// The values that are not NaN, in order.
std::vector<double> present_values(const View<double>& v) {
    std::vector<double> present;
    // Reserves for the case without any NaN, so the vector does not grow while it is filled.
    present.reserve(v.size);
    for (std::size_t i = 0; i < v.size; ++i)
        if (!std::isnan(v.data[i])) present.push_back(v.data[i]);
    return present;
}

// The thresholds that `ladder` (a ladder of tree.hpp, called with the node's values present, their
// number with missing ones, the minimum size, the run length of sums and the arithmetic) makes of
// the values in the arithmetic of their dtype: float64, float32 or float16 (as doubles), or int64.
template <class Ladder>
py::array_t<double> ladder_of(const py::array& values, double min_samples, std::int64_t sum_block,
                              const Ladder& ladder) {
    min_samples = segment_size(min_samples, "min_samples");
    // Only -2 is special here. The exact sum is meant for integers, and the check further down
    // refuses it for values of any other dtype.
    const std::size_t block = sum_block == -2 ? tree::kExactIntegerSum
                                              : count_of(sum_block, 0, "sum_block");
    const py::dtype dtype = values.dtype();
    std::vector<double> thresholds;
    // Signed 64-bit integers take a path of their own because a double cannot hold all of them:
    // 2^53 + 1 would become 2^53. There is no NaN among integers, so the number of present values
    // equals the number of rows.
    if (dtype.kind() == 'i' && dtype.itemsize() == 8) {
        const auto ints = ensured(Exact<std::int64_t>::ensure(values));
        const View<std::int64_t> v = view_1d(ints, "values");
        {
            py::gil_scoped_release release;
            // A copy, because the ladder receives the vector as something it may change and the
            // caller's array must stay as it is. No Python object is touched, so it can be made
            // without the GIL.
            std::vector<std::int64_t> present(v.data, v.data + v.size);
            thresholds = ladder(present, v.size, min_samples, block, tree::Arithmetic::kInteger);
        }
        return to_array(thresholds);
    }
    if (block == tree::kExactIntegerSum)
        throw std::invalid_argument("only integers are summed exactly");
    // The values are widened to doubles in all cases. This setting carries the original precision
    // along, so that the ladder can compute as NumPy would in float32 or float16.
    tree::Arithmetic arithmetic = tree::Arithmetic::kDouble;
    if (dtype.kind() == 'f' && dtype.itemsize() == 4) arithmetic = tree::Arithmetic::kSingle;
    if (dtype.kind() == 'f' && dtype.itemsize() == 2) arithmetic = tree::Arithmetic::kHalf;
    const Floats floats = Floats::ensure(values);
    // A failed conversion gives an empty handle and leaves the Python error set; this throws that
    // error on to the caller.
    if (!floats) throw py::error_already_set();
    const View<double> v = view_1d(floats, "values");
    {
        py::gil_scoped_release release;
        // The ladder gets both numbers: for the values 1, NaN and 3 there are two present values,
        // while v.size still counts three rows.
        std::vector<double> present = present_values(v);
        thresholds = ladder(present, v.size, min_samples, block, arithmetic);
    }
    return to_array(thresholds);
}

// A checked column set and the arrays its spans point into.
struct Columns {
    Columns(std::int64_t n_x, std::int64_t n_y, const py::list& columns) {
        std::vector<tree::Column> cols;
        // Each column's arrays go into the member `keep`, not into a local list, because the set
        // made below holds spans that point into them.
        for (const py::handle& c : columns) cols.push_back(column_spec(py::cast<py::tuple>(c), keep));
        // The set is const and shared, so several workspaces can search the same columns without
        // checking them again.
        set = std::make_shared<const tree::ColumnSet>(count_of(n_x, 0, "n_x"),
                                                      count_of(n_y, 0, "n_y"), std::move(cols));
    }

    // Holding `set` alone does not keep these arrays alive. Whoever uses the set must hold the
    // whole Columns object, as Workspace does.
    std::vector<py::object> keep;
    std::shared_ptr<const tree::ColumnSet> set;
};

// The y rows of a tree with this scorer: only the drift trees have their own.
std::int64_t own_y_rows(const py::tuple& scorer, std::int64_t n_y) {
    // Without y rows there is nothing to check. An empty scorer is passed through as well, since
    // scorer_spec reports it with a clearer message.
    if (n_y == 0 || scorer.size() < 1) return n_y;
    const std::string kind = scorer[0].cast<std::string>();
    if (kind != "psi" && kind != "jensen_shannon" && kind != "concept")
        throw std::invalid_argument("only a drift tree has y rows of its own");
    return n_y;
}

// Node tables and the workspace whose arrays they count (kept alive with them).
struct Tables {
    // Null once a growth has taken the tables over. The Python object lives on, so its users go
    // through counted() to notice.
    std::unique_ptr<tree::NodeTables> tables;
    // The Python workspace itself. The reference keeps it, and with it the arrays that were
    // counted, from being freed while the tables exist.
    py::object owner;

    Tables copy() const {
        std::unique_ptr<tree::NodeTables> copied;
        {
            py::gil_scoped_release release;
            // counted() throws a plain C++ exception, which may pass through the block without the
            // GIL; the guard takes the GIL back as it unwinds.
            copied = counted().copy();
        }
        // Copying `owner` changes a Python reference count, so it is done only after the GIL has
        // been taken back.
        return Tables{std::move(copied), owner};
    }

    // The tables, which a growth may have taken.
    tree::NodeTables& counted() const {
        if (!tables) throw std::invalid_argument("these node tables went to a growth");
        return *tables;
    }
};

// A grown tree, whose nodes' masks are made when Python takes its nodes.
struct GrownTree {
    tree::GrownTree tree;
    // Copied from the workspace when the tree was grown, so that nodes() does not need the
    // workspace.
    bool disjoint = false;
    // Marks a tree whose nodes were handed out, so that a second call is an error and not an empty
    // list.
    bool taken = false;

    // Per node in the tree's order (mask_x, deepest_y, number of x rows, score or None, asked, depth,
    // parent, left, right, split or None, unreplaced): deepest_y, the same array for every node, is per
    // y row of a disjoint tree the deepest node that holds it (else None), of which a node's y rows are
    // found when they are read; the grown tree is then let go.
    py::list nodes() {
        if (taken) throw std::invalid_argument("the nodes of this grown tree were taken");
        taken = true;
        // Moved into a local so that the core's data is freed when this call returns, even if
        // Python holds on to the object. The member is then reset, since a moved-from value should
        // not be relied on.
        const tree::GrownTree grown = std::move(tree);
        tree = {};
        const std::size_t n = grown.nodes.size(), n_rows = grown.deepest_x.size();
        // One boolean per x row for each node, so three nodes over 1,000 rows take 3,000 bytes.
        // This is why the masks are made here and not while the tree grows.
        std::vector<py::array_t<bool>> masks;
        std::vector<std::uint8_t*> out(n);
        masks.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            masks.emplace_back(static_cast<py::ssize_t>(n_rows));
            // The pointers are gathered while the GIL is held, so the core can fill all masks in
            // one go without it. The arrays start uninitialised.
            out[k] = reinterpret_cast<std::uint8_t*>(masks[k].mutable_data());
        }
        std::vector<std::size_t> counts;
        {
            py::gil_scoped_release release;
            // Fills the masks through the pointers and returns the number of rows of each node,
            // reported below as its number of x rows.
            counts = grown.node_masks(false, out.data());
        }
        // Made once and put into each node's tuple, so all nodes share one array and a change made
        // through one of them shows in the others.
        const py::object deepest_y = disjoint ? py::object(to_array(grown.deepest_y)) : py::object(py::none());
        py::list listed;
        for (std::size_t k = 0; k < n; ++k) {
            const tree::GrownNode& node = grown.nodes[k];
            // Both branches are wrapped in py::object because the conditional operator needs one
            // common type, and None and a float have different ones.
            const py::object s = node.score.none ? py::object(py::none()) : py::object(py::float_(node.score.value));
            // A negative column number marks a node that was not split; it gets None in place of a
            // split.
            const py::object split =
                node.split.column < 0 ? py::object(py::none())
                                      : py::object(py::make_tuple(node.split.column, node.split.categorical,
                                                                  node.split.threshold, node.split.code));
            listed.append(py::make_tuple(masks[k], deepest_y, counts[k], s, node.asked, node.depth, node.parent,
                                         node.left, node.right, split, node.unreplaced));
        }
        return listed;
    }
};

// The workspace and the arrays its spans point into.
// ask() with the GIL held, for a growth's question to Python: asked of no tree of a batch that
// was stopped, and a failure stops the batch's other trees (see grow_side_by_side).
template <class Ask>
auto asked_in_python(Ask&& ask) {
    // The caller runs without the GIL and needs it for anything in Python. The lock covers the
    // whole call, so the Python objects made inside `ask` are also destroyed under it; what is
    // returned should be a plain C++ value.
    py::gil_scoped_acquire hold;
    // Comes after the lock because the batch may have been stopped while this thread waited for
    // the GIL.
    throw_if_stopped();
    try {
        return ask();
    } catch (...) {
        // The stop is sent before the exception travels on, so that the other trees ask no further
        // questions while this failure makes its way out.
        stop_own_team();
        throw;
    }
}

// Python's handle on the search of one tree. Its methods follow one pattern: turn the arguments
// into checked spans with the GIL held, let the core work without it, then build the Python result
// with the GIL back.
class Workspace {
public:
    // For a tree with columns of its own. It builds a Columns object and hands over to the
    // constructor below, so both forms run through the same checks.
    Workspace(std::int64_t n_x, std::int64_t n_y, const py::list& columns,
              const py::tuple& scorer, const py::tuple& policy)
        : Workspace(std::make_shared<Columns>(n_x, own_y_rows(scorer, n_y), columns), scorer,
                    policy) {}

    // For trees that share columns: the same Columns object can serve many workspaces. left_out
    // marks columns that this tree does not search, and it is empty by default.
    Workspace(std::shared_ptr<Columns> columns, const py::tuple& scorer,
              const py::tuple& policy, const std::vector<bool>& left_out = {})
        : columns_(std::move(columns)) {
        tree::ScorerSpec spec = scorer_spec(scorer, keep_);
        // A size of five is refused too, because the family and part_min are given together or not
        // at all.
        if (policy.size() != 4 && policy.size() != 6)
            throw std::invalid_argument(
                "'policy' is (min_samples, maximize, larger_side, floor[, family, part_min])");
        tree::Policy p;
        p.min_samples = segment_size(policy[0].cast<double>(), "policy's min_samples");
        p.maximize = policy[1].cast<bool>();
        p.side_rule = policy[2].cast<bool>() ? tree::SideRule::kLarger : tree::SideRule::kBetter;
        p.floor = policy[3].cast<std::int64_t>();
        // With the short form the family and part_min keep the defaults of tree::Policy.
        if (policy.size() == 6) {
            const std::string family = policy[4].cast<std::string>();
            if (family == "frame")
                p.family = tree::Family::kFrame;
            else if (family == "issue")
                p.family = tree::Family::kIssue;
            else if (family == "exploratory")
                p.family = tree::Family::kExploratory;
            else
                throw std::invalid_argument("unknown tree family '" + family + "'");
            p.part_min = policy[5].cast<std::int64_t>();
        }
        // Built last, when all arguments have been checked, so a bad scorer or policy leaves no
        // half-made workspace behind.
        ws_ = std::make_unique<tree::TreeWorkspace>(columns_->set, std::move(spec), p, left_out);
    }

    py::tuple best_split(const py::object& rows_x, const py::object& rows_y,
                         std::int64_t threads, bool other_measure, const Tables* tables) {
        // A local list is enough, since the spans of the rows are used during this call only.
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        const Span<std::int64_t> y = optional_view<std::int64_t>(rows_y, "rows_y", keep);
        const std::size_t workers = count_of(threads, 0, "threads");
        tree::BestSplit best, other;
        {
            py::gil_scoped_release release;
            // A null pointer for the second result means that the other measure is not wanted. The
            // tables are optional in the same way: without them, or when a growth has already
            // taken them, the search gets null.
            best = ws_->best_split(x, y, workers, other_measure ? &other : nullptr,
                                   tables != nullptr ? tables->tables.get() : nullptr);
        }
        // The shape of the answer depends on the flag: a pair of results with other_measure,
        // otherwise a single result.
        if (other_measure) return py::make_tuple(result(best), result(other));
        return result(best);
    }

    // The node tables of the rows, kept with the workspace `self` (whose arrays they count).
    static py::object node_tables(const py::object& self, const py::object& rows_x,
                                  const py::object& rows_y, std::int64_t threads) {
        // The method takes the Python object instead of being an ordinary member, because the
        // tables must store a reference to that object as their owner.
        const Workspace& ws = self.cast<const Workspace&>();
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        const Span<std::int64_t> y = optional_view<std::int64_t>(rows_y, "rows_y", keep);
        const std::size_t workers = count_of(threads, 0, "threads");
        std::unique_ptr<tree::NodeTables> tables;
        {
            py::gil_scoped_release release;
            tables = ws.ws_->node_tables(x, y, workers);
        }
        // No tables is a normal answer and not an error: the caller gets None, which best_split
        // and grow also accept for their tables.
        if (!tables) return py::none();
        return py::cast(Tables{std::move(tables), self});
    }

    // Changes the given tables in place: afterwards they count the child's rows and no longer the
    // node's. To make tables for both children, copy them first.
    void child_tables(Tables& tables, const py::object& rows_x, const py::object& rows_y,
                      const py::object& child_x, const py::object& child_y,
                      std::int64_t threads) const {
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        const Span<std::int64_t> y = optional_view<std::int64_t>(rows_y, "rows_y", keep);
        const Span<std::int64_t> cx = exact_view<std::int64_t>(child_x, "child_x", keep);
        const Span<std::int64_t> cy = optional_view<std::int64_t>(child_y, "child_y", keep);
        const std::size_t workers = count_of(threads, 0, "threads");
        // Fetched before the GIL is released, and it throws if a growth has taken the tables.
        tree::NodeTables& counts = tables.counted();
        py::gil_scoped_release release;
        ws_->child_tables(counts, x, y, cx, cy, workers);
    }

    py::tuple split(const py::object& rows_x, const py::object& rows_y, std::int64_t column,
                    bool categorical, double threshold, std::int64_t code, bool rows) {
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        const Span<std::int64_t> y = optional_view<std::int64_t>(rows_y, "rows_y", keep);
        tree::Candidate candidate;
        // Clamped before the cast, which would otherwise drop the upper bits: 4294967296 would
        // become column 0, a real one, whereas the clamp gives 2147483647. Negative numbers all
        // become -1.
        candidate.column = static_cast<std::int32_t>(std::clamp<std::int64_t>(column, -1, INT32_MAX));
        candidate.categorical = categorical;
        candidate.threshold = threshold;
        candidate.code = static_cast<std::int32_t>(std::clamp<std::int64_t>(code, -1, INT32_MAX));
        tree::SplitSides sides;
        {
            py::gil_scoped_release release;
            // The first of two passes. It decides the side of each row and counts the rows on each
            // side, so that the arrays below can be made in their exact size.
            sides = ws_->split(x, y, candidate, rows);
        }
        // Gives None for a scorer that has no bins, otherwise the counts and sizes of one side. It
        // makes Python objects, so it must be called with the GIL held.
        const auto bins = [&sides](const tree::SideBins& b) -> py::object {
            if (!sides.binned) return py::none();
            return py::make_tuple(to_array(b.count_x), to_array(b.count_y), b.size_x, b.size_y);
        };
        // Without `rows` these stay None and the second pass is left out, which saves four arrays
        // when the caller wants the bins alone.
        py::object side_arrays[4] = {py::none(), py::none(), py::none(), py::none()};
        if (rows) {
            // The order is left x, left y, right x, right y. The x rows therefore go to entries 0
            // and 2 and the y rows to entries 1 and 3, as the calls below have it.
            const std::size_t sizes[4] = {sides.left_x, sides.left_y, sides.right_x, sides.right_y};
            std::int64_t* data[4];
            for (int k = 0; k < 4; ++k) {
                py::array_t<std::int64_t> array(static_cast<py::ssize_t>(sizes[k]));
                data[k] = array.mutable_data();
                // Moving the array hands over the reference and leaves its buffer where it is, so
                // the pointer taken just before stays valid.
                side_arrays[k] = std::move(array);
            }
            // Ends with the enclosing block, so the GIL is back before the result tuple is built.
            py::gil_scoped_release release;
            tree::side_rows(x, sides.side_x, data[0], data[2]);
            tree::side_rows(y, sides.side_y, data[1], data[3]);
        }
        return py::make_tuple(side_arrays[0], side_arrays[1], side_arrays[2], side_arrays[3],
                              bins(sides.left_bins), bins(sides.right_bins));
    }

    // The same counts as split gives for a side, but for the node as a whole and as a plain tuple.
    py::tuple node_bins(const py::object& rows_x, const py::object& rows_y) const {
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        const Span<std::int64_t> y = optional_view<std::int64_t>(rows_y, "rows_y", keep);
        tree::SideBins bins;
        {
            py::gil_scoped_release release;
            bins = ws_->node_bins(x, y);
        }
        return py::make_tuple(to_array(bins.count_x), to_array(bins.count_y), bins.size_x, bins.size_y);
    }

    // The tree grown in the core (see TreeWorkspace::grow, and growth_of for the arguments): its
    // nodes as GrownTree::nodes gives them.
    py::list grow(const py::tuple& rules, const std::string& measure, const py::function& score,
                  const py::function& best_of_band, std::int64_t threads, Tables* root_tables,
                  tree::SearchAnswers* answers, bool answer_other) const {
        // All reading of Python arguments happens in this step, with the GIL held. It also empties
        // root_tables, so the caller cannot use those tables afterwards.
        tree::Growth g = growth_of(rules, measure, score, best_of_band, threads, root_tables, answers, answer_other);
        GrownTree grown;
        grown.disjoint = ws_->disjoint();
        {
            py::gil_scoped_release release;
            // The GIL is free while the tree grows; the questions in g.ask take it back for the
            // length of each call to Python.
            grown.tree = ws_->grow(g.rules, g.measure, g.ask, g.threads, std::move(g.root_tables), g.answers,
                                   g.answer_other);
        }
        return grown.nodes();
    }

    // One growth of this tree: its rules (max_depth, threshold, maximize, find_most_granular,
    // stop_at_zero, keep_tables), the name of its node measure, the functions that answer its
    // questions (called with the GIL), its threads, root tables (taken over) and answers.
    tree::Growth growth_of(const py::tuple& rules, const std::string& measure, const py::function& score,
                           const py::function& best_of_band, std::int64_t threads, Tables* root_tables,
                           tree::SearchAnswers* answers, bool answer_other) const {
        if (rules.size() != 6)
            throw std::invalid_argument(
                "'rules' is (max_depth, threshold, maximize, find_most_granular, stop_at_zero, keep_tables)");
        tree::Growth g;
        // A borrowed pointer: the workspace has to outlive the growth.
        g.tree = ws_.get();
        g.rules.max_depth = rules[0].cast<std::int64_t>();
        g.rules.threshold = rules[1].cast<double>();
        g.rules.maximize = rules[2].cast<bool>();
        g.rules.find_most_granular = rules[3].cast<bool>();
        g.rules.stop_at_zero = rules[4].cast<bool>();
        g.rules.keep_tables = rules[5].cast<bool>();
        // The names select a measure that the core computes itself, while 'asked' leaves the
        // scores to the Python function.
        if (measure == "asked")
            g.measure = tree::NodeMeasure::kAsked;
        else if (measure == "kolmogorov_smirnov")
            g.measure = tree::NodeMeasure::kDriftKs;
        else if (measure == "jensen_shannon")
            g.measure = tree::NodeMeasure::kJensenShannon;
        else if (measure == "concept")
            g.measure = tree::NodeMeasure::kConcept;
        else if (measure == "psi")
            g.measure = tree::NodeMeasure::kPsi;
        else if (measure == "metric")
            g.measure = tree::NodeMeasure::kMetric;
        else
            throw std::invalid_argument("unknown node measure '" + measure + "'");
        g.threads = count_of(threads, 0, "threads");
        // Copies the rows into a new array, so a Python function may keep what it was given even
        // after the core has reused or freed its own rows.
        const auto rows = [](Span<std::int64_t> r) {
            return to_array(std::vector<std::int64_t>(r.data, r.data + r.size));
        };
        // The functions are captured by value, so the growth holds its own references to them. The
        // pointer to the bins may be null, which reaches Python as None.
        g.ask.score = [score, rows](std::size_t node, Span<std::int64_t> x, Span<std::int64_t> y,
                                    const tree::SideBins* bins) {
            return asked_in_python([&] {
                const py::object counted =
                    bins == nullptr ? py::object(py::none())
                                    : py::object(py::make_tuple(to_array(bins->count_x), to_array(bins->count_y),
                                                                bins->size_x, bins->size_y));
                // A candidate side is not yet a node of the tree and has no position. The core
                // marks it with kSide, and Python sees None instead of that number.
                const py::object position =
                    node == tree::GrowthQuestions::kSide ? py::object(py::none()) : py::object(py::int_(node));
                const py::object answer = score(position, rows(x), rows(y), counted);
                tree::NodeScore s;
                // Converted the way Python's float() does, so an int or a NumPy scalar is accepted
                // too. For None the score is returned as it was default-made.
                if (!answer.is_none()) s = {py::float_(answer).cast<double>(), false};
                return s;
            });
        };
        g.ask.best_of_band = [best_of_band, rows](std::size_t node, Span<std::int64_t> x, Span<std::int64_t> y,
                                                  const std::vector<tree::Candidate>& band) {
            return asked_in_python([&] {
                py::list candidates;
                // The candidates are listed in the order of the band, because the answer is a
                // position in this list that the core applies to the band.
                for (const tree::Candidate& c : band)
                    candidates.append(py::make_tuple(c.column, c.categorical, c.threshold, c.code));
                return best_of_band(node, rows(x), rows(y), candidates).cast<std::int64_t>();
            });
        };
        if (root_tables != nullptr) {
            // Called only for its exception: the pointer moved on the next line would otherwise be
            // null without notice. Taking the tables comes after the checks above, so a bad
            // argument leaves them with the caller.
            root_tables->counted();
            g.root_tables = std::move(root_tables->tables);
        }
        // Borrowed and possibly null. The object belongs to Python and carries the answers from
        // one growth to a later one.
        g.answers = answers;
        g.answer_other = answer_other;
        return g;
    }

    bool disjoint() const { return ws_->disjoint(); }

private:
    // The Python form of one search: the best candidate, its score, the exact flag and the band,
    // with the candidates in the band in the same four-part form as the best.
    static py::tuple result(const tree::BestSplit& best) {
        const auto candidate = [](const tree::Candidate& c) {
            return py::make_tuple(c.column, c.categorical, c.threshold, c.code);
        };
        py::list band;
        for (const tree::Candidate& c : best.band) band.append(candidate(c));
        return py::make_tuple(candidate(best.best), best.score, best.exact, band);
    }

    // The order of these members matters: they are destroyed from last to first, so the core
    // workspace goes before the arrays in keep_ and the columns that its spans point into.
    std::shared_ptr<Columns> columns_;
    std::vector<py::object> keep_;
    std::unique_ptr<tree::TreeWorkspace> ws_;
};

// The sides of a concept tree and the arrays their operands point into.
class ConceptSides {
public:
    explicit ConceptSides(const py::tuple& scorer) {
        // The kind is checked first, so that std::get below is sure to find concept operands and a
        // wrong scorer gets a readable message.
        if (scorer.size() < 1 || scorer[0].cast<std::string>() != "concept")
            throw std::invalid_argument("'scorer' must be a 'concept' scorer");
        const tree::ScorerSpec spec = scorer_spec(scorer, keep_);
        sides_ = std::make_unique<tree::ConceptSides>(std::get<tree::ConceptOperands>(spec));
        // The two counts are read again because they give the shape of the arrays that side()
        // returns. scorer_spec has by then made sure that both lie between 0 and 2^31 - 1.
        n_targets_ = static_cast<py::ssize_t>(scorer[5].cast<std::int64_t>());
        n_features_ = static_cast<py::ssize_t>(scorer[6].cast<std::int64_t>());
    }

    py::tuple side(const py::object& rows_x, const py::object& rows_y) const {
        std::vector<py::object> keep;
        const Span<std::int64_t> x = exact_view<std::int64_t>(rows_x, "rows_x", keep);
        // Both samples are required here, so y is read with exact_view and None is refused.
        const Span<std::int64_t> y = exact_view<std::int64_t>(rows_y, "rows_y", keep);
        tree::ConceptSide side;
        {
            py::gil_scoped_release release;
            side = sides_->side(x, y);
        }
        const auto counts = [&](const std::vector<std::int64_t>& c) {
            // Laid out row by row: the count of target t and feature f is at t * n_features + f.
            // With 2 targets and 3 features, entry 4 belongs to target 1 and feature 1.
            py::array_t<std::int64_t> array({n_targets_, n_features_});
            std::copy(c.begin(), c.end(), array.mutable_data());
            return array;
        };
        const py::object score = side.score.none ? py::object(py::none())
                                                 : py::object(py::float_(side.score.v));
        // The score counts as exact when its error term is zero; otherwise the caller learns that
        // it may differ from the library's own value.
        return py::make_tuple(score, side.score.err == 0.0, side.replaced, counts(side.counts_x),
                              counts(side.counts_y));
    }

private:
    std::vector<py::object> keep_;
    std::unique_ptr<tree::ConceptSides> sides_;
    py::ssize_t n_targets_ = 0, n_features_ = 0;
};

}  // namespace

// Registers the ladders, the column and workspace classes, the batch growth and the result types.
void register_tree(py::module_& m) {
    // Comes first because the PSI scorer copies this global whenever one is made. If NumPy offers
    // no fitting loop, the exception makes the import fail at once instead of a later search.
    numpy_log = numpy_float64_loop("log");
    m.def(
        "frame_ladder",
        [](const py::array& values, double min_samples, std::int64_t sum_block) {
            return ladder_of(values, min_samples, sum_block, [](auto& present, std::size_t n_node,
                                                                double size, std::size_t block,
                                                                tree::Arithmetic arithmetic) {
                // The lambda is compiled for a vector of doubles and for one of int64. The integer
                // form of the ladder takes no arithmetic argument, so the choice has to be made at
                // compile time.
                if constexpr (std::is_same_v<std::decay_t<decltype(present)>, std::vector<double>>)
                    return tree::frame_ladder(present, n_node, size, block, arithmetic);
                else
                    return tree::frame_ladder(present, n_node, size, block);
            });
        },
        py::arg("values"), py::arg("min_samples"), py::arg("sum_block"),
        "The thresholds a frame tree tries on a node's values (NaN left out): "
        "np.unique(np.quantile(...)) at the min_samples ladder, or the median/mean fallback, in "
        "the arithmetic of the values' dtype (float64, float32, float16 or int64; sum_block -2 "
        "sums integers exactly, as NumPy sums Python integers).");

    m.def(
        "recursive_ladder",
        [](const py::array& values, double min_samples, bool every_value,
           std::int64_t sum_block) {
            // Integers are refused up front, as this ladder is offered for floats alone.
            if (values.dtype().kind() != 'f')
                throw std::invalid_argument("'values' must hold floats, got " +
                                            py::str(values.dtype()).cast<std::string>());
            return ladder_of(values, min_samples, sum_block, [every_value](auto& present,
                                                                           std::size_t n_node,
                                                                           double size,
                                                                           std::size_t block,
                                                                           tree::Arithmetic arithmetic) {
                // ladder_of also compiles its integer path with this lambda, so the other branch
                // has to exist. It is not reached when the function runs, because the dtype check
                // above turns integers away.
                if constexpr (std::is_same_v<std::decay_t<decltype(present)>, std::vector<double>>)
                    return tree::recursive_ladder(present, n_node, size, every_value, block,
                                                  arithmetic);
                else
                    return std::vector<double>{};
            });
        },
        py::arg("values"), py::arg("min_samples"), py::arg("every_value"), py::arg("sum_block"),
        "The thresholds a recursive tree tries on a node's values (NaN left out): the ladder "
        "or the median; with every_value a single threshold becomes every distinct value. In "
        "the arithmetic of the values' dtype (float64, float32 or float16).");

    // Registered without a constructor, so Python gets such objects from rank_column only and can
    // do no more than pass them on in a column tuple.
    py::class_<Ranks>(m, "ColumnRanks",
                      "The ranks of a continuous split column's values, for its trees' search.");

    m.def(
        "rank_column",
        [](const py::object& x, const py::object& y) -> py::object {
            std::vector<py::object> keep;
            const Span<double> xs = exact_view<double>(x, "x", keep);
            const Span<double> ys = optional_view<double>(y, "y", keep);
            std::shared_ptr<const tree::RankedColumn> ranked;
            {
                py::gil_scoped_release release;
                ranked = tree::rank_column(xs, ys);
            }
            // Too many distinct values give None. It can go straight into the column tuple, where
            // None stands for a column without ranks.
            if (!ranked) return py::none();
            // Stores the objects exactly as they were passed in, even if exact_view worked on an
            // aligned copy, because column_spec later compares them with the column's own x and y.
            Ranks ranks{x, y, std::move(ranked)};
            return py::cast(std::move(ranks));
        },
        py::arg("x"), py::arg("y") = py::none(),
        "The ranks of a continuous split column's values (x, and y of a drift tree) for "
        "TreeWorkspace, or None when they hold too many distinct values.");

    m.def("round_hundredths", &tree::round_hundredths, py::arg("x"),
          "Python's round(x, 2) of a float.");

    // The holder is a shared_ptr because the workspaces take and keep one; the columns then live
    // until the last workspace is gone, even if Python drops its own reference.
    py::class_<Columns, std::shared_ptr<Columns>>(
        m, "TreeColumns",
        "The coded split columns of the trees over one frame (or pair of frames), checked once "
        "and shared by their workspaces.")
        .def(py::init<std::int64_t, std::int64_t, const py::list&>(), py::arg("n_x"),
             py::arg("n_y"), py::arg("columns"));

    // The two constructors are told apart by their arguments: the first starts with two row
    // counts, the second with a TreeColumns object.
    py::class_<Workspace>(m, "TreeWorkspace",
                          "The split search of one segment tree over coded columns and operands.")
        .def(py::init<std::int64_t, std::int64_t, const py::list&, const py::tuple&,
                      const py::tuple&>(),
             py::arg("n_x"), py::arg("n_y"), py::arg("columns"), py::arg("scorer"),
             py::arg("policy"))
        .def(py::init<std::shared_ptr<Columns>, const py::tuple&, const py::tuple&,
                      const std::vector<bool>&>(),
             py::arg("columns"), py::arg("scorer"), py::arg("policy"),
             py::arg("left_out") = std::vector<bool>{},
             "The search over shared columns; those marked in left_out are not searched.")
        .def("best_split", &Workspace::best_split, py::arg("rows_x"), py::arg("rows_y") = py::none(),
             py::arg("threads") = 0, py::arg("other_measure") = false,
             py::arg("tables") = py::none(),
             "((column, categorical, threshold, code), score, exact, band) of the node's best "
             "split; column -1 when no candidate has a score. With other_measure (binned drift "
             "only), a pair: this search and that of the other drift measure over the same counts. "
             "With tables (made for these rows), the columns they count are searched from them.")
        .def("node_tables", &Workspace::node_tables, py::arg("rows_x"),
             py::arg("rows_y") = py::none(), py::arg("threads") = 0,
             "The NodeTables of the node's rows for a binned drift search of a frame tree, or "
             "None (another scorer or family, or no column whose counts are worth keeping).")
        .def("node_bins", &Workspace::node_bins, py::arg("rows_x"), py::arg("rows_y"),
             "(counts_x, counts_y, size_x, size_y) of the node's rows for a binned drift scorer, "
             "as split gives a side's.")
        .def("child_tables", &Workspace::child_tables, py::arg("tables"), py::arg("rows_x"),
             py::arg("rows_y"), py::arg("child_x"), py::arg("child_y"), py::arg("threads") = 0,
             "Turns the node's tables (rows_x, rows_y) into its child's (child_x, child_y): the "
             "node's other rows are taken out of the counts.")
        .def("grow", &Workspace::grow, py::arg("rules"), py::arg("measure"), py::arg("score"),
             py::arg("best_of_band"), py::arg("threads") = 0, py::arg("root_tables") = py::none(),
             py::arg("answers") = py::none(), py::arg("answer_other") = false,
             "The frame tree grown from all rows, a tuple per node in the tree's order: (mask_x, "
             "deepest_y, x rows, score, asked, depth, parent, left, right, split, unreplaced: a concept score "
             "0.0 that no column's measure replaced). rules is (max_depth, "
             "threshold, maximize, find_most_granular, stop_at_zero, keep_tables); measure names "
             "the node measure that the core computes ('kolmogorov_smirnov', 'jensen_shannon', 'psi', "
             "'concept', 'metric') or 'asked'; score(node, rows_x, rows_y, bins) gives a node's score "
             "where the core does not (asked true), or a candidate side's (node None) from its bins, "
             "best_of_band(node, rows_x, rows_y, band) the position of the band's best candidate "
             "(-1: none) where the tree is not binned. split is (column, categorical, threshold, "
             "code). "
             "A binned drift growth takes the answers kept for its measure in answers (SearchAnswers) "
             "and, with answer_other, keeps there those of its searches for the other measure; it "
             "takes root_tables (the NodeTables of all rows) over.")
        .def("split", &Workspace::split, py::arg("rows_x"), py::arg("rows_y"), py::arg("column"),
             py::arg("categorical"), py::arg("threshold"), py::arg("code"), py::arg("rows") = true,
             "(left_x, left_y, right_x, right_y, left_bins, right_bins) of one candidate at the "
             "node: the rows each side holds (None without rows) and, for a binned drift scorer, "
             "each side's (counts_x, counts_y, size_x, size_y) in the order of the library's "
             "share lists (None otherwise).");

    // Works in three stages: read all trees into growths with the GIL held, grow them together
    // without it, then wrap the results. A mistake in any tree's tuple is thus reported before a
    // single tree grows.
    m.def(
        "grow_side_by_side",
        [](const py::list& trees, std::int64_t in_flight) {
            std::vector<tree::Growth> growths;
            std::vector<bool> disjoint;
            for (const py::handle item : trees) {
                const py::tuple t = item.cast<py::tuple>();
                if (t.size() != 10)
                    throw std::invalid_argument(
                        "each tree is (workspace, rules, measure, score, best_of_band, threads, root_tables, "
                        "answers, answer_other, cost)");
                const Workspace& ws = t[0].cast<const Workspace&>();
                // None becomes a null pointer for the tables and the answers alike. Two trees
                // cannot name the same NodeTables, because the first takes them and the second
                // then finds them gone and throws.
                Tables* tables = t[6].is_none() ? nullptr : t[6].cast<Tables*>();
                tree::SearchAnswers* answers = t[7].is_none() ? nullptr : t[7].cast<tree::SearchAnswers*>();
                growths.push_back(ws.growth_of(t[1].cast<py::tuple>(), t[2].cast<std::string>(),
                                               t[3].cast<py::function>(), t[4].cast<py::function>(),
                                               t[5].cast<std::int64_t>(), tables, answers, t[8].cast<bool>()));
                growths.back().cost = t[9].cast<double>();
                // Noted by position, so that entry k goes with the k-th grown tree when the
                // results are wrapped.
                disjoint.push_back(ws.disjoint());
            }
            // The lower bound is 1 here, not 0 as for the thread counts: with no tree in flight
            // nothing would ever grow.
            const std::size_t strands = count_of(in_flight, 1, "in_flight");
            std::vector<tree::GrownTree> grown;
            // A signal's handler runs while the trees grow: its exception (KeyboardInterrupt for
            // Ctrl-C) stops them, before any further question is asked of Python, and is raised in
            // place of what the stopped growths threw.
            bool interrupted = false;
            const auto signalled = [&interrupted] {
                py::gil_scoped_acquire hold;
                // A non-zero result means that a signal handler raised an exception. That
                // exception stays set as the current Python error and is picked up after the
                // growth has ended.
                interrupted = PyErr_CheckSignals() != 0;
                if (interrupted) stop_own_team();
                return interrupted;
            };
            std::exception_ptr failed;
            {
                py::gil_scoped_release release;
                try {
                    grown = tree::grow_side_by_side(growths, strands, signalled);
                } catch (...) {
                    // The exception is stored and not left to escape, so that the GIL is back and
                    // an interrupt can be given precedence before anything is raised.
                    failed = std::current_exception();
                }
            }
            // An interrupt wins over whatever the stopped trees threw. Their exception is dropped
            // first, and the throw then picks up the Python error that the signal handler left.
            if (interrupted) {
                failed = nullptr;
                throw py::error_already_set();
            }
            if (failed) std::rethrow_exception(failed);
            py::list out;
            for (std::size_t k = 0; k < grown.size(); ++k) {
                GrownTree held;
                // No masks are made here: each tree keeps its compact form until its nodes() is
                // called, so a large batch does not hold the masks of all its trees at once.
                held.tree = std::move(grown[k]);
                held.disjoint = disjoint[k];
                out.append(py::cast(std::move(held)));
            }
            return out;
        },
        py::arg("trees"), py::arg("in_flight"),
        "The trees grown side by side, at most in_flight at once (see TreeWorkspace.grow): per tree "
        "a GrownTree, whose nodes() are its nodes as grow gives them. Each tree is (workspace, rules, measure, score, best_of_band, "
        "threads, root_tables, answers, answer_other, cost), cost its expected cost beside the others.");

    py::class_<GrownTree>(m, "GrownTree",
                          "A tree grown in the core, which holds the deepest node of each row until its nodes "
                          "are taken.")
        .def("nodes", &GrownTree::nodes,
             "Its nodes as TreeWorkspace.grow gives them, their masks made now; once only.");

    // Python creates an empty one and passes it to the growths; its contents are used by the core
    // alone, so it has no methods here.
    py::class_<tree::SearchAnswers>(m, "SearchAnswers",
                                    "The answers of binned drift searches kept for the trees of the other "
                                    "drift measure over the same columns, bins and policy (TreeWorkspace.grow).")
        .def(py::init<>());

    // There is no constructor for Python: the tables come from TreeWorkspace.node_tables or from
    // copy(), both of which set the owner that keeps the counted arrays alive.
    py::class_<Tables>(m, "NodeTables",
                       "The counts of a node's rows that a binned drift search reads, per value of "
                       "each split column and bin of the scored column (TreeWorkspace.node_tables).")
        .def("copy", &Tables::copy, "Tables of the same counts that change apart from these.");

    // Built from the same 'concept' tuple that a TreeWorkspace takes, so one scorer tuple can
    // serve both the search and the scoring of single sets of rows.
    py::class_<ConceptSides>(m, "ConceptSides",
                             "The scores of sets of rows of a concept-drift tree.")
        .def(py::init<const py::tuple&>(), py::arg("scorer"))
        .def("side", &ConceptSides::side, py::arg("rows_x"), py::arg("rows_y"),
             "(score or None, exact, replaced, counts_x, counts_y) of the x rows against the y "
             "rows: the largest measure of the columns of P(target | feature), whether it is the "
             "library measure's own value, whether a measure replaced the starting 0.0, and the "
             "joint counts of the target (rows) and feature (columns) keys of each sample.");
}

}  // namespace vaxo::bindings
