#pragma once
// A module whose state is process-wide (its classes, made once) serves the first interpreter
// that imports it and refuses every other one of the process.

#include <Python.h>

namespace quillmere {

// True when the current interpreter owns the module (claiming it on the first call); else
// false with ImportError("{module_name} does not support sub-interpreters: ...") set.
bool claim_interpreter(const char* module_name);

}  // namespace quillmere
