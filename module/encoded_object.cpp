/*
 * Wraps the result of a bulk encoding in a Python object without copying its arrays. new_encoded
 * takes over the ids, offsets, failures and messages; the two arrays go to exporter objects, which
 * free them once the last memoryview over them is gone. The methods that make bytes for output
 * files read the elements through raw pointers kept beside those views, and do the long work with
 * the lock released. ready_encoded_classes has to succeed before new_encoded is called, because
 * instances are allocated from the types it makes.
 */
#include "encoded_object.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argument_binding.h"
#include "error_rows.h"
#include "internal_error.h"
#include "lock_release.h"
#include "output_layout.h"
#include "utf8.h"

namespace quillmere {

namespace {

// Both types are made once by ready_encoded_classes and the references are kept from then on; null
// means not made yet.
PyObject* flat_array_class = nullptr;
PyObject* encoded_type = nullptr;

// --- the arrays: a buffer exporter that owns one array of numbers ---------------------

struct FlatArrayObject {
    // `data` and `free_data` are set together in memoryview_of. An object that was never given an
    // array has both null, and dealloc then frees nothing.
    PyObject_HEAD
    void* data;
    // A Py_buffer holds only pointers to its shape and strides, so the numbers live in the
    // exporter, which every view keeps alive.
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    const char* format;
    void (*free_data)(void*);
};

// Restores the element type that `void*` has lost, since delete[] needs the right one. The array
// must have come from new[].
template <class T>
void free_elements(void* data) {
    delete[] static_cast<T*>(data);
}

// A read-only buffer: ids or offsets cannot be changed through it.
int flat_array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* array = reinterpret_cast<FlatArrayObject*>(self);
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the result is read-only");
        // The buffer protocol wants `obj` null when a request is refused, so that nobody releases
        // a view that was never given out.
        view->obj = nullptr;
        return -1;
    }
    static uint64_t nothing = 0;  // an empty array still points somewhere
    view->buf = array->data != nullptr ? array->data : &nothing;
    // This reference is what keeps the elements alive: PyBuffer_Release drops it when the consumer
    // is done.
    view->obj = Py_NewRef(self);
    view->itemsize = array->strides[0];
    // The length is in bytes: three uint32 ids have shape 3 and stride 4, so 12.
    view->len = array->shape[0] * array->strides[0];
    view->readonly = 1;
    view->ndim = 1;
    // A consumer that did not ask for a field must find it null. The masks are compared whole
    // because PyBUF_STRIDES contains the PyBUF_ND bit: a plain non-zero test would take a request
    // for the shape alone as one for strides.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(array->format) : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? array->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? array->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// An instance of a heap type holds a reference to its type. The type is read first and its
// reference dropped last, since the free function comes from it.
void flat_array_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* array = reinterpret_cast<FlatArrayObject*>(self);
    if (array->free_data != nullptr) array->free_data(array->data);
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

PyType_Slot flat_array_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(flat_array_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(flat_array_dealloc)},
    {0, nullptr},
};

// Python code cannot instantiate the type, so exporters come from memoryview_of only, with shape,
// strides and format filled in.
PyType_Spec flat_array_spec = {
    "quillmere._native.FlatArray", int(sizeof(FlatArrayObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, flat_array_slots,
};

// A read-only memoryview over the array's elements, which it takes over.
template <class T>
PyObject* memoryview_of(bulk::FlatArray<T>& elements, const char* format) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(flat_array_class), Py_tp_alloc));
    PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(flat_array_class), 0);
    if (self == nullptr) return nullptr;
    auto* array = reinterpret_cast<FlatArrayObject*>(self);
    // The size is read while `elements` still owns the array, before release() below gives it
    // away.
    array->shape[0] = Py_ssize_t(elements.size());
    array->strides[0] = Py_ssize_t(sizeof(T));
    array->format = format;
    // From here the exporter owns the elements, so a failure to make the view frees them through
    // its dealloc.
    array->data = elements.release();
    array->free_data = free_elements<T>;
    PyObject* view = PyMemoryView_FromObject(self);
    // The view holds its own reference to the exporter, so after this it is the sole owner. If the
    // view could not be made, this drops the last reference.
    Py_DECREF(self);
    return view;
}

// --- Encoded ----------------------------------------------------------------------------

// The failures as the bulk call gave them: `failures` (the list of tuples) is made from them
// on its first use only, and the errors list's rows without any Python object per failure.
struct FailureRecords {
    // Each failure names its message by an index into `messages`, so failures with the same text
    // can share one string.
    std::vector<bulk::DocumentFailure> failures;
    std::vector<std::string> messages;
};

// Owns a reference to each Python object it names and owns `records` outright. Apart from
// `failures`, these pointers are all set once new_encoded has returned an object, and the getters
// and methods rely on that.
struct EncodedObject {
    PyObject_HEAD
    PyObject* ids;
    PyObject* offsets;
    PyObject* documents;
    PyObject* failures;  // nullptr until asked for
    PyObject* stop;
    FailureRecords* records;
    // The arrays' elements, which `ids` and `offsets` keep alive.
    const uint32_t* id_data;
    size_t id_count;
    const uint64_t* offset_data;
    size_t offset_count;
};

// Also runs on an object that new_encoded gave up half built: allocation zeroes the fields, and
// both Py_XDECREF and delete accept null.
void encoded_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    Py_XDECREF(encoded->ids);
    Py_XDECREF(encoded->offsets);
    Py_XDECREF(encoded->documents);
    Py_XDECREF(encoded->failures);
    Py_XDECREF(encoded->stop);
    delete encoded->records;
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

// One getter is made per field at compile time. It takes a new reference without a null check, so
// it does not suit `failures`, which may still be null.
template <PyObject* EncodedObject::*field>
PyObject* get_field(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<EncodedObject*>(self)->*field);
}

PyObject* get_failures(PyObject* self, void*) {
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    // Later reads give the same list object, so a change a caller makes to it shows there, but not
    // in failure_count or error_rows, which read the records.
    if (encoded->failures != nullptr) return Py_NewRef(encoded->failures);
    PyObject* list = nullptr;
    try {
        list = failures_list(encoded->records->failures, encoded->records->messages);
    } catch (...) {
        return raise_from_current_exception();
    }
    if (list == nullptr) return nullptr;
    // Making the list may run a collection, and other threads' code meanwhile: a list one of
    // them made first is the one kept.
    if (encoded->failures == nullptr) encoded->failures = Py_NewRef(list);
    Py_DECREF(list);
    return Py_NewRef(encoded->failures);
}

PyObject* get_failure_count(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<EncodedObject*>(self)->records->failures.size());
}

// Bytes that are not valid UTF-8 become U+FFFD, so a bad message does not raise a decoding error.
PyObject* message_str(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
}

PyObject* get_first_failure(PyObject* self, void*) {
    const FailureRecords& records = *reinterpret_cast<EncodedObject*>(self)->records;
    if (records.failures.empty()) Py_RETURN_NONE;
    const bulk::DocumentFailure& first = records.failures.front();
    PyObject* message = message_str(records.messages[first.message]);
    if (message == nullptr) return nullptr;
    // `N` hands the reference to `message` over to the tuple, so it is not dropped here. The cast
    // matters because `K` reads an unsigned long long from the variable arguments.
    return Py_BuildValue("(KN)", (unsigned long long)first.document, message);
}

// A bytes object of `size` bytes filled by `fill(bytes)` with the lock released; nullptr with
// an exception set.
template <class Fill>
PyObject* bytes_made_without_lock(size_t size, Fill fill) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (bytes == nullptr) return nullptr;
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AsString(bytes));
    // No other thread knows the new object yet: it is filled without the lock.
    if (!without_lock([&](const bulk::StopCheck&) { fill(out); })) {
        Py_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

// The messages as the rows hold them: the UTF-8 of each message's str. A message that is no
// UTF-8 (none is: the texts were checked before encoding) is decoded with replacement, as
// `failures` decodes it, so that the rows are always those of the list.
bool row_messages(const FailureRecords& records, std::vector<std::string>& replaced,
                  std::vector<std::string_view>& messages) {
    // Only the indexes are gathered while the lock is released; decoding makes Python objects and
    // has to wait until it is held again.
    std::vector<size_t> invalid;
    if (!without_lock([&](const bulk::StopCheck&) {
            for (size_t m = 0; m < records.messages.size(); ++m) {
                const std::string& text = records.messages[m];
                if (find_invalid_utf8(text) != std::string_view::npos) invalid.push_back(m);
            }
        })) {
        return false;
    }
    // At first every view points into the records' own strings, which live as long as the Encoded
    // object; the loop below redirects only the invalid ones.
    messages.assign(records.messages.begin(), records.messages.end());
    replaced.reserve(invalid.size());  // the views below point into it: no reallocation
    for (const size_t m : invalid) {
        PyObject* message = message_str(records.messages[m]);
        if (message == nullptr) return false;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(message, &size);
        // The text is copied because the UTF-8 form belongs to `message`, which is dropped on the
        // next line.
        if (utf8 != nullptr) replaced.emplace_back(utf8, size_t(size));
        Py_DECREF(message);
        if (utf8 == nullptr) return false;
        messages[m] = replaced.back();
    }
    return true;
}

PyObject* encoded_error_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* line_object = bind_single_parameter("Encoded.error_rows()", "first_line", args, kwargs);
    if (line_object == nullptr) return nullptr;
    const unsigned long long first_line = PyLong_AsUnsignedLongLong(line_object);
    // 2**64 - 1 is a valid value that looks like the error mark, so only a set exception tells
    // them apart. A negative number fails here with OverflowError.
    if (first_line == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    const FailureRecords& records = *reinterpret_cast<EncodedObject*>(self)->records;
    // Looking at the last failure alone relies on the failures being in document order.
    // Subtracting from the maximum avoids the wrap that adding could cause: with a last document
    // of 5, first_line may be at most 2**64 - 6.
    if (!records.failures.empty() &&
        records.failures.back().document > std::numeric_limits<uint64_t>::max() - first_line) {
        PyErr_SetString(PyExc_OverflowError, "a line number would pass 2**64 - 1");
        return nullptr;
    }
    try {
        // `messages` may point into `replaced`, so both stay in scope until the rows are written.
        std::vector<std::string> replaced;
        std::vector<std::string_view> messages;
        if (!row_messages(records, replaced, messages)) return nullptr;
        // The rows are measured first and written second, because the bytes object needs its exact
        // size up front. Both passes must get the same failures, messages and first line.
        size_t size = 0;
        if (!without_lock([&](const bulk::StopCheck&) { size = bulk::error_rows_size(records.failures, messages, first_line); })) {
            return nullptr;
        }
        return bytes_made_without_lock(size, [&](unsigned char* out) {
            bulk::write_error_rows(records.failures, messages, first_line, reinterpret_cast<char*>(out));
        });
    } catch (...) {
        return raise_from_current_exception();
    }
}

PyObject* encoded_shifted_ends(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* by_object = bind_single_parameter("Encoded.shifted_ends()", "by", args, kwargs);
    if (by_object == nullptr) return nullptr;
    const unsigned long long by = PyLong_AsUnsignedLongLong(by_object);
    if (by == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    const auto* encoded = reinterpret_cast<EncodedObject*>(self);
    // The first offset is the start of document 0, not an end, so it is left out: offsets 0, 2, 2,
    // 5 give the ends 2, 2, 5. Without the test for zero, `offset_count - 1` would wrap.
    const std::span<const uint64_t> ends =
        encoded->offset_count == 0 ? std::span<const uint64_t>() : std::span(encoded->offset_data + 1, encoded->offset_count - 1);
    // Offsets do not decrease, so if the last end can be moved without passing the maximum, the
    // others can too.
    if (!ends.empty() && ends.back() > std::numeric_limits<uint64_t>::max() - by) {
        PyErr_SetString(PyExc_OverflowError, "an offset would pass 2**64 - 1");
        return nullptr;
    }
    return bytes_made_without_lock(8 * ends.size(), [&](unsigned char* out) { bulk::shifted_ends_le(ends, by, out); });
}

PyObject* encoded_narrowed_ids(PyObject* self, PyObject*) {
    const auto* encoded = reinterpret_cast<EncodedObject*>(self);
    const std::span<const uint32_t> ids(encoded->id_data, encoded->id_count);
    // Set by the fill while it converts, so one pass both checks and writes. It is looked at only
    // when there are bytes; otherwise another exception is already set.
    bool narrow = true;
    PyObject* bytes = bytes_made_without_lock(2 * ids.size(), [&](unsigned char* out) { narrow = bulk::narrowed_ids_le(ids, out); });
    if (bytes != nullptr && !narrow) {
        Py_DECREF(bytes);
        PyErr_SetString(PyExc_OverflowError, "an id above 65535 cannot be written as uint16");
        return nullptr;
    }
    return bytes;
}

PyObject* encoded_repr(PyObject* self) {
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    // The length of a one-dimensional memoryview is its number of elements, not of bytes.
    return PyUnicode_FromFormat("Encoded(documents=%S, ids=%zd, failures=%zd, stop=%R)", encoded->documents,
                                PyObject_Length(encoded->ids), Py_ssize_t(encoded->records->failures.size()),
                                encoded->stop);
}

PyGetSetDef encoded_getset[] = {
    {"ids", get_field<&EncodedObject::ids>, nullptr, "the ids of every document, in order (uint32)", nullptr},
    {"offsets", get_field<&EncodedObject::offsets>, nullptr,
     "documents + 1 offsets into ids (uint64): document i is ids[offsets[i]:offsets[i + 1]]", nullptr},
    {"documents", get_field<&EncodedObject::documents>, nullptr, "the number of documents", nullptr},
    {"failures", get_failures, nullptr,
     "(document, message) for every document whose encoding failed; such a document is empty", nullptr},
    {"failure_count", get_failure_count, nullptr, "the number of documents whose encoding failed", nullptr},
    {"first_failure", get_first_failure, nullptr, "the first of failures, or None", nullptr},
    {"stop", get_field<&EncodedObject::stop>, nullptr, "None, or where the input stopped early", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions taking keywords have three parameters while PyCFunction has two, hence the cast by way
// of `void (*)()`. METH_KEYWORDS makes the interpreter pass the third, so flags and signature must
// change together.
PyMethodDef encoded_methods[] = {
    {"error_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoded_error_rows)),
     METH_VARARGS | METH_KEYWORDS,
     "error_rows($self, first_line)\n--\n\nThe rows of NAME.errors.tsv for the failures, in UTF-8: "
     "\"LINE\\tMESSAGE\\n\" each, LINE being first_line plus the document's number, backslash, tab, "
     "line feed and carriage return in MESSAGE written as \\\\, \\t, \\n and \\r."},
    {"shifted_ends", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoded_shifted_ends)),
     METH_VARARGS | METH_KEYWORDS,
     "shifted_ends($self, by)\n--\n\nEvery document's end offset (offsets[1:]) plus `by`, as little-endian "
     "uint64 bytes."},
    {"narrowed_ids", encoded_narrowed_ids, METH_NOARGS,
     "narrowed_ids($self)\n--\n\nThe ids as little-endian uint16 bytes; OverflowError for an id above 65535."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoded_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(encoded_dealloc)},
    {Py_tp_getset, encoded_getset},
    {Py_tp_methods, encoded_methods},
    {Py_tp_repr, reinterpret_cast<void*>(encoded_repr)},
    {0, nullptr},
};

// Instantiation from Python is barred because an empty instance would have null `records`, which
// the getters and methods read without a check.
PyType_Spec encoded_spec = {
    "quillmere._native.Encoded", int(sizeof(EncodedObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, encoded_slots,
};

}  // namespace

// May be called again: a type that exists is kept, so a call after a failure makes only what is
// still absent.
bool ready_encoded_classes() {
    if (flat_array_class == nullptr) {
        flat_array_class = PyType_FromSpec(&flat_array_spec);
        if (flat_array_class == nullptr) return false;
    }
    if (encoded_type == nullptr) {
        encoded_type = PyType_FromSpec(&encoded_spec);
        if (encoded_type == nullptr) return false;
    }
    return true;
}

// A borrowed reference, null until ready_encoded_classes has made the type.
PyObject* encoded_class() { return encoded_type; }

PyObject* failures_list(std::span<const bulk::DocumentFailure> failures, std::span<const std::string> texts) {
    // One str per distinct message, shared by every failure that gives it.
    std::vector<PyObject*> messages;
    // With the space reserved, push_back below cannot throw and lose a reference. If the reserve
    // itself throws, no reference is held yet.
    messages.reserve(texts.size());
    const auto release = [&] {
        for (PyObject* message : messages) Py_DECREF(message);
    };
    for (const std::string& text : texts) {
        PyObject* message = message_str(text);
        if (message == nullptr) {
            release();
            return nullptr;
        }
        messages.push_back(message);
    }
    PyObject* list = PyList_New(Py_ssize_t(failures.size()));
    for (size_t i = 0; list != nullptr && i < failures.size(); ++i) {
        const bulk::DocumentFailure& failure = failures[i];
        // `O` gives the tuple its own reference to the shared message, so release() can drop the
        // ones held here whether or not the list was finished.
        PyObject* item = Py_BuildValue("(KO)", (unsigned long long)failure.document, messages[failure.message]);
        if (item == nullptr) {
            // Frees the items made so far and leaves `list` null, which is then returned after the
            // messages are released.
            Py_CLEAR(list);
            break;
        }
        // The list takes over the reference to `item`.
        PyList_SetItem(list, Py_ssize_t(i), item);
    }
    release();
    return list;
}

// Takes over the reference to `stop` on every path, failures included; null stands for None.
// Python failures return null, but running out of memory for the records leaves as a C++
// exception, so a caller has to handle both.
PyObject* new_encoded(bulk::BulkResult& result, PyObject* stop) {
    if (stop == nullptr) stop = Py_NewRef(Py_None);
    auto* type = reinterpret_cast<PyTypeObject*>(encoded_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        Py_DECREF(stop);
        return nullptr;
    }
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    // Stored before anything else can fail, so that dropping `self` drops `stop` as well.
    encoded->stop = stop;
    try {
        encoded->records = new FailureRecords{std::move(result.failures), std::move(result.messages)};
    } catch (...) {
        Py_DECREF(self);  // the fields still empty are skipped
        throw;
    }
    encoded->documents = PyLong_FromUnsignedLongLong(result.documents());
    // Pointers and counts are copied before memoryview_of takes the arrays out of `result`. They
    // stay valid because `ids` and `offsets` are held until dealloc.
    encoded->id_data = result.ids.data();
    encoded->id_count = result.ids.size();
    encoded->offset_data = result.offsets.data();
    encoded->offset_count = result.offsets.size();
    // The codes must match the element types: `I` is an unsigned int, here uint32, and `Q` an
    // unsigned long long, here uint64.
    encoded->ids = memoryview_of(result.ids, "I");
    encoded->offsets = memoryview_of(result.offsets, "Q");
    if (encoded->documents == nullptr || encoded->ids == nullptr || encoded->offsets == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace quillmere
