/*
 * Checks the key and button handlers against a player that only records its calls. Each test
 * starts from FormCreate, so no key is chosen, then picks keys by list index and presses buttons.
 * The expected tonics and offsets are written out here as numbers, so a wrong entry in the scale
 * tables shows up as a failure. The later tests sweep every key with every button and cover a
 * player that throws.
 */
#include "ScaleDegrees.h"
#include "KeyNames.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records the player calls in order; Open can be made to throw.
class RecordingPlayer : public NotePlayer {
public:
    void setFileName(const std::string& name) override { calls.push_back("FileName=" + name); }
    void Open() override
    {
        // Recorded before the throw, so a failed Open still shows in the list.
        calls.push_back("Open");
        if (openThrows)
            throw std::runtime_error("cannot open");
    }
    void Play() override { calls.push_back("Play"); }

    std::vector<std::string> calls;
    bool openThrows = false;
};

struct Fixture : ::testing::Test {
    // Must stay above scale, which is built from a reference to it.
    RecordingPlayer player;
    ScaleDegrees scale{player};
    void SetUp() override { scale.FormCreate(); }

    std::string playedBy(int button)
    {
        player.calls.clear();
        scale.ButtonClick(button);
        // A full press makes exactly three calls, counted from the cleared list. Dropping the nine
        // characters of "FileName=" leaves the bare file name.
        return player.calls.size() == 3 ? player.calls[0].substr(9) : std::string("<none>");
    }
};

struct KeyRow {
    int index;
    int tonic;
    // As listed in the window, for readable failures.
    std::string_view text() const { return keynames::Items.at(static_cast<std::size_t>(index)); }
};

// Keys that sound alike share a tonic: rows 5 and 14 have 9, rows 6 and 13 have 16, rows 7 and 12
// have 11.
const KeyRow keyRows[] = {
    {0, 10}, {1, 5}, {2, 12},  {3, 7},  {4, 14},  {5, 9},   {6, 16}, {7, 11},
    {8, 15}, {9, 8}, {10, 13}, {11, 6}, {12, 11}, {13, 16}, {14, 9},
};

struct DegreeRow {
    int button;
    int offset;
};

// In rising pitch, as on the staircase.
const DegreeRow degreeRows[] = {
    {13, -5}, {14, -3}, {15, -1}, {1, 0},  {2, 2},   {3, 4},   {4, 5},   {5, 7},
    {6, 9},   {7, 11},  {8, 12},  {9, 14}, {10, 16}, {11, 17}, {12, 19},
};

} // namespace

TEST_F(Fixture, StartsWithNoTonic)
{
    EXPECT_EQ(scale.TonicNote(), 50);
}

TEST_F(Fixture, EveryKeyRowSetsItsTonicAndPlaysNothing)
{
    for (const auto& row : keyRows) {
        SCOPED_TRACE(row.text());
        scale.ComboBox1Change(row.index);
        EXPECT_EQ(scale.TonicNote(), row.tonic);
    }
    EXPECT_TRUE(player.calls.empty());
}

TEST_F(Fixture, IndexOutsideTheListKeepsThePreviousTonic)
{
    // 15 is the first index past the list. The smallest int is written as a subtraction because
    // 2147483648 does not fit an int, and the list needs one type.
    for (int bad : {-1, 15, -2147483647 - 1, 2147483647}) {
        SCOPED_TRACE(bad);
        scale.ComboBox1Change(bad);
        EXPECT_EQ(scale.TonicNote(), 50) << "before any key";
        scale.ComboBox1Change(3);
        scale.ComboBox1Change(bad);
        EXPECT_EQ(scale.TonicNote(), 7);
        // Clears the key so the next bad index is again tried without one.
        scale.FormCreate();
    }
}

TEST_F(Fixture, EveryDegreeRowAddsItsOffset)
{
    scale.ComboBox1Change(0); // tonic 10
    for (const auto& row : degreeRows) {
        SCOPED_TRACE("Button" + std::to_string(row.button));
        EXPECT_EQ(playedBy(row.button), std::to_string(10 + row.offset) + ".mid");
    }
}

TEST_F(Fixture, PressCallsFileNameThenOpenThenPlay)
{
    scale.ComboBox1Change(2); // Ré Maior, tonic 12
    scale.ButtonClick(3);
    EXPECT_EQ(player.calls, (std::vector<std::string>{"FileName=16.mid", "Open", "Play"}));
}

TEST_F(Fixture, NamedPresses)
{
    struct Case {
        int keyIndex;
        int button;
        const char* file;
    };
    // The extremes come from the lowest and highest tonics: 5 - 5 = 0 and 16 + 19 = 35.
    const Case cases[] = {
        {1, 13, "0.mid"},  // Sol, fifth below: the lowest note
        {6, 12, "35.mid"}, // Fá #, fifth of the upper octave: the highest
        {0, 1, "10.mid"},  {0, 2, "12.mid"}, {0, 3, "14.mid"}, {0, 4, "15.mid"},
        {0, 5, "17.mid"},  {0, 6, "19.mid"}, {0, 7, "21.mid"}, {0, 8, "22.mid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        scale.ComboBox1Change(c.keyIndex);
        EXPECT_EQ(playedBy(c.button), c.file);
    }
}

TEST_F(Fixture, UpperButtonsRepeatLowerOnesAnOctaveUp)
{
    const auto number = [](const std::string& file) { return std::stoi(file); };
    for (const auto& key : keyRows) {
        SCOPED_TRACE(key.text());
        scale.ComboBox1Change(key.index);
        EXPECT_EQ(number(playedBy(8)), number(playedBy(1)) + 12);
        // Buttons 9 to 12 pair with 2 to 5: button 2 adds 2 and button 9 adds 14.
        for (int b = 2; b <= 5; ++b)
            EXPECT_EQ(number(playedBy(b + 7)), number(playedBy(b)) + 12) << "Button" << b + 7;
    }
}

TEST_F(Fixture, EveryReachableNoteHasOneOfTheThirtySixFiles)
{
    // Checks both ways: no press leaves 0 to 35, and no file in that range goes unused. The bounds
    // are asserted because n then indexes this vector.
    std::vector<bool> seen(36, false);
    for (const auto& key : keyRows) {
        scale.ComboBox1Change(key.index);
        for (int b = 1; b <= 15; ++b) {
            const int n = std::stoi(playedBy(b));
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 35);
            seen[static_cast<size_t>(n)] = true;
        }
    }
    for (size_t n = 0; n < seen.size(); ++n)
        EXPECT_TRUE(seen[n]) << n << ".mid is never played";
}

TEST_F(Fixture, PressBeforeAnyKeyReachesNoPlayer)
{
    // Presses directly, as playedBy would clear the calls that the final check counts.
    for (int b = 1; b <= 15; ++b)
        scale.ButtonClick(b);
    scale.ComboBox1Change(-1);
    scale.ButtonClick(1);
    EXPECT_TRUE(player.calls.empty());
}

TEST_F(Fixture, ThrowingOpenPreventsPlayAndKeepsTheTonic)
{
    scale.ComboBox1Change(4); // tonic 14
    player.openThrows = true;
    EXPECT_THROW(scale.ButtonClick(1), std::runtime_error);
    EXPECT_EQ(player.calls, (std::vector<std::string>{"FileName=14.mid", "Open"}));
    EXPECT_EQ(scale.TonicNote(), 14);

    player.openThrows = false;
    // The tonic survived the failure, so button 2 gives 14 + 2 = 16.
    EXPECT_EQ(playedBy(2), "16.mid") << "the next press works normally";
}
