#pragma once
// The `int` objects a tokenizer has made for its token ids, kept to be reused by later
// results: making an int is most of what turning ids into a list costs, and a vocabulary
// holds far fewer ids than a day's text.
//
// The table covers a window of ids, [first, first + size), that the vocabulary's ids fill
// densely; an id outside it (only a sparse vocabulary has any) gets a new int every time.
// Each cell holds one strong reference or nothing; an int is made on the first use of its
// id, and every one is released with the table. Ints refer to no object, so the table
// puts no reference cycle within reach of the tokenizer.
//
// The cells are allocated once, before the first list is built, and never move until the
// table is destroyed; so a cell stays valid across the calls that can run Python code
// (a garbage collection can run a finalizer that encodes with this very tokenizer and
// fills cells meanwhile).

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillmere {

class IntTable {
public:
    IntTable() = default;
    // A window starting at the lowest id, as wide as the ids span but at most twice their
    // count (plus a little), so that the cells cost at most 16 bytes per vocabulary entry.
    IntTable(uint32_t lowest_id, uint32_t highest_id, size_t id_count) : first_(lowest_id) {
        const uint64_t span = uint64_t(highest_id) - lowest_id + 1;
        const uint64_t bound = 2 * uint64_t(id_count) + 1024;
        size_ = uint32_t(span < bound ? span : bound);
    }
    IntTable(const IntTable&) = delete;
    IntTable& operator=(const IntTable&) = delete;
    ~IntTable() {
        if (cells_ == nullptr) return;
        for (uint32_t i = 0; i < size_; ++i) Py_XDECREF(cells_[i]);
        std::free(cells_);
    }

    // Allocates the cells, once; throws std::bad_alloc when memory runs out. Zeroed memory
    // from the system: only the pages of ids in use become resident.
    void allocate() {
        if (cells_ != nullptr || size_ == 0) return;
        cells_ = static_cast<PyObject**>(std::calloc(size_, sizeof(PyObject*)));
        if (cells_ == nullptr) throw std::bad_alloc();
    }

    // A new reference to an int equal to `id`, or nullptr with MemoryError set. Call
    // allocate() first.
    PyObject* new_reference(uint32_t id) {
        const uint32_t slot = id - first_;
        if (slot >= size_ || cells_ == nullptr) return PyLong_FromUnsignedLong(id);
        PyObject** const cell = cells_ + slot;
        if (*cell == nullptr) {
            PyObject* made = PyLong_FromUnsignedLong(id);
            if (made == nullptr) return nullptr;
            // A call that ran meanwhile may have filled the cell: keep the first int.
            if (*cell == nullptr) {
                *cell = made;
            } else {
                Py_DECREF(made);
            }
        }
        Py_INCREF(*cell);
        return *cell;
    }

    // Starts loading the cell of `id`, then (a few ids later, once the cell has arrived)
    // the int it holds: a result's ids are mostly rare ones whose cells and ints have left
    // the processor's caches, and the loads of several ids overlap only when asked for early.
    void prefetch_cell(uint32_t id) const {
        const uint32_t slot = id - first_;
        if (slot < size_ && cells_ != nullptr) __builtin_prefetch(cells_ + slot);
    }
    void prefetch_int(uint32_t id) const {
        const uint32_t slot = id - first_;
        if (slot < size_ && cells_ != nullptr && cells_[slot] != nullptr) __builtin_prefetch(cells_[slot]);
    }

private:
    uint32_t first_ = 0;
    uint32_t size_ = 0;
    PyObject** cells_ = nullptr;
};

}  // namespace quillmere
