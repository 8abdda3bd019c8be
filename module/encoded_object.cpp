#include "encoded_object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

namespace {

PyObject* flat_array_class = nullptr;
PyObject* encoded_type = nullptr;

// --- the arrays: a buffer exporter that owns one array of numbers ---------------------

struct FlatArrayObject {
    PyObject_HEAD
    void* data;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    const char* format;
    void (*free_data)(void*);
};

template <class T>
void free_elements(void* data) {
    delete[] static_cast<T*>(data);
}

// A read-only buffer: ids or offsets cannot be changed through it.
int flat_array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* array = reinterpret_cast<FlatArrayObject*>(self);
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the result is read-only");
        view->obj = nullptr;
        return -1;
    }
    static uint64_t nothing = 0;  // an empty array still points somewhere
    view->buf = array->data != nullptr ? array->data : &nothing;
    view->obj = Py_NewRef(self);
    view->itemsize = array->strides[0];
    view->len = array->shape[0] * array->strides[0];
    view->readonly = 1;
    view->ndim = 1;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(array->format) : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? array->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? array->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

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
    array->shape[0] = Py_ssize_t(elements.size());
    array->strides[0] = Py_ssize_t(sizeof(T));
    array->format = format;
    array->data = elements.release();
    array->free_data = free_elements<T>;
    PyObject* view = PyMemoryView_FromObject(self);
    Py_DECREF(self);
    return view;
}

// --- Encoded ----------------------------------------------------------------------------

struct EncodedObject {
    PyObject_HEAD
    PyObject* ids;
    PyObject* offsets;
    PyObject* documents;
    PyObject* failures;
    PyObject* stop;
};

void encoded_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    Py_XDECREF(encoded->ids);
    Py_XDECREF(encoded->offsets);
    Py_XDECREF(encoded->documents);
    Py_XDECREF(encoded->failures);
    Py_XDECREF(encoded->stop);
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

template <PyObject* EncodedObject::*field>
PyObject* get_field(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<EncodedObject*>(self)->*field);
}

PyObject* encoded_repr(PyObject* self) {
    auto* encoded = reinterpret_cast<EncodedObject*>(self);
    return PyUnicode_FromFormat("Encoded(documents=%S, ids=%zd, failures=%zd, stop=%R)", encoded->documents,
                                PyObject_Length(encoded->ids), PyList_Size(encoded->failures), encoded->stop);
}

PyGetSetDef encoded_getset[] = {
    {"ids", get_field<&EncodedObject::ids>, nullptr, "the ids of every document, in order (uint32)", nullptr},
    {"offsets", get_field<&EncodedObject::offsets>, nullptr,
     "documents + 1 offsets into ids (uint64): document i is ids[offsets[i]:offsets[i + 1]]", nullptr},
    {"documents", get_field<&EncodedObject::documents>, nullptr, "the number of documents", nullptr},
    {"failures", get_field<&EncodedObject::failures>, nullptr,
     "(document, message) for every document whose encoding failed; such a document is empty", nullptr},
    {"stop", get_field<&EncodedObject::stop>, nullptr, "None, or where the input stopped early", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot encoded_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(encoded_dealloc)},
    {Py_tp_getset, encoded_getset},
    {Py_tp_repr, reinterpret_cast<void*>(encoded_repr)},
    {0, nullptr},
};

PyType_Spec encoded_spec = {
    "quillmere._native.Encoded", int(sizeof(EncodedObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, encoded_slots,
};

}  // namespace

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

PyObject* encoded_class() { return encoded_type; }

PyObject* failures_list(const bulk::BulkResult& result) {
    // One str per distinct message, shared by every failure that gives it.
    std::vector<PyObject*> messages;
    messages.reserve(result.messages.size());
    const auto release = [&] {
        for (PyObject* message : messages) Py_DECREF(message);
    };
    for (const std::string& text : result.messages) {
        PyObject* message = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
        if (message == nullptr) {
            release();
            return nullptr;
        }
        messages.push_back(message);
    }
    PyObject* list = PyList_New(Py_ssize_t(result.failures.size()));
    for (size_t i = 0; list != nullptr && i < result.failures.size(); ++i) {
        const bulk::DocumentFailure& failure = result.failures[i];
        PyObject* item = Py_BuildValue("(KO)", (unsigned long long)failure.document, messages[failure.message]);
        if (item == nullptr) {
            Py_CLEAR(list);
            break;
        }
        PyList_SetItem(list, Py_ssize_t(i), item);
    }
    release();
    return list;
}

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
    encoded->stop = stop;
    encoded->documents = PyLong_FromUnsignedLongLong(result.documents());
    try {
        encoded->failures = failures_list(result);
    } catch (...) {
        Py_DECREF(self);  // the fields still empty are skipped
        throw;
    }
    encoded->ids = memoryview_of(result.ids, "I");
    encoded->offsets = memoryview_of(result.offsets, "Q");
    if (encoded->documents == nullptr || encoded->failures == nullptr || encoded->ids == nullptr ||
        encoded->offsets == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace quillmere
