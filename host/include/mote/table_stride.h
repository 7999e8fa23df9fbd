// How far apart two frames of a one-channel table lie in its sample memory,
// counted in floats. The stand-in's `buffer~` packs its floats (1); a host
// whose arrays hold each float in a wider word (Pd's t_word is two floats
// wide on 64-bit Pd) builds every plug-in with MOTE_TABLE_STRIDE set to that
// width, so the engine reads the host's own memory in place, never a copy.
#pragma once

#include <cstdint>

#ifndef MOTE_TABLE_STRIDE
#define MOTE_TABLE_STRIDE 1
#endif

namespace mx {
inline constexpr int32_t kTableStride = MOTE_TABLE_STRIDE;
static_assert(kTableStride >= 1, "a table's frames are at least one float apart");
}  // namespace mx
