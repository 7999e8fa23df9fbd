#include "interrupt.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace mote::interrupt {

namespace {

// A render has at most a sound file and a picture under way.
constexpr int kSlots = 4;
constexpr size_t kPathMax = 4096;

// Every signal whose default is to end the program and that a handler may catch.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                           SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR,    SIGSYS,  SIGSTKFLT};

// Written on the main thread, read by the signal handler: plain arrays and flags.
char g_paths[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];
volatile sig_atomic_t g_statusLine = 0;
volatile sig_atomic_t g_succeeded = 0;

// Signals that mean a fault in the program itself: never held, never taken for success.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

bool is_fault(int sig) {
    for (int f : kFaults)
        if (f == sig) return true;
    return false;
}

// The holds alive, and the mask before the outermost.
int g_holds = 0;
sigset_t g_unheld;

void undo_and_die(int sig) {
    // The exit_group system call rather than _exit: a call of a function that
    // never returns makes AddressSanitizer's runtime tidy its stacks first,
    // which takes its allocator's lock, and a signal that lands while that
    // lock is held (its leak check at exit) would wait for it for ever.
    if (g_succeeded && !is_fault(sig) && sig != SIGABRT) ::syscall(SYS_exit_group, 0);
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i]) ::unlink(g_paths[i]);
    if (g_statusLine) {
        static const char kErase[] = "\r\033[K";
        ssize_t ignored = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
        (void)ignored;
    }
    // The signal ends the program as it would have without the handler.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
}

// Handlers that someone else set (a debugger, a sanitizer, a caller's trap or
// ignore) are left alone.
void guard_signals() {
    static bool done = false;
    if (done) return;
    done = true;
    // A crash from running out of stack still gets to clean up.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    for (int sig : kEnding) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = undo_and_die;
        sa.sa_flags = SA_ONSTACK;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int remember_file(const char* path) {
    guard_signals();
    size_t n = std::strlen(path);
    if (n >= kPathMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        std::memcpy(g_paths[i], path, n + 1);
        g_used[i] = 1;
        return i;
    }
    return -1;
}

void forget_file(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    g_used[slot] = 0;
}

void status_line_shown(bool shown) {
    guard_signals();
    g_statusLine = shown ? 1 : 0;
}

SignalsHeld::SignalsHeld() {
    // Every signal that waits is then one this program cleans up after.
    guard_signals();
    sigset_t all;
    sigemptyset(&all);
    for (int sig : kEnding) sigaddset(&all, sig);
    // A fault in these steps themselves cannot wait.
    for (int sig : kFaults) sigdelset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &old_);
    if (g_holds++ == 0) g_unheld = old_;
}

SignalsHeld::~SignalsHeld() {
    --g_holds;
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

bool SignalsHeld::waiting() {
    if (g_holds == 0) return false;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int sig : kEnding)
        if (!is_fault(sig) && sigismember(&pending, sig) && !sigismember(&g_unheld, sig)) return true;
    return false;
}

void succeeded() { g_succeeded = 1; }

void ignore_broken_pipes() {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO)) return;
    if (old.sa_handler != SIG_DFL && old.sa_handler != undo_and_die) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace mote::interrupt
