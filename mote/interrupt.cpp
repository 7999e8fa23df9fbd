#include "interrupt.h"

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

void undo_and_die(int sig) {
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
    sigset_t all;
    sigemptyset(&all);
    for (int sig : kEnding) sigaddset(&all, sig);
    // A fault in these steps themselves cannot wait.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &old_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace mote::interrupt
