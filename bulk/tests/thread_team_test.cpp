// The thread team: every body runs once per thread and is joined; an exception on any thread
// stops the others and comes back as a value; more threads than can be started still finish.

#include "thread_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <stdexcept>
#include <mutex>

namespace quillmere::bulk {
namespace {

TEST(RunTeam, EveryThreadRunsTheBodyOnce) {
    for (size_t threads : {1, 2, 7}) {
        std::mutex mutex;
        std::multiset<size_t> seen;
        const TeamOutcome outcome = run_team(threads, [&](size_t thread, Pulse&) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(thread);
        }, {});
        EXPECT_EQ(outcome.abort, Abort::NONE);
        ASSERT_EQ(seen.size(), threads);
        for (size_t t = 0; t < threads; ++t) EXPECT_EQ(seen.count(t), 1u);
    }
}

struct ThrowCase {
    const char* name;
    void (*raise)();
    Abort abort;
    const char* detail;
};

class RunTeamThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(RunTeamThrows, AnExceptionOnAnyThreadStopsTheOthers) {
    for (size_t thrower : {0, 2}) {
        std::atomic<long> spins{0};
        const TeamOutcome outcome = run_team(4, [&](size_t thread, Pulse& pulse) {
            if (thread == thrower) GetParam().raise();
            while (pulse.keep_going()) ++spins;  // stops only when the team is cancelled
        }, {});
        EXPECT_EQ(outcome.abort, GetParam().abort);
        EXPECT_EQ(outcome.detail, GetParam().detail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunTeamThrows,
    ::testing::Values(ThrowCase{"bad_alloc", [] { throw std::bad_alloc(); }, Abort::OUT_OF_MEMORY, ""},
                      ThrowCase{"length_error", [] { throw std::length_error("x"); }, Abort::OUT_OF_MEMORY, ""},
                      ThrowCase{"logic_error", [] { throw std::logic_error("broken"); }, Abort::INTERNAL_ERROR, "broken"},
                      ThrowCase{"other", [] { throw 3; }, Abort::INTERNAL_ERROR, "unrecognised C++ exception"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunTeam, TheStopCheckIsAskedWhileTheCallerWaits) {
    std::atomic<int> checks{0};
    const TeamOutcome outcome = run_team(3, [&](size_t thread, Pulse& pulse) {
        if (thread == 0) return;  // the caller only waits
        while (pulse.keep_going()) {}
    }, [&] { return ++checks == 3; });
    EXPECT_EQ(outcome.abort, Abort::INTERRUPTED);
    EXPECT_EQ(checks.load(), 3);
}

}  // namespace
}  // namespace quillmere::bulk
