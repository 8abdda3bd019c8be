#pragma once
// `quillmere._native.Encoded`, the read-only result of a bulk call: `ids` (uint32, format "I")
// and `offsets` (uint64, format "Q", documents + 1 entries) as read-only memoryviews over
// arrays that the result owns (numpy.frombuffer reads them without a copy), `documents`,
// `failures` (a list of (document, message), made on first use), `failure_count`,
// `first_failure`, `error_rows(first_line)` (the errors list's rows, made with the lock
// released) and `stop` (None, or where the input stopped).

#include <Python.h>

#include <span>
#include <string>

#include "bulk_result.h"

namespace quillmere {

// Makes the classes (once); false with an exception set.
bool ready_encoded_classes();
PyObject* encoded_class();

// A new Encoded holding the result's arrays and failures (taken out of it), and `stop` (a new
// reference, stolen; None when null). nullptr with an exception set.
PyObject* new_encoded(bulk::BulkResult& result, PyObject* stop);

// The failures as a new list of (document, message) tuples; equal messages share one str.
// Throws std::bad_alloc (before it makes any object).
PyObject* failures_list(std::span<const bulk::DocumentFailure> failures, std::span<const std::string> messages);

}  // namespace quillmere
