// How long checking a note file keeps the GUI thread, and how much memory it
// takes, for the largest files the checker meets: each run in a fresh
// process, as the first press of a session meets it. Decoding every event
// (parse) is shown beside it, as the check cost when it held the events.

#include "MidiFile.h"
#include "testfiles/HostileNoteFiles.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Figures {
    double ms = 0;
    long peakKiB = 0; // growth of the peak resident size
};

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `work` in a child process and returns what it cost there.
Figures coldRun(const std::function<void()>& work)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        const long before = peakKiB();
        const auto start = std::chrono::steady_clock::now();
        try {
            work();
        } catch (const smf::FormatError&) {
            // Refused files are measured as well.
        }
        Figures f;
        f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
        f.peakKiB = peakKiB() - before;
        const ssize_t written = write(pipeFds[1], &f, sizeof f);
        _exit(written == sizeof f ? 0 : 1);
    }
    close(pipeFds[1]);
    Figures f;
    if (read(pipeFds[0], &f, sizeof f) != sizeof f)
        f = {};
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return f;
}

Figures median(const std::function<void()>& work, int runs)
{
    std::vector<Figures> all;
    for (int i = 0; i < runs; ++i)
        all.push_back(coldRun(work));
    std::sort(all.begin(), all.end(),
              [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
    return all[all.size() / 2];
}

} // namespace

int main()
{
    struct Case {
        const char* name;
        hostile::Bytes bytes;
    };
    const Case cases[] = {
        {"a note file", smf::makeNoteFile(10)},
        {"two instruments every ms, 1 MiB (accepted)", hostile::denseInstruments()},
        {"note-on flood at one instant, 1 MiB (refused)",
         hostile::flood(hostile::Flood::NoteOns, std::size_t{1} << 20)},
        {"127 tracks (accepted)", hostile::copiesOfTheNoteTrack(127)},
        {"every preset, then the last again, 1 MiB (refused)", hostile::everyPresetThenOneAgain()},
    };
    constexpr int Runs = 9;
    std::printf("median of %d runs, each in a fresh process\n", Runs);
    std::printf("  %-48s %12s %12s %12s %12s\n", "file", "check ms", "check KiB", "parse ms",
                "parse KiB");
    for (const Case& c : cases) {
        const Figures checked = median([&] { smf::check(c.bytes); }, Runs);
        const Figures parsed = median([&] { smf::parse(c.bytes); }, Runs);
        std::printf("  %-48s %12.2f %12ld %12.2f %12ld\n", c.name, checked.ms, checked.peakKiB,
                    parsed.ms, parsed.peakKiB);
    }
    return 0;
}
