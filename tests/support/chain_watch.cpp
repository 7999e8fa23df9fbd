// Counts allocations and mutex locks made by the thread that runs the signal
// chain while it runs it. Without sanitizers the test executable interposes
// malloc and friends (and pthread_mutex_lock) for the whole process; under
// the sanitizers, whose runtime owns malloc, it uses their allocation hooks.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "mote/runtime.h"
#include "mote_test.h"

namespace {
thread_local bool t_watching = false;
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_locks{0};

void observe(bool entering) { t_watching = entering; }

void count_allocation() {
    if (t_watching) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(MOTE_SANITIZE)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
namespace {
void malloc_hook(const volatile void*, size_t) { count_allocation(); }
void free_hook(const volatile void*) {}
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    count_allocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t al, size_t n) {
    count_allocation();
    return __libc_memalign(al, n);
}
int posix_memalign(void** out, size_t al, size_t n) {
    count_allocation();
    void* p = __libc_memalign(al, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

// The next pthread_mutex_lock after this executable's (the C library's, or a
// sanitizer's), looked up once before main so no lookup happens while locking.
namespace {
using LockFn = int (*)(pthread_mutex_t*);
LockFn g_nextLock = nullptr;
__attribute__((constructor)) void find_next_lock() {
    g_nextLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_watching) g_locks.fetch_add(1, std::memory_order_relaxed);
    if (!g_nextLock) find_next_lock();
    return g_nextLock(m);
}

namespace motetest {

ChainWatch::ChainWatch() {
#if defined(MOTE_SANITIZE)
    static bool installed = false;
    if (!installed) installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
#endif
    reset();
    mx::rt::set_chain_observer(&observe);
}

ChainWatch::~ChainWatch() { mx::rt::set_chain_observer(nullptr); }

uint64_t ChainWatch::allocations() const { return g_allocations.load(); }
uint64_t ChainWatch::locks() const { return g_locks.load(); }

void ChainWatch::reset() {
    g_allocations = 0;
    g_locks = 0;
}

}  // namespace motetest
