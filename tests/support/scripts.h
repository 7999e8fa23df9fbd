// Scripted message sequences for the list objects: each step a line sent to
// an inlet ("L list 1 2", see send_line) and the messages it must bring out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mote_test.h"

namespace motetest {

struct Step {
    std::string send;
    std::vector<std::string> out;
};

struct Script {
    const char* name;
    std::vector<std::string> create;  // the creation arguments, as words
    std::vector<Step> steps;
};

inline void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

// Test names for a suite of scripts: case0, case1, ...
inline std::string script_case_name(const ::testing::TestParamInfo<Script>& i) {
    return "case" + std::to_string(i.index);
}

// Plays each step into x; `take` gives what came out since it was last called.
inline void play_script(mx::Object* x, const Script& script, const std::function<std::vector<std::string>()>& take) {
    for (const Step& s : script.steps) {
        send_line(x, s.send);
        EXPECT_EQ(take(), s.out) << "after \"" << s.send << "\"";
    }
}

}  // namespace motetest
