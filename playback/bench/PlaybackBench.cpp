// How fast and how lean a press (FileName + Open + Play) is, measured through
// TMediaPlayer, beside the SoundFont's own attack and two peers that play a
// note per process start. See README.md for the command and the targets.

#include "NoteSynth.h"
#include "TMediaPlayer.h"

#include "ExecutableFolder.h"
#include "MidiFile.h"
#include "PitchDetect.h"
#include "PulseNullSink.h"
#include "ResidentSize.h"

#include <fluidsynth.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// An amplitude of 0.001. The offline, direct, device and peer measurements share this threshold,
// so their figures can be compared.
constexpr double AudibleDbfs = -60.0;
constexpr int Block = TMediaPlayer::BlockFrames;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// NaN marks an empty set. It prints as nan, and since comparisons with it are false, a target
// tested against it comes out as not met.
struct Stats {
    double median = NAN;
    double p95 = NAN;
    std::size_t n = 0;
};

// Takes its vector by value because it sorts it.
Stats stats(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Interpolates linearly between the two nearest ranks. For ten values and q 0.95 the position
    // is 8.55, so the result lies 55% of the way from v[8] to v[9].
    const auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        // Clamped for the case where the position is already the last element, as with a single
        // value.
        const auto hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    s.median = at(0.5);
    s.p95 = at(0.95);
    return s;
}

void row(const char* what, const Stats& s, const char* unit = "ms")
{
    std::printf("  %-52s median %9.3f %s   p95 %9.3f %s   (n=%zu)\n", what, s.median, unit, s.p95,
                unit, s.n);
}

void verdict(const char* target, bool met)
{
    std::printf("  target: %-62s %s\n", target, met ? "met" : "NOT MET");
}

std::string noteName(int n)
{
    return std::to_string(n) + ".mid";
}

// 441 frames at 44100 Hz are 10 ms.
double framesToMs(double frames, int rate)
{
    return 1000.0 * frames / rate;
}

// --- The player on the offline output ------------------------------------------

struct OfflineFigures {
    Stats pressCall;   // wall time of FileName + Open + Play
    Stats voiceBlocks; // blocks rendered until the voice is active
    Stats audible;     // audio time from the press to the first audible frame
};

// Times the three calls by the wall clock, then counts the rendered blocks and frames until the
// note shows. Those two figures are audio time and do not depend on how fast the machine renders.
OfflineFigures measureOffline(TMediaPlayer& player, int presses)
{
    std::vector<double> call, blocks, audible;
    for (int i = 0; i < presses; ++i) {
        // 7 shares no factor with 36, so the presses go 0, 7, 14, 21, 28, 35, 6 and so on, through
        // all 36 notes before one repeats.
        const int note = (i * 7) % smf::NoteFileCount;
        const auto t0 = Clock::now();
        player.setFileName(noteName(note));
        player.Open();
        player.Play();
        call.push_back(msSince(t0));

        std::optional<int> voiceAt;
        std::optional<std::size_t> audibleAt;
        // Ends as soon as both events are found. A press that shows one of them in none of 400
        // blocks is left out of that figure, which then has a smaller n.
        for (int b = 1; b <= 400 && !(voiceAt && audibleAt); ++b) {
            const auto audio = player.renderOffline(Block);
            // Counted from 1: a voice that is active after the first rendered block gives 1, the
            // value the target in main asks for.
            if (!voiceAt && player.activeVoices() > 0)
                voiceAt = b;
            if (!audibleAt)
                if (const auto f = pitchdetect::firstFrameAbove(audio, AudibleDbfs))
                    audibleAt = static_cast<std::size_t>((b - 1) * Block) + *f;
        }
        if (voiceAt)
            blocks.push_back(*voiceAt);
        if (audibleAt)
            audible.push_back(framesToMs(static_cast<double>(*audibleAt), player.sampleRate()));
    }
    return {stats(call), stats(blocks), stats(audible)};
}

// The same notes started straight on a synth, no player: the SoundFont's
// own attack, the floor under every player-driven figure.
Stats measureDirectAttack(const fs::path& soundFont, int presses, int rate)
{
    fluid_settings_t* settings = new_fluid_settings();
    // The player's own settings, so both cross the audible threshold alike.
    applySynthSettings(settings, TMediaPlayer::SynthGain);
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, soundFont.c_str(), 1);
    std::array<float, Block> l{}, r{};
    const auto renderBlock = [&] {
        // fluid_synth_process adds to what the buffers hold, so they are cleared before each
        // block.
        l.fill(0.0f);
        r.fill(0.0f);
        // The two effect pairs, reverb and chorus, point at the same buffers as the dry signal, so
        // the synth mixes everything into one stereo pair.
        float* fx[4] = {l.data(), r.data(), l.data(), r.data()};
        float* dry[2] = {l.data(), r.data()};
        fluid_synth_process(synth, Block, 4, fx, 2, dry);
    };
    std::vector<double> attack;
    for (int i = 0; i < presses; ++i) {
        const int key = smf::KeyOfNoteZero + (i * 7) % smf::NoteFileCount;
        // Silences what is left of the previous note, -1 meaning all channels, and renders four
        // blocks so that the next attack is timed from a quiet synth.
        fluid_synth_system_reset(synth);
        fluid_synth_all_sounds_off(synth, -1);
        for (int b = 0; b < 4; ++b)
            renderBlock();
        fluid_synth_noteon(synth, 0, key, 100);
        for (int b = 0; b < 400; ++b) {
            renderBlock();
            std::optional<std::size_t> at;
            // Looks for the first frame in which either channel passes the threshold.
            for (std::size_t f = 0; f < l.size() && !at; ++f)
                if (std::max(std::fabs(l[f]), std::fabs(r[f])) > std::pow(10.0, AudibleDbfs / 20.0))
                    at = f;
            if (at) {
                // Here b counts from 0, so b * Block frames came before this block. The result is
                // on the same scale as the audible figure of measureOffline.
                attack.push_back(
                    framesToMs(static_cast<double>(b * Block) + static_cast<double>(*at), rate));
                break;
            }
        }
        fluid_synth_noteoff(synth, 0, key);
    }
    // The synth goes first because it uses the settings object.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return stats(attack);
}

// --- The player on a real device path --------------------------------------

struct DeviceProbe {
    // Set by the measuring thread and read in onBlock through the player's block tap, hence
    // atomic. A press time arms the probe and 0 disarms it.
    std::atomic<std::int64_t> pressNanos{0}; // 0: not armed
    // Negative means no result yet; measureDevice polls for a value of 0 or more.
    std::atomic<double> latencyMs{-1.0};
    int rate = 44100;

    // Called with each block the player passes to its tap. It returns at once unless a press is
    // armed and still unanswered, so the first audible frame after a press decides the result.
    void onBlock(std::span<const float> left, std::span<const float> right)
    {
        const std::int64_t pressed = pressNanos.load();
        if (pressed == 0 || latencyMs.load() >= 0.0)
            return;
        const double threshold = std::pow(10.0, AudibleDbfs / 20.0);
        for (std::size_t f = 0; f < left.size(); ++f) {
            if (std::max(std::fabs(left[f]), std::fabs(right[f])) > threshold) {
                const auto now = Clock::now().time_since_epoch();
                const double handedOverMs =
                    static_cast<double>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - pressed)
                    / 1e6;
                // The frame plays f frames after the start of its block, so that offset is added
                // to the handover time: frame 44 at 44100 Hz adds about 1 ms.
                latencyMs.store(handedOverMs + framesToMs(static_cast<double>(f), rate));
                return;
            }
        }
    }
};

struct DeviceFigures {
    Stats pressToDevice;
    double bufferMs = 0.0;
    std::string driver;
    // Empty when the measurement went through; main prints this text in place of the figures
    // otherwise.
    std::string error;
};

DeviceFigures measureDevice(int presses)
{
    DeviceFigures out;
    std::unique_ptr<PulseNullSink> server;
    try {
        // Held by a pointer declared outside the try, so the server lives on after it, while a
        // failure to start becomes an error text and the rest of the benchmark still runs.
        server = std::make_unique<PulseNullSink>();
    } catch (const std::exception& e) {
        out.error = e.what();
        return out;
    }
    ::setenv("PULSE_SERVER", server->serverAddress().c_str(), 1);
    // Declared outside the player's block: the tap keeps a reference to it, so the player has to
    // be destroyed first.
    DeviceProbe probe;
    PlayerOptions options;
    options.output = PlayerOptions::Output::Device;
    options.blockTap = [&probe](std::span<const float> l, std::span<const float> r) {
        probe.onBlock(l, r);
    };
    {
        // Created after PULSE_SERVER is set, so that it connects to the private server. The block
        // ends it before the variable is cleared and the server goes.
        TMediaPlayer player(options);
        probe.rate = player.sampleRate();
        if (!player.waitUntilPrepared()) {
            out.error = "no device output could be opened";
            return out;
        }
        // A new stream on a null sink waits up to about 2 s for the sink's
        // first wake-up; measure the steady state a user meets.
        std::this_thread::sleep_for(2500ms);
        out.driver = player.outputDriver();
        out.bufferMs = 1000.0 * player.configuredOutputBufferSeconds();
        // The length of a device period in microseconds. Taking i * 3571 modulo this shifts each
        // press to another point within the period, on top of a fixed 20 ms.
        const int devicePeriodUs = 1000000 * TMediaPlayer::DevicePeriodFrames / player.sampleRate();
        std::vector<double> latencies;
        for (int i = 0; i < presses; ++i) {
            // Presses land at spread phases of the device period.
            std::this_thread::sleep_for(
                std::chrono::microseconds(20000 + (i * 3571) % devicePeriodUs));
            // Clear the result first, arm second. The other way round, a block arriving between
            // the two stores would be ignored because latencyMs still held the last result.
            probe.latencyMs.store(-1.0);
            probe.pressNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Clock::now().time_since_epoch())
                                       .count());
            player.setFileName(noteName((i * 7) % smf::NoteFileCount));
            player.Open();
            player.Play();
            // Waits at most 1 s. The polling interval does not enter the figure, since onBlock
            // computes the latency itself.
            const auto waitFrom = Clock::now();
            while (probe.latencyMs.load() < 0.0 && Clock::now() - waitFrom < 1s)
                std::this_thread::sleep_for(200us);
            // Disarmed until the next press, so blocks in between are ignored.
            probe.pressNanos.store(0);
            // The probe sees the frame as it is handed over, so the configured buffering is added
            // for the way through the output's buffer. Presses that timed out are left out and
            // lower n.
            if (probe.latencyMs.load() >= 0.0)
                latencies.push_back(probe.latencyMs.load() + out.bufferMs);
        }
        out.pressToDevice = stats(latencies);
    }
    ::unsetenv("PULSE_SERVER");
    return out;
}

// --- Peers: a process per note, to its first non-silent sample on stdout ----

std::optional<double> firstSoundOfProcess(std::vector<std::string> args)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the program that is run. The dup2 copy on
    // descriptor 1 does not inherit the flag, so that one stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    // Built before the fork, so the child has little left to do before exec. The pointers lead
    // into args, which must not change while they are in use; execvp needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    // The child sends stdout to the pipe and stderr to /dev/null. If exec fails it leaves through
    // _exit, which does not flush the parent's copied stdio buffers a second time.
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end above; while that stayed open, read would not report the
    // end of the child's output.
    std::optional<double> found;
    // 32.768 cut to 32, so a sample of magnitude 33 or more counts as sound.
    const int threshold = static_cast<int>(32768.0 * std::pow(10.0, AudibleDbfs / 20.0));
    std::array<std::int16_t, 4096> buf{};
    std::size_t carry = 0; // a byte of an odd-length read
    std::array<char, 1> pending{};
    // Stops at the first loud sample or the end of the output. The child is then killed and
    // reaped, not left to finish its note.
    while (!found) {
        char* bytes = reinterpret_cast<char*>(buf.data());
        if (carry)
            bytes[0] = pending[0];
        // Reads in behind a carried byte and asks for one byte less in that case, which keeps the
        // total within the buffer.
        const ssize_t got = ::read(pipeFds[0], bytes + carry, sizeof(buf) - carry);
        // Zero is the end of the output and a negative value an error; both leave found empty.
        if (got <= 0)
            break;
        const std::size_t total = carry + static_cast<std::size_t>(got);
        const std::size_t samples = total / 2;
        for (std::size_t i = 0; i < samples; ++i)
            if (std::abs(static_cast<int>(buf[i])) > threshold) {
                found = msSince(t0);
                break;
            }
        // A pipe may split a 16-bit sample. After 5 bytes two samples are complete and the fifth
        // byte is saved, to be put in front of the next read.
        carry = total % 2;
        if (carry)
            pending[0] = bytes[total - 1];
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    return found;
}

// Plays the same note sequence as the player's presses, one process each. Runs without an audible
// sample are left out, so n can be lower than runs.
Stats measurePeer(const std::function<std::vector<std::string>(const std::string&)>& command,
                  int runs, const fs::path& folder)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        if (const auto t = firstSoundOfProcess(
                command((folder / noteName((i * 7) % smf::NoteFileCount)).string())))
            times.push_back(*t);
    return stats(times);
}

bool onPath(const char* program)
{
    // The name goes to a shell unquoted, so it must be a plain program name like those in the
    // peers table. The shell's exit status is 0 when it finds the program.
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    int presses = 500;
    int peerRuns = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--presses") == 0)
            presses = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--peer-runs") == 0)
            peerRuns = std::atoi(argv[i + 1]);
    }

    std::printf("Ondrapel note player benchmark (FluidSynth %s)\n\n", fluid_version_str());

    // Start: the synth and SoundFont load on the player's own thread.
    const double rssBefore = static_cast<double>(residentKiB());
    PlayerOptions options;
    options.output = PlayerOptions::Output::Offline;
    TMediaPlayer player(options);
    // Waits for the loading to finish, so the resident size read next includes the prepared synth
    // and SoundFont.
    const bool ready = player.waitUntilPrepared();
    const double rssStarted = static_cast<double>(residentKiB());
    if (!ready) {
        std::printf("the player could not be prepared (no SoundFont?)\n");
        return 1;
    }
    const int rate = player.sampleRate();
    const double blockMs = framesToMs(Block, rate);
    std::printf("Start\n");
    std::printf("  SoundFont                 %s\n", fs::canonical(player.soundFontPath()).c_str());
    std::printf("  SoundFont load            %.1f ms (dynamic sample loading)\n",
                1000.0 * player.soundFontLoadSeconds());
    std::printf("  resident size, prepared   %.1f MiB (%.1f MiB before the player)\n\n",
                rssStarted / 1024.0, rssBefore / 1024.0);

    std::printf("Press = FileName + Open + Play, %d presses over all 36 note files\n", presses);
    std::printf("Offline output, %d-frame blocks (%.3f ms) at %d Hz\n", Block, blockMs, rate);
    const OfflineFigures offline = measureOffline(player, presses);
    // Uses the same press count, note order and rate as the offline run, so the two medians can be
    // subtracted.
    const Stats direct = measureDirectAttack(player.soundFontPath(), presses, rate);
    row("press call (wall time)", offline.pressCall);
    row("press to voice start (blocks)", offline.voiceBlocks, "blk");
    // The same statistics as the row above, scaled from blocks to milliseconds.
    row("press to voice start", {offline.voiceBlocks.median * blockMs,
                                 offline.voiceBlocks.p95 * blockMs, offline.voiceBlocks.n});
    row("press to first audible frame (> -60 dBFS)", offline.audible);
    row("SoundFont attack: direct note-on to audible", direct);
    // A difference of two medians, not the median of each press's own difference.
    const double added = offline.audible.median - direct.median;
    std::printf("  player adds to the attack: median %.3f ms (%.2f blocks)\n", added,
                added / blockMs);
    verdict("median press to voice start <= 1 block", offline.voiceBlocks.median <= 1.0);
    // The tiny allowance keeps rounding from failing a result of exactly one block.
    verdict("player adds at most one block to the attack (median)", added <= blockMs + 1e-9);
    std::printf("\n");

    std::printf("Device output: private PulseAudio server with a null sink\n");
    // Half the presses, but at least 50: 500 gives 250, and 60 gives 50.
    const DeviceFigures device = measureDevice(std::max(50, presses / 2));
    if (!device.error.empty()) {
        std::printf("  not measured: %s\n\n", device.error.c_str());
    } else {
        std::printf("  driver %s, %d-frame periods (%.3f ms), configured buffering %.3f ms (added "
                    "to each figure)\n",
                    device.driver.c_str(), TMediaPlayer::DevicePeriodFrames,
                    framesToMs(TMediaPlayer::DevicePeriodFrames, rate), device.bufferMs);
        row("press to device (audible frame reaches the device)", device.pressToDevice);
        // Sets the 95th percentile against the attack's median, so the spread between notes counts
        // against the target along with the buffering.
        const double beyond = device.pressToDevice.p95 - direct.median;
        std::printf("  beyond the SoundFont's attack: median %.3f ms, p95 %.3f ms\n",
                    device.pressToDevice.median - direct.median, beyond);
        verdict("p95 press to device <= 5 ms beyond the attack", beyond <= 5.0);
        std::printf("\n");
    }

    std::printf(
        "Peers: a process per note, to its first non-silent sample on stdout (%d runs each)\n",
        peerRuns);
    const fs::path folder = executableFolder();
    const std::string soundFont = fs::canonical(player.soundFontPath()).string();
    // program is what onPath looks up, while command builds the full argument list for one note
    // file, program name first as execvp expects.
    struct Peer {
        const char* name;
        const char* program;
        std::function<std::vector<std::string>(const std::string&)> command;
    };
    const Peer peers[] = {
        {"timidity (its own default patches)", "timidity",
         [](const std::string& f) {
             return std::vector<std::string>{"timidity", "-idqq", "-Or1sl", "-s",
                                             "44100",    "-o",    "-",      f};
         }},
        {"fluidsynth CLI, same SoundFont, defaults", "fluidsynth",
         [soundFont](const std::string& f) {
             return std::vector<std::string>{"fluidsynth", "-niq",  "-T", "raw", "-O",      "s16",
                                             "-r",         "44100", "-F", "-",   soundFont, f};
         }},
        {"fluidsynth CLI, same SoundFont, dynamic loading", "fluidsynth",
         [soundFont](const std::string& f) {
             return std::vector<std::string>{
                 "fluidsynth", "-niq",  "-o", "synth.dynamic-sample-loading=1",
                 "-T",         "raw",   "-O", "s16",
                 "-r",         "44100", "-F", "-",
                 soundFont,    f};
         }},
    };
    const double oursAudible = offline.audible.median;
    // NaN when the device could not be measured, so the peers still run and their ratio to the
    // device prints as nan.
    const double oursDevice = device.error.empty() ? device.pressToDevice.median : NAN;
    std::printf("  %-52s median %9.3f ms\n", "ours: press to first audible frame", oursAudible);
    if (device.error.empty())
        std::printf("  %-52s median %9.3f ms\n", "ours: press to device", oursDevice);
    // A ratio is the peer's median divided by ours, so 120 ms beside 4 ms prints as 30.0x.
    for (const Peer& p : peers) {
        if (!onPath(p.program)) {
            std::printf("  %-52s not installed\n", p.name);
            continue;
        }
        const Stats s = measurePeer(p.command, peerRuns, folder);
        row(p.name, s);
        std::printf("  %-52s %9.1fx ours to first audible frame, %9.1fx ours to device\n",
                    "  ratio", s.median / oursAudible, s.median / oursDevice);
    }
    std::printf("\n");

    std::printf(
        "Memory: resident size over presses (offline output, two blocks rendered a press)\n");
    double rss100 = 0.0;
    for (int i = 1; i <= 10000; ++i) {
        player.setFileName(noteName(i % smf::NoteFileCount));
        player.Open();
        player.Play();
        player.renderOffline(2 * Block);
        // The baseline is taken after 100 presses, when each of the 36 notes has been played at
        // least twice, so first-time loading does not count as growth.
        if (i == 100)
            rss100 = static_cast<double>(residentKiB());
    }
    const double rss10000 = static_cast<double>(residentKiB());
    std::printf("  after 100 presses      %.2f MiB\n", rss100 / 1024.0);
    std::printf("  after 10,000 presses   %.2f MiB (%+.0f KiB)\n", rss10000 / 1024.0,
                rss10000 - rss100);
    // The sizes are in KiB, so 1024 is the 1 MiB of the target. The absolute value means that
    // shrinking by more than that misses it too.
    verdict("resident size after 10,000 presses within 1 MiB of that after 100",
            std::fabs(rss10000 - rss100) <= 1024.0);
    // Missed targets are printed but do not change the exit status; a player that could not be
    // prepared returns 1 earlier.
    return 0;
}
