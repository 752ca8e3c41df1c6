// Bindings of the checksum kernels.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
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

// The UTF-8 of a Python str: an ASCII text's own bytes, else the UTF-8 form
// Python makes once and keeps with the text (so a text that many rows hold
// is encoded once).
TextCell text_cell(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// Copies of short texts, each in kPaddedTextMax bytes of its own, so that
// a cell may be read whole (ChecksumColumn::padded). The copies stay put as
// long as the ShortTexts (at most kPaddedTextMax bytes a row).
class ShortTexts {
public:
    // The cell of a str object: a short text copied, a longer one read where the object holds it.
    TextCell cell_of(PyObject* text) {
        const TextCell cell = text_cell(text);
        return cell.size <= kPaddedTextMax ? copy(cell) : cell;
    }

    TextCell copy(const TextCell& text) {
        if (chunks_.empty() || used_ == kChunk) {
            // Not cleared: the bytes past a text are copied along but never hashed.
            chunks_.emplace_back(new char[kChunk * kPaddedTextMax]);
            used_ = 0;
        }
        char* place = chunks_.back().get() + kPaddedTextMax * used_++;
        std::memcpy(place, text.data, text.size);
        return {place, text.size};
    }

private:
    static constexpr std::size_t kChunk = 4096;  // texts a chunk holds
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t used_ = 0;
};

// A column given as codes and their texts: (codes, texts, missing text), the codes signed integers
// (int8 to int64) within [-1, len(texts)), each cell written as the str() of texts[code] and code -1
// as the missing text. The table of the texts' UTF-8 is made once, with the GIL: short texts copied
// (ShortTexts), longer ones read in their str objects, which it holds.
class CodedTexts {
public:
    CodedTexts(const py::handle& given, std::size_t index, std::size_t n_rows) {
        const std::string name = column_name(index);
        const auto triple = py::reinterpret_borrow<py::tuple>(given);
        if (triple.size() != 3 || !py::isinstance<py::array>(triple[0]) || !py::isinstance<py::str>(triple[2]))
            wrong_type(name, "an array, a sequence of objects or a triple of codes, texts and a text",
                       type_text(given));
        codes_ = py::reinterpret_borrow<py::array>(triple[0]);
        const py::dtype dtype = codes_.dtype();
        if (dtype.equal(py::dtype::of<std::int8_t>()) || dtype.equal(py::dtype::of<std::int16_t>()) ||
            dtype.equal(py::dtype::of<std::int32_t>()) || dtype.equal(py::dtype::of<std::int64_t>())) {
            width_ = static_cast<std::size_t>(dtype.itemsize());
        } else {
            wrong_dtype(codes_, name + "[0]", "an array of signed integer codes (int8 to int64) in native byte order");
        }
        check_rows(codes_, n_rows, name + "[0]");
        // Every text is held before any str() runs, which may change the sequence.
        const std::string message = "The '" + name + "[1]' argument must be a sequence of objects";
        const auto items = py::reinterpret_steal<py::object>(PySequence_Fast(triple[1].ptr(), message.c_str()));
        if (!items) throw py::error_already_set();
        std::vector<py::object> texts;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            texts.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        for (py::object& text : texts) {
            if (!PyUnicode_CheckExact(text.ptr())) text = py::reinterpret_steal<py::object>(PyObject_Str(text.ptr()));
            if (!text) throw py::error_already_set();
            cells_.push_back(short_texts_.cell_of(text.ptr()));
        }
        held_ = std::move(texts);
        held_.push_back(py::reinterpret_borrow<py::object>(triple[2]));
        cells_.push_back(short_texts_.cell_of(held_.back().ptr()));
        const ChecksumColumn column = view();
        const std::size_t row = first_code_out_of_range(column, n_rows);
        if (row < n_rows)
            throw py::value_error("The '" + name + "[0]' argument holds the code " +
                                  std::to_string(code_at(column, row)) + " at row " + std::to_string(row) +
                                  ": codes are -1 (missing) or the positions of " + std::to_string(column.n_texts) +
                                  " texts.");
    }

    // The column's view for the hashing, codes from row 0.
    ChecksumColumn view() const {
        ChecksumColumn view{CellKind::Coded, static_cast<const char*>(codes_.data()), codes_.strides(0), width_};
        view.padded = true;
        view.texts = cells_.data();
        view.n_texts = cells_.size() - 1;
        return view;
    }

private:
    py::array codes_;
    std::size_t width_ = 0;
    std::vector<py::object> held_;  // the texts (each a str) and the missing text
    ShortTexts short_texts_;
    std::vector<TextCell> cells_;   // of the texts, then of the missing text
};

// A column of Python objects written as their str(). Rows are taken a block
// at a time into one of two slots, on the calling thread with the GIL, and
// read by the workers without it: every text a cell points into is kept
// alive and unchanged, whatever other threads do to the column meanwhile,
// until the slot takes its next block (the workers are done with it then).
//
// A short text is copied (ShortTexts), a longer one read in its str object,
// which is held. Columns repeat their texts: a table of the texts met last
// (str objects, no subclass, each held by the table) answers a repeated one
// without touching it.
class ObjectTexts {
public:
    ObjectTexts(const py::handle& values, std::size_t index, std::size_t n_rows)
        : values_(py::reinterpret_borrow<py::object>(values)), name_(column_name(index)), n_rows_(n_rows) {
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
    // The GIL must be held.
    ~ObjectTexts() {
        for (Slot& slot : slots_) release(slot);
        for (const Known& known : known_) Py_XDECREF(known.text);
    }

    // Takes rows [first, first + count) into `slot`, dropping what it held;
    // the GIL must be held.
    void take(int slot_index, std::size_t first, std::size_t count) {
        Slot& slot = slots_[slot_index];
        release(slot);
        // A list is read in place, and the str() of an item or another thread
        // between blocks may have shortened it.
        if (!array_ && static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence_.ptr())) != n_rows_)
            throw std::runtime_error("The '" + name_ + "' argument changed its length while it was read");
        slot.cells.resize(count);
        // A row holds its item and a text it drops from the table at most:
        // pushing either never fails.
        slot.held.reserve(2 * count);
        // Texts (str objects), the usual cells, are taken in one pass that
        // runs no Python code.
        std::size_t r = 0;
        for (; r < count; ++r) {
            PyObject* item = this->item(first + r);
            Known& known = known_[known_place(item)];
            if (known.text == item) {
                slot.cells[r] = known.cell;
            } else {
                if (!PyUnicode_CheckExact(item)) break;
                slot.cells[r] = add_known(slot, known, item);
            }
        }
        if (r == count) return;
        // Other objects are written as their str(), which may run code that
        // changes the column: every item left is held before any str() runs.
        const std::size_t rest = slot.held.size();
        for (std::size_t i = r; i < count; ++i) {
            PyObject* item = this->item(first + i);
            Py_INCREF(item);
            slot.held.push_back(item);
        }
        for (std::size_t i = r; i < count; ++i) {
            PyObject* item = slot.held[rest + i - r];
            if (PyUnicode_CheckExact(item)) {
                slot.cells[i] = known_cell(slot, item);
                continue;
            }
            // Exactly what str(item) returns, held in the item's place.
            PyObject* text = PyObject_Str(item);
            if (text == nullptr) throw py::error_already_set();
            slot.held[rest + i - r] = text;
            Py_DECREF(item);
            // A str subclass stays out of the table: met as a cell, its own str() runs.
            slot.cells[i] = PyUnicode_CheckExact(text) ? known_cell(slot, text) : short_texts_.cell_of(text);
        }
    }

    // The cells of the rows a slot took.
    const char* data(int slot_index) const { return reinterpret_cast<const char*>(slots_[slot_index].cells.data()); }

private:
    struct Slot {
        std::vector<TextCell> cells;
        std::vector<PyObject*> held;
    };

    // A text met before (held here) and its cell.
    struct Known {
        PyObject* text = nullptr;
        TextCell cell = {nullptr, 0};
    };
    static constexpr int kKnownBits = 14;

    static std::size_t known_place(PyObject* text) {
        // Fibonacci hashing: the high bits of the product mix every bit of the address.
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(text) * 0x9e3779b97f4a7c15u) >>
                                        (64 - kKnownBits));
    }

    // The cell of a str object, from the table when the text is in it, else
    // made by add_known.
    TextCell known_cell(Slot& slot, PyObject* text) {
        Known& known = known_[known_place(text)];
        return known.text == text ? known.cell : add_known(slot, known, text);
    }

    // Makes the cell of a str object (a short text copied) and puts it in
    // the table at `known`, held by the table. The text it replaces there may
    // be in cells of both slots: the slot being filled holds it until its
    // next block, when the other's block is done too.
    TextCell add_known(Slot& slot, Known& known, PyObject* text) {
        const TextCell cell = short_texts_.cell_of(text);
        Py_INCREF(text);
        if (known.text != nullptr) slot.held.push_back(known.text);
        known = {text, cell};
        return cell;
    }

    static void release(Slot& slot) {
        for (PyObject* text : slot.held) Py_DECREF(text);
        slot.held.clear();
    }

    PyObject* item(std::size_t row) const {
        if (array_) return (*array_)[row];
        return PySequence_Fast_ITEMS(sequence_.ptr())[row];
    }

    py::object values_;  // keeps the column alive whatever is done to the list of columns
    std::string name_;
    std::size_t n_rows_;
    std::unique_ptr<ObjectColumn> array_;
    py::object sequence_;
    Slot slots_[2];
    std::vector<Known> known_ = std::vector<Known>(std::size_t{1} << kKnownBits);
    ShortTexts short_texts_;
};

// Cells of object columns one block takes, which bounds the rows of a block.
constexpr std::size_t kBlockCells = std::size_t{1} << 19;

// The rows of a frame's columns, a block at a time: array columns are
// views of their arrays, object columns are taken on the calling thread
// with the GIL while the workers hash the block before.
class FrameBlocks : public RowBlocks {
public:
    FrameBlocks(std::vector<ChecksumColumn> views, std::vector<ObjectTexts*> objects, std::size_t n_rows)
        : views_(std::move(views)), objects_(std::move(objects)), n_rows_(n_rows) {
        std::size_t object_columns = 0;
        for (const ObjectTexts* column : objects_) object_columns += column != nullptr ? 1 : 0;
        block_ = object_columns == 0 ? std::max<std::size_t>(n_rows, 1)
                                     : std::max<std::size_t>(kBlockCells / object_columns, 4096);
    }

    std::size_t fill(int slot, std::vector<ChecksumColumn>& columns) override {
        if (next_ >= n_rows_) return 0;
        const std::size_t first = next_;
        const std::size_t count = std::min(block_, n_rows_ - first);
        columns = views_;
        py::gil_scoped_acquire gil;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            ChecksumColumn& view = columns[c];
            if (ObjectTexts* column = objects_[c]) {
                column->take(slot, first, count);
                view.data = column->data(slot);
                view.stride = static_cast<std::ptrdiff_t>(sizeof(TextCell));
                view.padded = true;
            } else {
                view.data += static_cast<std::ptrdiff_t>(first) * view.stride;
            }
            if (view.missing != nullptr) view.missing += first;
        }
        next_ += count;
        return count;
    }

private:
    std::vector<ChecksumColumn> views_;
    std::vector<ObjectTexts*> objects_;
    std::size_t n_rows_;
    std::size_t block_;
    std::size_t next_ = 0;
};

// Marks the cells of column `index` that `given` (a pair of a bool array,
// true where the cell is missing, and the text of a missing cell) says are
// missing; None leaves the column without missing cells.
void add_missing(ChecksumColumn& view, const py::handle& given, std::size_t index, std::size_t n_rows,
                 std::vector<py::object>& owners) {
    if (given.is_none()) return;
    const std::string name = "missing[" + std::to_string(index) + "]";
    if (!py::isinstance<py::tuple>(given) || py::len(given) != 2)
        wrong_type(name, "None or a pair of a bool array and a text", type_text(given));
    const auto pair = py::reinterpret_borrow<py::tuple>(given);
    if (!py::isinstance<py::array>(pair[0]) || !py::isinstance<py::str>(pair[1]))
        wrong_type(name, "None or a pair of a bool array and a text", type_text(pair[0]));
    const auto mask = py::reinterpret_borrow<py::array>(pair[0]);
    if (!holds<bool>(mask) || !(mask.flags() & py::array::c_style))
        wrong_dtype(mask, name, "a contiguous bool array");
    check_rows(mask, n_rows, name);
    view.missing_text = text_cell(pair[1].ptr());
    view.missing = static_cast<const std::uint8_t*>(mask.data());
    owners.push_back(pair);
}

py::object checksum(const py::list& columns, std::size_t n_rows, std::size_t threads, const py::object& missing,
                    bool floats_seen) {
    std::vector<ChecksumColumn> views;
    std::vector<py::object> owners;
    // Declared before the GIL is released below, so released after it is taken back.
    std::vector<std::unique_ptr<ObjectTexts>> objects;
    std::vector<ObjectTexts*> object_of;
    std::vector<std::unique_ptr<CodedTexts>> coded;
    std::size_t index = 0;
    for (const py::handle item : columns) {
        if (py::isinstance<py::tuple>(item)) {
            coded.push_back(std::make_unique<CodedTexts>(item, index, n_rows));
            views.push_back(coded.back()->view());
            object_of.push_back(nullptr);
        } else if (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).dtype().kind() != 'O') {
            const auto arr = py::reinterpret_borrow<py::array>(item);
            check_rows(arr, n_rows, column_name(index));
            views.push_back(array_view(arr, index));
            owners.push_back(arr);
            object_of.push_back(nullptr);
        } else {
            objects.push_back(std::make_unique<ObjectTexts>(item, index, n_rows));
            views.push_back({CellKind::Text, nullptr, 0, 0});
            object_of.push_back(objects.back().get());
        }
        ++index;
    }
    if (!missing.is_none()) {
        if (!py::isinstance<py::list>(missing)) wrong_type("missing", "None or a list", type_text(missing));
        const auto given = py::reinterpret_borrow<py::list>(missing);
        check_rows(given.size(), views.size(), "missing");
        for (std::size_t c = 0; c < views.size(); ++c) add_missing(views[c], given[c], c, n_rows, owners);
    }
    std::vector<CellKind> kinds;
    for (const ChecksumColumn& view : views) kinds.push_back(view.kind);
    FrameBlocks blocks(std::move(views), std::move(object_of), n_rows);
    const std::size_t workers = threads ? threads : worker_count(n_rows, 2048);
    HashSum total;
    std::vector<FloatsSeen> seen;
    {
        py::gil_scoped_release release;
        total = blocks_hash_sum(blocks, n_rows, workers, Vectors::Widest, floats_seen ? &seen : nullptr);
    }
    if (!floats_seen) return py::str(hex_text(total));
    py::list read;
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        if (kinds[c] != CellKind::Float64) {
            read.append(py::none());
            continue;
        }
        const FloatsSeen column = c < seen.size() ? seen[c] : FloatsSeen{};
        const double nan = std::numeric_limits<double>::quiet_NaN();
        read.append(py::make_tuple(column.valid, column.valid ? column.low : nan, column.valid ? column.high : nan,
                                   column.zeros));
    }
    return py::make_tuple(hex_text(total), read);
}

}  // namespace

void register_checksum(py::module_& m) {
    m.def("frame_checksum", &checksum, py::arg("columns"), py::arg("n_rows"), py::arg("threads") = 0,
          py::arg("missing") = py::none(), py::arg("floats_seen") = false,
          "Sum modulo 2**128 of the MD5 values of the rows' texts, as lowercase hex.\n\n"
          "A row's text joins its cells with '|'. Each column is an int64, uint64,\n"
          "bool or float64 array (written as Python's str writes those values), a\n"
          "fixed-width bytes array of UTF-8 text, a sequence of objects written\n"
          "with str(), or a triple (codes, texts, text): signed integer codes within\n"
          "[-1, len(texts)), each written as str(texts[code]) and -1 as the text. `missing`, when given, holds per column None or a pair of a\n"
          "bool array (true for a missing cell) and the text written for those cells.\n"
          "threads=0 uses the cores free. With floats_seen, returns (checksum, read): read\n"
          "holds per column None, or for a float64 array (count, low, high, zeros) of\n"
          "its cells that hold a number (neither NaN nor missing): their count, least\n"
          "and greatest (NaN without any) and the signs of their zeros (1: -0.0, 2: 0.0),\n"
          "complete wherever the least or the greatest is a zero.");
}

}  // namespace vaxo::bindings
