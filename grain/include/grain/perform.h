// A perform routine written as a function of typed arguments, and its one
// call to dsp_add. The routine the host calls, which takes the arguments
// out of the chain's words and steps past them, is made from the function's
// own type, so the count and the types are written once:
//
//   void flow_block(Flow* x, const float* freq, ..., float* out, int n);
//   grain::add_perform<&flow_block>(x, sp[0]->vec, ..., sp[3]->length);
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "mote/host.h"

namespace grain {

template <class T>
T from_perform_arg(mx::PerformArg a) {
    static_assert(std::is_pointer_v<T> || std::is_integral_v<T>, "a perform argument is a pointer or an integer");
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(a);
    else
        return static_cast<T>(a);
}

template <auto F>
struct PerformRoutine;

template <class... A, void (*F)(A...)>
struct PerformRoutine<F> {
    static constexpr int32_t count = int32_t(sizeof...(A));

    static mx::PerformArg* perform(mx::PerformArg* w) {
        call(w, std::index_sequence_for<A...>{});
        return w + count + 1;
    }

private:
    template <size_t... I>
    static void call(const mx::PerformArg* w, std::index_sequence<I...>) {
        F(from_perform_arg<A>(w[I + 1])...);
    }
};

// Adds F's routine to the chain with these arguments, each taken at the type of F's parameter.
template <auto F, class... V>
void add_perform(V... values) {
    using R = PerformRoutine<F>;
    static_assert(R::count == int32_t(sizeof...(V)), "one argument for each of the routine's parameters");
    [&]<class... A>(void (*)(A...)) {
        mx::dsp_add(&R::perform, R::count, static_cast<A>(values)...);
    }(F);
}

}  // namespace grain
