#include "single_interpreter.h"

#include <atomic>
#include <cstdint>

namespace quillmere {

namespace {
// One per library: each module that compiles this file has a cell of its own.
std::atomic<int64_t> owner_interpreter_id{-1};
}  // namespace

bool claim_interpreter(const char* module_name) {
    const int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return false;
    }
    int64_t owner = -1;
    if (!owner_interpreter_id.compare_exchange_strong(owner, interpreter_id) && owner != interpreter_id) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not support sub-interpreters: it is already loaded "
                     "in another interpreter of this process",
                     module_name);
        return false;
    }
    return true;
}

}  // namespace quillmere
