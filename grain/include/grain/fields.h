// The fields that the four granular players share, and what a player tells
// the engine about itself. Each player lays these fields out in its own order;
// the engine reaches them by name.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "mote/host.h"

namespace grain {

// Fields that the message threads write and the audio thread reads, or the
// other way round; none of them ever waits.
using TableSlot = std::atomic<mx::Buffer*>;
using SharedFlag = std::atomic<int16_t>;
using SharedValue = std::atomic<double>;

static_assert(TableSlot::is_always_lock_free && SharedFlag::is_always_lock_free &&
              SharedValue::is_always_lock_free);
static_assert(sizeof(TableSlot) == sizeof(mx::Buffer*) && sizeof(SharedFlag) == sizeof(int16_t) &&
              sizeof(SharedValue) == sizeof(double));

template <class R>
concept GrainRecord =
    std::is_standard_layout_v<R> && std::same_as<decltype(R::header), mx::SignalHeader> &&
    std::same_as<decltype(R::sndName), mx::Symbol*> && std::same_as<decltype(R::sndTable), TableSlot> &&
    std::same_as<decltype(R::sndPending), TableSlot> && std::same_as<decltype(R::sndInterp), SharedFlag> &&
    std::same_as<decltype(R::winName), mx::Symbol*> && std::same_as<decltype(R::winTable), TableSlot> &&
    std::same_as<decltype(R::winPending), TableSlot> && std::same_as<decltype(R::winInterp), SharedFlag> &&
    std::same_as<decltype(R::reverse), SharedFlag> && std::same_as<decltype(R::grainReverse), int16_t>;

// A player describes itself with a small struct:
//   struct FlowPlayer {
//       using Record = Flow;
//       static constexpr const char* className = MOTE_CLASS_NAME;
//       static inline mx::Symbol* bufferClass = nullptr;  // gensym("buffer~"), set in main
//       static void first_window(Flow& x, int32_t frames);  // the first window binding's own field
//   };
template <class P>
concept Player = GrainRecord<typename P::Record> && requires(typename P::Record& x, int32_t frames) {
    { P::className } -> std::convertible_to<const char*>;
    { P::bufferClass } -> std::convertible_to<mx::Symbol*>;
    { P::first_window(x, frames) } -> std::same_as<void>;
};

// The common fields of a new player: its two names stored, no table yet,
// both interpolations on, forward grains. Nothing is looked up.
template <GrainRecord R>
void init_common(R& x, mx::Symbol* sound, mx::Symbol* window) {
    x.header.noInPlace = 1;
    x.sndName = sound;
    x.sndTable.store(nullptr);
    x.sndPending.store(nullptr);
    x.sndInterp.store(1);
    x.winName = window;
    x.winTable.store(nullptr);
    x.winPending.store(nullptr);
    x.winInterp.store(1);
    x.reverse.store(0);
    x.grainReverse = 0;
}

// A continuous player starts a grain where its window position falls below
// the previous sample's and lies near the window's start.
inline bool wraps_to_start(double pos, double previous) { return pos < previous && pos < 10.0; }

// The previous window position a continuous player starts from, above any
// wrapped position so that its first grain starts at once. Never below 10,
// so that a window still empty when first bound starts grains once it fills.
inline double first_previous_position(int32_t windowFrames) { return windowFrames > 10 ? double(windowFrames) : 10.0; }

}  // namespace grain
