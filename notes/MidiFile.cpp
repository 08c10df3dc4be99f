#include "MidiFile.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace smf {
namespace {

// Reads big-endian fields and variable-length quantities, refusing to step
// past the end of the bytes it was given.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return pos_ == bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::uint8_t byte()
    {
        need(1);
        return bytes_[pos_++];
    }
    std::uint8_t peek() const
    {
        need(1);
        return bytes_[pos_];
    }
    std::uint32_t be(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 8) | byte();
        return value;
    }
    // At most four bytes, as the format allows (values below 2^28).
    std::uint32_t vlq()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t b = byte();
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80u) == 0)
                return value;
        }
        throw FormatError("número de tamanho variável inválido");
    }
    std::span<const std::uint8_t> take(std::size_t count)
    {
        need(count);
        auto out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }

private:
    void need(std::size_t count) const
    {
        if (count > remaining())
            throw FormatError("o arquivo está truncado");
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

bool isTag(std::span<const std::uint8_t> tag, const char* name)
{
    return std::equal(tag.begin(), tag.end(), name);
}

int dataBytes(std::uint8_t status)
{
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 1;
    default: return 2;
    }
}

// Meta events whose data has one fixed size; the synthesizer refuses the
// whole file when one of them has another.
bool hasItsFixedLength(const Event& ev)
{
    std::size_t size = 0;
    switch (ev.data1) {
    case 0x2F: size = 0; break; // end of track
    case 0x51: size = 3; break; // tempo
    case 0x54: size = 5; break; // SMPTE offset
    case 0x58: size = 4; break; // time signature
    case 0x59: size = 2; break; // key signature
    default: return true;
    }
    return ev.payload.size() == size;
}

const std::string TooManyAtOnce =
    "eventos demais ao mesmo tempo (mais de " + std::to_string(MaxEventsPerBurst) + " em 10 ms)";
const std::string TooManySysexAtOnce = "mensagens de sistema demais ao mesmo tempo (mais de "
                                       + std::to_string(MaxSysexPerBurst) + " em 10 ms)";

Track parseTrack(std::span<const std::uint8_t> body)
{
    Reader in(body);
    Track track;
    // No event takes fewer than two bytes (a delta and a running-status data
    // byte): one allocation instead of a copy every time the events double.
    track.events.reserve(body.size() / 2);
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    bool ended = false;
    // Events at one tick share an instant whatever the tempo: a flood of them
    // is refused here, before the whole of a large file is read.
    int atThisTick = 0;
    int sysexAtThisTick = 0;
    while (!in.atEnd()) {
        if (ended)
            throw FormatError("há eventos depois do fim da trilha");
        tick += in.vlq();
        Event ev;
        ev.tick = tick;
        std::uint8_t status = in.peek();
        if (status & 0x80) {
            in.byte();
        } else if (running != 0) {
            status = running; // running status: the data byte is not consumed
        } else {
            throw FormatError("evento sem status");
        }
        ev.status = status;
        if (status == 0xFF) {
            running = 0;
            ev.data1 = in.byte();
            if (ev.data1 & 0x80)
                throw FormatError("tipo de meta-evento inválido");
            const auto data = in.take(in.vlq());
            ev.payload.assign(data.begin(), data.end());
            if (ev.data1 == 0x2F)
                ended = true;
            if (!hasItsFixedLength(ev))
                throw FormatError("meta-evento com tamanho inválido");
            if (ev.data1 == 0x51 && ev.payload[0] == 0 && ev.payload[1] == 0 && ev.payload[2] == 0)
                throw FormatError("andamento zero");
        } else if (status == 0xF0) {
            running = 0;
            const auto data = in.take(in.vlq());
            ev.payload.assign(data.begin(), data.end());
        } else if (status >= 0xF1) {
            // 0xF7 escapes too: the synthesizer refuses them.
            throw FormatError("evento de sistema inválido numa trilha");
        } else {
            running = status;
            ev.data1 = in.byte();
            if (dataBytes(status) == 2)
                ev.data2 = in.byte();
            if ((ev.data1 | ev.data2) & 0x80)
                throw FormatError("byte de dados inválido");
        }
        if (tick > MaxTicks)
            throw FormatError("o arquivo é longo demais");
        if (!track.events.empty() && track.events.back().tick != tick)
            atThisTick = sysexAtThisTick = 0;
        if (ev.status != 0xFF && ++atThisTick > MaxEventsPerBurst)
            throw FormatError(TooManyAtOnce);
        if (ev.status == 0xF0 && ++sysexAtThisTick > MaxSysexPerBurst)
            throw FormatError(TooManySysexAtOnce);
        track.events.push_back(std::move(ev));
    }
    if (!ended)
        throw FormatError("a trilha não termina com o evento de fim");
    return track;
}

// Tempo changes of all tracks, as (tick, seconds at that tick, tempo from
// there on), in rising tick order, starting with the default tempo at 0.
struct TempoPoint {
    std::uint64_t tick;
    double seconds;
    std::uint32_t tempo;
};

std::vector<TempoPoint> tempoMap(const File& file)
{
    // Tempo changes may sit in any track of a format 1 file: merge them first.
    std::map<std::uint64_t, std::uint32_t> tempos{{0, 500000}};
    for (const auto& track : file.tracks)
        for (const auto& ev : track.events)
            if (ev.isMeta(0x51))
                tempos[ev.tick] = (std::uint32_t{ev.payload[0]} << 16)
                                  | (std::uint32_t{ev.payload[1]} << 8) | ev.payload[2];
    std::vector<TempoPoint> points;
    points.reserve(tempos.size());
    for (const auto& [tick, tempo] : tempos) {
        double seconds = 0;
        if (!points.empty()) {
            const TempoPoint& last = points.back();
            seconds = last.seconds
                      + static_cast<double>(tick - last.tick) * last.tempo / 1e6 / file.division;
        }
        points.push_back({tick, seconds, tempo});
    }
    return points;
}

double secondsFrom(const TempoPoint& at, std::uint64_t tick, int division)
{
    return at.seconds + static_cast<double>(tick - at.tick) * at.tempo / 1e6 / division;
}

// The most events of `times` (sorted) that fall within one burst window.
int densestBurst(const std::vector<double>& times)
{
    int most = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        while (times[i] - times[first] >= BurstSeconds)
            ++first;
        most = std::max(most, static_cast<int>(i - first + 1));
    }
    return most;
}

// Merges the sorted runs of `items` that start at `starts` into one sorted
// sequence, stably: of equal items, those of an earlier run come first. The
// runs are the tracks, each already in time order, so this costs n log(runs)
// where sorting all would cost n log n.
template <typename T, typename Less>
void mergeRuns(std::vector<T>& items, std::vector<std::size_t> starts, Less less)
{
    starts.push_back(items.size()); // the runs' bounds: starts, then the end
    auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(starts[i]); };
    while (starts.size() > 2) {
        std::vector<std::size_t> halved;
        std::size_t i = 0;
        for (; i + 2 < starts.size(); i += 2) {
            std::inplace_merge(at(i), at(i + 1), at(i + 2), less);
            halved.push_back(starts[i]);
        }
        if (i + 1 < starts.size()) // a run left without a partner
            halved.push_back(starts[i]);
        halved.push_back(items.size());
        starts = std::move(halved);
    }
}

// Refuses a file that asks the synthesizer for too much at one instant,
// counting the events of all tracks together, in seconds.
void checkBursts(const File& file)
{
    std::vector<double> all;
    std::vector<double> sysex;
    std::vector<std::size_t> allStarts;
    std::vector<std::size_t> sysexStarts;
    const auto seconds = file.eventSeconds();
    for (std::size_t t = 0; t < file.tracks.size(); ++t) {
        allStarts.push_back(all.size());
        sysexStarts.push_back(sysex.size());
        const auto& events = file.tracks[t].events;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].status == 0xFF)
                continue;
            all.push_back(seconds[t][i]);
            if (events[i].status == 0xF0)
                sysex.push_back(seconds[t][i]);
        }
    }
    mergeRuns(all, std::move(allStarts), std::less<>());
    mergeRuns(sysex, std::move(sysexStarts), std::less<>());
    if (densestBurst(sysex) > MaxSysexPerBurst)
        throw FormatError(TooManySysexAtOnce);
    if (densestBurst(all) > MaxEventsPerBurst)
        throw FormatError(TooManyAtOnce);
}

// A General MIDI on or off, GS reset or XG system on message (the bytes after
// F0): the synthesizer resets every channel, banks included.
bool resetsTheSynth(const std::vector<std::uint8_t>& data)
{
    auto is = [&](std::initializer_list<int> pattern) {
        if (data.size() < pattern.size())
            return false;
        std::size_t i = 0;
        for (const int b : pattern) {
            if (b >= 0 && data[i] != b)
                return false;
            ++i;
        }
        return true;
    };
    return is({0x7E, -1, 0x09, 0x01}) || is({0x7E, -1, 0x09, 0x02})
           || is({0x41, -1, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00})
           || is({0x43, -1, 0x4C, 0x00, 0x00, 0x7E, 0x00});
}

} // namespace

File parse(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        throw FormatError("o arquivo está vazio");
    if (bytes.size() < 4 || !isTag(bytes.first(4), "MThd"))
        throw FormatError("não é um arquivo MIDI");

    Reader in(bytes);
    in.take(4);
    const std::uint32_t headerLength = in.be(4);
    if (headerLength != 6)
        throw FormatError("cabeçalho MIDI inválido");
    Reader header(in.take(headerLength));
    File file;
    file.format = static_cast<int>(header.be(2));
    const auto trackCount = header.be(2);
    const auto division = header.be(2);
    if (file.format > 2)
        throw FormatError("formato MIDI desconhecido");
    if (trackCount == 0 || (file.format == 0 && trackCount != 1))
        throw FormatError("número de trilhas inválido");
    if (trackCount > MaxTracks)
        throw FormatError("trilhas demais (no máximo " + std::to_string(MaxTracks) + ")");
    if (division == 0 || (division & 0x8000u))
        throw FormatError("divisão de tempo não suportada");
    file.division = static_cast<int>(division);

    while (file.tracks.size() < trackCount) {
        if (in.atEnd())
            throw FormatError("faltam trilhas: o arquivo está truncado");
        const auto tag = in.take(4);
        const std::uint32_t length = in.be(4);
        const auto body = in.take(length);
        if (std::any_of(tag.begin(), tag.end(), [](std::uint8_t b) { return b & 0x80; }))
            throw FormatError("bloco com nome inválido");
        // The format asks readers to skip chunks of other kinds, but the
        // synthesizer's reader, once it meets one where it expects a track,
        // never finds the track again and drops the whole file. After the
        // last track nothing is read at all.
        if (!isTag(tag, "MTrk"))
            throw FormatError("há um bloco desconhecido antes da última trilha");
        file.tracks.push_back(parseTrack(body));
    }
    if (!(file.durationSeconds() <= MaxFileSeconds))
        throw FormatError("o arquivo é longo demais (mais de uma hora)");
    checkBursts(file);
    if (file.presets().size() > static_cast<std::size_t>(MaxPresets))
        throw FormatError("instrumentos diferentes demais (no máximo " + std::to_string(MaxPresets)
                          + ")");
    const bool sounds = std::any_of(file.tracks.begin(), file.tracks.end(), [](const Track& t) {
        return std::any_of(t.events.begin(), t.events.end(),
                           [](const Event& ev) { return ev.isNoteOn(); });
    });
    if (!sounds)
        throw FormatError("o arquivo não tem nenhuma nota");
    return file;
}

double File::durationSeconds() const
{
    std::uint64_t lastTick = 0;
    for (const auto& track : tracks)
        if (!track.events.empty())
            lastTick = std::max(lastTick, track.events.back().tick);
    const auto tempos = tempoMap(*this);
    auto at =
        std::upper_bound(tempos.begin(), tempos.end(), lastTick,
                         [](std::uint64_t tick, const TempoPoint& p) { return tick < p.tick; });
    return secondsFrom(*std::prev(at), lastTick, division);
}

std::vector<std::vector<double>> File::eventSeconds() const
{
    const auto tempos = tempoMap(*this);
    std::vector<std::vector<double>> out;
    out.reserve(tracks.size());
    for (const auto& track : tracks) {
        auto& seconds = out.emplace_back();
        seconds.reserve(track.events.size());
        std::size_t at = 0; // the tempo in force; events come in tick order
        for (const auto& ev : track.events) {
            while (at + 1 < tempos.size() && tempos[at + 1].tick <= ev.tick)
                ++at;
            seconds.push_back(secondsFrom(tempos[at], ev.tick, division));
        }
    }
    return out;
}

std::array<std::vector<Preset>, 16> File::presetsByChannel() const
{
    // Bank selects, program changes and resets of all tracks, in the order
    // the player meets them: by tick, then by track.
    std::vector<const Event*> relevant;
    std::vector<std::size_t> starts;
    for (const auto& track : tracks) {
        starts.push_back(relevant.size());
        for (const auto& ev : track.events) {
            const int kind = ev.status & 0xF0;
            if (kind == 0xC0 || (kind == 0xB0 && ev.data1 == 0) || ev.status == 0xF0)
                relevant.push_back(&ev);
        }
    }
    mergeRuns(relevant, std::move(starts),
              [](const Event* a, const Event* b) { return a->tick < b->tick; });
    std::array<int, 16> bank{};
    std::array<std::vector<Preset>, 16> out;
    for (const Event* ev : relevant) {
        const int channel = ev->status & 0x0F;
        if (ev->status == 0xF0) {
            if (resetsTheSynth(ev->payload))
                bank.fill(0);
        } else if ((ev->status & 0xF0) == 0xB0) {
            bank[static_cast<std::size_t>(channel)] = ev->data2;
        } else {
            const Preset preset{channel == PercussionChannel
                                    ? PercussionBank
                                    : bank[static_cast<std::size_t>(channel)],
                                ev->data1};
            auto& list = out[static_cast<std::size_t>(channel)];
            if (std::find(list.begin(), list.end(), preset) == list.end())
                list.push_back(preset);
        }
    }
    return out;
}

std::vector<Preset> File::presets() const
{
    std::set<Preset> all;
    for (const auto& list : presetsByChannel())
        all.insert(list.begin(), list.end());
    return {all.begin(), all.end()};
}

int File::unreleasedNotes() const
{
    int unreleased = 0;
    for (const auto& track : tracks) {
        std::map<std::pair<int, int>, int> sounding; // (channel, key) -> count
        for (const auto& ev : track.events) {
            const std::pair<int, int> id{ev.status & 0x0F, ev.data1};
            if (ev.isNoteOn())
                ++sounding[id];
            else if (ev.isNoteOff() && sounding[id] > 0)
                --sounding[id];
        }
        for (const auto& [id, count] : sounding)
            unreleased += count;
    }
    return unreleased;
}

std::vector<std::uint8_t> chunk(const char (&tag)[5], std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> out(tag, tag + 4);
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> header(int format, int tracks, std::uint16_t division)
{
    const std::uint8_t body[] = {
        static_cast<std::uint8_t>(format >> 8),   static_cast<std::uint8_t>(format),
        static_cast<std::uint8_t>(tracks >> 8),   static_cast<std::uint8_t>(tracks),
        static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division),
    };
    return chunk("MThd", body);
}

std::vector<std::uint8_t> oneTrackFile(std::vector<std::uint8_t> events, std::uint16_t division)
{
    events.insert(events.end(), {0x00, 0xFF, 0x2F, 0x00}); // end of track
    std::vector<std::uint8_t> out = header(0, 1, division);
    const std::vector<std::uint8_t> track = chunk("MTrk", events);
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

std::vector<std::uint8_t> makeNoteFile(int noteNumber)
{
    if (noteNumber < 0 || noteNumber >= NoteFileCount)
        throw std::out_of_range("note number out of range");
    const auto key = static_cast<std::uint8_t>(KeyOfNoteZero + noteNumber);
    constexpr std::uint8_t velocity = 100;
    // 480 ticks a quarter at 120 bpm: 960 ticks are one second.
    return oneTrackFile({
        0x00, 0xFF, 0x51, 0x03,     0x07, 0xA1, 0x20, // tempo 500000 us per quarter
        0x00, 0xC0, 0x00,                             // acoustic grand piano
        0x00, 0x90, key,  velocity,                   // note on
        0x87, 0x40, 0x80, key,      0x40,             // one second later, note off
    });
}

} // namespace smf
