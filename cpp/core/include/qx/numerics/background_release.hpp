// Work buffers of a call that ends by an error or an interrupt, returned to the kernel after the call
// has raised rather than before it. At 100 MVs a call holds 1 to 2 GB of buffers, and the kernel
// takes them back one mapping after the other, at about 55 ms per GB on some machines whatever the
// number of threads that free them: Ctrl-C would wait for that once the work has stopped.
#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace qx {

// Takes `held` and drops it on a thread of its own, so that the caller can raise at once; the memory
// goes back to the kernel a moment later. Where that thread cannot be started, `held` is dropped
// here (or, when even its box cannot be allocated, left to its owner).
template <class T>
void release_in_background(T&& held) noexcept {
    static_assert(!std::is_lvalue_reference_v<T>, "pass what the background thread takes over");
    try {
        auto box = std::make_unique<T>(std::move(held));
        std::thread([owned = std::move(box)]() mutable { owned.reset(); }).detach();
    } catch (...) {
    }
}

}  // namespace qx
