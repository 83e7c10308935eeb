// Work buffers that the items of parallel loops borrow and give back. Memory of record or model size
// that is freed after one item and requested again by the next goes back to the kernel in between,
// to be mapped, zero-filled and page-faulted anew, page by page and on every processor: at 100 MVs that
// took a third of the processor time. A pool keeps what its borrowers gave back for the next one, so it
// holds as many buffers as were ever borrowed at once, and only as long as its owner keeps it (the delay
// tests of one CV, whose trials borrow their normal matrices).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

// An allocator that leaves the values of a growing vector unset: the pages of a large work buffer are
// then touched first by the code that writes its values, on as many threads as write them, rather
// than zero-filled by one thread beforehand (at 100 MVs a fit's normal matrices take 250 MB).
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const UnsetAllocator<U>&) const noexcept {
        return true;
    }
};

// A work buffer whose values are unset where it grows.
using UnsetBuffer = std::vector<double, UnsetAllocator<double>>;

// The data of `buffer` once it holds at least `size` values: grown where it is smaller, without copying
// what it held (a work buffer's values are never read before they are written).
template <class Allocator>
double* work_buffer(std::vector<double, Allocator>& buffer, std::size_t size) {
    if (buffer.size() < size) {
        buffer.clear();
        buffer.resize(size);
    }
    return buffer.data();
}

// Thread-safe: any thread may borrow and give back. A pool must outlive its leases.
class BufferPool {
public:
    // A borrowed buffer, given back when the lease ends or is assigned another.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::move(other.buffer_)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                give_back();
                pool_ = std::exchange(other.pool_, nullptr);
                buffer_ = std::move(other.buffer_);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { give_back(); }

        double* data() { return buffer_.data(); }
        const double* data() const { return buffer_.data(); }

    private:
        friend class BufferPool;
        Lease(BufferPool* pool, std::vector<double> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
        void give_back() {
            if (pool_ != nullptr) std::exchange(pool_, nullptr)->take_back(std::move(buffer_));
        }

        BufferPool* pool_ = nullptr;
        std::vector<double> buffer_;
    };

    // At least `size` doubles whose values are unspecified: the smallest kept buffer that is large
    // enough, else the largest one grown, else a new one.
    Lease borrow(std::size_t size);

private:
    void take_back(std::vector<double> buffer);

    std::mutex mutex_;
    std::vector<std::vector<double>> kept_;
};

}  // namespace qx
