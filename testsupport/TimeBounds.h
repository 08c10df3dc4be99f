#pragma once

#include "UnderSanitizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

// Time bounds in tests. A bound never measures speed (the benchmarks do): it
// only tells a hang or a frozen window from a working program. So each one
// stands at least five times above what a loaded two-core machine measures
// in the optimised build; under a sanitizer, whose instrumented code runs
// several times slower, a bound on how long something took is only
// recorded, and a wait for an outcome is stretched by SanitizerSlowdown.
namespace timebounds {

using ::UnderSanitizer;

// The most the asan and tsan builds were measured slower than the optimised
// one on what the tests time (asan, a hostile press with two busy loops
// beside it: 5.5x), with room to spare.
inline constexpr int SanitizerSlowdown = 10;

// Whether bounds on time are asserted: only in an optimised build without a
// sanitizer, which is what they were measured on. An -O0 build runs the same
// code several times slower, so there they are only recorded, as under a
// sanitizer.
#ifdef __OPTIMIZE__
inline constexpr bool BoundsAsserted = !UnderSanitizer;
#else
inline constexpr bool BoundsAsserted = false;
#endif

// How long to wait for an outcome that only a hang would make later than
// `bound` in the optimised build.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> patience(std::chrono::duration<Rep, Period> bound)
{
    return UnderSanitizer ? bound * SanitizerSlowdown : bound;
}

// Waits until `done()` holds, looking every 10 ms, for at most `limit`
// (stretched under a sanitizer): false when it never did. For outcomes that
// come from another process or a real-time thread, with nothing to wait on.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + patience(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Expects `took` to stay within `bound`, which guards against a hang or a
// frozen window: asserted in optimised builds without a sanitizer, recorded
// (and printed, for the tables of measured times) in every build.
inline void expectWithin(std::chrono::duration<double> took, std::chrono::duration<double> bound,
                         const std::string& what)
{
    const double ms = took.count() * 1e3;
    std::printf("time bound: %s took %.1f ms (bound %.0f ms%s)\n", what.c_str(), ms,
                bound.count() * 1e3, BoundsAsserted ? "" : ", not asserted in this build");
    ::testing::Test::RecordProperty(what, std::to_string(ms) + " ms");
    if (BoundsAsserted) {
        EXPECT_LE(took.count(), bound.count())
            << what << " took " << ms << " ms, bound " << bound.count() * 1e3 << " ms";
    }
}

// Runs `body` on a thread of its own and returns what it returns. A body
// still running after `limit` (stretched under a sanitizer) has hung: the
// test fails with a message naming `what`, and the process ends there, since
// the hung thread still uses the test's objects and can never be joined.
template <typename Body>
auto finishesWithin(std::chrono::milliseconds limit, const std::string& what, Body body)
{
    const auto waited = patience(limit);
    auto result = std::async(std::launch::async, std::move(body));
    if (result.wait_for(waited) != std::future_status::ready) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        ADD_FAILURE() << what << " hung: still running after " << waited.count() << " ms";
        std::fprintf(stderr, "%s.%s: %s hung (still running after %lld ms)\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?", what.c_str(),
                     static_cast<long long>(waited.count()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return result.get();
}

} // namespace timebounds
