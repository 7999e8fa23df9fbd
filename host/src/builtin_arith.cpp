// The host's signal arithmetic: `*~`, `+~` and `-~` combine their left and
// right inlets sample by sample; each inlet uses its signal while one is
// connected and otherwise the last number it received (the creation
// argument, or 0, at the right). One perform routine per choice of inputs,
// chosen at "dsp".
#include <atomic>

#include "internal.h"

namespace mx {
namespace host {
namespace {

// The three operators share one set of templates, in which the operator type supplies only the
// per-sample formula. Messages store numbers in the two atomics, and the perform routine loads
// them at the start of a block, so the two sides need no lock. Which inlets carry signals is
// settled when the chain is built, as a template choice, so the sample loop never tests for it.
// The main function has to run before an object is made, because it fills the class pointer that
// creation uses.
struct Arith {
    SignalHeader header;
    std::atomic<float> left;   // numbers: written by messages, read once a block
    std::atomic<float> right;
};
static_assert(std::is_standard_layout_v<Arith> && offsetof(Arith, header) == 0);

struct Times {
    static float apply(float a, float b) { return a * b; }
};
struct Plus {
    static float apply(float a, float b) { return a + b; }
};
struct Minus {
    static float apply(float a, float b) { return a - b; }
};

// Each operator gets its own instantiation and so its own pointer; a single shared one would be
// overwritten by the next operator's setup.
template <class Op>
struct ArithClass {
    static inline Class* cls = nullptr;
};

// A number in place of a missing signal.
struct Scalar {
    float v;
    float operator[](int) const { return v; }
};

// L and R are each a sample pointer or a Scalar, whose index is ignored, so one loop serves all
// four input choices.
template <class Op, class L, class R>
void combine(float* out, L l, R r, int n) {
    for (int i = 0; i < n; ++i) out[i] = Op::apply(l[i], r[i]);
}

// w[1] to w[5] are the five arguments given to dsp_add, so w + 6 steps past them and the routine's
// own slot. A disabled object must return that too, and leaves its output vector unwritten.
template <class Op, bool LeftSignal, bool RightSignal>
PerformArg* arith_perform(PerformArg* w) {
    auto* x = perform_ptr<Arith>(w[1]);
    const float* l = perform_ptr<float>(w[2]);
    const float* r = perform_ptr<float>(w[3]);
    float* out = perform_ptr<float>(w[4]);
    const int n = int(w[5]);
    if (x->header.disabled) return w + 6;
    // Relaxed order is enough, since no other data depends on these values. A number arriving
    // during the loop is heard from the next block.
    const Scalar ls{x->left.load(std::memory_order_relaxed)};
    const Scalar rs{x->right.load(std::memory_order_relaxed)};
    if constexpr (LeftSignal && RightSignal) combine<Op>(out, l, r, n);
    else if constexpr (LeftSignal) combine<Op>(out, l, rs, n);
    else if constexpr (RightSignal) combine<Op>(out, ls, r, n);
    else combine<Op>(out, ls, rs, n);
    return w + 6;
}

template <class Op>
void arith_dsp(Arith* x, Signal** sp, int16_t* connected) {
    // With connected = {1, 0} this picks <true, false>: the left signal with the right number.
    Perform f = connected[0] ? (connected[1] ? &arith_perform<Op, true, true> : &arith_perform<Op, true, false>)
                             : (connected[1] ? &arith_perform<Op, false, true> : &arith_perform<Op, false, false>);
    dsp_add(f, 5, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[0]->length);
}

template <class Op>
Arith* arith_new(double right) {
    auto* x = static_cast<Arith*>(newobject(ArithClass<Op>::cls));
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    x->header.noInPlace = 1;
    x->left.store(0.f, std::memory_order_relaxed);
    x->right.store(float(right), std::memory_order_relaxed);
    return x;
}

template <class Op>
void arith_float(Arith* x, double v) {
    (x->header.inlet == 1 ? x->right : x->left).store(float(v), std::memory_order_relaxed);
}

// Large integers round on the way to float: 16777217 is stored as 16777216.
template <class Op>
void arith_int(Arith* x, int32_t v) {
    arith_float<Op>(x, double(v));
}

template <class Op>
void arith_assist(Arith*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(signal/float) left operand";
    if (which == 1 && index == 1) s = "(signal/float) right operand";
    if (which == 2 && index == 0) {
        if constexpr (std::is_same_v<Op, Times>) s = "(signal) left times right";
        else if constexpr (std::is_same_v<Op, Plus>) s = "(signal) left plus right";
        else s = "(signal) left minus right";
    }
    fill_assist(text, s);
}

template <class Op>
int arith_main() {
    setup<&arith_new<Op>, &z_dsp_free>(&ArithClass<Op>::cls, sizeof(Arith), {T_OPTFLOAT});
    addmess<&arith_dsp<Op>>("dsp", {T_PRIVATE});
    addint<&arith_int<Op>>();
    addfloat<&arith_float<Op>>();
    addmess<&arith_assist<Op>>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

}  // namespace

int builtin_times_main() { return arith_main<Times>(); }
int builtin_plus_main() { return arith_main<Plus>(); }
int builtin_minus_main() { return arith_main<Minus>(); }

}  // namespace host
}  // namespace mx
