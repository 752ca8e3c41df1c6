// Bindings of the checksum kernels.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/checksum.hpp"
#include "vaxo/parallel.hpp"

namespace py = pybind11;

namespace vaxo::bindings {

namespace {

std::string column_name(std::size_t index) { return "columns[" + std::to_string(index) + "]"; }

ChecksumColumn array_view(const py::array& arr, std::size_t index) {
    const py::dtype dtype = arr.dtype();
    ChecksumColumn view{CellKind::Int64, static_cast<const char*>(arr.data()), arr.strides(0), 0};
    if (dtype.equal(py::dtype::of<std::int64_t>())) {
        view.kind = CellKind::Int64;
    } else if (dtype.equal(py::dtype::of<std::uint64_t>())) {
        view.kind = CellKind::UInt64;
    } else if (dtype.equal(py::dtype::of<bool>())) {
        view.kind = CellKind::Bool;
    } else if (dtype.equal(py::dtype::of<double>())) {
        view.kind = CellKind::Float64;
    } else if (dtype.kind() == 'S') {
        view.kind = CellKind::Bytes;
        view.width = static_cast<std::size_t>(dtype.itemsize());
    } else {
        wrong_dtype(arr, column_name(index),
                    "an int64, uint64, bool, float64 or fixed-width bytes array in native byte "
                    "order, or a sequence of objects");
    }
    return view;
}

// The code units of a Python str, read in place.
TextCell text_cell(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) != 0) throw py::error_already_set();
#endif
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const void* data = PyUnicode_DATA(text);
    if (PyUnicode_IS_ASCII(text)) return {data, length, TextUnits::Utf8};
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return {data, length, TextUnits::Latin1};
        case PyUnicode_2BYTE_KIND:
            return {data, length, TextUnits::Ucs2};
        default:
            return {data, length, TextUnits::Ucs4};
    }
}

// A column of Python objects written as their str(). Rows are taken a block
// at a time: each cell points into a str object (the value itself or its
// str()), whose reference is held until the block is released, so the texts
// stay alive and unchanged while the GIL is released, whatever other threads
// do to the column meanwhile.
class ObjectTexts {
public:
    ObjectTexts(const py::handle& values, std::size_t index, std::size_t n_rows) : index_(index) {
        if (py::isinstance<py::array>(values)) {
            array_ = std::make_unique<ObjectColumn>(py::reinterpret_borrow<py::array>(values), column_name(index));
            check_rows(array_->size(), n_rows, column_name(index));
        } else {
            const std::string message = "The '" + column_name(index) +
                                        "' argument must be an array or a sequence of objects";
            sequence_ = py::reinterpret_steal<py::object>(PySequence_Fast(values.ptr(), message.c_str()));
            if (!sequence_) throw py::error_already_set();
            check_rows(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence_.ptr())), n_rows,
                       column_name(index));
        }
    }
    ObjectTexts(const ObjectTexts&) = delete;
    ObjectTexts& operator=(const ObjectTexts&) = delete;
    ~ObjectTexts() { release(); }

    // Takes rows [first, first + count); the GIL must be held. The items
    // are held before any str() runs, as str() may run code that changes
    // the column.
    void take(std::size_t first, std::size_t count) {
        release();
        held_.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
            PyObject* item = this->item(first + r);
            Py_INCREF(item);
            held_[r] = item;
        }
        cells_.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
            PyObject* item = held_[r];
            if (!PyUnicode_CheckExact(item)) {
                // Exactly what str(item) returns.
                PyObject* text = PyObject_Str(item);
                if (text == nullptr) throw py::error_already_set();
                held_[r] = text;
                Py_DECREF(item);
            }
            cells_[r] = text_cell(held_[r]);
        }
    }

    // Drops the references of the rows taken; the GIL must be held.
    void release() {
        for (PyObject* text : held_) Py_DECREF(text);
        held_.clear();
    }

    ChecksumColumn view() const {
        return {CellKind::Text, reinterpret_cast<const char*>(cells_.data()),
                static_cast<std::ptrdiff_t>(sizeof(TextCell)), 0};
    }

    std::size_t index() const { return index_; }

    // Raises the error Python gives when encoding the text of a taken row.
    [[noreturn]] void raise_encoding_error(std::size_t row, const std::string& message) const {
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(held_.at(row), &size) == nullptr) throw py::error_already_set();
        throw std::invalid_argument(message);
    }

private:
    PyObject* item(std::size_t row) const {
        if (array_) return (*array_)[row];
        return PySequence_Fast_ITEMS(sequence_.ptr())[row];
    }

    std::size_t index_;
    std::unique_ptr<ObjectColumn> array_;
    py::object sequence_;
    std::vector<TextCell> cells_;
    std::vector<PyObject*> held_;
};

// Cells of object columns held at once, which bounds the rows of a block.
constexpr std::size_t kHeldCells = std::size_t{1} << 19;

std::string checksum(const py::list& columns, std::size_t n_rows, std::size_t threads) {
    std::vector<ChecksumColumn> views;
    std::vector<py::array> arrays;
    // Declared before the GIL is released below, so released after it is taken back.
    std::vector<std::unique_ptr<ObjectTexts>> objects;
    std::size_t index = 0;
    for (const py::handle item : columns) {
        if (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).dtype().kind() != 'O') {
            const auto arr = py::reinterpret_borrow<py::array>(item);
            check_rows(arr, n_rows, column_name(index));
            views.push_back(array_view(arr, index));
            arrays.push_back(arr);
        } else {
            objects.push_back(std::make_unique<ObjectTexts>(item, index, n_rows));
            views.push_back({CellKind::Text, nullptr, 0, 0});
        }
        ++index;
    }
    const std::size_t block = objects.empty() ? std::max<std::size_t>(n_rows, 1)
                                              : std::max<std::size_t>(kHeldCells / objects.size(), 4096);
    std::vector<ChecksumColumn> block_views = views;
    HashSum total;
    for (std::size_t first = 0; first < n_rows; first += block) {
        const std::size_t count = std::min(block, n_rows - first);
        for (auto& column : objects) {
            column->take(first, count);
            block_views[column->index()] = column->view();
        }
        for (std::size_t c = 0; c < views.size(); ++c) {
            if (views[c].kind != CellKind::Text)
                block_views[c].data = views[c].data + static_cast<std::ptrdiff_t>(first) * views[c].stride;
        }
        const std::size_t workers = threads ? threads : worker_count(count, 2048);
        try {
            py::gil_scoped_release release;
            total += rows_hash_sum(block_views, count, workers);
        } catch (const UnencodableText& error) {
            for (auto& column : objects)
                if (column->index() == error.column) column->raise_encoding_error(error.row, error.what());
            throw;
        }
    }
    return hex_text(total);
}

}  // namespace

void register_checksum(py::module_& m) {
    m.def("frame_checksum", &checksum, py::arg("columns"), py::arg("n_rows"), py::arg("threads") = 0,
          "Sum modulo 2**128 of the MD5 values of the rows' texts, as lowercase hex.\n\n"
          "A row's text joins its cells with '|'. Each column is an int64, uint64,\n"
          "bool or float64 array (written as Python's str writes those values), a\n"
          "fixed-width bytes array of UTF-8 text, or a sequence of objects written\n"
          "with str().\n"
          "threads=0 uses every core.");
}

}  // namespace vaxo::bindings
