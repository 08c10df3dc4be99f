/*
 * Gathers the log output of FluidSynth, ALSA, JACK and GLib and hands it, one prefixed line at a
 * time, to the subscribed sinks. The first use of instance() installs the handlers for the whole
 * process; each handler formats its message and passes it to send(). FluidSynth's errors take two
 * further paths, kept per thread: they are collected while a Capture lives, and they set the flag
 * given to watchDriverThread() unless the thread is inside a RenderScope.
 */
#include "LogRouter.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <glib.h>
#include <jack/jack.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace {

// Per thread, so an error logged by one driver's thread marks that driver and no other. The flag
// pointed to must outlive its use by the thread.
thread_local std::atomic<bool>* driverThreadFailed = nullptr;
// Set while rendering, when an error is the synth's and says nothing about the driver.
thread_local bool insideRender = false;
thread_local bool capturing = false;

std::string& threadErrors()
{
    thread_local std::string errors;
    return errors;
}

void ignoreFluid(int, const char*, void*) noexcept
{}

void handleFluid(int level, const char* message, void*) noexcept
{
    try {
        const char* name = "debug";
        switch (level) {
        case FLUID_PANIC: name = "panic"; break;
        case FLUID_ERR: name = "error"; break;
        case FLUID_WARN: name = "warning"; break;
        case FLUID_INFO: name = "info"; break;
        default: break;
        }
        const char* said = message ? message : "";
        if (level == FLUID_PANIC || level == FLUID_ERR) {
            if (driverThreadFailed && !insideRender)
                driverThreadFailed->store(true);
            // Several errors in one capture are joined as "first; second".
            if (capturing) {
                auto& errors = threadErrors();
                if (!errors.empty())
                    errors += "; ";
                errors += said;
            }
        }
        LogRouter::instance().send(std::string("fluidsynth ") + name + ": " + said);
    } catch (...) {
        // Out of memory while logging: the line is lost, the caller goes on.
    }
}

__attribute__((format(printf, 5, 6))) void handleAlsa(const char* file, int line,
                                                      const char* function, int error,
                                                      const char* format, ...) noexcept
{
    std::array<char, 512> text{};
    va_list arguments;
    va_start(arguments, format);
    // Longer messages are cut to 511 characters and still end in a zero byte.
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    try {
        std::string message = std::string("alsa: ") + text.data();
        if (error != 0)
            message += std::string(": ") + snd_strerror(error);
        message += " (" + std::string(file ? file : "") + ":" + std::to_string(line) + " "
                   + (function ? function : "") + ")";
        LogRouter::instance().send(message);
    } catch (...) {
    }
}

void sendPrefixed(const char* prefix, const char* message) noexcept
{
    // The callers are C libraries and these handlers are noexcept, so an exception that got out
    // would end the program.
    try {
        LogRouter::instance().send(std::string(prefix) + (message ? message : ""));
    } catch (...) {
    }
}

void handleJackError(const char* message) noexcept
{
    sendPrefixed("jack: ", message);
}
void handleJackInfo(const char* message) noexcept
{
    sendPrefixed("jack info: ", message);
}

// Tests bits instead of comparing, since GLib may set other flags beside the level. Null tells
// sendGlib to drop the message.
const char* glibLevel(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return "error";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "critical";
    if (level & G_LOG_LEVEL_WARNING)
        return "warning";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "message";
    if (level & G_LOG_LEVEL_INFO)
        return "info";
    return nullptr; // debug: not worth anyone's diagnostics
}

void sendGlib(const char* domain, GLogLevelFlags level, const char* message) noexcept
{
    const char* name = glibLevel(level);
    if (!name)
        return;
    try {
        LogRouter::instance().send(std::string("glib ") + name + " (" + (domain ? domain : "")
                                   + "): " + (message ? message : ""));
    } catch (...) {
    }
}

void handleGlib(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) noexcept
{
    sendGlib(domain, level, message);
}

GLogWriterOutput writeGlib(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer) noexcept
{
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        // A negative length marks a zero-terminated string; other fields may hold binary data and
        // cannot be read as text.
        if (fields[i].length < 0 && key == "GLIB_DOMAIN")
            domain = static_cast<const char*>(fields[i].value);
        else if (fields[i].length < 0 && key == "MESSAGE")
            message = static_cast<const char*>(fields[i].value);
    }
    sendGlib(domain, level, message);
    // Also returned for dropped debug messages, so GLib does not fall back to its own output.
    return G_LOG_WRITER_HANDLED;
}

} // namespace

LogRouter& LogRouter::instance()
{
    // Never destroyed: the libraries may still log while statics go away.
    static auto* router = new LogRouter;
    return *router;
}

LogRouter::LogRouter()
{
    for (const int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO})
        fluid_set_log_function(level, &handleFluid, nullptr);
    // Debian builds FluidSynth with its debug log on: a line per preset and
    // sample on every reset.
    fluid_set_log_function(FLUID_DBG, &ignoreFluid, nullptr);
    snd_lib_error_set_handler(&handleAlsa);
    // JACK2's client prints a dozen lines when no JACK server runs.
    jack_set_error_function(&handleJackError);
    jack_set_info_function(&handleJackInfo);
    // GLib has two ways of logging, and each needs its own hook: this one for plain g_log()
    // messages, the writer below for structured ones.
    g_log_set_default_handler(&handleGlib, nullptr);
    g_log_set_writer_func(&writeGlib, nullptr, nullptr);
}

// Sinks run on the logging thread with mutex_ held. Another thread ending its subscription waits
// for the line to be delivered, and its sink is not called after that.
void LogRouter::send(const std::string& text) noexcept
{
    const std::lock_guard lock(mutex_);
    for (const auto& entry : sinks_) {
        // Caught for each sink, so one that throws does not keep the line from the rest.
        try {
            entry.second(text);
        } catch (...) {
        }
    }
}

LogRouter::Subscription::Subscription(Sink sink)
{
    // Made on the first player, with or without a sink: from then on the
    // libraries' lines never reach stderr.
    LogRouter& router = instance();
    if (!sink)
        return;
    const std::lock_guard lock(router.mutex_);
    const int id = router.nextId_;
    router.sinks_.emplace_back(id, std::move(sink));
    // Moved on only after the sink is stored, so a failed insertion leaves the counter as it was.
    // An id_ of 0 tells the destructor there is nothing to remove.
    router.nextId_ = id + 1;
    id_ = id;
}

LogRouter::Subscription::~Subscription()
{
    if (id_ == 0)
        return;
    LogRouter& router = instance();
    const std::lock_guard lock(router.mutex_);
    std::erase_if(router.sinks_, [this](const auto& entry) { return entry.first == id_; });
}

// Collects errors from the constructing thread only, and must be destroyed on that same thread.
// The state is a single flag and string, so captures must not be nested.
LogRouter::Capture::Capture()
{
    threadErrors().clear();
    capturing = true;
}

LogRouter::Capture::~Capture()
{
    capturing = false;
    // Swapping with a new string gives the memory back, which clear() need not do.
    std::string().swap(threadErrors());
}

std::string LogRouter::Capture::take()
{
    // Leaves the buffer empty, so a second call returns only what was logged since.
    return std::exchange(threadErrors(), {});
}

void LogRouter::watchDriverThread(std::atomic<bool>* failed) noexcept
{
    driverThreadFailed = failed;
}

LogRouter::RenderScope::RenderScope() noexcept
{
    // A flag and not a count: an inner scope's end would also end the outer one.
    insideRender = true;
}

LogRouter::RenderScope::~RenderScope()
{
    insideRender = false;
}
