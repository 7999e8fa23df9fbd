/*
 * Plays a patch through PortAudio on two threads. play_command() reads and builds the patch, opens
 * a stream whose buffers are one block long, then loops delivering messages while callback()
 * computes the sound on the audio API's thread. They meet in Playing: the callback counts finished
 * blocks, and the main loop turns that count into the time up to which it runs events. The stream
 * must be closed before Playing and the graph go out of scope, because the callback holds pointers
 * to them.
 */
#include "play.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build.h"
#include "command.h"
#include "lines.h"
#include "mote/runtime.h"
#include "patch.h"
#include "time_text.h"

namespace mote {

namespace fs = std::filesystem;
namespace rt = mx::rt;

namespace {

volatile std::sig_atomic_t g_stop = 0;
// Whatever the patch is doing then returns at once, so that the loop below sees the flag.
void on_stop_signal(int) {
    g_stop = 1;
    rt::halt();
}

// What the audio callback shares with the main thread.
struct Playing {
    const Graph* graph = nullptr;
    int channels = 0;     // of the stream
    int64_t total = 0;    // blocks to play; -1: until stopped
    // Blocks finished so far, which is also the index, from 0, of the block computed next.
    std::atomic<int64_t> blocks{0};
    std::atomic<uint64_t> underruns{0};
    float* out = nullptr;  // the callback's buffer, while it runs
    size_t frames = 0;
};

// The block's sinks summed into the channels of the stream's buffer.
void mix(void* user) {
    auto& p = *static_cast<Playing*>(user);
    const size_t ch = size_t(p.channels);
    // Sinks beyond the stream's channels are left out, and stream channels beyond the sinks stay
    // silent. Samples are interleaved: with 2 channels, frame 3 of channel 1 lands at index 3 * 2
    // + 1 = 7.
    const size_t used = std::min(ch, p.graph->channelSinks.size());
    for (size_t c = 0; c < used; ++c)
        for (int sink : p.graph->channelSinks[c]) {
            const float* v = rt::audio_sink_block(sink);
            for (size_t i = 0; i < p.frames; ++i) p.out[i * ch + c] += v[i];
        }
}

// The audio API's thread: one block of the chain per call. Allocates
// nothing and takes no lock.
int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags flags, void* user) {
    auto& p = *static_cast<Playing*>(user);
    p.out = static_cast<float*>(output);
    p.frames = frames;
    if (flags & paOutputUnderflow) p.underruns.fetch_add(1, std::memory_order_relaxed);
    // mix() adds to the buffer, so it has to start at zero.
    std::memset(p.out, 0, frames * size_t(p.channels) * sizeof(float));
    rt::run_audio_block(&mix, &p);
    // fetch_add returns the old count, hence the + 1. With a total of 3, the third call reads 2,
    // gets 3 and returns paComplete; PortAudio still plays the buffer just filled.
    const int64_t done = p.blocks.fetch_add(1, std::memory_order_acq_rel) + 1;
    return p.total >= 0 && done >= p.total ? paComplete : paContinue;
}

std::string device_text(PaDeviceIndex i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    const PaHostApiInfo* api = d ? Pa_GetHostApiInfo(d->hostApi) : nullptr;
    if (!d) return "?";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%d: %s (%s, %d output channels, %g Hz)", int(i), d->name, api ? api->name : "?",
                  d->maxOutputChannels, d->defaultSampleRate);
    return buf;
}

// A device by its number in --list-devices, or the first whose name holds the text.
PaDeviceIndex find_device(const std::string& want, std::string& why) {
    if (want.empty()) {
        PaDeviceIndex d = Pa_GetDefaultOutputDevice();
        if (d == paNoDevice) why = "there is no default output device (see --list-devices)";
        return d;
    }
    const int n = Pa_GetDeviceCount();
    char* end = nullptr;
    const long number = std::strtol(want.c_str(), &end, 10);
    // The text counts as a number when strtol consumed the whole of it: "2" is an index, while
    // "2i2" goes on to the name search. The range is checked before the device is looked up.
    if (end && *end == '\0' && !want.empty()) {
        if (number >= 0 && number < n && Pa_GetDeviceInfo(PaDeviceIndex(number))->maxOutputChannels > 0)
            return PaDeviceIndex(number);
        why = "no output device " + want + " (see --list-devices)";
        return paNoDevice;
    }
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        // The match is case-sensitive and skips devices that have no outputs.
        if (d && d->maxOutputChannels > 0 && std::strstr(d->name, want.c_str())) return PaDeviceIndex(i);
    }
    why = "no output device named like " + want + " (see --list-devices)";
    return paNoDevice;
}

// Pa_Initialize for as long as it lives.
struct AudioApi {
    PaError err;
    AudioApi() : err(Pa_Initialize()) {}
    ~AudioApi() {
        if (err == paNoError) Pa_Terminate();
    }
};

}  // namespace

int play_command(const PlayArgs& args) {
    // Line buffering makes each console line appear as it is printed, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (args.listDevices) {
        AudioApi api;
        if (api.err != paNoError) {
            std::fprintf(stderr, "mote play: %s\n", Pa_GetErrorText(api.err));
            return kBadPatch;
        }
        const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
        for (int i = 0; i < Pa_GetDeviceCount(); ++i)
            if (Pa_GetDeviceInfo(i)->maxOutputChannels > 0)
                std::printf("%s%s\n", device_text(i).c_str(), i == def ? "  [default]" : "");
        return 0;
    }
    if (args.patch.empty()) {
        std::fprintf(stderr, "mote play: a patch is needed (or --list-devices)\n");
        return kMisuse;
    }
    Patch patch;
    if (int rc = read_patch_file("mote play", args.patch, args.args, args.paths, patch)) return rc;

    Lines lines;
    Graph graph;
    // The sink holds references to lines, graph and patch, so it is declared after them and
    // destroyed before them.
    ConsoleSink sink([&lines, &graph, &patch](const rt::ConsoleLine& l) {
        lines.write(console_text(l, graph.places, patch, rt::now(), &ms_text).text);
    });
    if (!build_patch(args.patch, patch, args.paths, lines, graph, {false, args.patch})) return kBadPatch;

    AudioApi api;
    std::string why;
    // Shared exit for failures after the build; PortAudio is ended by api's destructor as the
    // function returns.
    auto fail = [&](const std::string& what) {
        lines.drop();
        std::fprintf(stderr, "mote play: %s\n", what.c_str());
        rt::reset();
        return kBadPatch;
    };
    if (api.err != paNoError) return fail(Pa_GetErrorText(api.err));
    const PaDeviceIndex device = find_device(args.device, why);
    if (device == paNoDevice) return fail(why);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    // A patch with no output channels still gets one, so there is a stream to drive its clock.
    const int channels = std::max(1, patch.channels());
    if (info->maxOutputChannels < channels)
        return fail(std::string(info->name) + " has " + std::to_string(info->maxOutputChannels) + " output channels; the patch needs " +
                    std::to_string(channels));

    Playing playing;
    playing.graph = &graph;
    playing.channels = channels;
    const double ms = args.forever ? -1 : args.durationMs >= 0 ? args.durationMs : patch.durationMs;
    // Rounds up to whole blocks: 1001 ms at 48000 Hz in blocks of 64 is 750.75, so 751. The small
    // subtraction keeps a rounding error just above a whole number from adding a block.
    playing.total = ms < 0 ? -1 : int64_t(std::ceil(ms * patch.sampleRate / 1000.0 / patch.blockSize - 1e-9));

    PaStreamParameters out{};
    out.device = device;
    out.channelCount = channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &out, patch.sampleRate, unsigned(patch.blockSize), paNoFlag, callback, &playing);
    if (err != paNoError) return fail(std::string("cannot open ") + info->name + ": " + Pa_GetErrorText(err));

    // Done before the stream starts, since callback() runs audio blocks from its first call.
    if (!rt::start_audio_callback(&why)) {
        Pa_CloseStream(stream);
        return fail(why);
    }
    lines.release();
    // Cleared before the handlers go in; clearing it later could lose a signal that had just
    // arrived.
    g_stop = 0;
    struct sigaction sa {}, oldInt {}, oldTerm {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    const auto started = std::chrono::steady_clock::now();
    err = Pa_StartStream(stream);
    if (err == paNoError) {
        // The messages follow the audio: everything due by the start of the
        // block the callback computes next is delivered, at its own time.
        for (;;) {
            const int64_t done = playing.blocks.load(std::memory_order_acquire);
            rt::advance_to(rt::block_time(done));
            rt::drain_defers();
            rt::clear_console();
            // Tested after the delivery above, so messages due by the final count still go out
            // before the loop ends. Pa_IsStreamActive gives 0 for a finished stream and a negative
            // code for an error, and both end the loop.
            if (g_stop || (playing.total >= 0 && done >= playing.total) || Pa_IsStreamActive(stream) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Waits for the buffers already queued, so the last blocks are heard although the loop
        // left as soon as they were computed.
        Pa_StopStream(stream);
    }
    // Closed whether or not it started; once this returns, no callback can touch playing.
    Pa_CloseStream(stream);
    rt::stop_audio_callback();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    if (err != paNoError) return fail(std::string("cannot start ") + info->name + ": " + Pa_GetErrorText(err));

    const int64_t blocks = playing.blocks.load();
    // Length by blocks computed, not by the clock: 750 blocks of 64 at 48000 Hz make 1 second. The
    // wall time below also takes in starting, draining and closing the stream.
    const double seconds = double(blocks) * patch.blockSize / patch.sampleRate;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t underruns = playing.underruns.load();
    std::fprintf(stderr, "played %.3f s of audio (%lld blocks) on %s in %.3f s; %llu underrun%s\n", seconds,
                 static_cast<long long>(blocks), info->name, wall, static_cast<unsigned long long>(underruns),
                 underruns == 1 ? "" : "s");
    rt::reset();
    return 0;
}

}  // namespace mote
