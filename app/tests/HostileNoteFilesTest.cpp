// Hostile note files pressed through the real window: a press never keeps the
// GUI thread from its event loop for long, a file that is accepted sounds, a
// refused one gets a Portuguese box naming it, and the window closes promptly.
#include "testfiles/HostileNoteFiles.h"
#include "ExecutableFolder.h"
#include "FileBytes.h"
#include "OfflinePlayer.h"
#include "Ondrapel.h"
#include "OndrapelApplication.h"
#include "TimeBounds.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a user feels as a frozen window: the longest the GUI thread stays
// away from its event loop during a press (a try over the bound is tried
// again, twice). On two cores shared with other work the optimised build
// measures up to 55 ms, and 93 ms with two busy loops beside it, nearly all
// of it the scheduler's; so only a press that blocks the GUI thread for half
// a second fails.
constexpr auto MaxAway = std::chrono::milliseconds(500);
// Closing the window ends the program within this (measured up to 71 ms,
// and 174 ms loaded).
constexpr auto MaxCloseTime = std::chrono::seconds(2);
// An accepted file sounds within this past the press's own 600 ms: its
// instruments load off the GUI thread first (measured: already sounding).
constexpr auto MaxTimeToSound = std::chrono::seconds(5);
// About -80 dBFS: anything a note leaves above the silence of a reset synth.
constexpr float Audible = 1e-4f;

// A 1 ms timer's beats: the longest gap between two is how long the event
// loop was kept waiting.
class Heartbeat {
public:
    Heartbeat()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, clock_.restart()); });
        clock_.start();
        timer_.start();
    }
    void reset()
    {
        clock_.restart();
        longest_ = 0;
    }
    qint64 longestGapMs() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Stands in for the sound device's audio thread: pulls the offline output in
// real time, periods of 256 frames, and remembers the loudest sample since it
// was last asked.
class AudioThread {
public:
    explicit AudioThread(TMediaPlayer& player) : player_(player)
    {
        thread_ = std::thread([this] {
            const auto period = std::chrono::microseconds(256 * 1000000LL / player_.sampleRate());
            auto next = Clock::now();
            while (!stop_.load()) {
                const auto audio = player_.renderOffline(256);
                float loudest = 0;
                for (const float sample : audio)
                    loudest = std::max(loudest, std::fabs(sample));
                if (loudest > peak_.load())
                    peak_.store(loudest);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~AudioThread() { stop(); }
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    float takePeak() { return peak_.exchange(0); }
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

private:
    TMediaPlayer& player_;
    std::atomic<bool> stop_{false};
    std::atomic<float> peak_{0};
    std::thread thread_;
};

// Dismisses every error box as it appears and keeps its text.
class BoxWatcher {
public:
    BoxWatcher()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            texts.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start();
    }
    std::vector<std::string> texts;

private:
    QTimer timer_;
};

struct HostileFile {
    const char* name;
    std::function<hostile::Bytes()> make;
    const char* reason; // part of the box's text; nullptr: the file is accepted and sounds
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const HostileFile& c, std::ostream* os)
{
    *os << c.name;
}

// Program changes to `count` different instruments at `tick`, then the note
// on the piano: one instrument more.
hostile::Bytes instruments(int count, std::uint8_t tick)
{
    hostile::Bytes events;
    for (int p = 0; p < count; ++p)
        events.insert(events.end(), {static_cast<std::uint8_t>(p == 0 ? tick : 0), 0xC0,
                                     static_cast<std::uint8_t>(p + 1)});
    events.insert(events.end(), hostile::noteAndEnd().begin(), hostile::noteAndEnd().end());
    return hostile::formatZero(events);
}

// Two instruments in turn every 16 ticks (17 ms) for about two seconds,
// with the note sounding over them.
hostile::Bytes alternatingInstruments()
{
    hostile::Bytes events{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100};
    for (int i = 0; i < 120; ++i)
        events.insert(events.end(), {0x10, 0xC1, static_cast<std::uint8_t>(40 + (i & 1))});
    events.insert(events.end(), {0x00, 0x80, 60, 64, 0x00, 0xFF, 0x2F, 0x00});
    return hostile::formatZero(events);
}

const HostileFile HostileFiles[] = {
    {"program-change flood at tick 0, 3 KB",
     [] { return hostile::flood(hostile::Flood::ProgramChanges, 3000); }, "ao mesmo tempo"},
    {"program-change flood at tick 0, 1 MiB",
     [] { return hostile::flood(hostile::Flood::ProgramChanges, std::size_t{1} << 20); },
     "ao mesmo tempo"},
    {"program-change flood at tick 1, 30 KB",
     [] { return hostile::flood(hostile::Flood::ProgramChanges, 30000, 1); }, "ao mesmo tempo"},
    {"General MIDI on flood, 30 KB", [] { return hostile::flood(hostile::Flood::GmOn, 30000); },
     "mensagens de sistema"},
    {"note-on flood, 1 MiB",
     [] { return hostile::flood(hostile::Flood::NoteOns, std::size_t{1} << 20); },
     "ao mesmo tempo"},
    {"128 tracks", [] { return hostile::copiesOfTheNoteTrack(128); }, "trilhas demais"},
    {"every preset once, then the last one again, 1 MiB", hostile::everyPresetThenOneAgain,
     "instrumentos diferentes demais"},
    {"unknown chunk before the track", [] { return hostile::unknownChunk(true); },
     "bloco desconhecido"},
    // Accepted: they must sound, and within the same bounds.
    {"127 tracks", [] { return hostile::copiesOfTheNoteTrack(127); }, nullptr},
    {"unknown chunk after the track", [] { return hostile::unknownChunk(false); }, nullptr},
    {"the most events one instant allows",
     [] {
         return hostile::flood(hostile::Flood::NoteOns, hostile::header(0, 1).size() + 8
                                                            + hostile::noteAndEnd().size() + 4
                                                            + 3 * (smf::MaxEventsPerBurst - 3));
     },
     nullptr},
    {"the most instruments at tick 0", [] { return instruments(smf::MaxPresets - 1, 0); }, nullptr},
    {"the most instruments at tick 1", [] { return instruments(smf::MaxPresets - 1, 1); }, nullptr},
    {"two instruments in turn every 17 ms", alternatingInstruments, nullptr},
    {"two instruments in turn every millisecond, 1 MiB", hostile::denseInstruments, nullptr},
    // Found by the fuzzer: 581 program changes between three instruments in
    // 1.1 s, each once a read of samples on the audio thread.
    {"program changes every 2 ms for a second",
     [] {
         hostile::Bytes events{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100, 0x00, 0xC1, 40};
         for (int i = 0; i < 580; ++i)
             events.insert(events.end(), {0x02, static_cast<std::uint8_t>(40 + i % 3)});
         events.insert(events.end(), hostile::noteAndEnd().begin(), hostile::noteAndEnd().end());
         return hostile::formatZero(events);
     },
     nullptr},
};

class HostileNoteFiles : public ::testing::TestWithParam<HostileFile> {};

} // namespace

TEST_P(HostileNoteFiles, PressStaysResponsiveSoundsOrSaysWhyAndCloseIsPrompt)
{
    const HostileFile& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = dir.path().toStdString();
    // Dó Maior: Button1 plays 10.mid, the hostile file; Button2 plays 12.mid.
    writeBytes(folder / "10.mid", c.make());
    fs::copy_file(executableFolder() / "12.mid", folder / "12.mid");

    auto form = std::make_unique<TForm1>(offlineOptions(folder));
    OndrapelApplication::showAtStoredGeometry(*form);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->controls().ComboBox1->setCurrentIndex(0);
    form->ComboBox1Change();
    TMediaPlayer& engine = form->controls().MediaPlayer1->engine();
    ASSERT_TRUE(engine.waitUntilPrepared());
    auto audio = std::make_unique<AudioThread>(engine);

    BoxWatcher boxes;
    Heartbeat heartbeat;
    // A press as the event loop delivers it, then time for its box, if any.
    auto press = [&](int buttonNumber) {
        auto* button = form->findChild<QPushButton*>(QStringLiteral("Button%1").arg(buttonNumber));
        QTest::qWait(20);
        heartbeat.reset();
        audio->takePeak();
        QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
        QTest::qWait(600);
        return heartbeat.longestGapMs();
    };

    // A scheduling hiccup on a busy machine is not a frozen window, but a
    // press that keeps the window waiting every time is: the best of three
    // tries is held to the bound.
    auto expectResponsive = [&](int buttonNumber, const char* what) {
        std::vector<qint64> tries;
        for (int i = 0; i < 3; ++i) {
            tries.push_back(press(buttonNumber));
            if (std::chrono::milliseconds(tries.back()) <= MaxAway)
                break;
        }
        const qint64 best = *std::min_element(tries.begin(), tries.end());
        timebounds::expectWithin(std::chrono::milliseconds(best), MaxAway,
                                 std::string("the window frozen by the ") + what);
    };

    expectResponsive(1, "hostile press");
    if (c.reason) {
        ASSERT_GE(boxes.texts.size(), 1u);
        const std::string& text = boxes.texts.back();
        EXPECT_NE(text.find("Não foi possível abrir"), std::string::npos) << text;
        EXPECT_NE(text.find((folder / "10.mid").string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    } else {
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
        // The press's own 600 ms are already past.
        float peak = audio->takePeak();
        const auto waiting = Clock::now();
        while (peak <= Audible && Clock::now() < waiting + timebounds::patience(MaxTimeToSound)) {
            QTest::qWait(50);
            peak = std::max(peak, audio->takePeak());
        }
        EXPECT_GT(peak, Audible) << "accepted, yet silent";
        timebounds::expectWithin(Clock::now() - waiting, MaxTimeToSound,
                                 "an accepted file sounding, past the press's 600 ms");
    }
    const std::size_t boxesSoFar = boxes.texts.size();

    // The next ordinary press, while the hostile file may still be playing.
    expectResponsive(2, "next press");
    EXPECT_GT(audio->takePeak(), Audible) << "the next note is silent";
    EXPECT_EQ(boxes.texts.size(), boxesSoFar) << "the next press gave a box";

    // Closing: the audio thread stops (as a driver is closed), then the window goes.
    press(1);
    const auto closing = Clock::now();
    audio.reset();
    form.reset();
    timebounds::expectWithin(Clock::now() - closing, MaxCloseTime, "closing the window");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNoteFiles, ::testing::ValuesIn(HostileFiles),
                         [](const auto& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
