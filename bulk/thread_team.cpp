#include "thread_team.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::bulk {

void Pulse::poll() {
    if (stopped_by_check_) return;  // the check has said stop once: it is not asked again
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + POLL_INTERVAL;
    if ((*stop_check_)()) {
        stopped_by_check_ = true;
        cancelled_.store(true, std::memory_order_relaxed);
    }
}

namespace {

// The first failure of any thread; later ones add nothing.
class FirstFailure {
public:
    void record_current_exception() {
        Abort abort = Abort::INTERNAL_ERROR;
        std::string detail;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            abort = Abort::OUT_OF_MEMORY;
        } catch (const std::length_error&) {
            abort = Abort::OUT_OF_MEMORY;
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
            detail = "unrecognised C++ exception";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (outcome_.abort == Abort::NONE) outcome_ = {abort, std::move(detail)};
    }
    TeamOutcome take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(outcome_);
    }

private:
    std::mutex mutex_;
    TeamOutcome outcome_;
};

}  // namespace

TeamOutcome run_team(size_t threads, const std::function<void(size_t, Pulse&)>& body, const StopCheck& stop_check) {
    std::atomic<bool> cancelled{false};
    FirstFailure failure;
    std::mutex mutex;
    std::condition_variable finished;
    size_t running = 0;

    // 1. Start the other threads; one that cannot be started is simply not there (the work
    //    is taken piece by piece, so the threads that run do all of it).
    std::vector<std::thread> team;
    try {
        team.reserve(threads > 0 ? threads - 1 : 0);
        for (size_t i = 1; i < threads; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++running;
            }
            try {
                team.emplace_back([&, i] {
                    Pulse pulse(cancelled, nullptr);
                    try {
                        body(i, pulse);
                    } catch (...) {
                        failure.record_current_exception();
                        cancelled.store(true, std::memory_order_relaxed);
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    --running;
                    finished.notify_one();
                });
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                break;
            }
        }
    } catch (...) {
        failure.record_current_exception();  // the reserve; the threads started go on
    }

    // 2. Work on this thread too, polling the stop check.
    Pulse pulse(cancelled, &stop_check);
    try {
        body(0, pulse);
    } catch (...) {
        failure.record_current_exception();
        cancelled.store(true, std::memory_order_relaxed);
    }

    // 3. Wait for the others, still polling, then join them.
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            if (finished.wait_for(lock, POLL_INTERVAL, [&] { return running == 0; })) break;
            if (!pulse.stopped_by_check_ && stop_check) {
                lock.unlock();
                pulse.next_poll_ = {};
                pulse.poll();
                lock.lock();
            }
        }
    }
    for (std::thread& thread : team) thread.join();

    // A stop that the check asked for comes first: its caller has its own error to report.
    if (pulse.stopped_by_check_) return {Abort::INTERRUPTED, {}};
    return failure.take();
}

}  // namespace quillmere::bulk
