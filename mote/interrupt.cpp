#include "interrupt.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <initializer_list>

namespace mote::interrupt {

namespace {

// A render has at most a sound file and a picture under way.
constexpr int kSlots = 4;
constexpr size_t kPathMax = 4096;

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
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Handlers that someone else set (a debugger, a caller's trap) are left alone.
void guard_signals() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = undo_and_die;
        sigemptyset(&sa.sa_mask);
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

}  // namespace mote::interrupt
