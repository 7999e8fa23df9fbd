// For tests that drive the grain engine's block protocol directly: a record
// of only the fields the engine reaches, and tables that exist only as records.
#pragma once

#include <cstdint>
#include <vector>

#include "grain/fields.h"
#include "mote/host.h"

namespace motetest {

struct GrainFields {
    mx::SignalHeader header;
    mx::Symbol* sndName;
    grain::TableSlot sndTable;
    grain::TableSlot sndPending;
    grain::SharedFlag sndInterp;
    mx::Symbol* winName;
    grain::TableSlot winTable;
    grain::TableSlot winPending;
    grain::SharedFlag winInterp;
    grain::SharedFlag reverse;
    int16_t grainReverse;
};
static_assert(grain::GrainRecord<GrainFields>);

// A readable one-channel table at 8192 Hz over `data`, which must outlive it.
inline mx::Buffer table_record(std::vector<float>& data, int32_t inUse) {
    mx::Buffer b{};
    b.valid = 1;
    b.samples = data.data();
    b.frames = int32_t(data.size());
    b.channels = 1;
    b.sampleRate = 8192.f;
    b.framesPerMs = 8.192f;
    b.inUse = inUse;
    return b;
}

}  // namespace motetest
