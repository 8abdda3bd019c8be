// NativeTokenizer: construction (from a path or a definition's bytes), `encode` (exactly
// PyTokenizer.encode), and the bulk calls `encode_lines`, `encode_texts` and
// `encode_texts_to_lists`, which encode on native threads with the interpreter lock released.

#include "native_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "argument_binding.h"
#include "bulk_encode.h"
#include "encoded_object.h"
#include "id_range.h"
#include "int_table.h"
#include "internal_error.h"
#include "load_model.h"
#include "os_services.h"
#include "result_list.h"
#include "runtime_tokenizer.h"
#include "lock_release.h"
#include "scratch_pool.h"
#include "text_views.h"

namespace quillmere {
namespace {

// Puts the tokenizer behind a Python class: a load builds one native state, an instance owns it
// until deallocation, and the encode calls work on it. A call binds its arguments, checks `self`,
// borrows scratches from the state's pool, encodes, gives the scratches back and only then builds
// Python objects. Long work runs inside without_lock, so errors leave it as values or as C++
// exceptions and become Python exceptions once the lock is held again. The class object is made
// once by native_tokenizer_class and kept in this variable, which the check of `self` reads.
PyObject* tokenizer_type = nullptr;

// What an instance holds. The tables never change; the ints, the spare id buffer and the
// scratch pool are touched with the interpreter lock held only.
struct NativeState {
    // Members are initialized in the order they are declared, not the order written here.
    // `scratches` is built from the member `tokenizer`, so that member must stay declared before
    // it; the parameter `built` has been moved from by then.
    NativeState(RuntimeTokenizer built, IdRange ids, std::optional<std::string> prefix)
        : tokenizer(std::move(built)),
          ids(ids),
          ints(ids.lowest, ids.highest, ids.count),
          scratches(tokenizer, idle_scratches_kept()),
          continuing_subword_prefix(std::move(prefix)) {}

    // A scratch per processor at most stays between calls (see README: Layout).
    static size_t idle_scratches_kept() { return std::max(1u, std::thread::hardware_concurrency()); }

    RuntimeTokenizer tokenizer;
    IdRange ids;  // of the vocabulary
    IntTable ints;
    ScratchPool scratches;
    std::vector<uint32_t> spare_ids;  // the id buffer of an earlier encode, for the next one
    std::optional<std::string> continuing_subword_prefix;  // WordPiece only
};

// `state` is a plain pointer because the interpreter allocates this struct and runs no C++
// constructor or destructor for it. new_instance sets it right after allocation and
// tokenizer_dealloc deletes it.
struct NativeTokenizerObject {
    PyObject_HEAD
    NativeState* state;
};

PyObject* raise_error_value(PyObject* exception_class, const Error& error) {
    PyObject* message = PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace");
    if (message == nullptr) return nullptr;
    PyErr_SetObject(exception_class, message);
    Py_DECREF(message);
    return nullptr;
}

// --- construction ---------------------------------------------------------------------

PyObject* new_instance(PyTypeObject* type, Result<TokenizerModel> (*load)(std::string_view), std::string_view source) {
    // Both are filled while the lock is released, so they are plain C++ values; the Python
    // exception or object is made from them after without_lock returns.
    std::unique_ptr<NativeState> state;
    std::optional<Error> failure;
    // The stop check is left unused, so signal handlers do not run until the load has finished.
    const bool done = without_lock([&](const bulk::StopCheck&) {
        Result<TokenizerModel> loaded = load(source);
        if (!loaded.ok()) {
            failure = std::move(loaded.error());
            return;
        }
        // The id range and the prefix have to be read before build_runtime_tokenizer, which is
        // handed the model by move.
        const IdRange ids = id_range(loaded.value().vocab);
        std::optional<std::string> prefix;
        if (loaded.value().model_type == ModelType::WordPiece) {
            // A WordPiece definition without a prefix gets "##"; one that sets an empty prefix
            // keeps it empty. For the other models `prefix` stays unset, which get_prefix reports
            // as None.
            prefix = loaded.value().continuing_subword_prefix.value_or("##");
        }
        RuntimeTokenizer tokenizer = build_runtime_tokenizer(std::move(loaded.value()));
        state = std::make_unique<NativeState>(std::move(tokenizer), ids, std::move(prefix));
        // Loading frees far more than it keeps, in blocks that would stay resident otherwise.
        return_free_memory();
    });
    // False means that the work threw and the Python exception is already set. A definition that
    // was refused comes back through `failure` instead and becomes a ValueError.
    if (!done) return nullptr;
    if (failure) return raise_error_value(PyExc_ValueError, *failure);

    // The state still belongs to the unique_ptr here, so a failed allocation frees it on return.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Ownership passes to the object; from here on tokenizer_dealloc frees the state.
    reinterpret_cast<NativeTokenizerObject*>(self)->state = state.release();
    return self;
}

// The result points into the buffer and is valid only until PyBuffer_Release.
std::string_view source_text(const Py_buffer& view) {
    return {static_cast<const char*>(view.buf), size_t(view.len)};
}

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The parameter's name is PyTokenizer's, so that a path that is no str gets its message.
    PyObject* path_object = bind_single_parameter("NativeTokenizer.__new__()", "vocab_json_path", args, kwargs);
    if (path_object == nullptr) return nullptr;
    std::string_view path;
    if (!utf8_argument("vocab_json_path", path_object, path)) return nullptr;
    return new_instance(type, load_model, path);
}

PyObject* tokenizer_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs) {
    PyObject* content = bind_single_parameter("NativeTokenizer.from_bytes()", "content", args, kwargs);
    if (content == nullptr) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(content, &view, PyBUF_SIMPLE) < 0) return nullptr;
    // The load reads the caller's memory with the lock released. The buffer export is held
    // throughout, which keeps, for example, a bytearray from being resized meanwhile, and it is
    // released whether or not the load succeeded.
    PyObject* self = new_instance(reinterpret_cast<PyTypeObject*>(cls), load_model_from_bytes, source_text(view));
    PyBuffer_Release(&view);
    return self;
}

// The type is fetched first because `self` is gone after `release`. An instance of a heap type
// holds a reference to its type, and the last line drops it; without that the type's count would
// grow with each instance made.
void tokenizer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<NativeTokenizerObject*>(self)->state;
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

// --- encode -----------------------------------------------------------------------------

// A reference to the instance for the length of a call, which may release the lock.
class CallReference {
public:
    // While the lock is released another thread may drop the caller's last reference to the
    // instance. This one keeps the state alive until the call ends, on every return path.
    explicit CallReference(PyObject* self) : self_(Py_NewRef(self)) {}
    ~CallReference() { Py_DECREF(self_); }
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;
    NativeState& state() const { return *reinterpret_cast<NativeTokenizerObject*>(self_)->state; }

private:
    PyObject* self_;
};

// False comes with an exception set: the TypeError made here, or the one left by
// PyType_GetQualName when it fails.
bool is_tokenizer(PyObject* self) {
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(tokenizer_type))) return true;
    PyObject* type_name = PyType_GetQualName(Py_TYPE(self));
    if (type_name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'NativeTokenizer'", type_name);
    Py_DECREF(type_name);
    return false;
}

// Texts this long are encoded with the lock released; shorter ones cost less than a release.
constexpr size_t RELEASE_LOCK_BYTES = size_t(1) << 16;

PyObject* tokenizer_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* text_object = bind_single_parameter("PyTokenizer.encode()", "text", args, kwargs);
    if (text_object == nullptr) return nullptr;
    if (!is_tokenizer(self)) return nullptr;
    CallReference call(self);
    NativeState& state = call.state();

    std::string_view text;
    if (!utf8_argument("text", text_object, text)) return nullptr;

    // C++ exceptions must not pass into the interpreter, so allocation failures and the like are
    // converted at the end of the function.
    try {
        // As in PyTokenizer.encode: the spare buffer is the call's own while it runs, since
        // building the list may run a finalizer that encodes with this instance again.
        std::vector<uint32_t> ids = std::move(state.spare_ids);
        // The buffer still holds the ids of an earlier call; clearing drops them but keeps the
        // capacity.
        ids.clear();
        // A starting guess of one id per four bytes plus 16: 1000 bytes reserve 266 places. A text
        // with more ids just makes the vector grow.
        ids.reserve(text.size() / 4 + 16);
        // Taken before the lock may be released and given back after it is held again, since the
        // pool has no other protection.
        ScratchPool::Scratches scratch = state.scratches.take(1);
        std::optional<Error> failure;
        bool done = true;
        // A text of 65,535 bytes is encoded with the lock held, one of 65,536 with it released.
        if (text.size() < RELEASE_LOCK_BYTES) {
            failure = state.tokenizer.encode(text, ids, *scratch[0]);
        } else {
            done = without_lock([&](const bulk::StopCheck&) { failure = state.tokenizer.encode(text, ids, *scratch[0]); });
        }
        // Given back before the list is built, so a finalizer that encodes with this instance
        // during that step finds the scratch in the pool.
        state.scratches.give_back(scratch);
        if (!done) return nullptr;
        PyObject* result = failure ? raise_error_value(PyExc_RuntimeError, *failure)
                                   : list_of_ids(ids.data(), ids.size(), state.ints);
        // Bounds what an idle instance holds to 16,384 ids of four bytes, 64 KB. A text of 65,536
        // bytes already reserves 65,536 / 4 + 16 = 16,400 places, so its buffer is freed on return
        // instead of kept.
        constexpr size_t KEEP_IDS = 16384;
        if (ids.capacity() <= KEEP_IDS) state.spare_ids = std::move(ids);
        return result;
    } catch (...) {
        return raise_from_current_exception();
    }
}

// --- bulk calls ---------------------------------------------------------------------------

// The bulk result's abort as the Python exception (an interruption's is set already).
PyObject* raise_abort(const bulk::BulkResult& result) {
    // Called only for an abort other than NONE; for NONE it would return nullptr with no exception
    // set.
    switch (result.abort) {
        case bulk::Abort::OUT_OF_MEMORY: return PyErr_NoMemory();
        case bulk::Abort::INTERNAL_ERROR: return raise_internal_error(result.abort_detail.c_str());
        case bulk::Abort::INTERRUPTED:
            // The stop check normally leaves the signal handler's exception in place. This covers
            // the case where none is set, because returning nullptr without one breaks the
            // interpreter's calling rule.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "interrupted without an exception");
            return nullptr;
        case bulk::Abort::NONE: break;
    }
    return nullptr;
}

// Encodes a planned input on the threads worth starting, each with a scratch of the pool,
// the lock released. False with an exception set when it failed or was interrupted.
template <class Plan, class Encode>
bool run_bulk(NativeState& state, const Plan& plan, size_t threads, Encode encode, bulk::BulkResult& result) {
    ScratchPool::Scratches scratches;
    try {
        scratches = state.scratches.take(bulk::useful_threads(threads, plan.pieces()));
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
    // Borrowed pointers: `scratches` keeps ownership and must outlive the encode call below.
    std::vector<EncodeScratch*> pointers;
    for (auto& scratch : scratches) pointers.push_back(scratch.get());
    const bool done = without_lock([&](const bulk::StopCheck& stop_check) {
        result = encode(state.tokenizer, plan, pointers, stop_check);
    });
    // Done before either failure check, so an interrupted or failed run also returns its scratches
    // to the pool.
    state.scratches.give_back(scratches);
    // Two kinds of failure are told apart: a thrown exception is already set as a Python one,
    // while an abort recorded in `result` still has to be raised.
    if (!done) return false;
    if (result.abort != bulk::Abort::NONE) {
        raise_abort(result);
        return false;
    }
    return true;
}

PyObject* tokenizer_encode_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* values[2];
    if (!bind_parameters("NativeTokenizer.encode_lines()", {"buffer", "threads"}, args, kwargs, values)) return nullptr;
    if (!is_tokenizer(self)) return nullptr;
    size_t threads = 0;
    if (!threads_argument(values[1], threads)) return nullptr;
    CallReference call(self);

    Py_buffer view;
    // Acquired after the other arguments are checked, so the early returns above have nothing to
    // release. From here every path runs through PyBuffer_Release, which is why the try block ends
    // inside the function.
    if (PyObject_GetBuffer(values[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* encoded = nullptr;
    try {
        const bulk::LinePlan plan = bulk::plan_lines(source_text(view), threads);
        bulk::BulkResult result;
        if (run_bulk(call.state(), plan, threads, bulk::encode_lines, result)) {
            PyObject* stop = nullptr;
            // Turned into the tuple ("utf8", line, byte offset). The casts are needed because "K"
            // reads an unsigned long long from the variable arguments.
            if (result.utf8_stop) {
                stop = Py_BuildValue("(sKK)", "utf8", (unsigned long long)result.utf8_stop->line,
                                     (unsigned long long)result.utf8_stop->byte_offset);
            }
            // A null `stop` is ambiguous: with no utf8_stop it means there is nothing to report,
            // otherwise building the tuple failed and `encoded` stays nullptr with that exception
            // set.
            if (!result.utf8_stop || stop != nullptr) encoded = new_encoded(result, stop);
        }
    } catch (...) {
        raise_from_current_exception();
    }
    PyBuffer_Release(&view);
    return encoded;
}

// The texts encoded on threads; nullptr with an exception set.
bool encode_texts_of(PyObject* self, const char* name, PyObject* args, PyObject* kwargs, TextViews& texts,
                     bulk::BulkResult& result) {
    PyObject* values[2];
    if (!bind_parameters(name, {"texts", "threads"}, args, kwargs, values)) return false;
    if (!is_tokenizer(self)) return false;
    size_t threads = 0;
    if (!threads_argument(values[1], threads)) return false;
    // `texts` belongs to the caller, which takes its stop after the encoding. The conversion
    // handles Python objects and so comes before run_bulk releases the lock.
    if (!texts.convert(values[0])) return false;
    const bulk::TextPlan plan = bulk::plan_texts(texts.views(), threads);
    return run_bulk(*reinterpret_cast<NativeTokenizerObject*>(self)->state, plan, threads, bulk::encode_texts, result);
}

PyObject* tokenizer_encode_texts(PyObject* self, PyObject* args, PyObject* kwargs) {
    CallReference call(self);
    try {
        TextViews texts;
        bulk::BulkResult result;
        if (!encode_texts_of(self, "NativeTokenizer.encode_texts()", args, kwargs, texts, result)) return nullptr;
        return new_encoded(result, texts.take_stop());
    } catch (...) {
        return raise_from_current_exception();
    }
}

// Keeps the cyclic collector from running while the lists of a batch are made. Each new list
// is tracked, and every few hundred of them would start a collection that walks all the lists
// made so far: for a batch of many short texts that cost more than making them. The
// collection that the new lists make due then runs once, after they are all made.
class CollectorPause {
public:
    // PyGC_Disable returns the previous state, so a collector that the program had switched off
    // itself stays off afterwards.
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

PyObject* tokenizer_encode_texts_to_lists(PyObject* self, PyObject* args, PyObject* kwargs) {
    CallReference call(self);
    try {
        TextViews texts;
        bulk::BulkResult result;
        if (!encode_texts_of(self, "NativeTokenizer.encode_texts_to_lists()", args, kwargs, texts, result)) {
            return nullptr;
        }
        const uint64_t documents = result.documents();
        // Lasts until the function returns, error paths included.
        const CollectorPause pause;
        PyObject* lists = PyList_New(Py_ssize_t(documents));
        if (lists == nullptr) return nullptr;
        for (uint64_t d = 0; d < documents; ++d) {
            // Document d owns the ids from offsets[d] up to offsets[d + 1], so there is one offset
            // more than documents. Offsets 0, 3, 3, 5 give lists of three, zero and two ids.
            const uint64_t start = result.offsets[d];
            PyObject* list = list_of_ids(result.ids.data() + start, result.offsets[d + 1] - start, call.state().ints);
            if (list == nullptr) {
                // Slots not filled yet are null, which a list's deallocation allows, so a partly
                // filled list can be dropped.
                Py_DECREF(lists);
                return nullptr;
            }
            // PyList_SetItem takes over the reference to `list`, so it is not released here.
            PyList_SetItem(lists, Py_ssize_t(d), list);
        }
        PyObject* failures = nullptr;
        // `lists` is a bare reference that no destructor releases, so it is dropped here before
        // the exception goes on to the outer handler.
        try {
            failures = failures_list(result.failures, result.messages);
        } catch (...) {
            Py_DECREF(lists);
            throw;
        }
        PyObject* stop = texts.take_stop();
        if (failures == nullptr) {
            Py_DECREF(lists);
            Py_XDECREF(stop);
            return nullptr;
        }
        // "N" hands all three references to the tuple, so none is released afterwards. A missing
        // stop becomes None.
        return Py_BuildValue("(NNN)", lists, failures, stop != nullptr ? stop : Py_NewRef(Py_None));
    } catch (...) {
        return raise_from_current_exception();
    }
}

// --- properties and class ---------------------------------------------------------------

PyObject* get_model_type(PyObject* self, void*) {
    switch (reinterpret_cast<NativeTokenizerObject*>(self)->state->tokenizer.tables().model_type) {
        case ModelType::BPE: return PyUnicode_FromString("BPE");
        case ModelType::WordPiece: return PyUnicode_FromString("WordPiece");
        case ModelType::Unigram: return PyUnicode_FromString("Unigram");
    }
    return raise_internal_error("NativeTokenizer: unknown model type");
}

PyObject* get_prefix(PyObject* self, void*) {
    const std::optional<std::string>& prefix = reinterpret_cast<NativeTokenizerObject*>(self)->state->continuing_subword_prefix;
    if (!prefix) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(prefix->data(), Py_ssize_t(prefix->size()), "strict");
}

// METH_KEYWORDS functions take three arguments but the method table stores the two-argument type.
// The interpreter casts back according to the flags, so each entry using this must have
// METH_KEYWORDS set.
template <PyObject* (*function)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef tokenizer_methods[] = {
    {"from_bytes", as_cfunction<tokenizer_from_bytes>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_bytes($type, content)\n--\n\nA tokenizer from a definition's bytes (any bytes-like object)."},
    {"encode", as_cfunction<tokenizer_encode>(), METH_VARARGS | METH_KEYWORDS,
     "encode($self, text)\n--\n\nThe ids of a str, as a list of int."},
    {"encode_lines", as_cfunction<tokenizer_encode_lines>(), METH_VARARGS | METH_KEYWORDS,
     "encode_lines($self, buffer, threads)\n--\n\nEvery line of a UTF-8 buffer, one document each, "
     "on `threads` threads."},
    {"encode_texts", as_cfunction<tokenizer_encode_texts>(), METH_VARARGS | METH_KEYWORDS,
     "encode_texts($self, texts, threads)\n--\n\nEvery str of a sequence, one document each, on `threads` threads."},
    {"encode_texts_to_lists", as_cfunction<tokenizer_encode_texts_to_lists>(), METH_VARARGS | METH_KEYWORDS,
     "encode_texts_to_lists($self, texts, threads)\n--\n\nAs encode_texts, the ids as lists: "
     "(lists, failures, stop)."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* get_largest_id(PyObject* self, void*) {
    const IdRange& ids = reinterpret_cast<NativeTokenizerObject*>(self)->state->ids;
    // With an empty vocabulary there is no highest id to report.
    if (ids.count == 0) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(ids.highest);
}

// The null setters make these attributes read-only.
PyGetSetDef tokenizer_getset[] = {
    {"model_type", get_model_type, nullptr, "\"BPE\", \"WordPiece\" or \"Unigram\"", nullptr},
    {"continuing_subword_prefix", get_prefix, nullptr, "WordPiece's prefix of every piece but the first; else None",
     nullptr},
    {"largest_id", get_largest_id, nullptr, "the largest id of the vocabulary; None when it is empty", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tokenizer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tokenizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tokenizer_dealloc)},
    {Py_tp_doc, const_cast<char*>("NativeTokenizer(vocab_json_path)\n--\n\n")},
    {Py_tp_methods, tokenizer_methods},
    {Py_tp_getset, tokenizer_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and Py_TPFLAGS_IMMUTABLETYPE stops
// its attributes from being reassigned.
PyType_Spec tokenizer_spec = {
    "quillmere._native.NativeTokenizer", int(sizeof(NativeTokenizerObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, tokenizer_slots,
};

}  // namespace

// The variable keeps the reference, so callers get a borrowed one and must not release it. On
// failure the result is nullptr with an exception set, and a later call tries again.
PyObject* native_tokenizer_class() {
    if (tokenizer_type == nullptr) tokenizer_type = PyType_FromSpec(&tokenizer_spec);
    return tokenizer_type;
}

}  // namespace quillmere
