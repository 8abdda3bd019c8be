#include "internal_error.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

namespace quillmere {

namespace {
// Created on first use and kept for the life of the process.
PyObject* internal_error_class = nullptr;
}  // namespace

PyObject* raise_internal_error(const char* check) {
    std::fprintf(stderr, "_quillmere: internal error: %s\n", check);
    std::fflush(stderr);
    if (internal_error_class == nullptr) {
        internal_error_class =
            PyErr_NewException("_quillmere.InternalError", PyExc_BaseException, nullptr);
        if (internal_error_class == nullptr) return nullptr;
    }
    PyErr_SetString(internal_error_class, check);
    return nullptr;
}

PyObject* raise_from_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_internal_error(e.what());
    } catch (...) {
        return raise_internal_error("unrecognised C++ exception");
    }
}

}  // namespace quillmere
