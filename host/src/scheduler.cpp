// Logical time: scheduled events, clocks and the deferred-routine queue.
#include <atomic>
#include <set>
#include <tuple>

#include "internal.h"
#include "scheduler.h"

namespace mx {
namespace host {
namespace {

// Events at one time run scheduled messages first, then clocks, each in the
// order they were set.
enum : int { kEvent = 0, kClock = 1 };

// The queue's sort key. A scheduled message at 10 with seq 7 runs before a clock at 10 with seq 3,
// since kind is compared before seq. Both kinds draw seq from one counter, so no two keys are
// equal and the set never merges entries.
struct Key {
    double time;
    int kind;
    uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(time, kind, seq) < std::tie(o.time, o.kind, o.seq); }
};

// The queue holds only keys; the callback or clock behind a key is found by its seq in the map for
// its kind. The clocks are raw pointers owned by their ObjectHost, so a clock must be disarmed
// before it is destroyed.
struct Scheduler {
    double now = 0;
    uint64_t seq = 0;
    std::set<Key> queue;
    std::map<uint64_t, std::function<void()>> events;
    std::map<uint64_t, Clock*> clocks;
};
Scheduler& sched() {
    static Scheduler* s = new Scheduler;
    return *s;
}

// A bounded multi-producer queue (one sequence number per cell): pushing
// from the audio thread takes no lock and allocates nothing; a full queue
// drops the routine and counts it.
class DeferQueue {
public:
    static constexpr size_t kSize = 4096;
    DeferQueue() {
        for (size_t i = 0; i < kSize; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    // Claims the cell at tail_ when that cell's seq equals the position. Cell 0 starts at 0, holds
    // 1 once filled and 4096 once popped, which is the next position that maps to it. A push at
    // 4096 that still finds 1 there means the queue is full.
    bool push(VoidThunk fn, Object* obj, uint64_t serial) {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos % kSize];
            size_t seq = c.seq.load(std::memory_order_acquire);
            intptr_t diff = intptr_t(seq) - intptr_t(pos);
            if (diff == 0) {
                // On failure the exchange reloads pos, so the loop tries again with the position
                // another producer left.
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.fn = fn;
                    c.obj = obj;
                    c.serial = serial;
                    // The release store publishes the three fields written above; storing it
                    // earlier would let pop read a half-filled cell.
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }
    // Single consumer: the main thread.
    bool pop(VoidThunk& fn, Object*& obj, uint64_t& serial) {
        size_t pos = head_.load(std::memory_order_relaxed);
        Cell& c = cells_[pos % kSize];
        size_t seq = c.seq.load(std::memory_order_acquire);
        // A claimed cell that is not yet published looks the same as an empty queue, so pop
        // returns false instead of waiting for the producer.
        if (intptr_t(seq) - intptr_t(pos + 1) < 0) return false;
        fn = c.fn;
        obj = c.obj;
        serial = c.serial;
        head_.store(pos + 1, std::memory_order_relaxed);
        // Hands the cell back for the position one lap later. It must follow the copies above, or
        // a producer could overwrite them.
        c.seq.store(pos + kSize, std::memory_order_release);
        return true;
    }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Cell {
        std::atomic<size_t> seq;
        VoidThunk fn;
        Object* obj;
        uint64_t serial;
    };
    Cell cells_[kSize];
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
    std::atomic<uint64_t> dropped_{0};
};
DeferQueue& defers() {
    static DeferQueue* q = new DeferQueue;
    return *q;
}

}  // namespace

double scheduler_now() { return sched().now; }
void scheduler_set_now(double ms) { sched().now = ms; }

void run_due(double limit) {
    auto& s = sched();
    auto& st = state();
    ++st.scheduling;
    while (!halted() && !s.queue.empty() && s.queue.begin()->time <= limit) {
        Key k = *s.queue.begin();
        s.queue.erase(s.queue.begin());
        s.now = k.time;
        // What was due in an instant that was cut is dropped with it.
        const bool cut = instant_cut_at(k.time);
        if (k.kind == kEvent) {
            auto it = s.events.find(k.seq);
            if (it == s.events.end()) continue;
            auto fn = std::move(it->second);
            s.events.erase(it);
            if (!cut) fn();
        } else {
            auto it = s.clocks.find(k.seq);
            if (it == s.clocks.end()) continue;
            Clock* c = it->second;
            s.clocks.erase(it);
            c->armed = false;
            // A clock that sets itself again at once runs in the same instant,
            // and counts there as a message does.
            if (cut || !state().live.count(c->owner->obj)) continue;
            RunningAs speaking(c->owner);
            if (instant_admits(c->owner)) c->routine(c->owner->obj);
        }
    }
    --st.scheduling;
}

void clock_arm(Clock* c, double when) {
    auto& s = sched();
    // Must come before when and seq change: the old key is rebuilt from them to find it in the
    // queue. A clock therefore has at most one pending time, the latest one set.
    clock_disarm(c);
    c->armed = true;
    c->when = when;
    c->seq = ++s.seq;
    s.queue.insert(Key{when, kClock, c->seq});
    s.clocks[c->seq] = c;
}

void clock_disarm(Clock* c) {
    if (!c->armed) return;
    auto& s = sched();
    s.queue.erase(Key{c->when, kClock, c->seq});
    s.clocks.erase(c->seq);
    c->armed = false;
}

// Disarms before clearing, because clearing destroys the clocks while the scheduler would still
// hold pointers to them.
void clocks_forget(ObjectHost* o) {
    for (auto& c : o->clocks) clock_disarm(c.get());
    o->clocks.clear();
}

void scheduler_reset() {
    auto& s = sched();
    s.queue.clear();
    s.events.clear();
    s.clocks.clear();
    s.now = 0;
}

// Pops and discards until the queue is empty. It acts as the queue's consumer, so it must not run
// alongside another pop.
void defer_forget_all() {
    VoidThunk fn;
    Object* obj;
    uint64_t serial;
    while (defers().pop(fn, obj, serial)) {
    }
}

}  // namespace host

namespace detail {
void defer_routine(Object* x, VoidThunk routine) {
    host::note_call("defer");
    if (!x || !routine || !x->host) return;
    // The serial is stored with the pointer so that drain_defers can tell this object from a later
    // one at the same address.
    host::defers().push(routine, x, x->host->serial);
}

Clock* clock_create(Object* x, VoidThunk routine) {
    host::note_call("clock_new");
    ObjectHost* h = host::host_of(x);
    if (!h || !routine) return nullptr;
    auto c = std::make_unique<Clock>();
    c->owner = h;
    c->routine = routine;
    Clock* raw = c.get();
    // The host owns the clock; the vector holds unique_ptrs, so the raw pointer stays valid when
    // the vector grows.
    h->clocks.push_back(std::move(c));
    return raw;
}
}  // namespace detail

void clock_delay(Clock* c, double ms) {
    host::note_call("clock_delay");
    if (!c) return;
    // A delay that is not a number fires at once rather than never.
    if (!(ms >= 0)) ms = 0;
    // The delay counts from logical time: 20 at time 100 is due at 120. Inside a clock routine now
    // is the clock's own due time, so a clock that re-arms itself does not drift.
    host::clock_arm(c, host::scheduler_now() + ms);
}

void clock_unset(Clock* c) {
    host::note_call("clock_unset");
    if (c) host::clock_disarm(c);
}

void freeobject(Clock* c) {
    host::note_call("freeobject");
    if (!c) return;
    host::clock_disarm(c);
    std::erase_if(c->owner->clocks, [c](const auto& p) { return p.get() == c; });
}

namespace rt {

double now() { return host::scheduler_now(); }

// Here ms is an absolute logical time, unlike the delay given to clock_delay.
void schedule(double ms, std::function<void()> fn) {
    auto& s = host::sched();
    uint64_t seq = ++s.seq;
    s.queue.insert(host::Key{ms, host::kEvent, seq});
    s.events[seq] = std::move(fn);
}

// With events at 5 and 8, advancing to 10 runs them with now at 5 and 8, then sets now to 10. A
// time already past does not turn the clock back.
void advance_to(double ms) {
    host::ControlLock lock;
    host::run_due(ms);
    if (ms > host::scheduler_now()) host::scheduler_set_now(ms);
}

void drain_defers() {
    host::ControlLock lock;
    // At most one queue's worth per drain, so a routine that defers itself
    // cannot hold the main thread.
    auto& st = host::state();
    ++st.scheduling;
    for (size_t n = 0; n < host::DeferQueue::kSize && !host::halted(); ++n) {
        VoidThunk fn;
        Object* obj;
        uint64_t serial;
        if (!host::defers().pop(fn, obj, serial)) break;
        auto it = st.live.find(obj);
        if (it == st.live.end() || it->second->serial != serial) continue;  // freed since
        host::RunningAs speaking(it->second);
        fn(obj);
    }
    --st.scheduling;
}

uint64_t dropped_defers() { return host::defers().dropped(); }

}  // namespace rt
}  // namespace mx
