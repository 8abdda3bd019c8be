#pragma once
// A result's ids as a new `list` of `int`, made from the tokenizer's table of ints.

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "int_table.h"

namespace quillmere {

// A new list, or nullptr with an exception set. Throws std::bad_alloc when the table's cells
// cannot be allocated. The cells are allocated before the first call into the interpreter,
// which may run a finalizer that encodes again.
PyObject* list_of_ids(const uint32_t* ids, size_t count, IntTable& ints);

}  // namespace quillmere
