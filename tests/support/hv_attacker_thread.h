// hv_attacker_thread.h - the thread an attacker of the web server runs its
// connections on until Stop, and the counts it keeps for the test or
// benchmark watching it. Each attacker's own loop checks stop_ and counts.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace hvtest {

class AttackerThread {
public:
    AttackerThread() = default;
    AttackerThread(const AttackerThread&) = delete;
    AttackerThread& operator=(const AttackerThread&) = delete;

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections opened, and those the server ended (closed or reset).
    long Opened() const { return opened_.load(); }
    long Ended() const { return ended_.load(); }
    // Connections open at this moment.
    int Open() const { return open_.load(); }

protected:
    // An attacker's destructor calls Stop itself: its loop uses its members.
    ~AttackerThread() { Stop(); }
    void StartLoop(std::function<void()> loop)
    {
        stop_ = false;
        thread_ = std::thread(std::move(loop));
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0}, ended_{0};
    std::atomic<int> open_{0};

private:
    std::thread thread_;
};

}  // namespace hvtest
