#pragma once
// Native work with the interpreter lock released: what the work throws is raised as the Python
// exception once the lock is back, and the work gets a stop check that takes the lock for a
// moment to run the signal handlers.

#include <Python.h>

#include <exception>

#include "internal_error.h"
#include "thread_team.h"

namespace quillmere {

// Runs `work` with the interpreter lock released, and catches what it throws: the exception
// is raised as a Python one once the lock is back. `stop_check` (for the bulk encoder) takes
// the lock for a moment to run the signal handlers; a handler that raised says stop.
template <class Work>
bool without_lock(Work work) {
    PyThreadState* thread_state = PyEval_SaveThread();
    std::exception_ptr thrown;
    const bulk::StopCheck stop_check = [&] {
        PyEval_RestoreThread(thread_state);
        const bool stop = PyErr_CheckSignals() < 0;
        thread_state = PyEval_SaveThread();
        return stop;
    };
    try {
        work(stop_check);
    } catch (...) {
        thrown = std::current_exception();
    }
    PyEval_RestoreThread(thread_state);
    if (!thrown) return true;
    try {
        std::rethrow_exception(thrown);
    } catch (...) {
        raise_from_current_exception();
    }
    return false;
}

}  // namespace quillmere
