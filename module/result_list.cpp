/*
 * Fills a list made at full length, slot by slot, with references from the int table, prefetching
 * cells 24 ids ahead and ints 12 ahead.
 */
#include "result_list.h"

namespace quillmere {

PyObject* list_of_ids(const uint32_t* ids, size_t count, IntTable& ints) {
    ints.allocate();
    PyObject* list = PyList_New(Py_ssize_t(count));
    if (list == nullptr) return nullptr;
    constexpr size_t CELL_AHEAD = 24;
    constexpr size_t INT_AHEAD = 12;
    for (size_t i = 0; i < count; ++i) {
        if (i + CELL_AHEAD < count) ints.prefetch_cell(ids[i + CELL_AHEAD]);
        if (i + INT_AHEAD < count) ints.prefetch_int(ids[i + INT_AHEAD]);
        PyObject* item = ints.new_reference(ids[i]);
        if (item == nullptr) {
            // Slots not filled yet are null, which the list's deallocation accepts.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, Py_ssize_t(i), item);  // steals the reference
    }
    return list;
}

}  // namespace quillmere
