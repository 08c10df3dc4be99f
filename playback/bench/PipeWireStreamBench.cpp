// Gaps and press-to-sound latency of a native PipeWire playback stream
// (libpipewire's pw_stream on a pw_thread_loop), measured at a null sink's
// monitor on a private PipeWire session, beside PulseStream on the same
// session through pipewire-pulse. One session serves every configuration of
// a run in turn, quiet or beside busy loops, so the figures compare fairly.
// A measurement prototype, not the player's output. Not a test: see
// README.md.

#include "BenchTools.h"
#include "PulseStream.h"

#include "MonitorRecorder.h"
#include "PipeWireServer.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using bench::BusyLoops;
using bench::percentile;

constexpr int MonitorRate = 48000; // the graph's own rate: no resampling at the monitor

// A native PipeWire playback stream: interleaved stereo float, linked to the
// null sink by the session manager. With RT_PROCESS the callback runs on
// libpipewire's data thread, inside the graph cycle: there is no queue of
// our own, a cycle's buffer is rendered when the graph asks for it.
class NativeStream {
public:
    // Keeps references and pointers that later calls rely on: source is held by reference and must
    // outlive the stream, since the process callback renders from it until the stream is
    // destroyed.
    NativeStream(const std::string& runtimeDir, const std::string& latency, int rate,
                 bool rtProcess, bool rtConfig, bench::ToneSource& source)
        : source_(source), rate_(rate)
    {
        // libpipewire finds the server's socket through this.
        ::setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir.c_str(), 1);
        loop_ = pw_thread_loop_new("ondrapel-pw", nullptr);
        // client-rt.conf loads module-rt, which raises the data thread to
        // SCHED_FIFO; client.conf leaves it at the default policy.
        context_ =
            pw_context_new(pw_thread_loop_get_loop(loop_),
                           pw_properties_new(PW_KEY_CONFIG_NAME,
                                             rtConfig ? "client-rt.conf" : "client.conf", nullptr),
                           0);
        if (context_ == nullptr)
            throw std::runtime_error("pw_context_new failed");
        // Locked before the thread starts, so the loop cannot dispatch anything while the core and
        // stream are still being set up. Calls on a loop's objects from another thread need this
        // lock.
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            pw_thread_loop_unlock(loop_);
            throw std::runtime_error("cannot connect to PipeWire");
        }
        // The stream keeps a pointer to this table, so it is a member and not a local. The lambda
        // captures nothing, which lets it convert to the C function pointer; the object comes back
        // through the data argument given to pw_stream_add_listener.
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = [](void* data) { static_cast<NativeStream*>(data)->process(); };
        stream_ = pw_stream_new(core_, "ondrapel-bench",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                  "Playback", PW_KEY_MEDIA_ROLE, "Music",
                                                  PW_KEY_NODE_LATENCY, latency.c_str(),
                                                  PW_KEY_TARGET_OBJECT, "ondrapel_null", nullptr));
        pw_stream_add_listener(stream_, &listener_, &events_, this);
        // The builder writes the format description into this array and params[0] points into it,
        // so it must stay in scope until pw_stream_connect has been called.
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        // The interleaved float layout: both channels share datas[0], which is how process() fills
        // the buffer. A planar format would need one data block per channel.
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<std::uint32_t>(rate);
        info.channels = 2;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // MAP_BUFFERS has libpipewire map the memory so that process() gets a usable data pointer;
        // AUTOCONNECT asks for the link to the target named above. Without RT_PROCESS the callback
        // runs on the thread loop's own thread.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                         | (rtProcess ? PW_STREAM_FLAG_RT_PROCESS : 0));
        // The result is kept and tested after the unlock, so that the exception does not leave
        // with the loop still locked.
        const int error =
            pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        pw_thread_loop_unlock(loop_);
        if (error < 0)
            throw std::runtime_error("pw_stream_connect failed");
    }
    ~NativeStream()
    {
        // Tears down in reverse order of creation. Stream and core go under the lock because the
        // loop thread is still running. The lock is released before the stop, which waits for that
        // thread and would deadlock if the thread needed the lock. Context and loop go last, once
        // nothing runs on them.
        pw_thread_loop_lock(loop_);
        if (stream_ != nullptr)
            pw_stream_destroy(stream_);
        if (core_ != nullptr)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    NativeStream(const NativeStream&) = delete;
    NativeStream& operator=(const NativeStream&) = delete;

    // The graph's quantum as the stream last saw it, in frames.
    std::uint64_t lastFrames() const { return lastFrames_; }

private:
    // One callback, one buffer: dequeue it, render into the two planar scratch arrays, interleave
    // them into the buffer and queue it back. It neither allocates nor locks here, as it may be
    // running inside the graph's cycle.
    void process()
    {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        // No free buffer this time, so there is nothing to fill.
        if (b == nullptr)
            return;
        spa_data& d = b->buffer->datas[0];
        if (d.data == nullptr)
            return;
        const std::uint32_t stride = 2 * sizeof(float);
        // maxsize is in bytes and a stereo float frame takes 8, so 65536 bytes have room for 8192
        // frames. If the graph requests 256, 256 are rendered; a request of 0 means no hint, and
        // the whole buffer is filled.
        std::uint32_t frames = d.maxsize / stride;
        if (b->requested != 0)
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
        // left_ and right_ hold MaxFrames each, so this cap keeps render() inside them however
        // large the buffer is.
        frames = std::min<std::uint32_t>(frames, MaxFrames);
        source_.render(static_cast<int>(frames), left_, right_);
        auto* out = static_cast<float*>(d.data);
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[2 * i] = left_[i];
            out[2 * i + 1] = right_[i];
        }
        // The chunk tells the consumer which part of the buffer is valid: 256 frames make a size
        // of 2048 bytes.
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = frames * stride;
        // The count rendered by this callback, at the stream's own rate.
        lastFrames_ = frames;
        pw_stream_queue_buffer(stream_, b);
    }

    static constexpr std::uint32_t MaxFrames = 8192;
    bench::ToneSource& source_;
    int rate_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    // The stream links this hook into its listener list by address, one reason the object must not
    // be copied or moved.
    spa_hook listener_{};
    pw_stream_events events_{};
    // Written on the callback's thread and read by the measuring thread, hence atomic. It stays 0
    // until a first buffer has been filled.
    std::atomic<std::uint64_t> lastFrames_{0};
    // Scratch space inside the object, 64 KiB for both channels, so that the callback needs no
    // allocation.
    float left_[MaxFrames]{};
    float right_[MaxFrames]{};
};

// Runs below -90 dBFS of at least `minimumFrames` inside samples[from, to),
// and the longest of them in frames.
struct Gaps {
    int count = 0;
    std::size_t longest = 0;
};
// Walks the range once, tracking the length of the current quiet run. With minimumFrames 96, a run
// of 95 frames leaves no trace, while one of 240 adds one to count and can raise longest to 240.
// The minimum also keeps a tone's zero crossings from counting as gaps.
Gaps quietRuns(const std::vector<float>& samples, std::size_t from, std::size_t to,
               std::size_t minimumFrames)
{
    // About 0.0000316 in amplitude, so near-silence counts as well as exact zeros.
    const float level = std::pow(10.0f, -90.0f / 20.0f);
    Gaps gaps;
    std::size_t run = 0;
    to = std::min(to, samples.size());
    for (std::size_t i = from; i < to; ++i) {
        if (std::fabs(samples[i]) < level) {
            // Equality, not >=, so that a long run is counted once, at the moment it becomes long
            // enough.
            if (++run == minimumFrames)
                ++gaps.count;
            if (run >= minimumFrames)
                gaps.longest = std::max(gaps.longest, run);
        } else {
            run = 0;
        }
    }
    return gaps;
}

struct Config {
    std::string path = "native"; // or "pulse": PulseStream through pipewire-pulse
    int latency = 256;           // node.latency's frames, over 48000
    int rate = 48000;            // the stream's own rate
    // The two flags are independent: this one picks the thread that runs the callback, the next
    // one the client configuration that decides the data thread's scheduling. The pulse path reads
    // neither, nor latency or rate.
    bool rtProcess = true;
    bool rtConfig = true;
};

std::string describe(const Config& c)
{
    std::ostringstream s;
    if (c.path == "pulse")
        s << "pulse (PulseStream adaptive) rate 44100";
    else
        s << "native latency " << c.latency << "/48000 rate " << c.rate
          << (c.rtProcess ? " rt-process" : " main-loop")
          << (c.rtConfig ? " client-rt" : " client");
    return s.str();
}

struct Options {
    std::vector<Config> configs;
    int busy = 0;
    // Time from opening the stream to the end of the tone. The first 2 s of sound are left out of
    // the gap search, so a value of 2 or less leaves nothing to search.
    int seconds = 25;
    int presses = 0;
};

// Plays a sustained tone and then `presses` bursts on one configuration and
// prints one line of figures.
void measure(const Config& config, const Options& options, PipeWireServer& server,
             MonitorRecorder& monitor)
{
    const std::string& address = server.serverAddress();
    // Cuts the runtime directory out of the Pulse address, which must have the form
    // unix:DIR/pulse/native. From "unix:/tmp/x/pulse/native", 24 characters, it skips 5 and drops
    // the last 13, leaving "/tmp/x".
    const std::string runtimeDir =
        address.substr(5, address.size() - 5 - std::string("/pulse/native").size());
    // Declared before both streams, so it is destroyed after them even when an exception unwinds:
    // their callbacks hold references to it.
    bench::ToneSource source(config.path == "pulse" ? 44100 : config.rate);
    source.sustained = true;
    std::unique_ptr<NativeStream> native;
    std::unique_ptr<PulseStream> pulse;
    const auto open = [&] {
        if (config.path == "pulse") {
            PulseStreamConfig pc;
            pc.server = address;
            std::string why;
            pulse = PulseStream::open(
                pc, [&](int n, float* l, float* r) { source.render(n, l, r); }, why);
            if (!pulse)
                throw std::runtime_error("cannot open PulseStream: " + why);
        } else {
            native = std::make_unique<NativeStream>(
                runtimeDir, std::to_string(config.latency) + "/48000", config.rate,
                config.rtProcess, config.rtConfig, source);
        }
    };
    // The recorder runs on across configurations, so this index marks where the present one begins
    // and keeps earlier tones out of the search for its start.
    const std::size_t beforeOpen = monitor.size();
    open();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    // Read while the stream still exists and the tone is running; 0 stands for the pulse path,
    // which has no figure here.
    const std::uint64_t quantum = native ? native->lastFrames() : 0;
    const int policy = source.policy;

    // Presses on the same stream: from a press to the first loud sample.
    source.sustained = false;
    // Lets the end of the tone drain through the buffers, or the first press would take it for its
    // own onset.
    std::this_thread::sleep_for(300ms);
    // A fixed seed gives each configuration the same pauses. Their spread of 150 to 250 ms keeps
    // presses from always falling at the same point of the graph's cycle.
    std::mt19937 random(9);
    std::uniform_int_distribution<int> pause(150, 250);
    std::vector<std::pair<Clock::time_point, std::size_t>> heard;
    std::vector<double> callbackAfter;
    int missed = 0;
    for (int i = 0; i < options.presses; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        // Taken before the press, so the search covers whatever arrives after it and nothing
        // older.
        const std::size_t before = monitor.size();
        // Reset before the press; a value still 0 afterwards means no callback time was noted, and
        // that press is left out of callbackAfter.
        source.started = 0;
        const auto pressed = Clock::now();
        if (pulse)
            pulse->restart([&] { source.press(); });
        else
            source.press();
        std::size_t onset = monitor.size();
        const auto deadline = Clock::now() + 1s;
        // An index at or past the recorder's size means nothing loud yet. The 1 ms polling does
        // not coarsen the latency, because that comes from the sample's position through timeOf,
        // not from the moment this loop notices it.
        while ((onset = monitor.firstAbove(0.01f, before)) >= monitor.size()
               && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (onset >= monitor.size()) {
            // A missed press is counted apart and adds no latency, so the 1 s timeout does not
            // distort the percentiles.
            ++missed;
            continue;
        }
        heard.emplace_back(pressed, onset);
        if (const auto at = source.started.load(); at != 0)
            callbackAfter.push_back(std::chrono::duration<double, std::milli>(
                                        Clock::time_point(Clock::duration(at)) - pressed)
                                        .count());
        // Together with the next pause this leaves at least 270 ms between hearing one burst and
        // pressing again.
        std::this_thread::sleep_for(120ms);
    }
    std::this_thread::sleep_for(200ms);
    std::vector<double> latencies;
    for (const auto& [pressed, onset] : heard)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(monitor.timeOf(onset) - pressed).count());
    // Closed before the analysis, so that this stream is gone from the session when the next
    // configuration opens its own.
    native.reset();
    pulse.reset();

    // The sustained tone: gaps after its first 2 s, up to its last loud
    // sample before the presses.
    const std::vector<float> samples = monitor.samples();
    // Clamped to the recording's end, so if nothing loud was recorded, start, end and from
    // coincide and the tone is reported as 0.0 s.
    const std::size_t start = std::min(samples.size(), monitor.firstAbove(0.01f, beforeOpen));
    std::size_t end =
        std::min(samples.size(), start + static_cast<std::size_t>(options.seconds) * MonitorRate);
    // The tone stops a fixed time after opening, not after its first sound, so the nominal end can
    // lie beyond it. Walking back to the last loud sample keeps that trailing silence from
    // counting as a gap.
    while (end > start && std::fabs(samples[end - 1]) < 0.01f)
        --end;
    const std::size_t from = std::min(end, start + 2 * static_cast<std::size_t>(MonitorRate));
    // 96 frames at 48000 Hz.
    const std::size_t twoMs = MonitorRate * 2 / 1000;
    const Gaps gaps = quietRuns(samples, from, end, twoMs);
    const int zeros = monitor::dropouts(samples, from, end, twoMs);
    std::printf("busy %d | %-52s | tone %.1f s: gaps %d (exact-zero %d), longest %.1f ms | "
                "quantum %llu, policy %s | presses %zu (missed %d): median %.1f ms, p95 %.1f ms, "
                "max %.1f ms; to the callback median %.1f ms, p95 %.1f ms\n",
                options.busy, describe(config).c_str(),
                static_cast<double>(end - from) / MonitorRate, gaps.count, zeros,
                1000.0 * static_cast<double>(gaps.longest) / MonitorRate,
                static_cast<unsigned long long>(quantum),
                policy == SCHED_FIFO    ? "FIFO"
                : policy == SCHED_RR    ? "RR"
                : policy == SCHED_OTHER ? "OTHER"
                                        : "?",
                latencies.size(), missed, percentile(latencies, 0.5), percentile(latencies, 0.95),
                percentile(latencies, 1.0), percentile(callbackAfter, 0.5),
                percentile(callbackAfter, 0.95));
    // Shows each line as soon as its configuration is done, even when stdout is a pipe.
    std::fflush(stdout);
}

// "native:256:48000:rt:client-rt", "pulse"; later fields may be left out.
Config parseConfig(const std::string& text)
{
    // Fields left out keep Config's defaults: "native:512" changes the latency and leaves 48000 Hz
    // with both flags true. std::stoi throws on a field that does not start with a number.
    Config c;
    std::vector<std::string> fields;
    std::stringstream s(text);
    for (std::string f; std::getline(s, f, ':');)
        fields.push_back(f);
    if (!fields.empty())
        c.path = fields[0];
    if (fields.size() > 1)
        c.latency = std::stoi(fields[1]);
    if (fields.size() > 2)
        c.rate = std::stoi(fields[2]);
    // Compared with one word, so "loop" and anything else but "rt" gives false; the next field
    // works the same way with "client-rt".
    if (fields.size() > 3)
        c.rtProcess = fields[3] == "rt";
    if (fields.size() > 4)
        c.rtConfig = fields[4] == "client-rt";
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--busy")
            options.busy = std::stoi(value);
        else if (name == "--seconds")
            options.seconds = std::stoi(value);
        else if (name == "--presses")
            options.presses = std::stoi(value);
        else if (name == "--run")
            options.configs.push_back(parseConfig(value));
        else {
            std::fprintf(stderr,
                         "usage: pipewire_stream_bench [--busy N] [--seconds S] [--presses N]\n"
                         "       --run native[:FRAMES[:RATE[:rt|loop[:client-rt|client]]]] | "
                         "--run pulse  (repeatable, run in turn)\n");
            return 2;
        }
    }
    if (options.configs.empty())
        options.configs = {parseConfig("native:256"), parseConfig("native:512"),
                           parseConfig("native:1024"), parseConfig("pulse")};
    pw_init(&argc, &argv);
    {
        // The inner block destroys these before pw_deinit runs. The order matters too: the
        // recorder connects to the server's address, so it is created after the server and
        // destroyed before it.
        PipeWireServer server;
        MonitorRecorder monitor(server.serverAddress(), MonitorRate);
        BusyLoops busy(options.busy);
        // Gives the session and the busy loops time to settle before the first stream opens.
        std::this_thread::sleep_for(2500ms);
        for (const Config& config : options.configs) {
            measure(config, options, server, monitor);
            std::this_thread::sleep_for(500ms);
        }
    }
    pw_deinit();
    return 0;
}
