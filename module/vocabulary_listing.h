#pragma once
// `vocabulary_listing(definition)`, a function of the package's native module: the vocabulary
// of a definition's bytes exactly as the loader reads it, for the package's lookups and
// decoding, which must agree with what encoding uses.

#include <Python.h>

namespace quillmere {

// The module's functions of this file, ending in a sentinel, for PyModule_AddFunctions.
extern PyMethodDef vocabulary_listing_functions[];

}  // namespace quillmere
