// Preloaded into `mote play` by its tests: refuses the first
// MOTE_TEST_JACK_REFUSE opens of a JACK client whose name does not hold
// "-probe-" (the program's own check that a server is there), as a server
// on a loaded machine does when a new client is slow to answer it; every
// other open goes to libjack.
#include <dlfcn.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_refused{0};

bool refuse(const char* name) {
    const char* limit = std::getenv("MOTE_TEST_JACK_REFUSE");
    if (!limit) return false;
    if (std::strstr(name, "-probe-")) return false;
    return g_refused.fetch_add(1) < std::atoi(limit);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) jack_client_t* jack_client_open(const char* name, jack_options_t options,
                                                                                  jack_status_t* status, ...) {
    if (refuse(name)) {
        if (status) *status = jack_status_t(JackFailure | JackServerFailed);
        return nullptr;
    }
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    if (options & JackServerName) {
        va_list ap;
        va_start(ap, status);
        const char* server = va_arg(ap, const char*);
        va_end(ap);
        return next(name, options, status, server);
    }
    return next(name, options, status);
}
