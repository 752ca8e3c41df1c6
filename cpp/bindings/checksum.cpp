// Bindings of the checksum kernels.
#include <cstdint>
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

// Columns the kernel reads, with the Python objects that own their memory.
struct Columns {
    std::vector<ChecksumColumn> views;
    std::vector<py::object> owners;
    std::vector<std::vector<TextCell>> texts;
};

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

void add_array(Columns& cols, const py::array& arr, std::size_t index, std::size_t n_rows) {
    check_rows(arr, n_rows, column_name(index));
    cols.views.push_back(array_view(arr, index));
    cols.owners.push_back(arr);
}

// Reads a sequence of objects as the UTF-8 of their str(); a tuple copy and
// the kept str() results stay alive and unchanged while the GIL is released.
void add_objects(Columns& cols, const py::handle& seq, std::size_t index, std::size_t n_rows) {
    auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(seq.ptr()));
    if (!items) throw py::error_already_set();
    check_rows(items.size(), n_rows, column_name(index));
    std::vector<TextCell> cells(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_CheckExact(item)) {
            // Exactly what str(item) returns.
            auto text = py::reinterpret_steal<py::object>(PyObject_Str(item));
            if (!text) throw py::error_already_set();
            item = text.ptr();
            cols.owners.push_back(std::move(text));
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) throw py::error_already_set();
        cells[i] = {data, static_cast<std::size_t>(size)};
    }
    cols.texts.push_back(std::move(cells));
    cols.views.push_back({CellKind::Text, reinterpret_cast<const char*>(cols.texts.back().data()),
                          static_cast<std::ptrdiff_t>(sizeof(TextCell)), 0});
    cols.owners.push_back(std::move(items));
}

std::string checksum(const py::list& columns, std::size_t n_rows, std::size_t threads) {
    Columns cols;
    cols.texts.reserve(columns.size());
    std::size_t index = 0;
    for (const py::handle item : columns) {
        if (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).dtype().kind() != 'O') {
            add_array(cols, py::reinterpret_borrow<py::array>(item), index, n_rows);
        } else {
            add_objects(cols, item, index, n_rows);
        }
        ++index;
    }
    std::size_t workers = threads ? threads : worker_count(n_rows, 2048);
    py::gil_scoped_release release;
    return frame_checksum(cols.views, n_rows, workers);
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
