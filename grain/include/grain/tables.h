// The sound and window tables of a granular player: binding them by name,
// the block protocol around the perform routine, and the swap of waiting
// tables at a grain start.
//
// Threads: the binders run on the message threads and during chain
// compilation; everything else here runs on the audio thread. A binder
// writes a table slot only while it is empty (the audio thread is silent
// then and never writes it); once a table is in use only the audio thread
// replaces it, taking what waits in the pending slot. A held pointer stays
// safe: the host keeps a deleted buffer~'s record, with its valid flag at 0.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "fields.h"
#include "mote/host.h"

namespace grain {

// A table whose in-use flag this block raised, with the value to put back.
struct Held {
    mx::Buffer* table = nullptr;
    int32_t saved = 0;
};

// What the sample loop reads: a table's data and frame count, taken once.
struct View {
    const mx::Buffer* table = nullptr;
    const float* data = nullptr;
    int32_t frames = 0;
};

// One perform call's hold on the two tables.
struct Block {
    Held sndHeld, winHeld;
    View sound, window;
    bool sndInterp = false;
    bool winInterp = false;
};

enum class Begin { skip, silent, play };

// How a grain start treats the tables it swaps out.
enum class Release {
    now,         // the new tables are read from the swap on
    atBlockEnd,  // the block keeps reading, and holding, the tables it began with
};

// A table with no frames, or one whose buffer~ is gone, is never read: its block is silent.
inline bool readable(const mx::Buffer* t) {
    return t && t->valid != 0 && t->frames > 0 && t->samples != nullptr;
}

inline const char* name_of(const mx::Symbol* s) { return s && s->name ? s->name : ""; }

template <Player P>
mx::Buffer* find_table(const mx::Symbol* name) {
    if (!name || !name->thing) return nullptr;
    const mx::Symbol* cls = mx::object_classname(name->thing);
    if (!cls || cls != P::bufferClass) return nullptr;
    return static_cast<mx::Buffer*>(name->thing);
}

// Into use at once while the slot is empty, else waiting for the next grain
// start (replacing whatever waited).
inline void offer(TableSlot& table, TableSlot& pending, mx::Buffer* t) {
    if (table.load(std::memory_order_acquire) == nullptr)
        table.store(t, std::memory_order_release);
    else
        pending.store(t, std::memory_order_release);
}

template <Player P>
void bind_sound(typename P::Record& x, mx::Symbol* name) {
    mx::Buffer* t = find_table<P>(name);
    if (!t) {
        mx::error("%s: no buffer~ * %s * found", P::className, name_of(name));
        x.sndPending.store(nullptr, std::memory_order_release);
        return;
    }
    if (t->channels != 1) {
        mx::error("%s: buffer~ > %s < must be mono", P::className, name_of(name));
        x.sndPending.store(nullptr, std::memory_order_release);
        return;
    }
    x.sndName = name;
    offer(x.sndTable, x.sndPending, t);
}

template <Player P>
void bind_window(typename P::Record& x, mx::Symbol* name) {
    mx::Buffer* t = find_table<P>(name);
    if (!t) {
        mx::error("%s: no buffer~ > %s < found", P::className, name_of(name));
        x.winPending.store(nullptr, std::memory_order_release);
        return;
    }
    if (t->channels != 1) {
        mx::error("%s: buffer~ > %s < must be mono", P::className, name_of(name));
        x.winPending.store(nullptr, std::memory_order_release);
        return;
    }
    x.winName = name;
    // The player's field is written before the table is published, so the
    // audio thread never sees the table without it.
    if (x.winTable.load(std::memory_order_acquire) == nullptr) P::firstWindow(x, t->frames);
    offer(x.winTable, x.winPending, t);
}

inline Held raise(mx::Buffer* t) {
    Held h{t, t->inUse};
    t->inUse = 1;
    return h;
}

inline void lower(Held& h) {
    if (h.table) h.table->inUse = h.saved;
    h.table = nullptr;
}

inline View view_of(const mx::Buffer* t) { return View{t, t->samples, t->frames}; }

// A table in use that can no longer be read (its buffer~ was deleted or
// emptied) gives way at once to one waiting: no grain can start to take it.
inline mx::Buffer* usable_table(TableSlot& table, TableSlot& pending) {
    mx::Buffer* t = table.load(std::memory_order_acquire);
    if (t && !readable(t))
        if (mx::Buffer* next = pending.exchange(nullptr, std::memory_order_acq_rel)) {
            table.store(next, std::memory_order_release);
            t = next;
        }
    return t;
}

// Raises the sound table's flag, then the window table's; the flags are put
// back in the reverse order, so a table serving as both ends as it began.
inline void hold(Block& b, mx::Buffer* snd, mx::Buffer* win) {
    b.sndHeld = raise(snd);
    b.winHeld = raise(win);
    b.sound = view_of(snd);
    b.window = view_of(win);
}

inline void block_end(Block& b) {
    lower(b.winHeld);
    lower(b.sndHeld);
}

// skip: disabled, write nothing. silent: write zeros, nothing advances.
// play: both tables held and their views and interpolation flags taken.
template <GrainRecord R>
Begin block_begin(R& x, Block& b) {
    if (x.header.disabled) return Begin::skip;
    mx::Buffer* snd = usable_table(x.sndTable, x.sndPending);
    mx::Buffer* win = usable_table(x.winTable, x.winPending);
    if (!readable(snd) || !readable(win)) return Begin::silent;
    hold(b, snd, win);
    b.sndInterp = x.sndInterp.load(std::memory_order_relaxed) != 0;
    b.winInterp = x.winInterp.load(std::memory_order_relaxed) != 0;
    return Begin::play;
}

// The table swap at a grain start, sound first, then window, then the grain
// direction. With Release::now the block's views follow the new tables; it
// returns false when they cannot be read, and the rest of the block is silent.
template <GrainRecord R>
bool swap_tables(R& x, Block& b, Release release) {
    mx::Buffer* snd = x.sndPending.exchange(nullptr, std::memory_order_acq_rel);
    mx::Buffer* win = x.winPending.exchange(nullptr, std::memory_order_acq_rel);
    x.grainReverse = x.reverse.load(std::memory_order_relaxed);
    if (!snd && !win) return true;
    if (release == Release::now) block_end(b);
    if (snd) x.sndTable.store(snd, std::memory_order_release);
    if (win) x.winTable.store(win, std::memory_order_release);
    if (release == Release::atBlockEnd) return true;
    snd = x.sndTable.load(std::memory_order_relaxed);
    win = x.winTable.load(std::memory_order_relaxed);
    if (!readable(snd) || !readable(win)) {
        b.sound = View{};
        b.window = View{};
        return false;
    }
    hold(b, snd, win);
    return true;
}

// The tables in use right now, for a grain's rates (they may be newer than
// the block's views under Release::atBlockEnd).
template <GrainRecord R>
const mx::Buffer* sound_table(const R& x) {
    return x.sndTable.load(std::memory_order_relaxed);
}
template <GrainRecord R>
const mx::Buffer* window_table(const R& x) {
    return x.winTable.load(std::memory_order_relaxed);
}

// The block protocol around a player's loop: nothing while disabled,
// `silence()` while a table is missing, else `play(block)` with both tables held.
template <GrainRecord R, class Silence, class Play>
void run_block(R& x, Silence&& silence, Play&& play) {
    Block b;
    switch (block_begin(x, b)) {
        case Begin::skip: return;
        case Begin::silent: silence(); return;
        case Begin::play:
            play(b);
            block_end(b);
            return;
    }
}

// A player's sample loop for one block, one instance per pair of
// interpolation flags, so the flags are read once per block and not per sample.
template <class R, class In>
using SampleLoop = void (*)(R&, Block&, const In&, float*, int);

// The block protocol around a sample loop chosen by the interpolation flags,
// with zeros on the output while a table is missing.
template <GrainRecord R, class In>
void run_block(R& x, const SampleLoop<R, In> (&loops)[2][2], const In& in, float* out, int n) {
    run_block(
        x, [&] { std::fill(out, out + n, 0.0f); },
        [&](Block& b) { loops[b.sndInterp][b.winInterp](x, b, in, out, n); });
}

}  // namespace grain
