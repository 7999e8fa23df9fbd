#include "play.h"

#include <pa_jack.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "build.h"
#include "command.h"
#include "lines.h"
#include "live/block_gate.h"
#include "live/devices.h"
#include "live/jack_ports.h"
#include "live/midi_in.h"
#include "live/quiet_stderr.h"
#include "mote/runtime.h"
#include "patch.h"
#include "recorder.h"
#include "render/render.h"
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
    size_t lastFrames = 0;  // of the last block, those before the end (the rest is silence)
    std::atomic<int64_t> blocks{0};
    std::atomic<uint64_t> underruns{0};
    std::atomic<bool> hold{false};  // silence, and no block run, until the outputs are as asked
    float* out = nullptr;  // the callback's buffer, while it runs
    size_t frames = 0;     // of it, those the block fills
    int inputs = 0;        // input channels of the stream, given to adc~
    int blockSize = 0;
    Recorder* recorder = nullptr;
    live::BlockGate gate;  // which block the live messages reached
};

// The stream's input frames into the host's input vectors, for adc~.
void take_input(const Playing& p, const void* input, unsigned long frames) {
    const size_t ch = size_t(p.inputs);
    const auto* in = static_cast<const float*>(input);
    frames = std::min<unsigned long>(frames, unsigned(p.blockSize));  // the stream's buffers are blocks
    for (size_t c = 0; c < ch; ++c) {
        float* v = rt::input_block(int(c));
        if (!v) continue;
        for (size_t i = 0; i < frames; ++i) v[i] = in ? in[i * ch + c] : 0.f;
    }
}

// The block's sinks summed into the channels of the stream's buffer.
void mix(void* user) {
    auto& p = *static_cast<Playing*>(user);
    const size_t ch = size_t(p.channels);
    const size_t used = std::min(ch, p.graph->channelSinks.size());
    for (size_t c = 0; c < used; ++c)
        for (int sink : p.graph->channelSinks[c]) {
            const float* v = rt::audio_sink_block(sink);
            for (size_t i = 0; i < p.frames; ++i) p.out[i * ch + c] += v[i];
        }
}

// The audio API's thread: one block of the chain per call, the last one cut
// at the end, as a render cuts it. Allocates nothing and takes no lock.
int callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags flags, void* user) {
    auto& p = *static_cast<Playing*>(user);
    if (flags & paOutputUnderflow) p.underruns.fetch_add(1, std::memory_order_relaxed);
    std::memset(output, 0, frames * size_t(p.channels) * sizeof(float));
    const int64_t k = p.blocks.load(std::memory_order_relaxed);  // only this thread moves it
    if (p.total >= 0 && k >= p.total) return paComplete;
    if (p.hold.load(std::memory_order_acquire)) return paContinue;
    p.gate.enter();
    p.out = static_cast<float*>(output);
    p.frames = k + 1 == p.total ? std::min<size_t>(frames, p.lastFrames) : frames;
    if (p.inputs > 0) take_input(p, input, frames);
    rt::run_audio_block(&mix, &p);
    if (p.recorder) p.recorder->push(p.out, p.frames);
    p.blocks.store(k + 1, std::memory_order_release);
    p.gate.leave();
    return p.total >= 0 && k + 1 >= p.total ? paComplete : paContinue;
}

// Pa_Initialize for as long as it lives, or until the stream's ending takes
// it over; the JACK client is named `name`, which must outlive it. What the
// audio systems print while PortAudio looks for devices only with `verbose`.
//
// PortAudio leaves JACK out without a word when its client cannot connect,
// which a loaded machine can make it do while the server is there (the
// server gives a new client a few seconds to answer it): when a JACK server
// answers a client of our own and PortAudio has no JACK, it starts PortAudio
// again, kJackTries times in all, and then says that JACK is left out.
constexpr int kJackTries = 4;
PaError initialize(const std::string& name, bool verbose) {
    PaJack_SetClientName(name.c_str());
    bool missed = false;
    PaError err;
    {
        live::QuietStderr quiet(verbose);
        err = Pa_Initialize();
        for (int tries = 1; err == paNoError && Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0; ++tries) {
            // Named for this process: JACK names a client's socket by its name alone.
            if (!live::jack_server_answers(name + "-probe-" + std::to_string(::getpid()))) break;
            if (tries == kJackTries) {
                missed = true;
                break;
            }
            Pa_Terminate();
            std::this_thread::sleep_for(std::chrono::milliseconds(250 * tries));
            err = Pa_Initialize();
        }
    }
    if (missed)
        std::fprintf(stderr,
                     "mote play: a JACK server is running, but PortAudio's client could not connect to it in %d tries: "
                     "its devices are left out\n",
                     kJackTries);
    return err;
}
struct AudioApi {
    PaError err;
    AudioApi(const std::string& name, bool verbose) : err(initialize(name, verbose)) {}
    ~AudioApi() {
        if (err == paNoError) Pa_Terminate();
    }
};

// Stops and closes the stream and ends PortAudio, on a thread of its own and
// for at most `seconds`: each of these calls waits for the audio API's
// thread, which never answers once its server is gone. False when they did
// not return in time; the thread is then left behind, and the program must
// end without touching PortAudio again.
bool close_audio(AudioApi& api, PaStream* stream, bool abort, double seconds) {
    api.err = paNotInitialized;  // ended here, not by its destructor
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([stream, abort, done] {
        if (abort) Pa_AbortStream(stream);
        else
            Pa_StopStream(stream);
        Pa_CloseStream(stream);
        Pa_Terminate();
        done->store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done->load()) {
        closer.detach();
        return false;
    }
    closer.join();
    return true;
}

}  // namespace

int play_command(const PlayArgs& args) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (args.listDevices) {
        AudioApi api(args.name, args.verbose);
        if (api.err != paNoError) {
            std::fprintf(stderr, "mote play: %s\n", Pa_GetErrorText(api.err));
            return kBadPatch;
        }
        live::list_devices();
        const std::vector<live::MidiPort> midi = live::midi_ports(args.name, args.verbose);
        for (size_t i = 0; i < midi.size(); ++i)
            std::printf("midi %zu: %s (%s MIDI)\n", i, midi[i].name.c_str(), midi[i].api.c_str());
        return 0;
    }
    if (args.patch.empty()) {
        std::fprintf(stderr, "mote play: a patch is needed (or --list-devices)\n");
        return kMisuse;
    }
    if (args.live.readStdin && args.patch == "-") {
        std::fprintf(stderr, "mote play: --stdin takes messages from standard input, so the patch cannot come from it\n");
        return kMisuse;
    }
    Patch patch;
    if (int rc = read_patch_file("mote play", args.patch, args.args, args.paths, patch)) return rc;
    if (std::string why; !args.record.empty() && !Recorder::check(args.record, why)) {
        std::fprintf(stderr, "mote play: %s\n", why.c_str());
        return kMisuse;
    }
    // A duration that is not a finite number of 0 or more is refused by the
    // command line, and so is one with --forever; one of more frames than a
    // double counts exactly is refused here, as in a patch.
    if (args.durationMs >= 0) {
        if (args.durationMs * patch.sampleRate / 1000.0 > 9.0e15) {
            std::fprintf(stderr, "mote play: --duration %g is too long\n", args.durationMs);
            return kMisuse;
        }
        patch.durationMs = args.durationMs;
    }

    const bool times = args.times;
    rt::set_threads(args.threads);
    PatchRun run(patch, {times, false, &ms_text});
    if (!run.build(args.patch, args.paths, {false, args.patch})) return kBadPatch;
    // From here every way out resets the runtime, the console sink still in place.
    Lines& lines = run.lines;
    Graph& graph = run.graph;

    AudioApi api(args.name, args.verbose);
    std::string why;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "mote play: %s\n", what.c_str());
        return kBadPatch;
    };
    // The live messages' readers, opened before the audio (a port that cannot be had stops the play
    // there) and stopped after it; what they take in before the first block waits for it.
    live::Inputs live;
    if (!live.open(args.live, why)) return fail(why);
    if (api.err != paNoError) return fail(Pa_GetErrorText(api.err));
    const PaDeviceIndex device = live::find_output_device(args.device, why);
    if (device == paNoDevice) return fail(why);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    const std::string name = info->name;  // PortAudio's own copy goes with it
    const int channels = std::max(1, patch.channels());
    if (info->maxOutputChannels < channels)
        return fail(std::string(info->name) + " has " + std::to_string(info->maxOutputChannels) + " output channels; the patch needs " +
                    std::to_string(channels));

    Playing playing;
    playing.graph = &graph;
    playing.channels = channels;
    const int64_t totalFrames = args.forever ? -1 : patch.frames();
    playing.total = totalFrames < 0 ? -1 : (totalFrames + patch.blockSize - 1) / patch.blockSize;
    playing.lastFrames = totalFrames <= 0 ? 0 : size_t(totalFrames - (playing.total - 1) * patch.blockSize);
    // Events before the end run, as in a render; until stopped, every one as the audio reaches it.
    const double lastEvent = args.forever ? HUGE_VAL : last_event_time(patch.durationMs);

    // adc~ takes the input device's channels, as many as the patch names (those the device lacks are
    // silent); a device named is checked even when no adc~ needs it.
    const PaDeviceIndex inDevice = live::find_input_device(args.inputDevice, device, why);
    if (inDevice == paNoDevice && !why.empty()) return fail(why);
    const PaDeviceInfo* inInfo = inDevice == paNoDevice ? nullptr : Pa_GetDeviceInfo(inDevice);
    const int inputs = std::min(rt::input_channels_wanted(), inInfo ? inInfo->maxInputChannels : 0);
    if (rt::input_channels_wanted() > 0 && inputs == 0)
        std::fprintf(stderr, "mote play: %s has no input channels and its audio system no input device; adc~ is silent\n",
                     info->name);
    else if (inputs > 0 && inDevice != device)
        std::fprintf(stderr, "mote play: adc~ takes the input of %s\n", inInfo->name);
    rt::set_input_channels(inputs);
    playing.inputs = inputs;
    playing.blockSize = patch.blockSize;
    PaStreamParameters in{};
    in.device = inDevice;
    in.channelCount = inputs;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = inInfo ? inInfo->defaultHighInputLatency : 0;

    PaStreamParameters out{};
    out.device = device;
    out.channelCount = channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    PaError err;
    {
        live::QuietStderr quiet(args.verbose);
        err = Pa_OpenStream(&stream, inputs > 0 ? &in : nullptr, &out, patch.sampleRate, unsigned(patch.blockSize), paNoFlag, callback, &playing);
    }
    if (err != paNoError) return fail(std::string("cannot open ") + info->name + ": " + Pa_GetErrorText(err));
    const PaHostApiInfo* hostApi = Pa_GetHostApiInfo(info->hostApi);
    const bool jack = hostApi && hostApi->type == paJACK;
    // Until the connections PortAudio makes as the stream starts are taken away, nothing plays.
    playing.hold.store(jack && !args.connect);

    live::MidiInput midi;
    if (!midi.open(args.midi, args.name + "-midi", args.verbose, why)) {
        Pa_CloseStream(stream);
        return fail(why);
    }
    for (size_t i = 0; i < midi.opened().size(); ++i)
        std::fprintf(stderr, "MIDI from %s (%s), channels %zu to %zu\n", midi.opened()[i].name.c_str(),
                     midi.opened()[i].api.c_str(), 16 * i + 1, 16 * i + 16);

    Recorder recorder;
    if (!args.record.empty()) {
        std::error_code ec;
        if (args.patch != "-" && fs::exists(args.record, ec) && fs::equivalent(args.record, args.patch, ec)) {
            Pa_CloseStream(stream);
            return fail("--record " + args.record + " would overwrite the patch");
        }
        if (!recorder.open(args.record, int(patch.sampleRate), channels, totalFrames, why)) {
            Pa_CloseStream(stream);
            return fail(why);
        }
        playing.recorder = &recorder;
    }
    if (!rt::start_audio_callback(&why)) {
        Pa_CloseStream(stream);
        return fail(why);
    }

    lines.release();
    g_stop = 0;
    struct sigaction sa {}, oldInt {}, oldTerm {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    const auto started = std::chrono::steady_clock::now();
    // A duration of 0 plays nothing, as a render of it writes no frame: the
    // device is opened (and so checked) but never started.
    err = playing.total == 0 ? paNoError : Pa_StartStream(stream);
    if (err == paNoError && playing.hold.load()) {
        const char* client = nullptr;
        PaJack_GetClientName(&client);  // the server may have added a number to the name asked for
        if (!live::disconnect_outputs(client ? client : args.name, args.name + "-connect", why))
            std::fprintf(stderr, "mote play: %s\n", why.c_str());
        playing.hold.store(false, std::memory_order_release);
    }
    bool lost = false;  // the stream ended before the end: its server or device went away
    if (err == paNoError) {
        // The messages follow the audio: everything due by the start of the
        // block the callback computes next is delivered, at its own time;
        // once the last block is done, the rest of the events before the end.
        for (;;) {
            const uint64_t mark = playing.gate.between_blocks();
            const int64_t done = playing.blocks.load(std::memory_order_acquire);
            const bool finished = playing.total >= 0 && done >= playing.total;
            rt::advance_to(finished ? lastEvent : rt::block_time(done));
            if (!finished) {  // what has come in, at the start of the block computed next
                midi.drain();
                const size_t delivered = live.deliver(lines, times);
                // Said when it happens (a loaded machine): the times logged are then early by up to that many blocks.
                if (const uint64_t ran = playing.gate.blocks_since(mark); delivered > 0 && ran > 0 && times)
                    lines.write(ms_text(rt::now()) + " live: the audio ran " + std::to_string(ran) + " block" + (ran == 1 ? "" : "s") +
                                " while the messages above were delivered: they reached it up to that much later");
            }
            rt::drain_defers();
            rt::clear_console();
            if (finished || g_stop) break;
            if (Pa_IsStreamActive(stream) != 1) {
                // A stream that completed has counted its last block already.
                if (playing.total >= 0 && playing.blocks.load(std::memory_order_acquire) >= playing.total) continue;
                lost = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const int64_t blocks = playing.blocks.load();
    const int64_t frames = playing.total >= 0 && blocks >= playing.total ? totalFrames : blocks * patch.blockSize;
    const double seconds = double(frames) / patch.sampleRate;
    // A server that has gone takes PortAudio's calls with it: half a second
    // for them, then the program ends without them; as long after a signal,
    // which must end the play whatever the device does.
    const bool hurry = g_stop || lost;
    const double patience = hurry ? 0.5 : 5.0;
    const bool closed = close_audio(api, stream, hurry, patience);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The recording is finished whatever the device did: complete up to where the play stopped.
    std::string recordWhy;
    const bool recorded = !recorder.is_open() || recorder.finish(recordWhy);
    const uint64_t lostBlocks = recorder.overflows();
    const uint64_t underruns = playing.underruns.load() + lostBlocks;
    if (err == paNoError && !live.summary().empty()) std::fprintf(stderr, "%s\n", live.summary().c_str());
    if (err == paNoError)
        std::fprintf(stderr, "played %.3f s of audio (%lld blocks) on %s in %.3f s; %llu underrun%s\n", seconds,
                     static_cast<long long>(blocks), name.c_str(), wall, static_cast<unsigned long long>(underruns),
                     underruns == 1 ? "" : "s");
    if (lostBlocks > 0)
        std::fprintf(stderr, "mote play: the recording %s lost %llu block%s: its writer fell behind\n",
                     recorder.name().c_str(), static_cast<unsigned long long>(lostBlocks), lostBlocks == 1 ? "" : "s");
    if (!recorded) std::fprintf(stderr, "mote play: %s\n", recordWhy.c_str());
    if (midi.dropped() > 0)
        std::fprintf(stderr, "mote play: %llu MIDI messages lost: they came faster than the patch took them\n",
                     static_cast<unsigned long long>(midi.dropped()));
    if (lost)
        std::fprintf(stderr, "mote play: %s went away after %.3f s of audio (its audio server ended or the device was lost)\n",
                     name.c_str(), seconds);
    else if (!closed)
        std::fprintf(stderr, "mote play: %s did not stop within %g s; leaving it as it is\n", name.c_str(), patience);
    if (!closed) {
        // PortAudio's thread is still inside the audio API: nothing may wait for it.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kBadPatch);
    }
    rt::stop_audio_callback();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    if (err != paNoError) return fail(std::string("cannot start ") + name + ": " + Pa_GetErrorText(err));
    return lost || !recorded ? kBadPatch : 0;
}

}  // namespace mote
