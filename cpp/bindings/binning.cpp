// Bindings of the binning kernels.
#include <pybind11/numpy.h>

#include <algorithm>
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
    // The array is allocated and its data pointer taken while the GIL is held, since creating a
    // NumPy object needs it; the kernel afterwards writes through the raw pointer alone.
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
    std::int64_t* out = codes.mutable_data();
    std::vector<std::int64_t> first;
    {
        // The release ends with this block, so the GIL is held again before to_array and
        // make_tuple create Python objects. That is why `first` is declared outside the block.
        py::gil_scoped_release release;
        first = factorize(values, n, out);
    }
    return py::make_tuple(codes, to_array(first));
}

// The UTF-8 view of one element: a text, or missing (None, NaN, a view
// without data); false when it is neither or a text has no UTF-8 form.
bool text_view(PyObject* item, std::string_view& view) {
    // PyUnicode_Check accepts subclasses of str as well; a caller that wants exact texts has to
    // test for that first, as text_counts does.
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        // The bytes belong to the str object, which caches its UTF-8 form, so the view stays valid
        // for as long as that object lives and needs no buffer of its own.
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) {
            // The failed encoding leaves a Python exception set. It is cleared because the failure
            // is reported by the return value, and a pending exception would surface at some
            // later, unrelated call.
            PyErr_Clear();
            return false;
        }
        // An empty text still gets a non-null data pointer, which keeps it apart from a missing
        // entry, whose view has null data.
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
    // A power of two, as the slot below is picked by masking with kRecent - 1.
    constexpr std::size_t kRecent = 256;
    std::array<PyObject*, kRecent> recent_item{};
    std::array<std::string_view, kRecent> recent_view{};
    views.resize(column.size());
    for (std::size_t i = 0; i < column.size(); ++i) {
        PyObject* item = column[i];
        // The low four address bits are dropped because they hardly vary between heap objects,
        // which are usually 16-byte aligned. An address ending in 0x7f10 gives 0x7f1, and masked
        // with 0xff slot 0xf1 = 241.
        const std::size_t slot = (reinterpret_cast<std::uintptr_t>(item) >> 4) & (kRecent - 1);
        // Each slot remembers one object. Two objects that share a slot evict each other, which
        // costs another lookup but cannot give a wrong view, since the full address is compared.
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
    // Zero and negative numbers are refused here, before the value becomes unsigned.
    const std::size_t k = count_of(bins, 1, "bins");
    // Four doubles, 32 bytes, are reckoned per bin, so 1,000 bins are weighed as 32,000 bytes. The
    // test comes before any edge is computed, so an absurd count ends in MemoryError rather than
    // in a huge allocation.
    check_fits(k, 4 * sizeof(double), "a grid of bin edges");
    return k;
}

// max_distinct as a count, refused when the two tables that count that many
// distinct values of a column of n (a worker's and the one the workers' are
// merged into) do not fit in the memory of this machine. n values hold at
// most n distinct ones, so a limit beyond n asks for tables of n.
std::size_t distinct_limit(std::int64_t max_distinct, std::size_t n) {
    // Zero is a valid limit, unlike for bins.
    const std::size_t limit = count_of(max_distinct, 0, "max_distinct");
    // The slots one table may have when two of them share the machine's memory, hence the factor
    // 2.
    const std::size_t slots_held = physical_memory() / (2 * kDistinctSlotBytes);
    // The candidates run 7, 15, 31, 63 and so on, each twice the last plus one; the loop stops at
    // the last one whose table still fits in slots_held. Because it starts at 7, a column of up to
    // 7 values passes whatever the limit.
    std::size_t largest = 7;  // the most that the smallest table counts
    while (distinct_table_slots(2 * largest + 1) <= slots_held) largest = 2 * largest + 1;
    // The smaller of limit and n is tested: a limit of a billion on a column of 1,000 values asks
    // for room for 1,000 and passes if that fits. The message still quotes the limit as the caller
    // gave it.
    if (std::min(limit, n) > largest)
        throw std::invalid_argument("The 'max_distinct' argument must be at most " + std::to_string(largest) +
                                    ": a table of more distinct values does not fit in the memory of this "
                                    "machine. Got " + std::to_string(limit) + " instead.");
    // The limit is returned as given, not lowered to n.
    return limit;
}

// Binds factorize over a typed array under `name`.
template <class T>
void def_factorize(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Exact<T>& values) {
            // Taking the view also checks the shape, so an array that is not one-dimensional
            // raises ValueError before the kernel runs.
            const View<T> view = view_1d(values, "values");
            return factorized(view.data, view.size);
        },
        py::arg("values").noconvert(),
        "Codes in order of first appearance (-1 for missing) and each code's first position.");
}

// recode_in_order over raw codes of one of the signed integer widths into a new codes array;
// returns the codes and each code's first position.
template <class Raw>
py::tuple recoded(const py::array& raw, std::size_t n, const View<std::int64_t>& table, std::size_t n_keys) {
    // The buffer is reinterpreted, not converted: Raw must have exactly the width of the array's
    // dtype, and the array must already be contiguous, aligned and in native byte order. The
    // recode_in_order binding establishes all of this before it picks Raw.
    const Raw* data = static_cast<const Raw*>(raw.data());
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
    std::int64_t* out = codes.mutable_data();
    std::vector<std::int64_t> first;
    {
        py::gil_scoped_release release;
        first = recode_in_order(data, n, table.data, table.size, n_keys, out);
    }
    return py::make_tuple(codes, to_array(first));
}

// The flags of an optional `missing` argument: None for none, else a bool
// array of one flag per value.
const std::uint8_t* missing_flags(const py::object& missing, std::size_t n, py::array& held) {
    // A null pointer tells the kernels that no flags were given, and `held` stays untouched.
    if (missing.is_none()) return nullptr;
    if (!py::isinstance<py::array>(missing)) wrong_type("missing", "a bool array or None", type_text(missing));
    // `held` belongs to the caller and owns the memory behind the returned pointer, so it has to
    // outlive every use of the flags.
    held = py::reinterpret_borrow<py::array>(missing);
    // The kernels read the flags as bytes, which needs a bool dtype of one byte per item.
    if (held.dtype().kind() != 'b' || held.itemsize() != 1)
        wrong_dtype(held, "missing", "a bool array or None");
    // A strided mask such as flags[::2] is copied, because the kernels step through the flags byte
    // by byte. The copy replaces the original in `held`, which keeps it alive.
    if (!(held.flags() & py::array::c_style)) held = ensured(py::array::ensure(held, py::array::c_style));
    check_rows(held, n, "missing");
    return static_cast<const std::uint8_t*>(held.data());
}

// A one-dimensional, contiguous float64 or int64 array, taken without conversion (an unaligned
// one is copied as it is).
py::array number_column(const py::array& values, const std::string& name) {
    // Called for its check alone; the length is read again by the callers.
    length_1d(values, name);
    // Other number types, float32 or a byte-swapped float64 for instance, are refused rather than
    // converted. A strided array is refused too, where missing_flags would copy it.
    const bool known = holds<double>(values) || holds<std::int64_t>(values);
    if (!known || !(values.flags() & py::array::c_style))
        wrong_dtype(values, name, "a contiguous array of float64 or int64");
    // The result may be a copy, so callers must take their data pointer from the returned array
    // and not from the one passed in.
    return aligned_array(values);
}

// Builds Python objects, so the GIL must be held. When the summary is marked `many`, both
// "distinct" and "counts" are None, so the two keys are present in either case and agree with each
// other.
template <class T>
py::dict summary_dict(const ColumnSummary<T>& summary) {
    py::dict result;
    result["present"] = summary.present;
    result["nan"] = summary.nan;
    result["negative_infinite"] = summary.negative_infinite;
    result["positive_infinite"] = summary.positive_infinite;
    result["finite"] = summary.finite;
    result["low"] = summary.low;
    result["high"] = summary.high;
    if (summary.many) {
        result["distinct"] = py::none();
        result["counts"] = py::none();
    } else {
        result["distinct"] = to_array(summary.distinct);
        result["counts"] = to_array(summary.counts);
    }
    return result;
}

// T must match the dtype of `values`, because the buffer is reinterpreted as T. The
// summarize_column binding picks it from the dtype's kind after number_column has narrowed the
// choice to float64 and int64.
template <class T>
py::dict summarize_numbers(const py::array& values, std::size_t n, const std::uint8_t* missing,
                           std::size_t max_distinct) {
    const T* data = static_cast<const T*>(values.data());
    ColumnSummary<T> summary;
    {
        py::gil_scoped_release release;
        summary = summarize_column(data, missing, n, max_distinct);
    }
    return summary_dict(summary);
}

// Returns a plain vector rather than a NumPy array because the GIL stays released until the
// function ends; the caller makes the array once it is held again. As in summarize_numbers, T must
// match the dtype.
template <class T>
std::vector<std::int64_t> count_right_closed(const py::array& values, std::size_t n,
                                             const std::uint8_t* missing, const std::int64_t* weights,
                                             const RightClosedBins& bins) {
    const T* data = static_cast<const T*>(values.data());
    py::gil_scoped_release release;
    return right_closed_counts(data, missing, weights, n, bins);
}

// Whether an element of an object column stands for a missing value: None,
// a float NaN or the given marker (such as pandas.NA).
bool is_missing_entry(PyObject* item, PyObject* marker) {
    // The marker is compared by identity. An == on Python objects could run arbitrary code, and
    // for pandas.NA it would not even give a bool.
    return item == marker || is_missing_object(item);
}

// The addresses of an object column's elements, as keys; a strided column is
// copied into `copied` first.
const std::uint64_t* object_keys(const ObjectColumn& column, const py::array& values,
                                 std::vector<std::uint64_t>& copied) {
    static_assert(sizeof(PyObject*) == sizeof(std::uint64_t), "object keys are 64-bit addresses");
    // A contiguous column lends its own buffer as the keys without a copy, so the keys can change
    // if another thread writes to the array while the GIL is released. The text_counts binding
    // checks for this afterwards.
    if (values.flags() & py::array::c_style) return static_cast<const std::uint64_t*>(values.data());
    // The caller owns `copied`, as the returned pointer leads into it and must stay valid after
    // this function returns.
    copied.resize(column.size());
    for (std::size_t i = 0; i < column.size(); ++i)
        copied[i] = reinterpret_cast<std::uintptr_t>(column[i]);
    return copied.data();
}

}  // namespace

// The bindings share one pattern: arguments are checked and viewed with the GIL held, the longer
// kernels run without it, and results become Python objects after it is taken back. Checks that
// raise Python errors therefore belong before the release. Arguments typed Floats are converted to
// contiguous float64, whereas Exact and Codes with noconvert refuse another dtype.
void register_binning(py::module_& m) {
    def_factorize<double>(m, "factorize_float");
    def_factorize<std::int64_t>(m, "factorize_int");
    m.def(
        "factorize_text",
        [](const py::array& values) -> py::object {
            std::vector<std::string_view> views;
            // A wrong shape or dtype raises from ObjectColumn, whereas an unsuitable element
            // yields None. The column may be a temporary, since the views point into the str
            // objects and not into it.
            if (!text_views(ObjectColumn(values, "values"), views)) return py::none();
            return factorized(views.data(), views.size());
        },
        py::arg("values"),
        "Codes of texts in order of first appearance (-1 for None and NaN) and each code's "
        "first position; None when an element is neither a text nor missing.");

    // For example raw = [2, 0, -1, 1] with key_of = [5, 5, 3] stands for the keys 3, 5, missing,
    // 5. That gives the codes [0, 1, -1, 1] and the first positions [0, 1]: raw codes 0 and 1
    // share a key and so a code.
    m.def(
        "recode_in_order",
        [](const py::array& given, const Codes& key_of, std::int64_t n_keys) -> py::tuple {
            const std::size_t n = length_1d(given, "raw");
            const py::dtype dtype = given.dtype();
            // The kind is 'i' for byte-swapped integers too, so the byte order needs a test of its
            // own; without it the kernel would read their bytes in the wrong order.
            if (dtype.kind() != 'i' || !(given.flags() & py::array::c_style) || !dtype.attr("isnative").cast<bool>())
                wrong_dtype(given, "raw", "a contiguous array of int8, int16, int32 or int64");
            const py::array raw = aligned_array(given);
            const View<std::int64_t> table = view_1d(key_of, "key_of");
            const std::size_t k = count_of(n_keys, 0, "n_keys");
            // Signed NumPy integers are 1, 2, 4 or 8 bytes wide, so the default case is int64.
            switch (dtype.itemsize()) {
                case 1: return recoded<std::int8_t>(raw, n, table, k);
                case 2: return recoded<std::int16_t>(raw, n, table, k);
                case 4: return recoded<std::int32_t>(raw, n, table, k);
                default: return recoded<std::int64_t>(raw, n, table, k);
            }
        },
        py::arg("raw"), py::arg("key_of").noconvert(), py::arg("n_keys"),
        "Codes in order of first appearance (-1 for missing) of rows given as codes into a table of "
        "keys: row i stands for key key_of[raw[i]] (-1 a missing key; a negative raw code is missing). "
        "Returns the codes and each code's first position.");

    m.def(
        "summarize_column",
        [](const py::array& given, const py::object& missing, std::int64_t max_distinct) {
            const py::array values = number_column(given, "values");
            const std::size_t n = static_cast<std::size_t>(values.shape(0));
            // Declared at this level so that the mask, or its contiguous copy, lives until the
            // kernel has finished with `flags`.
            py::array held;
            const std::uint8_t* flags = missing_flags(missing, n, held);
            const std::size_t limit = distinct_limit(max_distinct, n);
            // number_column lets through float64 and int64 alone, so the kind is enough to tell
            // them apart.
            if (values.dtype().kind() == 'f') return summarize_numbers<double>(values, n, flags, limit);
            return summarize_numbers<std::int64_t>(values, n, flags, limit);
        },
        py::arg("values"), py::arg("missing") = py::none(), py::arg("max_distinct") = 100,
        "One pass over float64 or int64 values (missing where `missing` is set, or NaN): counts of "
        "the present values, NaN, infinities and finite values, the finite low and high, and the "
        "distinct values with their counts, in no particular order (None beyond max_distinct).");
    // With edges 0, 1, 2 the values 0, 1, 1.5 and 3 count as [2, 1]: 0 belongs to the first bin as
    // its lowest edge, 1 closes that bin, and 3 lies outside. With clamp the 3 goes to the last
    // bin, giving [2, 2]. With halve they become 0, 0.5, 0.75 and 1.5, giving [3, 1].
    m.def(
        "right_closed_counts",
        [](const py::array& given, const Floats& edges, const py::object& missing,
           const py::object& weights, bool halve, bool clamp) {
            const py::array values = number_column(given, "values");
            const std::size_t n = static_cast<std::size_t>(values.shape(0));
            const View<double> ve = view_1d(edges, "edges");
            py::array held;
            const std::uint8_t* flags = missing_flags(missing, n, held);
            // Owns the weights beyond the block that checks them; `counts_of` points into this
            // array and stays null when no weights are given.
            py::array held_weights;
            const std::int64_t* counts_of = nullptr;
            if (!weights.is_none()) {
                if (!py::isinstance<py::array>(weights)) wrong_type("weights", "an int64 array or None", type_text(weights));
                held_weights = number_column(py::reinterpret_borrow<py::array>(weights), "weights");
                // number_column accepts float64 as well, so int64 has to be demanded separately
                // before the buffer is read as such.
                if (!holds<std::int64_t>(held_weights)) wrong_dtype(held_weights, "weights", "an int64 array or None");
                check_rows(held_weights, n, "weights");
                counts_of = static_cast<const std::int64_t*>(held_weights.data());
            }
            // The bins carry a pointer to the edges, not a copy; the `edges` argument keeps that
            // memory alive for the whole call.
            const RightClosedBins bins{ve.data, ve.size, halve, clamp};
            std::vector<std::int64_t> counts =
                values.dtype().kind() == 'f'
                    ? count_right_closed<double>(values, n, flags, counts_of, bins)
                    : count_right_closed<std::int64_t>(values, n, flags, counts_of, bins);
            return to_array(counts);
        },
        py::arg("values"), py::arg("edges"), py::arg("missing") = py::none(),
        py::arg("weights") = py::none(), py::arg("halve") = false, py::arg("clamp") = false,
        "Counts of the finite values per right-closed bin, as pandas.cut(values, edges, "
        "include_lowest=True) tallies them; with halve the values are halved first, with clamp "
        "values outside the edges go to the first or last bin.");
    // Counting takes two passes: first by object address, then by text over the distinct objects.
    // If rows 0 and 3 hold one "a" object, row 2 another "a" and row 1 a "b", the first pass finds
    // three objects counted 2, 1 and 1. The second merges them into "a" (first 0, count 3) and "b"
    // (first 1, count 1).
    m.def(
        "text_counts",
        [](const py::array& values, const py::object& missing_marker) -> py::object {
            const ObjectColumn column(values, "values");
            std::vector<std::uint64_t> copied;
            const std::uint64_t* keys = object_keys(column, values, copied);
            KeyCounts found;
            {
                py::gil_scoped_release release;
                found = key_counts(keys, column.size());
            }
            // Each distinct object is looked at with the GIL held; it must still stand at its first
            // position, so the array holds it (the array could be changed while it was read). The
            // objects are held until the texts are counted.
            std::vector<py::object> held;
            // One view per distinct object, at the same index as its key. Missing entries are
            // skipped by the loop and keep the default view, whose null data marks them as
            // missing.
            std::vector<std::string_view> views(found.keys.size());
            held.reserve(found.keys.size());
            for (std::size_t k = 0; k < found.keys.size(); ++k) {
                PyObject* item = column[static_cast<std::size_t>(found.first[k])];
                // The addresses are compared before the object is touched: a key gathered without
                // the GIL may belong to an object that is gone by now, while `item` was just read
                // from the array.
                if (reinterpret_cast<std::uintptr_t>(item) != found.keys[k])
                    throw std::runtime_error("the array of values was changed while its texts were counted");
                // Subclasses of str are not accepted here, unlike in factorize_text, and make the
                // whole call return None.
                if (PyUnicode_CheckExact(item)) {
                    if (!text_view(item, views[k])) return py::none();  // no UTF-8 form (a lone surrogate)
                    // This reference keeps the object, and with it the UTF-8 bytes its view points
                    // to, alive while the GIL is released below.
                    held.push_back(py::reinterpret_borrow<py::object>(item));
                } else if (!is_missing_entry(item, missing_marker.ptr())) {
                    return py::none();
                }
            }
            KeyCounts texts;
            {
                py::gil_scoped_release release;
                texts = text_counts(found, views.data());
            }
            return py::make_tuple(to_array(texts.first), to_array(texts.counts));
        },
        py::arg("values"), py::arg("missing_marker"),
        "Per distinct text of an object array, in order of first appearance, its first position and "
        "its count; None, NaN and missing_marker are missing. None when an element is neither a "
        "text (exactly str) nor missing.");

    // There is one level more than there are bins: bins = 4 gives 0, 25, 50, 75, 100.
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

    // bins = 4 from 0 to 2 gives the five edges 0, 0.5, 1, 1.5, 2.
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
            // Must come before the GIL is released, as a count too large for memory sets a Python
            // MemoryError. The samples a and b may differ in length, so their sizes are not
            // compared.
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
    // Strictly below means that a value equal to an edge does not count it: with edges 1, 2, 3 the
    // value 2 gives 1.0 and 2.5 gives 2.0.
    m.def(
        "edges_below",
        [](const Floats& x, const Floats& edges) {
            const View<double> vx = view_1d(x, "x");
            const View<double> ve = view_1d(edges, "edges");
            // The kernel writes straight into the result, one double per value, so no vector has
            // to be copied afterwards.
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

    // Bins are closed on the left here, in contrast to right_closed_counts, and the last one on
    // both sides: with edges 0, 1, 2 the values 1 and 2 both fall in the second bin.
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

    // With edges 0, 1, 2 the values 0.5, 2, 3 and NaN give the bins 0, 1, -1 and -2.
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

    // With n_codes = 3 the codes [0, 2, -1, 2] give the counts [1, 0, 2].
    m.def(
        "code_counts",
        [](const Codes& codes, std::int64_t n_codes) {
            const View<std::int64_t> vc = view_1d(codes, "codes");
            const std::size_t k = count_of(n_codes, 0, "n_codes");
            // The table's size comes from a number the caller passes and not from the length of an
            // array, so it is checked against memory before anything is allocated.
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
            // Stays released until the lambda returns. The result is a plain double, which
            // pybind11 turns into a Python float after the guard has taken the GIL back.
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
            // The kernel receives a single size for both arrays, so a shorter q would be read past
            // its end without this check.
            check_same_length(vp, vq, "p", "q");
            py::gil_scoped_release release;
            return jensen_shannon(vp.data, vq.data, vp.size, block);
        },
        py::arg("p"), py::arg("q"), py::arg("block") = 0,
        "Jensen-Shannon distance (natural logarithm), as scipy's jensenshannon.");
}

}  // namespace vaxo::bindings
