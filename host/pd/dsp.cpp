// The bridge to Pd's signal chain: at "dsp" the object's signals as Pd
// hands them (its own vectors for unconnected inlets, copies where an input
// shares an output's vector, the cords counted), and before its perform
// routines each block the numbers that reached its signal inlets.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace mx {

namespace {

// The numbers at the inlets right of the left one: Pd keeps them as the value
// of an unconnected signal inlet; each new one goes to the object's number
// handler before the block, as it would have on arrival (the first one
// included: the scalar starts as kNoNumber), and into the unconnected
// inlet's own vector, which reads zeros until the first. Then the connected
// inputs that share an output's vector are copied, so no output is an input.
[[gnu::noinline]] t_int* hand_on_numbers(t_int* w) {
    auto* b = reinterpret_cast<ObjectHost*>(w[1]);
    Impl& im = *b->impl;
    Impl::Scalar* const scalars = im.scalars.data();
    const size_t count = im.scalars.size();
    for (size_t k = 0; k < count; ++k) {
        const t_float v = *scalars[k].pd;
        if (same_bits(v, scalars[k].last)) continue;
        scalars[k].last = v;
        t_atom a;
        SETFLOAT(&a, v);
        const void* rec = im.rec;
        deliver(b, int(k) + 1, &s_float, 1, &a);
        if (!A().live.count(rec)) return w + 2;  // a message it sent deleted it
        if (k + 1 < im.owned.size()) std::fill(im.owned[k + 1].begin(), im.owned[k + 1].end(), v);
    }
    if (!im.copies.empty())
        for (auto& c : im.copies) std::memcpy(c.to.data(), c.from, sizeof(float) * size_t(im.blockLength));
    return w + 2;
}

t_int* first_of_block(t_int* w);

// Before the object's perform routines, each block: the tables brought up to
// date by the first player of the block (first_of_block), then
// hand_on_numbers where a number has changed or an input is to be copied.
// Most players' blocks have neither, and pay only these tests.
t_int* before_block(t_int* w) {
    if (!refreshed_for_block()) [[unlikely]] return first_of_block(w);
    const Impl& im = *reinterpret_cast<ObjectHost*>(w[1])->impl;
    bool changed = !im.copies.empty();
    for (const Impl::Scalar& s : im.scalars) changed |= !same_bits(*s.pd, s.last);
    if (changed) [[unlikely]] return hand_on_numbers(w);
    return w + 2;
}

[[gnu::noinline]] t_int* first_of_block(t_int* w) {
    refresh_at_block();
    return before_block(w);
}

// How many cords from signal outlets reach each of b's first `ins` Pd inlets,
// into connected[0..ins): one pass over the canvas's cords, whatever the
// number of inlets.
void cords_into(ObjectHost* b, int ins, int16_t* connected) {
    if (!b->impl->canvas) return;
    t_linetraverser t;
    linetraverser_start(&t, b->impl->canvas);
    while (linetraverser_next(&t))
        if (t.tr_ob2 == &b->pd && t.tr_inno >= 0 && t.tr_inno < ins && connected[t.tr_inno] < 32767 &&
            obj_issignaloutlet(t.tr_ob, t.tr_outno))
            ++connected[t.tr_inno];
}

// How many cords leave b's Pd outlet `outlet` for signal inlets.
int16_t cords_from(ObjectHost* b, int outlet) {
    t_outlet* op = nullptr;
    int n = 0;
    for (t_outconnect* oc = obj_starttraverseoutlet(&b->pd, &op, outlet); oc;) {
        t_object* to = nullptr;
        t_inlet* ip = nullptr;
        int which = 0;
        oc = obj_nexttraverseoutlet(oc, &to, &ip, &which);
        if (to && obj_issignalinlet(to, which)) ++n;
    }
    return int16_t(std::min(n, 32767));
}
}  // namespace

const MethodEntry* dsp_method(const Class* c) {
    const MethodEntry* m = c->find(from_pd(::gensym("dsp")), true);
    return m && m->method.sig == Sig::Dsp ? m : nullptr;
}

void box_dsp(ObjectHost* b, t_signal** sig) {
    Impl& im = *b->impl;
    const MethodEntry* m = dsp_method(im.cls);
    if (!m || !im.dspSetup) return;
    Serving serving(b);
    refresh_watched();
    const int ins = obj_nsiginlets(&b->pd);
    const int outs = obj_nsigoutlets(&b->pd);
    const int total = ins + outs;
    im.signals.assign(size_t(total), Signal{});
    im.sp.assign(size_t(total) + 1, nullptr);
    im.connected.assign(size_t(total), 0);
    im.copies.clear();
    im.blockLength = total > 0 ? sig[0]->s_n : 0;
    for (int i = 0; i < total; ++i) {
        im.signals[size_t(i)] = Signal{sig[i]->s_n, sig[i]->s_vec, float(sig[i]->s_sr)};
        im.sp[size_t(i)] = &im.signals[size_t(i)];
    }
    cords_into(b, ins, im.connected.data());
    int j = 0;
    for (int k = 0; k < obj_noutlets(&b->pd); ++k)
        if (obj_issignaloutlet(&b->pd, k)) im.connected[size_t(ins + j++)] = cords_from(b, k);
    // Pd copies an unconnected inlet's number into its vector every block;
    // the object reads its own copy instead, written when the number changes
    // (so it never shares an output's vector either). The left inlet's number stays 0.
    im.owned.assign(size_t(ins), {});
    for (int i = 0; i < ins; ++i) {
        if (im.connected[size_t(i)]) continue;
        const t_float last = i >= 1 && size_t(i) <= im.scalars.size() ? im.scalars[size_t(i) - 1].last : 0.0f;
        im.owned[size_t(i)].assign(size_t(sig[i]->s_n), same_bits(last, kNoNumber) ? 0.0f : last);
        im.signals[size_t(i)].vec = im.owned[size_t(i)].data();
    }
    const auto* hdr = reinterpret_cast<const SignalHeader*>(im.rec);
    if (hdr->noInPlace)
        for (int i = 0; i < ins; ++i)
            for (int o = ins; o < total && im.connected[size_t(i)]; ++o)
                if (sig[i]->s_vec == sig[o]->s_vec) {
                    im.copies.push_back(Impl::Copy{sig[i]->s_vec, std::vector<float>(size_t(sig[i]->s_n))});
                    im.signals[size_t(i)].vec = im.copies.back().to.data();
                    break;
                }
    ::dsp_add(before_block, 1, reinterpret_cast<t_int>(b));
    m->method.fn.d(im.rec, im.sp.data(), im.connected.data());
}

void z_dsp_setup(SignalHeader* x, int32_t signalInlets) {
    ObjectHost* b = checked(x, "z_dsp_setup");
    if (!b || b->impl->dspSetup) return;
    Impl& im = *b->impl;
    im.dspSetup = true;
    im.signalInlets = std::clamp<int32_t>(signalInlets, 1, 1024);
    im.inlets[0] = InletKind::Signal;
    for (int32_t i = 1; i < im.signalInlets; ++i) {
        signalinlet_new(&b->pd, kNoNumber);
        im.inlets.push_back(InletKind::Signal);
        im.scalars.push_back(Impl::Scalar{obj_findsignalscalar(&b->pd, i), kNoNumber});
    }
}

void z_dsp_free(SignalHeader*) {}  // Pd recompiles its chain without the object

void dsp_addv(Perform f, int32_t n, PerformArg* args) {
    if (!f || n < 0) {
        pd_error(A().current, "mote: dsp_add: the argument count does not match the arguments");
        return;
    }
    ::dsp_addv(f, n, args);
}

float sys_getsr() { return float(::sys_getsr()); }

int32_t sys_getdspstate() { return pd_getdspstate(); }

}  // namespace mx
