#include "PulseStream.h"

#include "MonitorRecorder.h"
#include "PipeWireServer.h"
#include "PitchDetect.h"
#include "PulseNullSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>
#include <type_traits>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rate = 44100;

// A 440 Hz sine, continuous across blocks; counts blocks of a wrong size.
struct Sine {
    double phase = 0;
    std::atomic<int> wrongBlocks{0};
    std::atomic<int> stalls{0}; // each makes one block 40 ms late
    std::atomic<bool> on{true}; // silent blocks while false

    PulseStream::Render render(int blockFrames)
    {
        return [this, blockFrames](int frames, float* left, float* right) {
            if (frames != blockFrames)
                ++wrongBlocks;
            if (stalls > 0) {
                --stalls;
                std::this_thread::sleep_for(40ms);
            }
            if (!on)
                return;
            for (int i = 0; i < frames; ++i) {
                left[i] = right[i] = static_cast<float>(0.3 * std::sin(phase));
                phase += 2 * std::numbers::pi * 440.0 / Rate;
            }
            phase = std::fmod(phase, 2 * std::numbers::pi);
        };
    }
};

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

template <typename Server>
class PulseStreamTest : public ::testing::Test {
protected:
    Server server;

    PulseStreamConfig config() const
    {
        PulseStreamConfig c;
        c.server = server.serverAddress();
        return c;
    }
};

// The two sound servers a Debian 12 machine has: PulseAudio, and PipeWire
// with pipewire-pulse (a desktop's default).
using Servers = ::testing::Types<PulseNullSink, PipeWireServer>;
class ServerNames {
public:
    template <typename T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, PulseNullSink> ? "PulseAudio" : "PipeWire";
    }
};
TYPED_TEST_SUITE(PulseStreamTest, Servers, ServerNames);

TYPED_TEST(PulseStreamTest, PlaysTheRenderedToneAtTheSinkMonitor)
{
    MonitorRecorder monitor(this->server.serverAddress(), Rate);
    Sine sine;
    std::string why;
    const auto stream = PulseStream::open(this->config(), sine.render(64), why);
    ASSERT_TRUE(stream) << why;
    EXPECT_EQ(why, "");
    ASSERT_TRUE(waitFor([&] { return monitor.firstAbove(0.1f, 0) < monitor.size(); }, 5s));
    const std::size_t start = monitor.firstAbove(0.1f, 0);
    ASSERT_TRUE(waitFor([&] { return monitor.size() > start + Rate; }, 5s));

    const std::vector<float> heard = monitor.samples();
    std::vector<float> stereo;
    for (std::size_t i = start + Rate / 4; i < start + Rate; ++i) {
        stereo.push_back(heard[i]);
        stereo.push_back(heard[i]);
    }
    EXPECT_NEAR(pitchdetect::midiKey(stereo, Rate).value_or(0), 69.0, 0.3);
    EXPECT_NEAR(pitchdetect::rmsDbfs(stereo), 20 * std::log10(0.3 / std::sqrt(2.0)), 1.5);
    EXPECT_EQ(sine.wrongBlocks, 0);
    EXPECT_FALSE(stream->failed());
}

TYPED_TEST(PulseStreamTest, ReportsALostServerAsFailed)
{
    Sine sine;
    std::string why;
    const auto stream = PulseStream::open(this->config(), sine.render(64), why);
    ASSERT_TRUE(stream) << why;
    EXPECT_FALSE(stream->failed());
    this->server.stop();
    EXPECT_TRUE(waitFor([&] { return stream->failed(); }, 5s));
}

// A stopped server accepts the connection and answers nothing: both the
// open and the closing of a stream it held return within the bound.
TYPED_TEST(PulseStreamTest, AHungServerHoldsNeitherOpenNorClose)
{
    Sine sine;
    std::string why;
    auto stream = PulseStream::open(this->config(), sine.render(64), why);
    ASSERT_TRUE(stream) << why;
    this->server.pause();

    auto config = this->config();
    config.connectTimeout = 300ms;
    auto start = Clock::now();
    EXPECT_EQ(PulseStream::open(config, sine.render(64), why), nullptr);
    EXPECT_LT(Clock::now() - start, 1300ms);
    EXPECT_THAT(why, HasSubstr("did not answer within 300 ms"));

    start = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    this->server.resume();
}

// A restart runs its action on the stream's own thread, between dropping
// the queued silence and rendering afresh, and the tone follows at once.
TYPED_TEST(PulseStreamTest, ARestartRunsItsActionOnTheStreamThenPlays)
{
    MonitorRecorder monitor(this->server.serverAddress(), Rate);
    Sine sine;
    sine.on = false;
    std::string why;
    const auto stream = PulseStream::open(this->config(), sine.render(64), why);
    ASSERT_TRUE(stream) << why;
    std::this_thread::sleep_for(300ms);
    const std::size_t before = monitor.size();
    std::atomic<bool> ranElsewhere{false};
    const auto caller = std::this_thread::get_id();
    stream->restart([&] {
        ranElsewhere = std::this_thread::get_id() != caller;
        sine.on = true;
    });
    ASSERT_TRUE(waitFor([&] { return sine.on.load(); }, 1s));
    EXPECT_TRUE(ranElsewhere);
    EXPECT_TRUE(waitFor([&] { return monitor.firstAbove(0.1f, before) < monitor.size(); }, 5s));
    EXPECT_FALSE(stream->failed());
}

// Late blocks make the server underflow: the buffer grows at once, then
// settles back after a quiet stretch. (A loaded machine may underflow on its
// own now and then, so the settling is asserted as a step down, not as a
// return to the minimum.)
// On PulseAudio the buffer grows at underflows and settles back; pipewire-pulse
// grants its own quantum, and changing the buffer there is itself heard as a
// gap, so the target stays put.
TYPED_TEST(PulseStreamTest, TheBufferGrowsAtUnderflowsAndSettlesBack)
{
    auto config = this->config();
    config.initialTarget = config.minimumTarget = 10ms;
    config.maximumTarget = 40ms;
    config.growStep = 10ms;
    config.settleAfter = 300ms;
    config.settleStep = 10ms;
    Sine sine;
    std::string why;
    const auto stream = PulseStream::open(config, sine.render(64), why);
    ASSERT_TRUE(stream) << why;
    std::this_thread::sleep_for(500ms);
    const auto before = stream->underflows();

    std::chrono::microseconds grown{0};
    for (int i = 0; i < 3; ++i) {
        sine.stalls = 2;
        waitFor([&] { return sine.stalls == 0; }, 1s);
        std::this_thread::sleep_for(250ms); // past the grow hold-off
        grown = std::max(grown, stream->currentTarget());
    }
    EXPECT_GT(stream->underflows(), before);
    if constexpr (std::is_same_v<TypeParam, PipeWireServer>) {
        EXPECT_EQ(grown, 10ms);
        EXPECT_EQ(stream->currentTarget(), 10ms);
        EXPECT_FALSE(stream->failed());
        return;
    }
    EXPECT_GE(grown, 20ms);
    EXPECT_LE(grown, 40ms);
    EXPECT_TRUE(waitFor([&] { return stream->currentTarget() < grown; }, 8s))
        << "still " << stream->currentTarget().count() << " us";
    EXPECT_FALSE(stream->failed());
}

TEST(PulseStreamWithoutServer, GivesNoStreamAndSaysWhy)
{
    const auto missing = std::filesystem::temp_directory_path() / "ondrapel-no-server" / "native";
    PulseStreamConfig config;
    config.server = "unix:" + missing.string();
    std::string why;
    const auto start = Clock::now();
    EXPECT_EQ(PulseStream::open(
                  config, [](int, float*, float*) {}, why),
              nullptr);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_THAT(why, HasSubstr(config.server));
    EXPECT_THAT(why, Not(HasSubstr("did not answer")));
}

} // namespace
