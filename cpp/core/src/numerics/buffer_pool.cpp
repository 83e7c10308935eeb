#include "qx/numerics/buffer_pool.hpp"

#include <algorithm>

namespace qx {

BufferPool::Lease BufferPool::borrow(std::size_t size) {
    // A buffer "comes before" another when it is a better pick: one that is large enough before one that is
    // not, then the smaller of two that are, the larger of two that are not.
    const auto better = [size](const std::vector<double>& a, const std::vector<double>& b) {
        const bool a_fits = a.size() >= size, b_fits = b.size() >= size;
        if (a_fits != b_fits) return a_fits;
        return a_fits ? a.size() < b.size() : a.size() > b.size();
    };
    std::vector<double> buffer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto pick = std::min_element(kept_.begin(), kept_.end(), better);
        if (pick != kept_.end()) {
            std::iter_swap(pick, kept_.end() - 1);
            buffer = std::move(kept_.back());
            kept_.pop_back();
        }
    }
    work_buffer(buffer, size);
    return Lease(this, std::move(buffer));
}

void BufferPool::take_back(std::vector<double> buffer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::move(buffer));
}

}  // namespace qx
