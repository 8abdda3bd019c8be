#pragma once
// A fixed-size array of zeroed, cache-line-aligned elements for the word caches' tables.
//
// The memory comes from calloc: a large block is mapped fresh from the system, whose pages
// read as zero and only become resident once written, so a table of several MiB costs no
// clearing pass when it is made and only the memory that the text reaches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace quillmere {

template <class T>
class ZeroedBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "an all-zero object must be a valid T");

public:
    static constexpr size_t ALIGNMENT = 64;

    ZeroedBuffer() = default;
    // Throws std::bad_alloc when the memory is not there.
    explicit ZeroedBuffer(size_t count) {
        if (count > (SIZE_MAX - ALIGNMENT) / sizeof(T)) throw std::bad_alloc();
        block_ = std::calloc(1, count * sizeof(T) + ALIGNMENT);
        if (block_ == nullptr) throw std::bad_alloc();
        const uintptr_t start = (reinterpret_cast<uintptr_t>(block_) + ALIGNMENT - 1) & ~uintptr_t(ALIGNMENT - 1);
        data_ = reinterpret_cast<T*>(start);
    }
    ZeroedBuffer(ZeroedBuffer&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(data_, other.data_);
        return *this;
    }
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
    ~ZeroedBuffer() { std::free(block_); }

    explicit operator bool() const { return data_ != nullptr; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    void* block_ = nullptr;
    T* data_ = nullptr;
};

}  // namespace quillmere
