// Work buffers of a call that ends by an error or an interrupt, returned to the kernel after the call
// has raised rather than before it. At 100 MVs a call holds 1 to 2 GB of buffers, and the kernel
// takes them back one mapping after the other, at about 55 ms per GB on some machines whatever the
// number of threads that free them: Ctrl-C would wait for that once the work has stopped.
#pragma once

#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qx {

// Whether dropping a T gives back a share of a memory budget: true for the share, which the header that
// declares it says, and for a pointer that the holders of one share.
template <class T>
struct gives_back_budget : std::false_type {};
template <class T>
struct gives_back_budget<std::shared_ptr<T>> : gives_back_budget<std::remove_const_t<T>> {};

namespace detail {

// Whether a part that gives back a share, if any, is the last: dropped once the buffers it counts are.
template <class... T>
constexpr bool share_comes_last() {
    if constexpr (sizeof...(T) == 0) {
        return true;
    } else {
        using Last = std::tuple_element_t<sizeof...(T) - 1, std::tuple<T...>>;
        return (int{gives_back_budget<T>::value} + ...) == int{gives_back_budget<Last>::value};
    }
}

// Parts dropped one after the other in their order, whoever drops the whole: what a part counts
// (a share of a memory budget) is given back only after the parts before it (the buffers) are gone.
template <class... T>
class DroppedInOrder {
public:
    explicit DroppedInOrder(T&&... parts) : parts_(std::move(parts)...) {}
    DroppedInOrder(const DroppedInOrder&) = delete;
    DroppedInOrder& operator=(const DroppedInOrder&) = delete;
    ~DroppedInOrder() {
        std::apply([](T&... part) { (drop(part), ...); }, parts_);
    }

private:
    template <class U>
    static void drop(U& part) noexcept {
        const U gone(std::move(part));  // the moved-from part left in the tuple holds nothing
    }

    std::tuple<T...> parts_;
};

}  // namespace detail

// Takes `held` and drops its parts on a thread of their own, one after the other in the order given,
// so that the caller can raise at once; the memory goes back to the kernel a moment later. Where that
// thread cannot be started, they are dropped here, in the same order. Each part must be left empty
// by a move. A share of the budget comes last, after the buffers it counts: a call that hands it over
// first does not compile.
template <class... T>
void release_in_background(T&&... held) noexcept {
    static_assert((!std::is_lvalue_reference_v<T> && ...), "pass what the background thread takes over");
    static_assert(detail::share_comes_last<T...>(), "pass the share of the budget last, after its buffers");
    try {
        auto box = std::make_unique<detail::DroppedInOrder<T...>>(std::move(held)...);
        std::thread([owned = std::move(box)]() mutable { owned.reset(); }).detach();
    } catch (...) {
        // Nothing was taken when the box could not be allocated; a thread that did not start dropped it.
        const detail::DroppedInOrder<T...> here(std::move(held)...);
    }
}

}  // namespace qx
