#pragma once
// The texts of a sequence as UTF-8, converted with the interpreter lock held, for native threads
// to read with the lock released.

#include <Python.h>

#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// The texts up to the first one that is not a str or has no UTF-8 form, which is the stop.
// Holds a reference to each, so that the sequence may change while the lock is released.
class TextViews {
public:
    TextViews() = default;
    TextViews(const TextViews&) = delete;
    TextViews& operator=(const TextViews&) = delete;
    ~TextViews();

    // False with an exception set when `texts` is no sequence of texts at all (a str, bytes
    // or bytearray is refused: it would be taken as a sequence of characters or of ints).
    // Throws std::bad_alloc when memory runs out.
    bool convert(PyObject* texts);

    const std::vector<std::string_view>& views() const { return views_; }
    // (index, exception) of the stop, exactly as encode raises it for that text; or nullptr.
    PyObject* take_stop() { return std::exchange(stop_, nullptr); }

private:
    std::vector<PyObject*> held_;
    std::vector<std::string_view> views_;
    PyObject* stop_ = nullptr;
};

}  // namespace quillmere
