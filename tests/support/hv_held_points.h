// hv_held_points.h - the test build's hold points (platform/hv_kill_point.h)
// armed inside the test's own process, and calls on threads of their own
// that a test meets there: the first thread to pass a named point waits
// until the test lets it go.
//
//   hvtest::HeldPoints points("requester-deciding");
//   hvtest::Background call(points, [&] { ... });
//   ASSERT_TRUE(points.WaitHeld("requester-deciding"));
//   ... another request ...
//   points.LetGo("requester-deciding");
//   call.Join();
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/hv_dbu_test_folder.h"

namespace hvtest {

// The points armed for this process, each point's first pass held: armed
// before any thread of the test starts, disarmed after all have ended (the
// environment is read at every point). A point is held once per object: a
// second hold of the same point needs a new HeldPoints.
class HeldPoints {
public:
    explicit HeldPoints(const std::string& names) : names_(names)
    {
        setenv("HV_TEST_POINT_DIR", folder_.Path().c_str(), 1);
        setenv("HV_TEST_HOLD_AT", names.c_str(), 1);
    }
    ~HeldPoints()
    {
        unsetenv("HV_TEST_HOLD_AT");
        unsetenv("HV_TEST_POINT_DIR");
    }
    // Deadline for a loaded two-core machine; the held file ends it early.
    bool WaitHeld(const std::string& name) const
    {
        const std::string path = folder_.Path() + "/" + name + ".held";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (access(path.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void LetGo(const std::string& name) const { std::ofstream(folder_.Path() + "/" + name + ".go") << "go"; }
    void LetAllGo() const
    {
        for (size_t at = 0; at <= names_.size();) {
            size_t comma = names_.find(',', at);
            if (comma == std::string::npos) comma = names_.size();
            LetGo(names_.substr(at, comma - at));
            at = comma + 1;
        }
    }

private:
    hvtest::DbuTestFolder folder_;
    std::string names_;
};

// A call on a thread of its own; a test that stops early lets every point go
// before the thread is joined.
class Background {
public:
    Background(const HeldPoints& points, std::function<void()> call) : points_(points), thread_(std::move(call)) {}
    ~Background()
    {
        if (!thread_.joinable()) return;
        points_.LetAllGo();
        thread_.join();
    }
    void Join() { thread_.join(); }

private:
    const HeldPoints& points_;
    std::thread thread_;
};

}  // namespace hvtest
