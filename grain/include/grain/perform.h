// A perform routine written as a function of typed arguments, and its one
// call to dsp_add. The routine the host calls, which takes the arguments
// out of the chain's words and steps past them, is made from the function's
// own type, so the count and the types are written once:
//
//   void flow_block(Flow* x, const float* freq, ..., float* out, int n);
//   grain::add_perform<&flow_block>(x, sp[0]->vec, ..., sp[3]->length);
//
// A routine that takes the chain's words itself, to hand them on whole to
// the routine it jumps to, names its arguments' types once in PerformArgs:
//
//   using Args = grain::PerformArgs<Flow*, const float*, ..., int>;
//   mx::PerformArg* flow_one(mx::PerformArg* w) { Flow* x = Args::get<0>(w); ...; return Args::next(w); }
//   Args::add(&flow_one, x, sp[0]->vec, ..., sp[3]->length);
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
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

// The argument list of routines of the chain's own signature: each argument
// read at its type by its index, the list after it, and the one dsp_add.
template <class... A>
struct PerformArgs {
    static constexpr int32_t count = int32_t(sizeof...(A));
    template <size_t I>
    using Arg = std::tuple_element_t<I, std::tuple<A...>>;

    template <size_t I>
    static Arg<I> get(const mx::PerformArg* w) {
        return from_perform_arg<Arg<I>>(w[I + 1]);
    }
    static mx::PerformArg* next(mx::PerformArg* w) { return w + count + 1; }

    // Adds f to the chain with these arguments, each taken at its type.
    template <class... V>
    static void add(mx::Perform f, V... values) {
        static_assert(sizeof...(V) == sizeof...(A), "one argument for each of the list's types");
        mx::dsp_add(f, count, static_cast<A>(values)...);
    }
};

}  // namespace grain
