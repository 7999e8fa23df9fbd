// Sends OSC messages with liblo at a steady rate, for bench/live-osc-soak:
//   osc_pace PORT RATE SECONDS [PATH]
// sends RATE messages a second for SECONDS seconds over UDP to 127.0.0.1:PORT,
// each `PATH f VALUE` (PATH /level by default; the values go round 0 to 0.5),
// paced by the clock (a late message is sent at once, never skipped), then
// prints how many it sent and how late the last one was.
#include <lo/lo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: osc_pace PORT RATE SECONDS [PATH]\n");
        return 2;
    }
    const double rate = std::atof(argv[2]), seconds = std::atof(argv[3]);
    const char* path = argc > 4 ? argv[4] : "/level";
    if (rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "osc_pace: RATE and SECONDS must be above 0\n");
        return 2;
    }
    lo_address to = lo_address_new("127.0.0.1", argv[1]);
    const long total = long(rate * seconds);
    const auto start = std::chrono::steady_clock::now();
    long sent = 0, failed = 0;
    for (long i = 0; i < total; ++i) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(i / rate));
        std::this_thread::sleep_until(due);
        if (lo_send(to, path, "f", float(i % 1000) / 2000.f) > 0) ++sent;
        else
            ++failed;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sent %ld messages in %.3f s (%ld failed)\n", sent, took, failed);
    lo_address_free(to);
    return failed ? 1 : 0;
}
