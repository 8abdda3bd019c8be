#pragma once
// A fixed-length array of plain numbers whose elements start out unset: the bulk result's ids
// and offsets are written once each by the copy phase, so clearing them first would only
// double the writes. Throws std::bad_alloc when the memory is not there.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace quillmere::bulk {

template <class T>
class FlatArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    FlatArray() = default;
    explicit FlatArray(size_t size) : data_(size == 0 ? nullptr : new T[size]), size_(size) {}

    T* data() { return data_.get(); }
    // Hands the elements over to a new owner, who frees them with delete[].
    T* release() {
        size_ = 0;
        return data_.release();
    }
    const T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
};

}  // namespace quillmere::bulk
