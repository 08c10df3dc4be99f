#pragma once

// Time in a Standard MIDI File: the tempo map that turns ticks into seconds,
// and the burst window that counts events too close together. Apart from
// the file's layout and events, which only hand them tempo changes and
// times.

#include "MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smf::timing {

// A tempo change as a track sets it. The tempo map built from all of them
// holds (tick, seconds at that tick, tempo from there on), in rising tick
// order, starting with the default tempo at 0.
struct TempoChange {
    std::uint64_t tick;
    std::uint32_t tempo;
};

struct TempoPoint {
    std::uint64_t tick;
    double seconds;
    std::uint32_t tempo;
};

// `changes` in track order, each track's in file order: of changes at one
// tick, the last one met is the one that holds.
std::vector<TempoPoint> tempoMap(std::vector<TempoChange> changes, int division);

double secondsFrom(const TempoPoint& at, std::uint64_t tick, int division);

// Follows the tempo map through rising ticks.
class Clock {
public:
    Clock(const std::vector<TempoPoint>& points, int division)
        : points_(points), division_(division)
    {}
    double secondsAt(std::uint64_t tick)
    {
        while (at_ + 1 < points_.size() && points_[at_ + 1].tick <= tick)
            ++at_;
        return secondsFrom(points_[at_], tick, division_);
    }

private:
    const std::vector<TempoPoint>& points_;
    int division_;
    std::size_t at_ = 0;
};

// Whether more than `most` of the times it is given in rising order fall
// within one burst window: it keeps only the last `most` of them.
class BurstWindow {
public:
    explicit BurstWindow(int most) : times_(static_cast<std::size_t>(most)) {}
    void add(double seconds)
    {
        if (count_ == times_.size()) {
            if (seconds - times_[oldest_] < BurstSeconds)
                exceeded_ = true;
        } else {
            ++count_;
        }
        times_[oldest_] = seconds;
        oldest_ = (oldest_ + 1) % times_.size();
    }
    bool exceeded() const { return exceeded_; }

private:
    std::vector<double> times_;
    std::size_t count_ = 0;
    std::size_t oldest_ = 0;
    bool exceeded_ = false;
};

} // namespace smf::timing
