#include "BufferPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Time = BufferPolicy::Time;

namespace {

// 10 ms up to 40 ms in steps of 10 ms, one growth per 200 ms burst, one
// step down after 1 s of quiet.
BufferPolicy::Limits limits()
{
    BufferPolicy::Limits l;
    l.initial = l.minimum = 10ms;
    l.maximum = 40ms;
    l.growStep = 10ms;
    l.growHoldoff = 200ms;
    l.settleAfter = 1s;
    l.settleStep = 10ms;
    return l;
}

struct Event {
    Time at;
    bool underflow; // else a periodic check
};

struct Case {
    std::string name;
    BufferPolicy::Limits limits;
    Time learned; // the start a reopened stream brings
    std::vector<Event> events;
    std::vector<Time> targets; // after each event
};

class BufferPolicyTest : public ::testing::TestWithParam<Case> {};

TEST_P(BufferPolicyTest, FollowsTheEvents)
{
    const Case& c = GetParam();
    BufferPolicy policy(c.limits, 0ms, c.learned);
    ASSERT_EQ(c.events.size(), c.targets.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        const Time before = policy.target();
        const bool changed = e.underflow ? policy.underflow(e.at) : policy.tick(e.at);
        EXPECT_EQ(policy.target(), c.targets[i]) << "after event " << i;
        EXPECT_EQ(changed, policy.target() != before) << "after event " << i;
    }
}

BufferPolicy::Limits fixed()
{
    BufferPolicy::Limits l = limits();
    l.maximum = l.minimum;
    return l;
}

BufferPolicy::Limits smallSteps()
{
    BufferPolicy::Limits l = limits();
    l.initial = l.minimum = 4ms;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferPolicyTest,
    ::testing::Values(
        Case{"starts_at_the_initial_target", limits(), 0ms, {{0ms, false}}, {10ms}},
        Case{"a_learned_target_is_where_a_reopened_stream_starts",
             limits(),
             30ms,
             {{0ms, false}},
             {30ms}},
        Case{"a_learned_target_out_of_range_is_ignored", limits(), 90ms, {{0ms, false}}, {10ms}},
        Case{"an_underflow_grows_it_by_a_step", limits(), 0ms, {{5ms, true}}, {20ms}},
        Case{"a_burst_grows_it_once",
             limits(),
             0ms,
             {{5ms, true}, {50ms, true}, {204ms, true}, {205ms, true}},
             {20ms, 20ms, 20ms, 30ms}},
        Case{"it_stops_at_the_maximum",
             limits(),
             0ms,
             {{0ms, true}, {300ms, true}, {600ms, true}, {900ms, true}},
             {20ms, 30ms, 40ms, 40ms}},
        Case{"a_growth_is_never_more_than_the_target_itself",
             smallSteps(),
             0ms,
             {{0ms, true}, {300ms, true}},
             {8ms, 16ms}},
        Case{"it_settles_a_step_after_a_quiet_stretch",
             limits(),
             0ms,
             {{0ms, true},
              {300ms, true},
              {1299ms, false},
              {1300ms, false},
              {2299ms, false},
              {2300ms, false},
              {9000ms, false}},
             {20ms, 30ms, 30ms, 20ms, 20ms, 10ms, 10ms}},
        Case{"an_underflow_that_does_not_grow_still_delays_the_settling",
             limits(),
             0ms,
             {{0ms, true}, {100ms, true}, {1050ms, false}, {1100ms, false}},
             {20ms, 20ms, 20ms, 10ms}},
        Case{"a_fixed_buffer_never_moves",
             fixed(),
             0ms,
             {{0ms, true}, {500ms, true}, {5000ms, false}},
             {10ms, 10ms, 10ms}}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(BufferPolicyFrozen, KeepsItsTargetThroughUnderflowsAndQuiet)
{
    BufferPolicy policy(limits(), 0ms, 20ms);
    policy.freeze();
    EXPECT_FALSE(policy.adaptive());
    EXPECT_FALSE(policy.underflow(1ms));
    EXPECT_FALSE(policy.tick(60s));
    EXPECT_EQ(policy.target(), 20ms);
}

} // namespace
