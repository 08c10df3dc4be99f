#include "CycleAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The renderer's audio as a function of the frame rendered: a tone that is
// never exactly zero, cut dead (exact zeros) from frame `cutAt` on.
struct Script {
    int cutAt = -1; // block-aligned, as the synth cuts; -1: never
    float level = 0.5f;
    float at(long frame) const
    {
        if (cutAt >= 0 && frame >= cutAt)
            return 0.0f;
        return level * (0.75f + 0.25f * std::sin(0.05f * static_cast<float>(frame)));
    }
};

// Runs the adapter over `cycles` and returns the left channel handed out.
std::vector<float> play(CycleAdapter& adapter, const Script& script, const std::vector<int>& cycles)
{
    long rendered = 0;
    const CycleAdapter::Render render = [&](int frames, float* left, float* right) {
        EXPECT_EQ(frames, CycleAdapter::BlockFrames);
        for (int i = 0; i < frames; ++i) {
            left[i] = script.at(rendered + i);
            right[i] = -left[i];
        }
        rendered += frames;
    };
    std::vector<float> out;
    std::vector<float> cycle(2 * CycleAdapter::MaxCycleFrames);
    for (const int frames : cycles) {
        const int filled = adapter.fill(cycle.data(), frames, render);
        EXPECT_EQ(filled, std::min(frames, CycleAdapter::MaxCycleFrames));
        for (int i = 0; i < filled; ++i) {
            out.push_back(cycle[2 * static_cast<std::size_t>(i)]);
            EXPECT_EQ(cycle[2 * static_cast<std::size_t>(i) + 1], -out.back());
        }
    }
    return out;
}

struct Case {
    std::string name;
    int fade;
    std::vector<int> cycles; // the lengths the graph asks for, in turn
    int cutAt;
};

class CycleAdapterTest : public ::testing::TestWithParam<Case> {};

// Every frame rendered comes out once, in order, one fade late; a cut is
// faded to silence over the frames before it instead of stopping dead.
TEST_P(CycleAdapterTest, HandsOutTheBlocksOneFadeLateAndFadesTheCut)
{
    const Case& c = GetParam();
    CycleAdapter adapter(c.fade);
    const Script script{c.cutAt};
    const std::vector<float> out = play(adapter, script, c.cycles);
    ASSERT_GT(out.size(), static_cast<std::size_t>(c.fade));

    const long fadeFrom = c.cutAt < 0 ? static_cast<long>(out.size()) : c.cutAt - c.fade;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const long source = static_cast<long>(k) - c.fade;
        if (source < 0) {
            ASSERT_EQ(out[k], 0.0f) << "the delay is silence, at " << k;
        } else if (source < fadeFrom) {
            ASSERT_EQ(out[k], script.at(source)) << "frame " << source << " is out of order";
        } else if (source >= c.cutAt) {
            ASSERT_EQ(out[k], 0.0f) << "after the cut, at " << source;
        }
    }
    if (c.cutAt < 0) {
        EXPECT_EQ(adapter.cutsFaded(), 0u);
        return;
    }
    EXPECT_EQ(adapter.cutsFaded(), c.fade > 0 ? 1u : 0u);
    // No step across the fade is larger than the raised cosine's steepest,
    // nor than the tone's own; without the fade the cut is one full step.
    const float toneStep = 0.5f * 0.25f * 0.05f;
    float largest = 0.0f;
    for (long s = std::max(0L, fadeFrom - 1); s <= c.cutAt; ++s) {
        const std::size_t k = static_cast<std::size_t>(s + c.fade);
        largest = std::max(largest, std::fabs(out[k] - out[k - 1]));
    }
    if (c.fade > 0)
        EXPECT_LE(largest,
                  0.5f * 3.1416f / static_cast<float>(c.fade + 1) / 2.0f * 1.05f + toneStep)
            << "the cut clicks";
    else
        EXPECT_GT(largest, 0.3f) << "with no fade the cut is a step";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CycleAdapterTest,
    ::testing::Values(
        // A cycle of 512 frames at 48 kHz is about 470 at 44.1 kHz, and the
        // resampler moves it by a frame now and then.
        Case{"resampled_cycles", 64, {470, 471, 469, 470, 470, 471, 470, 469}, -1},
        Case{"cycles_shorter_than_a_block", 64, std::vector<int>(300, 7), -1},
        Case{"one_frame_cycles", 64, std::vector<int>(400, 1), -1},
        Case{"one_long_cycle", 128, {8192, 64}, -1},
        Case{"no_fade_no_delay", 0, {100, 300, 28}, -1},
        Case{"a_cut_mid_cycle", 64, {470, 470, 470, 470, 470}, 1024},
        Case{"a_cut_at_a_cycle_edge", 64, {512, 512, 512, 512}, 1024},
        Case{"a_cut_faded_over_two_blocks", 128, {441, 441, 441, 441, 441}, 1280},
        Case{"a_cut_in_short_cycles", 64, std::vector<int>(600, 5), 1536},
        Case{"a_cut_with_no_fade_is_a_step", 0, {470, 470, 470, 470}, 1024}),
    [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

TEST(CycleAdapter, SilenceAfterSilenceIsNoCutAndALongCycleIsCutShort)
{
    CycleAdapter adapter(64);
    const Script silent{0};
    const std::vector<float> out = play(adapter, silent, {CycleAdapter::MaxCycleFrames + 500, 300});
    EXPECT_EQ(out.size(), static_cast<std::size_t>(CycleAdapter::MaxCycleFrames + 300));
    EXPECT_EQ(adapter.cutsFaded(), 0u);
}

TEST(CycleAdapter, ARenderThatThrowsLeavesItsBlockSilentAndIsTold)
{
    CycleAdapter adapter(64);
    int calls = 0;
    int told = 0;
    const CycleAdapter::Render render = [&](int frames, float* left, float*) {
        if (++calls == 3)
            throw std::runtime_error("the synth failed");
        for (int i = 0; i < frames; ++i)
            left[i] = 0.25f;
    };
    std::vector<float> cycle(2 * 470);
    std::vector<float> left;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(adapter.fill(cycle.data(), 470, render, [&] { ++told; }), 470);
        for (int i = 0; i < 470; ++i)
            left.push_back(cycle[2 * static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(told, 1);
    // The third block (frames 128..191, out one fade later) is silent and
    // the sound before it faded; the blocks after it sound again.
    EXPECT_EQ(left[64 + 128 + 10], 0.0f);
    EXPECT_EQ(left[64 + 192 + 10], 0.25f);
    EXPECT_LT(left[64 + 127], 0.01f);
    EXPECT_EQ(adapter.cutsFaded(), 1u);
}

} // namespace
