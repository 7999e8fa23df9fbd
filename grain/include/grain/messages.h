// The messages that the four granular players share. Each is a template over
// the player's description, registered by the player at its exact type:
//   mx::addmess<&grain::set_sound<FlowPlayer>>("setSound", {mx::T_SYM});
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "fields.h"
#include "tables.h"
#include "mote/host.h"
#include "mote/banner.h"

namespace grain {

template <Player P>
void set_sound(typename P::Record* x, mx::Symbol* name) {
    bind_sound<P>(*x, name);
}

template <Player P>
void set_win(typename P::Record* x, mx::Symbol* name) {
    bind_window<P>(*x, name);
}

// Takes 0 or 1; anything else is refused and changes nothing.
inline bool set_switch(SharedFlag& flag, int32_t v) {
    if (v != 0 && v != 1) return false;
    flag.store(int16_t(v), std::memory_order_relaxed);
    return true;
}

template <Player P>
void set_reverse(typename P::Record* x, int32_t v) {
    if (!set_switch(x->reverse, v)) mx::error("%s: reverse was not understood", P::className);
}

template <Player P>
void set_snd_interp(typename P::Record* x, int32_t v) {
    if (!set_switch(x->sndInterp, v)) mx::error("%s: sndInterp message was not understood", P::className);
}

template <Player P>
void set_win_interp(typename P::Record* x, int32_t v) {
    if (!set_switch(x->winInterp, v)) mx::error("%s: winInterp was not understood", P::className);
}

template <Player P>
void getinfo(typename P::Record*) {
    mote::post_getinfo(P::className);
}

// which: 1 for an inlet, 2 for an outlet; an index without a string writes nothing.
inline void assist_text(char* text, int32_t which, int32_t index, std::span<const char* const> inlets,
                        std::span<const char* const> outlets) {
    const std::span<const char* const> strings = which == 1 ? inlets : which == 2 ? outlets : std::span<const char* const>{};
    if (index >= 0 && size_t(index) < strings.size()) mote::assist_copy(text, strings[size_t(index)]);
}

}  // namespace grain
