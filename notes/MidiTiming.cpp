/*
 * Turns tempo changes into points that carry the seconds elapsed at their tick, so timing a later
 * tick needs only the point before it.
 */
#include "MidiTiming.h"

#include <algorithm>

namespace smf::timing {

std::vector<TempoPoint> tempoMap(std::vector<TempoChange> changes, int division)
{
    // Put in first, the default stays ahead of the file's own changes at tick 0 through the stable
    // sort, and those then overwrite it.
    changes.insert(changes.begin(), TempoChange{0, 500000});
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    std::vector<TempoPoint> points;
    for (const TempoChange& change : changes) {
        if (!points.empty() && points.back().tick == change.tick) {
            points.back().tempo = change.tempo;
            continue;
        }
        double seconds = 0;
        if (!points.empty()) {
            const TempoPoint& last = points.back();
            // 480 ticks at tempo 500000 and division 480 add 0.5 s.
            seconds = last.seconds
                      + static_cast<double>(change.tick - last.tick) * last.tempo / 1e6 / division;
        }
        points.push_back({change.tick, seconds, change.tempo});
    }
    return points;
}

double secondsFrom(const TempoPoint& at, std::uint64_t tick, int division)
{
    return at.seconds + static_cast<double>(tick - at.tick) * at.tempo / 1e6 / division;
}

} // namespace smf::timing
