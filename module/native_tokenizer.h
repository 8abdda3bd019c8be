#pragma once
// `quillmere._native.NativeTokenizer`: one set of tables shared by every call and thread, the
// lock released while a bulk call encodes on its threads.

#include <Python.h>

namespace quillmere {

// Makes the class (once); nullptr with an exception set.
PyObject* native_tokenizer_class();

}  // namespace quillmere
