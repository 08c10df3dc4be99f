#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Where the audio libraries' own log lines go. FluidSynth's log, ALSA's error
// handler, JACK's error and info callbacks and GLib's log (libinstpatch
// reports through it) are process-wide; the router takes them all, once, and
// hands each line to every live subscriber's diagnostics instead of stderr.
// Every entry point from C is noexcept: nothing unwinds through C frames.
class LogRouter {
public:
    using Sink = std::function<void(const std::string&)>;

    static LogRouter& instance();

    // Lines reach `sink` from any thread while the subscription lives, and
    // never after its destructor has returned.
    class Subscription {
    public:
        explicit Subscription(Sink sink);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        int id_ = 0;
    };

    // Collects the errors FluidSynth logs on this thread while it lives, so a
    // failed call can say why. Nothing is kept on a thread without one (the
    // GUI thread pressing again and again with no sound device), and nothing
    // outlives it.
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        std::string take();
    };

    // Marks this thread as an audio driver's: an error FluidSynth logs on it
    // outside a render is the driver's own (its drivers log one as their
    // thread gives up), and sets `failed`. `failed` must outlive the thread.
    static void watchDriverThread(std::atomic<bool>* failed) noexcept;
    // Held around the rendering on a driver thread; errors logged meanwhile
    // are the synth's, not the driver's.
    class RenderScope {
    public:
        RenderScope() noexcept;
        ~RenderScope();
        RenderScope(const RenderScope&) = delete;
        RenderScope& operator=(const RenderScope&) = delete;
    };

    // Hands `text` to every subscriber; a subscriber that throws is skipped.
    void send(const std::string& text) noexcept;

private:
    LogRouter();
    std::mutex mutex_;
    std::vector<std::pair<int, Sink>> sinks_; // mutex_
    int nextId_ = 1;                          // mutex_
};
