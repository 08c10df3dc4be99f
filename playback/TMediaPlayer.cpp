#include "TMediaPlayer.h"

#include "MidiFile.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr int SampleRate = 44100;
constexpr int DriverPeriods = 2;
constexpr int DrumBank = 128;
// A note still held this long after its file's last event is released; the
// player itself would keep going until the voice dies, which for a sustained
// instrument is never.
constexpr double HoldBoundSeconds = 0.25;
// A driver whose audio thread gave up (its server went away) says so in
// FluidSynth's log, and is replaced on the next press. A driver that only
// stops asking for audio (a server that hangs) is replaced once it has asked
// for nothing in StaleDriverAfter, but never in its first StreamStartAllowance:
// a new PulseAudio stream may wait up to about 2 s for its sink's first
// wake-up. Once running, it asks every 5.8 ms.
constexpr auto StaleDriverAfter = std::chrono::seconds(2);
constexpr auto StreamStartAllowance = std::chrono::seconds(5);
// How long closing the player waits for drivers being closed; a driver stuck
// on a hung server is left behind rather than hang the program's exit.
constexpr auto DriverCloseWait = std::chrono::seconds(2);
// How long a press waits for a driver to open. Connecting to a PulseAudio
// server that hangs (stopped, not dead) waits for a reply that never comes,
// and libpulse's connect has no timeout of its own; a local server answers in
// milliseconds.
constexpr auto DriverOpenWait = std::chrono::milliseconds(1500);

constexpr const char* DefaultGmPath = "/usr/share/sounds/sf2/default-GM.sf2";
constexpr const char* TimGm6mbPath = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr std::array DriverOrder{"pulseaudio", "alsa", "jack"};

using Clock = std::chrono::steady_clock;

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

template <typename Duration>
constexpr std::int64_t nanos(Duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Set on a driver's audio thread by its first render callback: an error
// FluidSynth logs on that thread outside our rendering is the driver's own,
// and FluidSynth's drivers log one as their thread gives up.
thread_local std::atomic<bool>* driverThreadFailed = nullptr;
thread_local bool insideRender = false;

// FluidSynth's log, and ALSA's own error lines (ALSA is tried when PulseAudio
// is missing, and on a machine without a sound card it complains about its
// default device), are process-wide; they go to every live player's
// diagnostics instead of stderr. A call that may fail can also collect the
// errors logged on its own thread meanwhile, to say why in our diagnostics.
class FluidLogRouter {
public:
    using Sink = std::function<void(const std::string&)>;

    static FluidLogRouter& instance()
    {
        // Never destroyed: FluidSynth may still log while statics go away.
        static auto* router = new FluidLogRouter;
        return *router;
    }

    int add(Sink sink)
    {
        const std::lock_guard lock(mutex_);
        const int id = nextId_++;
        if (sink)
            sinks_.emplace_back(id, std::move(sink));
        return id;
    }

    void remove(int id)
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(sinks_, [id](const auto& entry) { return entry.first == id; });
    }

    // Collects the errors FluidSynth logs on this thread while it lives, so a
    // failed call can say why. Nothing is kept on a thread without one (the
    // GUI thread pressing again and again with no sound device), and nothing
    // outlives it.
    class Capture {
    public:
        Capture()
        {
            threadErrors().clear();
            capturing() = true;
        }
        ~Capture()
        {
            capturing() = false;
            std::string().swap(threadErrors());
        }
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        std::string take() { return std::exchange(threadErrors(), {}); }
    };

private:
    FluidLogRouter()
    {
        for (const int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO})
            fluid_set_log_function(level, &FluidLogRouter::handle, this);
        // Debian builds FluidSynth with its debug log on: a line per preset
        // and sample on every reset. Not worth anyone's diagnostics.
        fluid_set_log_function(FLUID_DBG, &FluidLogRouter::ignore, nullptr);
        snd_lib_error_set_handler(&FluidLogRouter::handleAlsa);
    }

    __attribute__((format(printf, 5, 6))) static void handleAlsa(const char* file, int line,
                                                                   const char* function, int error,
                                                                   const char* format, ...)
    {
        std::array<char, 512> text{};
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        va_end(arguments);
        std::string message = std::string("alsa: ") + text.data();
        if (error != 0)
            message += std::string(": ") + snd_strerror(error);
        message += " (" + std::string(file ? file : "") + ":" + std::to_string(line) + " "
            + (function ? function : "") + ")";
        instance().send(message);
    }

    void send(const std::string& text)
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [id, sink] : sinks_)
            sink(text);
    }

    static std::string& threadErrors()
    {
        thread_local std::string errors;
        return errors;
    }
    static bool& capturing()
    {
        thread_local bool on = false;
        return on;
    }

    static void ignore(int, const char*, void*) {}

    static void handle(int level, const char* message, void* data)
    {
        const char* name = "";
        switch (level) {
        case FLUID_PANIC: name = "panic"; break;
        case FLUID_ERR: name = "error"; break;
        case FLUID_WARN: name = "warning"; break;
        case FLUID_INFO: name = "info"; break;
        default: name = "debug"; break;
        }
        const std::string text = std::string("fluidsynth ") + name + ": " + (message ? message : "");
        if (level == FLUID_PANIC || level == FLUID_ERR) {
            if (driverThreadFailed && !insideRender)
                driverThreadFailed->store(true);
            if (capturing()) {
                auto& errors = threadErrors();
                if (!errors.empty())
                    errors += "; ";
                errors += message ? message : "";
            }
        }
        static_cast<FluidLogRouter*>(data)->send(text);
    }

    std::mutex mutex_;
    std::vector<std::pair<int, Sink>> sinks_;
    int nextId_ = 1;
};

// The render lock is taken by FluidSynth's real-time audio thread, so it
// lends that thread's priority to whoever holds it.
class PriorityInheritingMutex {
public:
    PriorityInheritingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~PriorityInheritingMutex() { pthread_mutex_destroy(&mutex_); }
    PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
    PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// What the user reads. A reason with no text of its own gets the fixed text.
EMCIDeviceError noteError(const char* what, const fs::path& file, const std::string& reason)
{
    if (reason.empty())
        return EMCIDeviceError("Unknown error code");
    return EMCIDeviceError(std::string("Não foi possível ") + what + " " + quoted(file) + ": "
                           + reason + ".");
}

std::string readFailure(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "o arquivo não existe";
    case EACCES:
    case EPERM: return "sem permissão para ler o arquivo";
    case EISDIR: return "é uma pasta, não um arquivo";
    case ELOOP: return "o link simbólico não leva a um arquivo";
    case EIO: return "erro de entrada e saída ao ler o arquivo";
    case ENAMETOOLONG: return "o nome do arquivo é longo demais";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais no sistema";
    case ENOMEM: return "memória insuficiente para ler o arquivo";
    default: return "o arquivo não pôde ser lido (erro do sistema " + std::to_string(error) + ")";
    }
}

// A note file holds one note; anything this big is not one, and reading it
// whole on the GUI thread could exhaust memory before the check refused it.
constexpr std::size_t MaxNoteFileBytes = 1 << 20;
constexpr const char* TooBig = "o arquivo é grande demais para uma nota (mais de 1 MiB)";

// Reads the whole note file. Anything but a readable, non-empty regular file
// of at most MaxNoteFileBytes is refused here, before a byte of it reaches
// FluidSynth; a FIFO or device is refused without ever blocking on it.
std::vector<std::uint8_t> readNoteFile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw noteError("abrir", path, readFailure(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw noteError("abrir", path, readFailure(errno));
    if (S_ISDIR(info.st_mode))
        throw noteError("abrir", path, readFailure(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw noteError("abrir", path, "não é um arquivo comum");
    if (static_cast<std::uintmax_t>(info.st_size) > MaxNoteFileBytes)
        throw noteError("abrir", path, TooBig);

    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw noteError("abrir", path, readFailure(errno));
        }
        if (got == 0)
            break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        if (bytes.size() > MaxNoteFileBytes) // it grew after fstat
            throw noteError("abrir", path, TooBig);
    }
    if (bytes.empty())
        throw noteError("abrir", path, "o arquivo está vazio");
    return bytes;
}

// FluidSynth hands files that are not SF2/SF3 to libinstpatch, which
// reports through GLib straight to stderr; only real SoundFonts go in.
bool looksLikeSoundFont(const fs::path& path)
{
    std::array<char, 12> head{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    return got == static_cast<ssize_t>(head.size()) && std::equal(head.begin(), head.begin() + 4, "RIFF")
        && std::equal(head.begin() + 8, head.end(), "sfbk");
}

// Each driver gets settings of its own, so a driver still opening on a hung
// server touches nothing the synth or a later driver uses.
fluid_settings_t* newDriverSettings(const char* driver)
{
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings)
        return nullptr;
    fluid_settings_setnum(settings, "synth.sample-rate", SampleRate);
    fluid_settings_setstr(settings, "audio.driver", driver);
    fluid_settings_setint(settings, "audio.period-size", TMediaPlayer::DevicePeriodFrames);
    fluid_settings_setint(settings, "audio.periods", DriverPeriods);
    fluid_settings_setint(settings, "audio.pulseaudio.adjust-latency", 0);
    fluid_settings_setint(settings, "audio.jack.autoconnect", 1);
    return settings;
}

fs::path executableFolder()
{
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path{} : exe.parent_path();
}

} // namespace

// Everything FluidSynth: settings, synth, SoundFont, driver, the open note's
// player. Fields marked "render lock" are touched by the audio thread.
struct TMediaPlayer::Engine {
    // One opened driver, as its audio thread sees it: the render callback's
    // data. It outlives the driver, which is closed on a thread of its own, so
    // a driver stuck on a hung server never holds up the window. Once retired
    // it renders silence and never touches the engine again.
    struct DriverLink {
        explicit DriverLink(Engine* owner) : engine(owner) {}
        Engine* engine;
        // Written by the thread that opens the driver, before it says it is
        // done; then by whoever closes it.
        fluid_audio_driver_t* driver = nullptr;
        fluid_settings_t* settings = nullptr; // the driver's own; outlives it
        std::string name;
        std::int64_t openedNanos = nowNanos();
        std::mutex mutex; // held while rendering into the engine
        bool retired = false;
        std::atomic<bool> failed{false};
        std::atomic<bool> closed{false};
        std::atomic<std::int64_t> lastRenderNanos{0};

        // Joins the driver's audio thread, which a hung server can hold.
        void close()
        {
            if (driver)
                delete_fluid_audio_driver(driver);
            driver = nullptr;
            if (settings)
                delete_fluid_settings(settings);
            settings = nullptr;
            closed.store(true);
        }
    };

    // Opening a driver, on a thread of its own. A press waits for it at most
    // DriverOpenWait; after that it is abandoned: its link is retired, so a
    // driver that opens late renders silence, and its own thread closes it.
    // The thread touches nothing of the engine but through the link.
    struct DriverAttempt {
        explicit DriverAttempt(Engine* owner) : link(std::make_shared<DriverLink>(owner)) {}
        std::shared_ptr<DriverLink> link;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;              // mutex
        bool abandoned = false;         // mutex
        std::vector<std::string> notes; // diagnostics; written before done

        void run()
        {
            std::vector<std::string> said;
            for (const char* name : DriverOrder) {
                fluid_settings_t* driverSettings = newDriverSettings(name);
                if (!driverSettings) {
                    said.emplace_back("no memory for the audio driver's settings");
                    break;
                }
                // Created after everything it renders, retired before it.
                fluid_audio_driver_t* opened
                    = new_fluid_audio_driver2(driverSettings, &renderCallback, link.get());
                if (opened) {
                    link->driver = opened;
                    link->settings = driverSettings;
                    link->name = name;
                    link->openedNanos = nowNanos();
                    break;
                }
                delete_fluid_settings(driverSettings);
                said.push_back(std::string("audio driver ") + name + " could not be opened");
                const std::lock_guard lock(mutex);
                if (abandoned)
                    break;
            }
            bool nobodyWaits = false;
            {
                const std::lock_guard lock(mutex);
                notes = std::move(said);
                done = true;
                nobodyWaits = abandoned;
            }
            finished.notify_all();
            if (nobodyWaits)
                link->close();
        }

        bool waitUntil(Clock::time_point deadline)
        {
            std::unique_lock lock(mutex);
            return finished.wait_until(lock, deadline, [this] { return done; });
        }
    };

    explicit Engine(PlayerOptions opts)
        : options(std::move(opts)),
          noteFolder(options.noteFolder.empty() ? executableFolder() : options.noteFolder),
          logSink(FluidLogRouter::instance().add(options.diagnostics))
    {
        preparation = std::async(std::launch::async, [this] { prepare(); });
    }

    ~Engine()
    {
        // The preparation only loads the synth; opening the driver, which a
        // hung server can hold, runs on an attempt thread of its own.
        if (preparation.valid())
            preparation.wait();
        // The drivers go first: once retired they no longer render into the
        // synth, so the player and synth can go without racing them. One
        // still opening is abandoned, and closes itself if it ever opens.
        if (pending.first)
            awaitDriverAttempt(Clock::now(), AfterWaiting::Abandon);
        retireDriver();
        const auto deadline = Clock::now() + DriverCloseWait;
        awaitClosingDrivers(deadline);
        settleAbandonedAttempts(deadline, true);
        if (player)
            delete_fluid_player(player);
        if (synth)
            delete_fluid_synth(synth);
        if (settings)
            delete_fluid_settings(settings);
        FluidLogRouter::instance().remove(logSink);
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void diagnose(const std::string& text) const
    {
        if (options.diagnostics)
            options.diagnostics(text);
    }

    bool isDevice() const { return options.output == PlayerOptions::Output::Device; }

    // --- Start-up -----------------------------------------------------------

    void prepare() noexcept
    {
        try {
            loadSynth();
            if (synth && isDevice())
                startDriverAttempt();
        } catch (const std::exception& error) {
            synthFailure = error.what();
        } catch (...) {
            synthFailure.clear();
        }
    }

    void awaitPreparation()
    {
        if (preparation.valid())
            preparation.get();
    }

    fs::path resolveSoundFont() const
    {
        if (!options.soundFont.empty())
            return options.soundFont;
        char* configured = nullptr;
        if (fluid_settings_dupstr(settings, "synth.default-soundfont", &configured) == FLUID_OK
            && configured) {
            const fs::path path = configured;
            fluid_free(configured);
            std::error_code error;
            if (fs::exists(path, error))
                return path;
        }
        std::error_code error;
        if (fs::exists(DefaultGmPath, error))
            return DefaultGmPath;
        return TimGm6mbPath;
    }

    void loadSynth()
    {
        const auto begun = Clock::now();
        if (!settings) {
            settings = new_fluid_settings();
            if (!settings)
                throw std::runtime_error("sem memória para o sintetizador");
            fluid_settings_setnum(settings, "synth.sample-rate", SampleRate);
            fluid_settings_setnum(settings, "synth.gain", SynthGain);
            // FluidR3 is 148 MB; loading only the samples a preset uses keeps
            // start-up short and the program small.
            fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
            // Resetting the synth at a file's end would cut the note's release.
            fluid_settings_setint(settings, "player.reset-synth", 0);
            fluid_settings_setstr(settings, "player.timing-source", "sample");
        }
        soundFont = resolveSoundFont();

        FluidLogRouter::Capture errors;
        fluid_synth_t* made = new_fluid_synth(settings);
        if (!made)
            throw std::runtime_error("o sintetizador não pôde ser criado");
        std::error_code error;
        if (!fs::is_regular_file(soundFont, error)) {
            delete_fluid_synth(made);
            throw std::runtime_error("o SoundFont " + quoted(soundFont)
                                     + " não existe (instale fluid-soundfont-gm ou "
                                       "timgm6mb-soundfont)");
        }
        if (!looksLikeSoundFont(soundFont)) {
            delete_fluid_synth(made);
            throw std::runtime_error("o arquivo " + quoted(soundFont)
                                     + " não é um SoundFont (SF2 ou SF3)");
        }
        const int id = fluid_synth_sfload(made, soundFont.c_str(), 1);
        if (id == FLUID_FAILED) {
            delete_fluid_synth(made);
            const std::string why = errors.take();
            if (!why.empty())
                diagnose("SoundFont " + soundFont.string() + ": " + why);
            throw std::runtime_error("o SoundFont " + quoted(soundFont) + " não pôde ser carregado");
        }
        // Keeps the default presets' samples resident (the piano every note
        // file uses, and the drum kit): without the pin, the reset at every
        // Open would drop them and read them from disk again.
        fluid_synth_pin_preset(made, id, 0, 0);
        fluid_synth_pin_preset(made, id, DrumBank, 0);
        {
            const std::lock_guard lock(renderLock);
            synth = made;
        }
        loadSeconds = std::chrono::duration<double>(Clock::now() - begun).count();
        synthFailure.clear();
    }

    static int renderCallback(void* data, int len, int, float*[], int nout, float* out[])
    {
        auto* link = static_cast<DriverLink*>(data);
        driverThreadFailed = &link->failed;
        if (nout < 2)
            return FLUID_FAILED;
        // The driver hands over zeroed buffers: a retired link leaves silence.
        const std::lock_guard lock(link->mutex);
        if (link->retired)
            return FLUID_OK;
        insideRender = true;
        link->engine->render(len, out[0], out[1]);
        insideRender = false;
        link->lastRenderNanos.store(nowNanos(), std::memory_order_relaxed);
        return FLUID_OK;
    }

    static constexpr const char* NoDevice
        = "nenhum dispositivo de som disponível (PulseAudio, ALSA e JACK falharam)";
    static constexpr const char* DeviceNotAnswering
        = "o dispositivo de som não responde (o servidor de áudio parou de atender)";

    // Starts opening a driver on a thread of its own, unless one is already
    // under way.
    void startDriverAttempt()
    {
        if (pending.first)
            return;
        auto attempt = std::make_shared<DriverAttempt>(this);
        pending = {attempt, std::thread([attempt] { attempt->run(); })};
    }

    enum class AfterWaiting { Keep, Abandon };

    // Waits for the attempt under way until `deadline` and takes the driver
    // it opened. One that is still opening by then is kept for a later wait,
    // or abandoned: its link is retired first, so a driver opening after
    // that never renders into the engine.
    void awaitDriverAttempt(Clock::time_point deadline, AfterWaiting after)
    {
        DriverAttempt& attempt = *pending.first;
        if (!attempt.waitUntil(deadline)) {
            if (after == AfterWaiting::Keep)
                return;
            bool giveUp = false;
            {
                const std::lock_guard lock(attempt.mutex);
                giveUp = !attempt.done;
                attempt.abandoned = giveUp;
            }
            if (giveUp) {
                {
                    const std::lock_guard lock(attempt.link->mutex);
                    attempt.link->retired = true;
                }
                diagnose("audio driver not open in time (its server does not answer); "
                         "left to finish on its own");
                abandoned.push_back(std::exchange(pending, {}));
                deviceFailure = DeviceNotAnswering;
                return;
            }
        }
        // Done: its thread is on its way out.
        pending.second.join();
        for (const std::string& said : attempt.notes)
            diagnose(said);
        std::shared_ptr<DriverLink> opened = attempt.link;
        pending = {};
        if (opened->driver) {
            link = std::move(opened);
            deviceFailure.clear();
        } else {
            deviceFailure = NoDevice;
        }
    }

    // Joins the abandoned attempts that finish by `deadline`. Those still
    // opening are kept, or with `leaveBehind` (closing the player) left to
    // finish on their own: they touch nothing of the engine. True when none
    // is left.
    bool settleAbandonedAttempts(Clock::time_point deadline, bool leaveBehind)
    {
        for (auto& [attempt, thread] : abandoned) {
            if (attempt->waitUntil(deadline))
                thread.join();
            else if (leaveBehind) {
                diagnose("audio driver still opening; left behind");
                thread.detach();
            }
        }
        std::erase_if(abandoned, [](const auto& entry) { return !entry.second.joinable(); });
        return abandoned.empty();
    }

    // A driver for the press, or the reason there is none, within
    // DriverOpenWait.
    void openDriver()
    {
        const auto deadline = Clock::now() + DriverOpenWait;
        // An abandoned attempt still stuck means the server still does not
        // answer; a new one would only pile up behind it.
        if (!settleAbandonedAttempts(deadline, false)) {
            deviceFailure = DeviceNotAnswering;
            return;
        }
        startDriverAttempt();
        awaitDriverAttempt(deadline, AfterWaiting::Abandon);
    }

    // Why the open driver can no longer play, or empty while it can.
    std::string driverTrouble() const
    {
        if (!link)
            return {};
        if (link->failed.load())
            return "its audio thread reported an error";
        const std::int64_t now = nowNanos();
        if (now - link->openedNanos < nanos(StreamStartAllowance))
            return {};
        const std::int64_t last = std::max(link->lastRenderNanos.load(), link->openedNanos);
        if (now - last > nanos(StaleDriverAfter))
            return "it has rendered nothing for " + std::to_string((now - last) / 1000000) + " ms";
        return {};
    }

    // Stops the open driver from rendering at once, and closes it on a thread
    // of its own: closing joins its audio thread, which a hung server can
    // hold.
    void retireDriver()
    {
        if (!link)
            return;
        {
            const std::lock_guard lock(link->mutex);
            link->retired = true;
        }
        std::shared_ptr<DriverLink> retired = std::exchange(link, nullptr);
        closing.emplace_back(retired, std::thread([retired] { retired->close(); }));
    }

    // Joins the drivers that have finished closing; waits for the others
    // until `deadline` and leaves those still stuck to close on their own.
    void awaitClosingDrivers(std::optional<Clock::time_point> deadline)
    {
        for (auto& [retired, thread] : closing) {
            while (deadline && !retired->closed.load() && Clock::now() < *deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (retired->closed.load())
                thread.join();
            else if (deadline) {
                diagnose("audio driver " + retired->name + " did not close; left behind");
                thread.detach();
            }
        }
        std::erase_if(closing, [](const auto& entry) { return !entry.second.joinable(); });
    }

    // Synth, SoundFont and device failures are reported on the press, and a
    // later press tries again.
    void ensureOutput(const fs::path& file)
    {
        if (!synth) {
            try {
                loadSynth();
            } catch (const std::exception& error) {
                synthFailure = error.what();
            }
            if (!synth)
                throw noteError("tocar", file, synthFailure);
        }
        if (!isDevice())
            return;
        awaitClosingDrivers(std::nullopt);
        settleAbandonedAttempts(Clock::now(), false);
        if (const std::string trouble = driverTrouble(); !trouble.empty()) {
            diagnose("audio driver " + link->name + " lost (" + trouble + "); opening it again");
            retireDriver();
        }
        if (!link)
            openDriver();
        if (!link)
            throw noteError("tocar", file, deviceFailure);
    }

    // --- The open note (GUI thread, under the render lock) ------------------

    void closeLocked()
    {
        if (player) {
            fluid_player_stop(player);
            delete_fluid_player(player);
            player = nullptr;
        }
        // A fresh synth state for every file, as a freshly opened device has:
        // controllers, programs and effects back to their defaults, and every
        // voice off at once, so the next block is silent. In this order: the
        // reset drops voice-offs still queued for the audio side. The reverb
        // rests until the next Play: the cut voices' last block would
        // otherwise echo from it some 60 ms after the cut.
        if (synth) {
            fluid_synth_reverb_on(synth, -1, 0);
            fluid_synth_system_reset(synth);
            fluid_synth_all_sounds_off(synth, -1);
        }
        started = false;
    }

    void close()
    {
        const std::lock_guard lock(renderLock);
        closeLocked();
    }

    bool createPlayerLocked()
    {
        player = new_fluid_player(synth);
        if (!player)
            return false;
        // The bytes are copied, already checked, so FluidSynth's own parse on
        // the audio thread cannot meet a bad file.
        if (fluid_player_add_mem(player, note.bytes.data(), note.bytes.size()) != FLUID_OK) {
            delete_fluid_player(player);
            player = nullptr;
            return false;
        }
        started = false;
        return true;
    }

    // FluidSynth's player reads a file's first events one block after it
    // starts, so a player-driven note would sound a block later than a note-on
    // sent straight to the synth. Right after Open the synth is silent and
    // reset, so Play runs that first block itself and drops it: the note-on
    // then lands in the first block the output renders.
    void prerollLocked()
    {
        std::array<float, BlockFrames> left{};
        std::array<float, BlockFrames> right{};
        float* effects[4] = {left.data(), right.data(), left.data(), right.data()};
        float* dry[2] = {left.data(), right.data()};
        fluid_synth_process(synth, BlockFrames, 4, effects, 2, dry);
    }

    // --- Rendering (audio thread or renderOffline) --------------------------

    void render(int len, float* left, float* right)
    {
        {
            const std::lock_guard lock(renderLock);
            if (synth) {
                float* effects[4] = {left, right, left, right};
                float* dry[2] = {left, right};
                fluid_synth_process(synth, len, 4, effects, 2, dry);
            }
            renderedFrames += static_cast<std::uint64_t>(len);
            releaseHeldNotesAtEndLocked();
        }
        if (options.blockTap) {
            const auto frames = static_cast<std::size_t>(len);
            options.blockTap({left, frames}, {right, frames});
        }
    }

    void releaseHeldNotesAtEndLocked()
    {
        if (!player || !started || released || renderedFrames < holdUntilFrame)
            return;
        for (int channel = 0; channel < fluid_synth_count_midi_channels(synth); ++channel) {
            fluid_synth_cc(synth, channel, 64, 0); // sustain pedal
            fluid_synth_cc(synth, channel, 66, 0); // sostenuto pedal
        }
        fluid_synth_all_notes_off(synth, -1);
        fluid_player_stop(player);
        released = true;
    }

    PlayerOptions options;
    fs::path noteFolder;
    int logSink = 0;
    std::future<void> preparation;

    // Written by the preparation, then only by the GUI thread.
    fluid_settings_t* settings = nullptr;
    std::shared_ptr<DriverLink> link;
    std::vector<std::pair<std::shared_ptr<DriverLink>, std::thread>> closing;
    std::pair<std::shared_ptr<DriverAttempt>, std::thread> pending;
    std::vector<std::pair<std::shared_ptr<DriverAttempt>, std::thread>> abandoned;
    fs::path soundFont;
    double loadSeconds = 0.0;
    std::string synthFailure;
    std::string deviceFailure;

    struct Note {
        std::vector<std::uint8_t> bytes;
        std::uint64_t lengthFrames = 0;
    } note;
    bool open = false;
    int playResult = FLUID_OK;

    mutable PriorityInheritingMutex renderLock;
    fluid_synth_t* synth = nullptr;   // render lock (written once it exists)
    fluid_player_t* player = nullptr; // render lock
    bool started = false;             // render lock
    bool fresh = false;               // render lock: reset and silent since Open
    bool released = false;            // render lock
    std::uint64_t renderedFrames = 0; // render lock
    std::uint64_t endFrame = 0;       // render lock
    std::uint64_t holdUntilFrame = 0; // render lock
};

TMediaPlayer::TMediaPlayer(PlayerOptions options)
    : engine_(std::make_unique<Engine>(std::move(options)))
{
}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::setFileName(const std::string& name) { fileName_ = name; }

const std::string& TMediaPlayer::FileName() const { return fileName_; }

void TMediaPlayer::Open()
{
    Engine& e = *engine_;
    e.awaitPreparation();
    e.close();
    e.open = false;

    const fs::path file = e.noteFolder / fileName_;
    std::vector<std::uint8_t> bytes = readNoteFile(file);
    smf::File parsed;
    try {
        parsed = smf::parse(bytes);
    } catch (const smf::FormatError& error) {
        throw noteError("abrir", file, error.what());
    }
    e.ensureOutput(file);

    const double seconds = parsed.durationSeconds();
    if (const int held = parsed.unreleasedNotes(); held > 0)
        e.diagnose(file.string() + ": " + std::to_string(held)
                   + " note(s) never released; released at the end of the file");

    e.note.bytes = std::move(bytes);
    e.note.lengthFrames = static_cast<std::uint64_t>(std::ceil(seconds * SampleRate));
    {
        const std::lock_guard lock(e.renderLock);
        if (!e.createPlayerLocked())
            throw noteError("abrir", file, "o tocador MIDI não pôde ser preparado");
        e.fresh = true;
    }
    e.open = true;
}

void TMediaPlayer::Play()
{
    Engine& e = *engine_;
    if (!e.open)
        throw EMCIDeviceError("No MCI device open");
    int result = FLUID_OK;
    {
        const std::lock_guard lock(e.renderLock);
        if (e.started && e.renderedFrames < e.endFrame)
            return; // still playing: it goes on from where it is
        if (e.started) {
            // At its end: rewind. A finished FluidSynth player ignores a new
            // start, so the file gets a fresh one.
            fluid_player_stop(e.player);
            delete_fluid_player(e.player);
            e.player = nullptr;
        }
        // A rewind whose new player could not be made (out of memory) leaves
        // none: that Play fails and is recorded, the file stays open, and the
        // next Play tries to make one again.
        if (!e.player && !e.createPlayerLocked())
            result = FLUID_FAILED;
        if (result == FLUID_OK) {
            fluid_synth_reverb_on(e.synth, -1, 1);
            result = fluid_player_play(e.player);
        }
        e.started = result == FLUID_OK;
        e.released = false;
        std::uint64_t firstEventsIn = BlockFrames;
        if (e.started && e.fresh) {
            e.prerollLocked();
            firstEventsIn = 0;
        }
        e.fresh = false;
        e.endFrame = e.renderedFrames + e.note.lengthFrames + firstEventsIn;
        e.holdUntilFrame = e.endFrame
            + static_cast<std::uint64_t>(HoldBoundSeconds * SampleRate);
    }
    e.playResult = result;
    if (result != FLUID_OK)
        e.diagnose("Play of " + (e.noteFolder / fileName_).string() + " failed (FluidSynth result "
                   + std::to_string(result) + ")");
}

bool TMediaPlayer::isOpen() const { return engine_->open; }

int TMediaPlayer::lastPlayResult() const { return engine_->playResult; }

std::vector<float> TMediaPlayer::renderOffline(int frames)
{
    Engine& e = *engine_;
    if (e.isDevice())
        throw std::logic_error("renderOffline needs the offline output");
    e.awaitPreparation();
    std::vector<float> out(static_cast<std::size_t>(std::max(frames, 0)) * 2, 0.0f);
    std::array<float, BlockFrames> left{};
    std::array<float, BlockFrames> right{};
    for (int done = 0; done < frames; done += BlockFrames) {
        const int len = std::min(BlockFrames, frames - done);
        left.fill(0.0f);
        right.fill(0.0f);
        e.render(len, left.data(), right.data());
        const auto base = static_cast<std::size_t>(done) * 2;
        for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) {
            out[base + 2 * i] = left[i];
            out[base + 2 * i + 1] = right[i];
        }
    }
    return out;
}

int TMediaPlayer::sampleRate() const { return SampleRate; }

int TMediaPlayer::activeVoices() const
{
    const std::lock_guard lock(engine_->renderLock);
    return engine_->synth ? fluid_synth_get_active_voice_count(engine_->synth) : 0;
}

bool TMediaPlayer::waitUntilPrepared()
{
    Engine& e = *engine_;
    e.awaitPreparation();
    // Measurements want the driver too, even from a slow server; one still
    // opening after that is left for the next press to wait for or give up.
    if (e.pending.first)
        e.awaitDriverAttempt(Clock::now() + std::chrono::seconds(10), Engine::AfterWaiting::Keep);
    return e.synth && (!e.isDevice() || e.link);
}

double TMediaPlayer::soundFontLoadSeconds() const { return engine_->loadSeconds; }

std::filesystem::path TMediaPlayer::soundFontPath() const { return engine_->soundFont; }

std::string TMediaPlayer::outputDriver() const
{
    return engine_->link ? engine_->link->name : std::string();
}

double TMediaPlayer::configuredOutputBufferSeconds() const
{
    const Engine& e = *engine_;
    if (!e.link)
        return 0.0;
    // PulseAudio is asked for a target length of one period; ALSA queues
    // DriverPeriods of them; JACK renders in its server's period, whatever
    // we ask for.
    if (e.link->name == "jack")
        return std::nan("");
    const int periods = e.link->name == "pulseaudio" ? 1 : DriverPeriods;
    return static_cast<double>(DevicePeriodFrames * periods) / SampleRate;
}
