#include "LogRouter.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The router when its own thread cannot be started (a process at its thread
// limit): this program refuses every thread until the router has tried.
namespace {
std::atomic<bool> refuseThreads{true};
} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (refuseThreads.load() || !create)
        return EAGAIN;
    return create(thread, attributes, start, argument);
}

namespace {

struct Line {
    std::string text;
    std::thread::id thread;
};

// A sender may be an audio thread: it must never run a subscriber's code
// (nor build the line's string) in the router's stead. Its lines wait in the
// ring for flush(), in order; once the ring is full the rest are dropped and
// the subscribers are told how many.
TEST(LogRouterWithoutItsThread, SendersNeverDeliverLinesWaitForFlushAndAFullRingCounts)
{
    std::mutex mutex;
    std::vector<Line> lines;
    LogRouter::Subscription subscription([&](const std::string& text) {
        const std::lock_guard lock(mutex);
        lines.push_back({text, std::this_thread::get_id()});
    });
    refuseThreads = false; // the router has tried and failed; the test's sender may start

    constexpr std::size_t sent = LogRouter::Lines + 10;
    std::thread::id senderId;
    std::thread sender([&] {
        senderId = std::this_thread::get_id();
        for (std::size_t i = 0; i < sent; ++i)
            LogRouter::instance().send("line " + std::to_string(i));
    });
    sender.join();
    {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(lines.empty()) << "the sender ran the subscribers, first: " << lines[0].text;
    }
    EXPECT_EQ(LogRouter::instance().dropped(), sent - LogRouter::Lines);

    LogRouter::instance().flush();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), LogRouter::Lines + 1);
    for (std::size_t i = 0; i < LogRouter::Lines; ++i) {
        EXPECT_EQ(lines[i].text, "line " + std::to_string(i));
        EXPECT_EQ(lines[i].thread, std::this_thread::get_id()) << "delivered off the flush";
    }
    EXPECT_EQ(lines.back().text.rfind("10 diagnostic line(s) dropped", 0), 0u) << lines.back().text;
    for (const Line& line : lines)
        EXPECT_NE(line.thread, senderId);
}

} // namespace
