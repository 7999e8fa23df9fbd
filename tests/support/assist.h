// The assist texts of one object against a table of what each inlet and
// outlet must say.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "mote/runtime.h"

namespace motetest {

struct AssistCase {
    int which, index;  // which: 1 an inlet, 2 an outlet
    const char* text;
};

inline void expect_assist(mx::Object* x, const std::vector<AssistCase>& cases) {
    for (const AssistCase& c : cases)
        EXPECT_EQ(mx::rt::assist(x, c.which, c.index), c.text) << c.which << "/" << c.index;
}

}  // namespace motetest
