#include "PipeWireStream.h"

#include "MidiFile.h"
#include "MonitorRecorder.h"
#include "PipeWireServer.h"
#include "PitchDetect.h"
#include "PlayerTexts.h"
#include "SystemDrivers.h"
#include "TMediaPlayer.h"
#include "TempFolder.h"
#include "TestTone.h"
#include "TimeBounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

using testtone::Rate;

// The tone in the stream's own blocks.
struct Sine : testtone::Sine {
    PipeWireStream::Render render() { return testtone::Sine::render(64); }
};

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + timebounds::patience(limit);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PipeWireStreamTest : public ::testing::Test {
protected:
    PipeWireServer server;

    PipeWireStreamConfig config() const
    {
        PipeWireStreamConfig c;
        c.remote = server.nativeSocket();
        return c;
    }
};

// The player on a PipeWire desktop: its own PipeWire stream is the output
// chosen, the diagnostics say so, and a press is heard at the sink.
TEST_F(PipeWireStreamTest, ThePlayerPlaysThroughItAndSaysSo)
{
    MonitorRecorder monitor(server.serverAddress(), Rate);
    std::mutex mutex;
    std::vector<std::string> said;
    PlayerOptions options;
    options.output = PlayerOptions::Output::Device;
    options.pulseServer = server.serverAddress();
    options.pipewireRemote = server.nativeSocket();
    options.diagnostics = [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        said.push_back(line);
    };
    TMediaPlayer player(std::move(options));
    player.setFileName("10.mid");
    player.Open();
    const std::size_t pressed = monitor.size();
    player.Play();
    ASSERT_TRUE(waitFor([&] { return monitor.firstAbove(0.05f, pressed) < monitor.size(); }, 5s))
        << "nothing was heard";
    const std::size_t onset = monitor.firstAbove(0.05f, pressed);
    ASSERT_TRUE(waitFor([&] { return monitor.size() > onset + Rate / 2; }, 5s));
    const std::vector<float> heard = monitor.samples();
    std::vector<float> stereo;
    for (std::size_t i = onset + Rate / 20; i < onset + Rate / 2; ++i) {
        stereo.push_back(heard[i]);
        stereo.push_back(heard[i]);
    }
    EXPECT_NEAR(pitchdetect::midiKey(stereo, Rate).value_or(0), smf::KeyOfNoteZero + 10, 0.5);
    // Said once the output is taken over, which may come after the press
    // when the opening outlasted the press's wait.
    const auto opened = [&] {
        const std::lock_guard lock(mutex);
        return std::any_of(said.begin(), said.end(), [](const std::string& line) {
            return line.find("audio driver pipewire opened") != std::string::npos;
        });
    };
    EXPECT_TRUE(waitFor(opened, 5s)) << "the native stream was not the output";
}

// With no session manager, nothing links a new stream to a sink and the
// graph never asks it for a cycle: a press says the device does not answer,
// as through pipewire-pulse, rather than stay silent. Once the session
// manager is back, a press plays again.
TEST_F(PipeWireStreamTest, UnlinkedByNoSessionManagerAPressSaysSoAndPlaysOnceOneIsBack)
{
    server.stopSessionManager();
    std::atomic<int> audibleBlocks{0};
    PlayerOptions options;
    options.output = PlayerOptions::Output::Device;
    options.pulseServer = server.serverAddress();
    options.pipewireRemote = server.nativeSocket();
    options.blockTap = [&](std::span<const float> left, std::span<const float>) {
        if (std::any_of(left.begin(), left.end(), [](float v) { return std::fabs(v) > 1e-3f; }))
            audibleBlocks.fetch_add(1);
    };
    TMediaPlayer player(std::move(options));
    // A press outliving its wait goes on, and the one after it says why.
    std::string said;
    const auto press = [&] {
        try {
            player.setFileName("10.mid");
            player.Open();
            player.Play();
            return true;
        } catch (const EMCIDeviceError& error) {
            said = error.what();
            return false;
        }
    };
    EXPECT_TRUE(waitFor(
        [&] {
            if (!press())
                return true;
            std::this_thread::sleep_for(200ms);
            return false;
        },
        10s))
        << "no press said why it was silent";
    EXPECT_THAT(said, HasSubstr(texts::DeviceNotAnswering));
    EXPECT_EQ(audibleBlocks.load(), 0);

    server.startSessionManager();
    EXPECT_TRUE(waitFor(
        [&] {
            if (press())
                std::this_thread::sleep_for(300ms);
            return audibleBlocks.load() > 0;
        },
        30s))
        << "no press played once the session manager was back; the last said: " << said;
}

// Where the PipeWire socket asked for is not there, the system's outputs go
// on to the Pulse stream at once, and say why.
TEST_F(PipeWireStreamTest, WithNoPipeWireSocketThePulseStreamOpens)
{
    struct Silence final : RenderTarget {
        void render(int, float*, float*) noexcept override {}
    };
    DriverSettings settings;
    settings.pulseServer = server.serverAddress();
    settings.pipewireRemote = "/nonexistent/ondrapel/pipewire-0";
    SystemDriverFactory factory(settings);
    std::vector<std::string> notes;
    const auto driver = factory.open(std::make_shared<Silence>(), notes);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->name(), "pulseaudio");
    EXPECT_THAT(notes,
                ::testing::ElementsAre("audio driver pipewire not tried (no PipeWire socket at "
                                       "/nonexistent/ondrapel/pipewire-0)",
                                       "audio driver pulseaudio opened"));
}

TEST(PipeWireStreamWithoutServer, NoSocketThereSaysSoAtOnce)
{
    Sine sine;
    std::string why;
    PipeWireStreamConfig config;
    config.remote = "/nonexistent/ondrapel/pipewire-0";
    const auto start = Clock::now();
    EXPECT_EQ(PipeWireStream::open(config, sine.render(), why), nullptr);
    timebounds::expectWithin(Clock::now() - start, 1s, "no PipeWire socket: the open");
    EXPECT_THAT(why, HasSubstr("no PipeWire server at /nonexistent/ondrapel/pipewire-0"));
}

// A socket that accepts and never answers, as a stopped server's does: the
// open gives up after its timeout, and closing what it made does not wait.
TEST(PipeWireStreamWithoutServer, ASocketThatNeverAnswersIsGivenUp)
{
    TempFolder folder("ondrapel-pw-hung");
    const std::string path = (folder.path() / "pipewire-0").native();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);

    Sine sine;
    std::string why;
    PipeWireStreamConfig config;
    config.remote = path;
    config.connectTimeout = 300ms;
    const auto start = Clock::now();
    EXPECT_EQ(PipeWireStream::open(config, sine.render(), why), nullptr);
    // Measured: the timeout and a few ms. The bound is the timeout plus 5x
    // a loaded machine's worst overrun.
    timebounds::expectWithin(Clock::now() - start, 1300ms, "a PipeWire socket that never answers");
    EXPECT_THAT(why, HasSubstr("does not answer"));
    ::close(listening);
}

} // namespace
