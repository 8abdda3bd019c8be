#pragma once
// Runs one body on several threads: the calling thread and up to `threads - 1` new ones, all
// joined before run() returns, whatever happens. The calling thread alone polls the caller's
// stop check, every POLL_INTERVAL or so, both while it works and while it waits for the other
// threads; a check that says stop, or an exception in any body, cancels the team: every body
// sees keep_going() turn false at its next call and returns. Exceptions do not cross threads:
// they become the run's Abort value.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "bulk_result.h"

namespace quillmere::bulk {

// Asked on the calling thread; true means stop now (e.g. a signal handler raised).
using StopCheck = std::function<bool()>;

constexpr std::chrono::milliseconds POLL_INTERVAL{20};

class Pulse;

struct TeamOutcome {
    Abort abort = Abort::NONE;
    std::string detail;
};

// `body(thread, pulse)` runs once on each thread, `thread` numbering them from 0 (the calling
// thread); it should call pulse.keep_going() often (between documents) and return when it is
// false. `stop_check` may be empty.
TeamOutcome run_team(size_t threads, const std::function<void(size_t, Pulse&)>& body, const StopCheck& stop_check);

// What a body asks between two units of work. The calling thread's pulse also polls the stop
// check once POLL_INTERVAL has passed (it reads the clock every CLOCK_EVERY calls only).
class Pulse {
public:
    bool keep_going() {
        if (polls_ && ++calls_ % CLOCK_EVERY == 0) poll();
        return !cancelled_.load(std::memory_order_relaxed);
    }

private:
    friend TeamOutcome run_team(size_t, const std::function<void(size_t, Pulse&)>&, const StopCheck&);
    static constexpr uint32_t CLOCK_EVERY = 16;

    Pulse(std::atomic<bool>& cancelled, const StopCheck* stop_check)
        : cancelled_(cancelled), polls_(stop_check != nullptr && *stop_check), stop_check_(stop_check) {}
    void poll();

    std::atomic<bool>& cancelled_;
    bool polls_;
    const StopCheck* stop_check_;
    uint32_t calls_ = 0;
    std::chrono::steady_clock::time_point next_poll_ = std::chrono::steady_clock::now() + POLL_INTERVAL;
    bool stopped_by_check_ = false;
};

}  // namespace quillmere::bulk
