// Work buffers that the items of parallel loops borrow and give back. Memory of record or model size
// that is freed after one item and requested again by the next goes back to the kernel in between,
// to be mapped, zero-filled and page-faulted anew, page by page and on every processor: at 100 MVs that
// took a third of the processor time. A pool keeps what its borrowers gave back for the next one, so it
// holds as many buffers as were ever borrowed at once, and only as long as its owner keeps it (one call).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qx {

// The data of `buffer` once it holds at least `size` values: grown where it is smaller, without copying
// what it held (a work buffer's values are never read before they are written).
inline double* work_buffer(std::vector<double>& buffer, std::size_t size) {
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
