// What the tests of the triggered players (mote.strike~, mote.gate~) share:
// tables that show what was read, and the runs of sound in an output.
#pragma once

#include <utility>
#include <vector>

#include "mote_test.h"

namespace motetest {

// Runs of nonzero samples, as (first sample, length).
using Runs = std::vector<std::pair<int, int>>;

inline Runs runs(const std::vector<float>& v) {
    Runs r;
    for (int k = 0; k < int(v.size()); ++k)
        if (v[size_t(k)] != 0.f) {
            if (r.empty() || r.back().first + r.back().second != k) r.push_back({k, 0});
            ++r.back().second;
        }
    return r;
}

// Tables that show what was read:
//  - "snd" ramp (value = frame index) under the flat window "flat": output = sound position;
//  - the flat sound "one" under "flat": 1 while a grain sounds, 0 between;
//  - "one" under the ramp window "wramp" (value = frame + 1): 1 + window position.
class TriggeredTest : public HostTest {
protected:
    // Rate 8192: 1/rate is exact, so steps at table rate 8192 come out exact.
    static constexpr double kRate = 8192;
    static constexpr int kBlock = 64;

    void SetUp() override {
        HostTest::SetUp();
        snd = table("snd", ramp(4096, 0.f, 1.f), float(kRate));
        flat = table("flat", std::vector<float>(64, 1.f), float(kRate));
        one = table("one", std::vector<float>(16, 1.f), float(kRate));
        wramp = table("wramp", ramp(64, 1.f, 1.f), float(kRate));
    }
    static void msg(mx::Object* x, const char* sel, const std::vector<mx::Atom>& args) {
        mx::rt::send(x, 0, sel, args);
    }
    static void sym(mx::Object* x, const char* sel, const char* name) { msg(x, sel, {mx::rt::a_sym(name)}); }

    mx::Buffer* snd = nullptr;
    mx::Buffer* flat = nullptr;
    mx::Buffer* one = nullptr;
    mx::Buffer* wramp = nullptr;
};

}  // namespace motetest
