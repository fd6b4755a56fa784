// In-process runs against the simulated audio system: a world file, the
// environment pointing at it, and a fresh simulated run for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "simaudio/control.h"
#include "support/tool_run.h"

namespace testing_support {

class SimTest : public ::testing::Test {
protected:
    void load(const Json& world) {
        simaudio::reset();
        std::ofstream(worldPath(), std::ios::binary | std::ios::trunc) << world.dump();
        ::setenv("LOOPWIRE_SIM_WORLD", worldPath().c_str(), 1);
        ::setenv("LOOPWIRE_SIM_TRACE", tracePath().c_str(), 1);
    }
    void TearDown() override {
        simaudio::reset();
        ::unsetenv("LOOPWIRE_SIM_WORLD");
        ::unsetenv("LOOPWIRE_SIM_TRACE");
    }
    // Ends the simulated run, so that its end line is in the trace.
    std::vector<Json> finishTrace() {
        simaudio::reset();
        return readTrace(tracePath());
    }
    Json worldOnDisk() const { return Json::parse(readText(worldPath())); }
    std::string worldPath() const { return dir.file("world.json"); }
    std::string tracePath() const { return dir.file("trace.jsonl"); }

    TempDir dir;
};

}  // namespace testing_support
