#include "MidiFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path executableFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A format 0 file of 480 ticks a quarter around the given track events,
// end of track appended.
Bytes oneTrack(Bytes events, std::uint8_t divisionHigh = 0x01, std::uint8_t divisionLow = 0xE0)
{
    const Bytes endOfTrack{0x00, 0xFF, 0x2F, 0x00};
    events.insert(events.end(), endOfTrack.begin(), endOfTrack.end());
    const auto n = static_cast<std::uint32_t>(events.size());
    Bytes out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, divisionHigh, divisionLow,
              'M', 'T', 'r', 'k', static_cast<std::uint8_t>(n >> 24),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
    for (const std::uint8_t b : events)
        out.push_back(b);
    return out;
}

} // namespace

TEST(NoteFiles, EachFileBesideTheProgramHoldsOneReleasedNoteOnItsKey)
{
    for (int n = 0; n < smf::NoteFileCount; ++n) {
        const auto name = std::to_string(n) + ".mid";
        SCOPED_TRACE(name);
        const Bytes bytes = readFile(executableFolder() / name);
        ASSERT_GE(bytes.size(), 22u);

        // Header chunk and the single track chunk, whose length covers the rest exactly.
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MThd");
        EXPECT_EQ(be32(bytes, 4), 6u);
        EXPECT_EQ(std::string(bytes.begin() + 14, bytes.begin() + 18), "MTrk");
        EXPECT_EQ(be32(bytes, 18), bytes.size() - 22);
        // Last bytes: end of track with no delta.
        EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x00, 0xFF, 0x2F, 0x00}));

        const smf::File file = smf::parse(bytes);
        ASSERT_EQ(file.tracks.size(), 1u);
        std::vector<const smf::Event*> ons, offs;
        for (const auto& ev : file.tracks[0].events) {
            if (ev.isNoteOn())
                ons.push_back(&ev);
            if (ev.isNoteOff())
                offs.push_back(&ev);
            EXPECT_FALSE((ev.status & 0xF0) == 0xC0 && ev.data1 != 0) << "not a piano";
        }
        ASSERT_EQ(ons.size(), 1u);
        ASSERT_EQ(offs.size(), 1u);
        EXPECT_EQ(ons[0]->data1, 50 + n);
        EXPECT_EQ(offs[0]->data1, 50 + n);
        EXPECT_EQ(ons[0]->tick, 0u);
        EXPECT_GT(offs[0]->tick, ons[0]->tick);
        EXPECT_EQ(file.tracks[0].events.back().tick, offs[0]->tick) << "ends with the note";
        EXPECT_NEAR(file.durationSeconds(), 1.0, 0.01);
        EXPECT_EQ(file.unreleasedNotes(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(executableFolder() / "36.mid"));
}

TEST(MidiFileParse, RefusesBrokenFilesWithAReason)
{
    const Bytes good = smf::makeNoteFile(10);
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "vazio"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "não é um arquivo MIDI"},
        {"only the tag", {'M', 'T', 'h', 'd'}, "truncado"},
        {"cut in the track", Bytes(good.begin(), good.end() - 5), "truncado"},
        {"no track chunk", Bytes(good.begin(), good.begin() + 14), "truncado"},
        {"track length past the end", with(21, 0xFF), "truncado"},
        {"huge track length", with(18, 0x7F), "truncado"},
        {"header length too small", with(7, 2), "cabeçalho"},
        {"format 3", with(9, 3), "formato"},
        {"no tracks", with(11, 0), "trilhas"},
        {"SMPTE division", with(12, 0xE7), "divisão"},
        {"zero division", [&] { Bytes b = with(12, 0); b[13] = 0; return b; }(), "divisão"},
        {"data byte with its top bit", with(22 + 13, 0xC5), "dados"},
        {"first event without status", with(22 + 1, 0x40), "status"},
        {"no end of track", [&] { Bytes b = good; b.at(b.size() - 2) = 0x01; return b; }(),
         "fim"},
        {"five-byte delta",
         [&] {
             Bytes b = good;
             b.insert(b.begin() + 22, {0x81, 0x81, 0x81, 0x81});
             b[21] = static_cast<std::uint8_t>(b[21] + 4);
             return b;
         }(),
         "variável"},
        // What the synthesizer itself would refuse, or misread, later on
        // the audio thread.
        {"header longer than six bytes",
         [&] {
             Bytes b = good;
             b[7] = 7;
             b.insert(b.begin() + 14, 0);
             return b;
         }(),
         "cabeçalho"},
        {"256 tracks", with(10, 1), "trilhas"},
        {"chunk name not ASCII",
         [&] {
             Bytes b = good;
             b.insert(b.begin() + 14, {0xC3, 'X', 'Y', 'Z', 0, 0, 0, 0});
             return b;
         }(),
         "nome"},
        {"time signature of three bytes", oneTrack({0x00, 0xFF, 0x58, 0x03, 4, 2, 24}), "tamanho"},
        {"key signature of one byte", oneTrack({0x00, 0xFF, 0x59, 0x01, 0}), "tamanho"},
        {"SMPTE offset of four bytes", oneTrack({0x00, 0xFF, 0x54, 0x04, 0, 0, 0, 0}), "tamanho"},
        {"end of track with data",
         [&] {
             Bytes b = good;
             b.at(b.size() - 1) = 0x01;
             b.insert(b.end(), std::uint8_t{0});
             b.at(21) = static_cast<std::uint8_t>(b.at(21) + 1);
             return b;
         }(),
         "tamanho"},
        {"sysex escape (F7)", oneTrack({0x00, 0xF7, 0x01, 0x42}), "sistema"},
        // Files that would never end.
        {"tempo of zero", oneTrack({0x00, 0xFF, 0x51, 0x03, 0, 0, 0, 0x00, 0x90, 60, 100}),
         "andamento zero"},
        {"huge delta before the note-off",
         oneTrack({0x00, 0x90, 60, 100, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 60, 0}), "longo demais"},
        {"ticks beyond what the synthesizer counts",
         [] {
             // One microsecond a quarter at 32767 ticks a quarter: short in
             // time, but past 2^31 ticks after nine of the longest deltas.
             Bytes events{0x00, 0xFF, 0x51, 0x03, 0, 0, 1, 0x00, 0x90, 60, 100};
             for (int i = 0; i < 9; ++i) // each longest delta, then an empty text event
                 events.insert(events.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
             return oneTrack(events, 0x7F, 0xFF);
         }(),
         "longo demais"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            smf::parse(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const smf::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(MidiFileParse, AcceptsRunningStatusAndForeignChunks)
{
    // Format 1, two tracks, an unknown chunk between them, running status
    // (the note-off written as a note-on of velocity 0).
    const Bytes bytes{
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96,                       //
        'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00,                  //
        'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAB, 0xCD,                              //
        'M', 'T', 'r', 'k', 0, 0, 0, 11, 0x00, 0x91, 60, 90, 0x60, 60, 0, 0x00, //
        0xFF, 0x2F, 0x00,
    };
    const smf::File file = smf::parse(bytes);
    ASSERT_EQ(file.tracks.size(), 2u);
    const auto& events = file.tracks[1].events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].isNoteOn());
    EXPECT_TRUE(events[1].isNoteOff());
    EXPECT_EQ(events[1].tick, 96u);
    EXPECT_EQ(file.unreleasedNotes(), 0);
    EXPECT_NEAR(file.durationSeconds(), 0.5, 1e-9);
}

TEST(MidiFileParse, AcceptsTheLongestNoteItAllowsAndHeldNotes)
{
    // 30 s at 120 bpm and 480 ticks a quarter: 28800 ticks (0x81 0xE1 0x00).
    const smf::File longest = smf::parse(oneTrack({0x00, 0x90, 60, 100, 0x81, 0xE1, 0x00, 0x80, 60, 0}));
    EXPECT_NEAR(longest.durationSeconds(), smf::MaxFileSeconds, 1e-9);
    // A note-on that is never released is accepted; the player bounds it.
    const smf::File held = smf::parse(oneTrack({0x00, 0x90, 60, 100, 0x83, 0x60, 0xB0, 7, 100}));
    EXPECT_EQ(held.unreleasedNotes(), 1);
    EXPECT_THROW(smf::parse(oneTrack({0x00, 0x90, 60, 100, 0x81, 0xE1, 0x01, 0x80, 60, 0})),
                 smf::FormatError);
}
