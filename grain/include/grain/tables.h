// The sound and window tables of a granular player: binding them by name,
// the hold on them for a block, and the swap of waiting tables at a grain start.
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

// What the sample loop reads: a table's data and frame count, taken once.
// (No member initializers: a hold sets its views only when it takes the
// tables, so a silent block writes none; View{} is the empty view.)
struct View {
    const mx::Buffer* table;
    const float* data;
    int32_t frames;
};

// How a grain start treats the tables it swaps out.
enum class Release {
    now,         // the new tables are read from the swap on
    atBlockEnd,  // the block keeps reading, and holding, the tables it began with
};

// A table with no frames, one whose buffer~ is gone, or one reloaded with
// more than one channel since it was bound, is never read: its block is silent.
inline bool readable(const mx::Buffer* t) {
    return t && ((t->valid != 0) & (t->frames > 0) & (t->channels == 1) & (t->samples != nullptr));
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
    if (x.winTable.load(std::memory_order_acquire) == nullptr) P::first_window(x, t->frames);
    offer(x.winTable, x.winPending, t);
}

// The table in use, if it can be read. One that can no longer be read (its
// buffer~ was deleted or emptied) gives way at once to one waiting: no grain
// can start to take it. nullptr when no table can be read.
inline mx::Buffer* readable_table(TableSlot& table, TableSlot& pending) {
    mx::Buffer* t = table.load(std::memory_order_acquire);
    if (readable(t)) return t;
    if (!t) return nullptr;
    mx::Buffer* next = pending.exchange(nullptr, std::memory_order_acq_rel);
    if (!next) return nullptr;
    table.store(next, std::memory_order_release);
    return readable(next) ? next : nullptr;
}

// One perform call's hold on the two tables, for the block:
//   Hold h(x); if (!h) { zero the outputs; return; }
// Both in-use flags are raised, the sound table's first, with their views and
// the interpolation flags taken; they go back in the reverse order when the
// hold ends, so a table serving as both ends as it began. The disabled flag
// is the perform routine's to test first: a disabled object writes nothing.
template <GrainRecord R>
class Hold {
public:
    explicit Hold(R& x, Release release = Release::now) : x_(x), release_(release) {
        mx::Buffer* snd = readable_table(x.sndTable, x.sndPending);
        mx::Buffer* win = readable_table(x.winTable, x.winPending);
        if (snd && win) take(snd, win);
    }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Both tables held and readable; only then are the views and flags below set.
    explicit operator bool() const { return snd_ != nullptr; }
    const View& sound() const { return sound_; }
    const View& window() const { return window_; }

    // The swap at a grain start: waiting tables into use, sound first, then
    // the window; then the grain's direction, which it returns. Under
    // Release::now the views follow the new tables, and it gives false, the
    // hold let go, when they cannot be read: the rest of the block is silent.
    bool swap(int16_t& grainReverse) {
        mx::Buffer* snd = x_.sndPending.exchange(nullptr, std::memory_order_acq_rel);
        mx::Buffer* win = x_.winPending.exchange(nullptr, std::memory_order_acq_rel);
        grainReverse = x_.reverse.load(std::memory_order_relaxed);
        if (!snd && !win) return true;
        if (release_ == Release::now) release();
        if (snd) x_.sndTable.store(snd, std::memory_order_release);
        if (win) x_.winTable.store(win, std::memory_order_release);
        if (release_ == Release::atBlockEnd) return true;
        snd = x_.sndTable.load(std::memory_order_relaxed);
        win = x_.winTable.load(std::memory_order_relaxed);
        if (!readable(snd) || !readable(win)) {
            sound_ = View{};
            window_ = View{};
            return false;
        }
        take(snd, win);
        return true;
    }

    bool sndInterp;
    bool winInterp;

private:
    // Both in-use flags raised, the sound table's first, where they are down
    // (a flag already up is only read: players on several threads that share
    // a table, whose flags the host raised for them, write nothing to it).
    // Everything is read before the flags are written, which may share memory
    // with nothing else but would otherwise have to be read again.
    void take(mx::Buffer* snd, mx::Buffer* win) {
        const View sound{snd, snd->samples, snd->frames}, window{win, win->samples, win->frames};
        const bool sndRaise = snd->inUse == 0;
        sndInterp = x_.sndInterp.load(std::memory_order_relaxed) != 0;
        winInterp = x_.winInterp.load(std::memory_order_relaxed) != 0;
        if (sndRaise) snd->inUse = 1;
        const bool winRaise = win->inUse == 0;
        if (winRaise) win->inUse = 1;
        snd_ = snd;
        win_ = win;
        sndRaised_ = sndRaise;
        winRaised_ = winRaise;
        sound_ = sound;
        window_ = window;
    }
    // The flags this raised back down in the reverse order, so a table
    // serving as both ends as it began.
    void release() {
        if (!snd_) return;
        if (winRaised_) win_->inUse = 0;
        if (sndRaised_) snd_->inUse = 0;
        snd_ = nullptr;
    }

    R& x_;
    Release release_;
    mx::Buffer* snd_ = nullptr;  // the held tables: both or neither
    mx::Buffer* win_;
    bool sndRaised_, winRaised_;
    View sound_, window_;
};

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

}  // namespace grain
