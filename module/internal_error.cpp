#include "internal_error.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

// Each module that compiles this file names its own class and reports: QUILLMERE_MODULE_NAME.
#ifndef QUILLMERE_MODULE_NAME
#error "QUILLMERE_MODULE_NAME names the module whose internal errors these are"
#endif

namespace quillmere {

namespace {
// Created on first use and kept for the life of the process.
PyObject* internal_error_class = nullptr;
}  // namespace

PyObject* raise_internal_error(const char* check) {
    std::fprintf(stderr, QUILLMERE_MODULE_NAME ": internal error: %s\n", check);
    std::fflush(stderr);
    if (internal_error_class == nullptr) {
        internal_error_class =
            PyErr_NewException(QUILLMERE_MODULE_NAME ".InternalError", PyExc_BaseException, nullptr);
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
