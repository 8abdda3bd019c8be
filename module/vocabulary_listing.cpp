// vocabulary_listing(definition: bytes) -> (model_type, prefix, tokens, ids, by_text)
//
// Runs the loader on the bytes (the same checks and messages as loading them) and returns the
// model type ("BPE", "WordPiece" or "Unigram"), the continuing-subword prefix as the file gives
// it (None when absent or null), and the vocabulary's entries in the order in which their texts
// first appear, each text with the last id given to it: the token texts as a list of str and
// their ids, position by position, as the bytes of uint32 items in the machine's byte order,
// and, as such bytes too, the entries' positions in the order of their texts (for lookups by
// bisection). A definition the loader refuses raises ValueError with the loader's message. The lock is
// released while the bytes are read.

#include "vocabulary_listing.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "internal_error.h"
#include "load_model.h"
#include "os_services.h"
#include "vocabulary_order.h"

namespace quillmere {
namespace {

const char* model_type_name(ModelType type) {
    switch (type) {
        case ModelType::BPE: return "BPE";
        case ModelType::WordPiece: return "WordPiece";
        case ModelType::Unigram: return "Unigram";
    }
    internal_failure("model type out of range");
}

PyObject* text_object(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
}

// A new bytes object holding the values as uint32 items in the machine's byte order.
PyObject* uint32_bytes(const std::vector<uint32_t>& values) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(values.size() * sizeof(uint32_t)));
    if (bytes != nullptr && !values.empty()) {
        std::memcpy(PyBytes_AsString(bytes), values.data(), values.size() * sizeof(uint32_t));
    }
    return bytes;
}

// The entries' texts as a new list of str, and as uint32 bytes (no int object each) their ids
// and the entries' positions in the order of their texts (which is that of the texts as str).
// False with an exception set, leaving what was made for the caller to release.
bool entry_lists(const VocabMap& vocab, PyObject*& tokens, PyObject*& ids, PyObject*& by_text) {
    const std::vector<VocabMap::Entry>& entries = vocab.entries();
    tokens = PyList_New(Py_ssize_t(entries.size()));
    if (tokens == nullptr) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        PyObject* token = text_object(vocab.text_of(entries[i]));
        if (token == nullptr) return false;
        PyList_SetItem(tokens, Py_ssize_t(i), token);  // steals the reference
    }
    std::vector<uint32_t> entry_ids(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) entry_ids[i] = entries[i].id;
    ids = uint32_bytes(entry_ids);
    if (ids == nullptr) return false;
    by_text = uint32_bytes(entries_in_text_order(vocab));
    return by_text != nullptr;
}

PyObject* listing_of(const TokenizerModel& model) {
    PyObject* type = PyUnicode_FromString(model_type_name(model.model_type));
    PyObject* prefix = nullptr;
    if (type != nullptr) {
        prefix = model.continuing_subword_prefix ? text_object(*model.continuing_subword_prefix)
                                                 : (Py_INCREF(Py_None), Py_None);
    }
    PyObject* tokens = nullptr;
    PyObject* ids = nullptr;
    PyObject* by_text = nullptr;
    PyObject* listing = nullptr;
    if (prefix != nullptr && entry_lists(model.vocab, tokens, ids, by_text)) {
        listing = PyTuple_Pack(5, type, prefix, tokens, ids, by_text);
    }
    Py_XDECREF(type);
    Py_XDECREF(prefix);
    Py_XDECREF(tokens);
    Py_XDECREF(ids);
    Py_XDECREF(by_text);
    return listing;
}

PyObject* raise_load_error(const Error& error) {
    PyObject* text = PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* vocabulary_listing(PyObject*, PyObject* definition) {
    if (!PyBytes_Check(definition)) {
        PyErr_SetString(PyExc_TypeError, "vocabulary_listing() takes the definition as bytes");
        return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(definition, &data, &size) < 0) return nullptr;
    try {
        PyObject* listing = nullptr;
        {
            std::optional<Result<TokenizerModel>> loaded;
            std::exception_ptr failure;
            // The bytes object is immutable, and the caller's reference keeps it alive.
            Py_BEGIN_ALLOW_THREADS
            try {
                loaded.emplace(load_model_from_bytes(std::string_view(data, size_t(size))));
            } catch (...) {
                failure = std::current_exception();
            }
            Py_END_ALLOW_THREADS
            if (failure) std::rethrow_exception(failure);
            listing = loaded->ok() ? listing_of(loaded->value()) : raise_load_error(loaded->error());
        }
        return listing;
    } catch (...) {
        return raise_from_current_exception();
    }
}

PyObject* return_free_memory_function(PyObject*, PyObject*) {
    return_free_memory();
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef vocabulary_listing_functions[] = {
    {"vocabulary_listing", vocabulary_listing, METH_O,
     "vocabulary_listing($module, definition, /)\n--\n\n"
     "The model type, the continuing-subword prefix (None when absent or null) and the\n"
     "vocabulary's token texts (a list) and ids (uint32 items, as bytes), in the order of first\n"
     "appearance, of a definition's bytes as the loader reads them, and the entries' positions\n"
     "in the order of their texts (uint32 items, as bytes)."},
    {"return_free_memory", return_free_memory_function, METH_NOARGS,
     "return_free_memory($module, /)\n--\n\n"
     "Hands the memory that the process has freed back to the system, where the allocator can."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quillmere
