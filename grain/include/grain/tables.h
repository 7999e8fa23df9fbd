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
inline bool readable_fields(int32_t valid, const float* samples, int32_t frames, int32_t channels) {
    return valid != 0 && frames > 0 && channels == 1 && samples != nullptr;
}
inline bool readable(const mx::Buffer* t) {
    return t && readable_fields(t->valid, t->samples, t->frames, t->channels);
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

// The interpolation flags, read once at a block's start; they hold for the block.
struct Interpolation {
    bool sound, window;
};
template <GrainRecord R>
Interpolation interpolation(const R& x) {
    return {x.sndInterp.load(std::memory_order_relaxed) != 0, x.winInterp.load(std::memory_order_relaxed) != 0};
}

// No table in either slot yet (a player whose buffer~ objects are not loaded):
// its blocks are silent, and nothing waits that could replace a table in use,
// so a perform routine may write its zeros without a hold.
template <GrainRecord R>
bool unbound(const R& x) {
    return x.sndTable.load(std::memory_order_acquire) == nullptr && x.winTable.load(std::memory_order_acquire) == nullptr;
}

// A block's two tables as the usual block finds them: each slot loaded once
// (snd and win), and where both are bound and readable, their views, each
// table's fields read once.
template <GrainRecord R>
[[gnu::always_inline]] inline bool readable_views(const R& x, mx::Buffer*& snd, mx::Buffer*& win, View& sound,
                                                  View& window) {
    snd = x.sndTable.load(std::memory_order_acquire);
    win = x.winTable.load(std::memory_order_acquire);
    if (!snd || !win) return false;
    const float* sndData = snd->samples;
    const float* winData = win->samples;
    const int32_t sndFrames = snd->frames, winFrames = win->frames;
    if (!readable_fields(snd->valid, sndData, sndFrames, snd->channels) ||
        !readable_fields(win->valid, winData, winFrames, win->channels))
        return false;
    sound = View{snd, sndData, sndFrames};
    window = View{win, winData, winFrames};
    return true;
}

// The in-use flags of a block's two tables: raised where they are down, the
// sound table's first (a flag already up is only read: players on several
// threads that share a table, whose flags the host raised for them, write
// nothing to it), and put back in the reverse order, so a table serving as
// both ends as it began. A flag not raised here points at `spare`, so that
// lowering writes the two words without a test. Everything is read before
// the flags are written, which may share memory with nothing else but would
// otherwise have to be read again.
struct RaisedFlags {
    int32_t* snd;
    int32_t* win;

    [[gnu::always_inline]] void raise(mx::Buffer* sndTable, mx::Buffer* winTable, int32_t& spare) {
        int32_t* s = &sndTable->inUse;
        int32_t* w = &winTable->inUse;
        s = *s == 0 ? s : &spare;
        *s = 1;
        w = *w == 0 ? w : &spare;
        *w = 1;
        snd = s;
        win = w;
    }
    [[gnu::always_inline]] void lower() const {
        *win = 0;
        *snd = 0;
    }
};

// One perform call's hold on the two tables, for the block:
//   Hold h(x); if (!h) { zero the outputs; return; }
// Both in-use flags are raised, the sound table's first, and their views
// taken; the flags go back in the reverse order when the hold ends, so a
// table serving as both ends as it began. The disabled flag is the perform
// routine's to test first: a disabled object writes nothing.
//
// The usual block finds both tables bound and readable: each slot is loaded
// once and each table's fields are read once, into the views the block reads.
// Only a block that finds a table missing or unreadable takes the longer way,
// out of line, which may take a waiting table into use.
template <GrainRecord R>
class Hold {
public:
    // In line in every perform routine: taken out of line (as the compiler may
    // choose once a plug-in holds many run loops) it costs a block of length 1
    // about six instructions a sample and a few percent of its time.
    [[gnu::always_inline]] explicit Hold(R& x, Release release = Release::now) : x_(x), release_(release) {
        mx::Buffer *snd, *win;
        if (readable_views(x, snd, win, sound_, window_)) {
            held_ = true;
            flags_.raise(snd, win, spare_);
            return;
        }
        if (!snd && !win) {  // nothing bound yet: no table in use can give way
            let_go();
            return;
        }
        take_slowly();
    }
    ~Hold() { lower(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Both tables held and readable; only then are the views set.
    explicit operator bool() const { return held_; }
    const View& sound() const { return sound_; }
    const View& window() const { return window_; }

    // The swap at a grain start: waiting tables into use, sound first, then
    // the window; then the grain's direction, which it returns. Under
    // Release::now the views follow the new tables, and it gives false, the
    // hold let go, when they cannot be read: the rest of the block is silent.
    // A pending slot found empty is left as it is (nothing to exchange).
    bool swap(int16_t& grainReverse) {
        mx::Buffer* snd = take_pending(x_.sndPending);
        mx::Buffer* win = take_pending(x_.winPending);
        grainReverse = x_.reverse.load(std::memory_order_relaxed);
        if (!snd && !win) return true;
        return swap_in(snd, win);
    }

private:
    static mx::Buffer* take_pending(TableSlot& pending) {
        if (pending.load(std::memory_order_acquire) == nullptr) return nullptr;
        return pending.exchange(nullptr, std::memory_order_acq_rel);
    }

    // A table missing or unreadable: the one in use gives way to one waiting
    // (readable_table), the sound's first, then the window's.
    [[gnu::noinline]] void take_slowly() {
        mx::Buffer* snd = readable_table(x_.sndTable, x_.sndPending);
        mx::Buffer* win = readable_table(x_.winTable, x_.winPending);
        if (snd && win) take(snd, win);
        else
            let_go();
    }

    [[gnu::noinline]] bool swap_in(mx::Buffer* snd, mx::Buffer* win) {
        if (release_ == Release::now) {
            lower();
            let_go();
        }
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

    // Both tables into use: their views, their flags raised.
    void take(mx::Buffer* sndTable, mx::Buffer* winTable) {
        sound_ = View{sndTable, sndTable->samples, sndTable->frames};
        window_ = View{winTable, winTable->samples, winTable->frames};
        held_ = true;
        flags_.raise(sndTable, winTable, spare_);
    }
    void lower() { flags_.lower(); }

    // Set by take(), or by let_go() where nothing is held.
    void let_go() {
        held_ = false;
        flags_.snd = flags_.win = &spare_;
    }

    R& x_;
    Release release_;
    bool held_;          // both tables held
    int32_t spare_;      // what a flag this did not raise is raised and lowered in (written, never read)
    RaisedFlags flags_;
    View sound_, window_;
};

// A block's hold taken in line, for the routines of the shortest blocks,
// where every instruction of a call counts: both tables bound and readable,
// their views taken and their in-use flags raised, or nothing done at all, so
// that the caller hands the whole block to its full routine (which takes a
// Hold and goes the longer way). Its flags are raised and lowered as Hold's.
struct QuickHold {
    View sound, window;
    RaisedFlags flags;

    template <GrainRecord R>
    [[gnu::always_inline]] bool take(R& x, int32_t& spare) {
        mx::Buffer *snd, *win;
        if (!readable_views(x, snd, win, sound, window)) return false;
        flags.raise(snd, win, spare);
        return true;
    }
    [[gnu::always_inline]] void lower() const { flags.lower(); }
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
