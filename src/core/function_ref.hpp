// A non-owning reference to a callable, for the hooks through which a caller lets its own code
// stand in for a step of a core routine (an attribute encoder, an attribute walk). It is two
// pointers, costs one indirect call, allocates nothing, and must not outlive the callable it
// refers to: pass it down a call, never store it.
#pragma once

#include <type_traits>
#include <utility>

namespace core {

template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f) noexcept  // NOLINT: converts implicitly, as a parameter type should
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* obj, A... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
          }) {}

    R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

}  // namespace core
