#include "MidiFile.h"

#include <algorithm>
#include <map>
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
    case 0xD0:
        return 1;
    default:
        return 2;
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

Track parseTrack(std::span<const std::uint8_t> body)
{
    Reader in(body);
    Track track;
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    bool ended = false;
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
        track.events.push_back(std::move(ev));
    }
    if (!ended)
        throw FormatError("a trilha não termina com o evento de fim");
    return track;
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
    if (trackCount == 0 || trackCount > MaxTracks || (file.format == 0 && trackCount != 1))
        throw FormatError("número de trilhas inválido");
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
        if (isTag(tag, "MTrk"))
            file.tracks.push_back(parseTrack(body));
        // Chunks of other kinds are skipped, as the format asks.
    }
    if (!(file.durationSeconds() <= MaxFileSeconds))
        throw FormatError("o arquivo é longo demais para uma nota");
    return file;
}

double File::durationSeconds() const
{
    // Tempo changes may sit in any track of a format 1 file: merge them first.
    std::map<std::uint64_t, std::uint32_t> tempos{{0, 500000}};
    std::uint64_t lastTick = 0;
    for (const auto& track : tracks) {
        for (const auto& ev : track.events) {
            if (ev.isMeta(0x51))
                tempos[ev.tick] = (std::uint32_t{ev.payload[0]} << 16) |
                                  (std::uint32_t{ev.payload[1]} << 8) | ev.payload[2];
            lastTick = std::max(lastTick, ev.tick);
        }
    }
    double seconds = 0;
    std::uint64_t tick = 0;
    std::uint32_t tempo = 500000;
    for (const auto& [at, value] : tempos) {
        if (at >= lastTick)
            break;
        seconds += static_cast<double>(at - tick) * tempo / 1e6 / division;
        tick = at;
        tempo = value;
    }
    seconds += static_cast<double>(lastTick - tick) * tempo / 1e6 / division;
    return seconds;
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

std::vector<std::uint8_t> makeNoteFile(int noteNumber)
{
    if (noteNumber < 0 || noteNumber >= NoteFileCount)
        throw std::out_of_range("note number out of range");
    const auto key = static_cast<std::uint8_t>(KeyOfNoteZero + noteNumber);
    constexpr std::uint8_t velocity = 100;
    // 480 ticks a quarter at 120 bpm: 960 ticks are one second.
    const std::vector<std::uint8_t> track{
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tempo 500000 us per quarter
        0x00, 0xC0, 0x00,                         // acoustic grand piano
        0x00, 0x90, key,  velocity,               // note on
        0x87, 0x40, 0x80, key,  0x40,             // one second later, note off
        0x00, 0xFF, 0x2F, 0x00,                   // end of track
    };
    const auto length = static_cast<std::uint32_t>(track.size());
    const std::uint8_t chunks[] = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, // format 0, one track, 480 tpq
        'M', 'T', 'r', 'k', static_cast<std::uint8_t>(length >> 24),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length),
    };
    std::vector<std::uint8_t> out(std::begin(chunks), std::end(chunks));
    for (const std::uint8_t b : track)
        out.push_back(b);
    return out;
}

} // namespace smf
