// The host's built-in signal objects on an audio thread: numbers, lists,
// phases and seeds sent from the main thread while blocks run, each change
// made while the block it was let run may be in progress.
#include <string>

#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using motetest::Probe;

constexpr double kRate = 44100;

class Builtins : public motetest::HostTest {};

TEST_F(Builtins, MessagesFromTheMainThreadWhileTheAudioThreadRuns) {
    mx::Object* l = make("line~");
    mx::Object* c = make("cycle~", {rt::a_int(100)});
    mx::Object* m = make("*~", {rt::a_int(2)});
    mx::Object* n = make("noise~");
    mx::Object* s = make("+~");
    mx::Object* d = make("-~");
    connect(l, 0, m, 0);
    connect(c, 0, s, 0);
    connect(n, 0, s, 1);
    connect(m, 0, d, 0);
    connect(s, 0, d, 1);
    Probe& p = probe(m, 0);
    probe(d, 0);
    start(kRate, 64);
    run(1);  // the sinks read the last block computed
    std::string why;
    ASSERT_TRUE(rt::start_paced_audio_thread(0, &why)) << why;
    for (int i = 0; i < 300; ++i) {
        rt::allow_audio_blocks(uint64_t(i + 1));
        // Each message lands while the block it was let run may be in progress.
        rt::send_list(l, 0, {rt::a_float(float(i % 7)), rt::a_float(float(i % 3)), rt::a_float(-1), rt::a_float(0.5f)});
        rt::send_float(c, 0, 50.0 + i);
        rt::send_float(c, 1, 0.01 * i);
        rt::send_float(m, 1, 1.0 + (i % 4));
        rt::send(n, 0, "seed", {rt::a_int(i)});
        rt::send_float(d, 0, i);
        ASSERT_TRUE(rt::wait_audio_blocks(uint64_t(i + 1)));
    }
    // A jump and a gain, then blocks enough for both to be taken.
    rt::send_float(l, 0, 0.25);
    rt::send_float(m, 1, 4);
    rt::allow_audio_blocks(303);
    ASSERT_TRUE(rt::wait_audio_blocks(303));
    rt::stop_audio_thread();
    const float* last = rt::sink_block(p.sink);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(last[k], 1.f) << k;
}

}  // namespace
