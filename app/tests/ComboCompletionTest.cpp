/*
 * Drives ComboCompletion without any widget. Each scenario starts the model from a field written
 * in a marked notation, applies its steps in order, and after each one compares the field, the
 * selected index and whether a change was reported. marked() reads the notation and show() writes
 * it back, so a failed comparison prints as readable text. Steps build on the state left by the
 * one before, so their order within a scenario matters. The smaller tests at the end cover prefix
 * matching, search order, replaced items, an empty list and out-of-range positions.
 */
#include "ComboCompletion.h"
#include "KeyNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Expected indices throughout are rows of this list, such as 1 for Sol and 14 for Dó b, so
// reordering the items breaks the tables below.
const std::vector<std::u32string> keys = keynames::utf32Items();

// A field written the way it looks: [brackets] around the highlight, | for the caret. With
// a highlight and no |, the caret is at its end.
ComboField marked(std::u32string_view m)
{
    ComboField f;
    bool caretSeen = false;
    std::size_t open = 0;
    bool highlighted = false;
    for (const char32_t c : m) {
        if (c == U'|') {
            // Positions count only the text gathered so far, not the marks: in "Esc|ala" the caret
            // is 3.
            f.caret = f.text.size();
            caretSeen = true;
        } else if (c == U'[') {
            open = f.text.size();
        } else if (c == U']') {
            f.selStart = open;
            f.selLength = f.text.size() - open;
            highlighted = true;
        } else {
            f.text += c;
        }
    }
    // For "S[ol]" the highlight starts at 1 and is 2 long, which puts the caret at 3. An explicit
    // | anywhere in the string wins over this.
    if (highlighted && !caretSeen)
        f.caret = f.selStart + f.selLength;
    if (!highlighted) {
        if (!caretSeen)
            f.caret = f.text.size();
        // Without a highlight the selection start follows the caret, so the field never carries a
        // start left over from elsewhere.
        f.selStart = f.caret;
    }
    return f;
}

// Handles code points up to U+FFFF, in one to three bytes; a test text beyond that would need a
// fourth branch. For é, U+00E9, the two-byte branch gives 0xC3 and 0xA9.
std::string utf8(std::u32string_view s)
{
    std::string out;
    for (const char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Writes a field in the notation marked() reads. With a highlight, only a caret at its start is
// drawn; no | means that the caret is at the end.
std::string show(const ComboField& f)
{
    std::u32string m = f.text;
    if (f.selLength > 0) {
        // The closing mark goes in first, because inserting the opening one shifts everything
        // after it: "Sol" with start 1 and length 2 gets ] at 3, then [ at 1, giving "S[ol]".
        m.insert(f.selStart + f.selLength, 1, U']');
        m.insert(f.selStart, 1, U'[');
        // Inserted where the opening bracket now stands, the caret pushes it right and ends up
        // before it, as in "|[Mi Maior]".
        if (f.caret == f.selStart)
            m.insert(f.selStart, 1, U'|');
    } else {
        m.insert(f.caret, 1, U'|');
    }
    return utf8(m);
}

// SetText, Field and Index stand for calls by the program, which report nothing; the others stand
// for what a user does, and return whether a change is raised.
enum class Op { Type, Backspace, Delete, Up, Down, Click, SetText, Edit, Field, Index };

// An action with its input, followed by the state expected once it is done.
struct Step {
    Op op;
    std::u32string arg; // the character typed, or the marked field / text given
    // Index reads it too, as the row to select.
    int item = 0;       // for Click
    // Written in the notation of marked(), like the start of a scenario.
    std::u32string field;
    int index;
    // Compared with what apply() returns.
    bool raised;
};

struct Scenario {
    // Also serves as the gtest parameter name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::u32string start; // marked field
    // With -1 nothing is selected; from 0 up the row is clicked before the start field is set.
    int startIndex;
    std::vector<Step> steps;
};

Step type(char32_t c, std::u32string field, int index, bool raised)
{
    return {Op::Type, std::u32string(1, c), 0, std::move(field), index, raised};
}
Step key(Op op, std::u32string field, int index, bool raised)
{
    return {op, {}, 0, std::move(field), index, raised};
}
Step click(int item, std::u32string field, int index, bool raised)
{
    return {Op::Click, {}, item, std::move(field), index, raised};
}
// raised is fixed at false here, since setIndex() returns nothing that could report a change.
Step index(int item, std::u32string field, int expected)
{
    return {Op::Index, {}, item, std::move(field), expected, false};
}
// For the operations that carry a text or a marked field: SetText, Field and Edit.
Step with(Op op, std::u32string arg, std::u32string field, int index, bool raised)
{
    return {op, std::move(arg), 0, std::move(field), index, raised};
}

// Gives back the model's own report of a change; operations without a return value count as
// raising none.
bool apply(ComboCompletion& m, const Step& s)
{
    switch (s.op) {
    case Op::Type: return m.type(s.arg.at(0));
    case Op::Backspace: return m.backspace();
    case Op::Delete: return m.deleteForward();
    case Op::Up: return m.moveUp();
    case Op::Down: return m.moveDown();
    case Op::Click: return m.click(s.item);
    case Op::SetText: m.setText(s.arg); return false;
    case Op::Edit: return m.editField(marked(s.arg));
    case Op::Field: m.setField(marked(s.arg)); return false;
    case Op::Index: m.setIndex(s.item); return false;
    }
    return false;
}

// In the first row S completes to Sol, item 1, the first that begins with it; "Si" moves on to
// item 5. The space only shortens the highlight, so nothing is raised, and b leaves "Si b" as the
// sole match, item 9. An unmatched character is inserted instead and leaves the index at -1, as
// "Sx" does.
const std::vector<Scenario> scenarios = {
    // Typing from an empty field or a wholly highlighted text.
    {"SiSpaceBFromHighlighted",
     U"[Escala Maior]",
     -1,
     {type(U'S', U"S[ol Maior - 1 Sustenido]", 1, true),
      type(U'i', U"Si[ Maior - 5 Sustenidos]", 5, true),
      type(U' ', U"Si [Maior - 5 Sustenidos]", 5, false),
      type(U'b', U"Si b[ Maior - 2 Bemóis]", 9, true)}},
    {"FaSpaceMFromEmpty",
     U"",
     -1,
     {type(U'F', U"F[á # Maior - 6 Sustenidos]", 6, true),
      type(U'á', U"Fá[ # Maior - 6 Sustenidos]", 6, false),
      type(U' ', U"Fá [# Maior - 6 Sustenidos]", 6, false),
      type(U'M', U"Fá M[aior - 1 Bemol]", 8, true)}},
    {"BackspaceRemovesCompletedRest",
     U"",
     -1,
     {type(U'S', U"S[ol Maior - 1 Sustenido]", 1, true), key(Op::Backspace, U"S|", -1, true)}},
    {"TypingAfterInitialTextInsertsIt",
     U"Escala Maior|",
     -1,
     {type(U's', U"Escala Maiors|", -1, true), type(U'!', U"Escala Maiors!|", -1, true)}},
    {"TypingTheWholeItemLeavesNothingHighlighted",
     U"Fá Maior - 1 Bemo|",
     -1,
     {type(U'l', U"Fá Maior - 1 Bemol|", 8, true)}},
    {"UnmatchedCharacterAfterACompletionReplacesTheRest",
     U"",
     -1,
     {type(U'S', U"S[ol Maior - 1 Sustenido]", 1, true), type(U'x', U"Sx|", -1, true),
      type(U'o', U"Sxo|", -1, true)}},
    // Case and accents: the typed letters stay as typed, the rest comes from the item.
    {"CaseAndAccentsAreIgnored",
     U"",
     -1,
     {type(U'r', U"r[é Maior - 2 Sustenidos]", 2, true),
      type(U'E', U"rE[ Maior - 2 Sustenidos]", 2, false),
      type(U' ', U"rE [Maior - 2 Sustenidos]", 2, false),
      type(U'B', U"rE B[ Maior - 5 Bemóis]", 12, true)}},
    {"AccentOnTheWrongLetterStillMatches",
     U"",
     -1,
     {type(U'D', U"D[ó Maior - Nenhuma Alteração]", 0, true),
      type(U'Ô', U"DÔ[ Maior - Nenhuma Alteração]", 0, false),
      type(U' ', U"DÔ [Maior - Nenhuma Alteração]", 0, false),
      type(U'#', U"DÔ #[ Maior - 7 Sustenidos]", 7, true)}},
    // The search text is the part before the highlight; what follows it is dropped.
    {"HighlightInTheMiddleMatches",
     U"Sol [Maior] - 1 Sustenido",
     1,
     {type(U'b', U"Sol b[ Maior - 6 Bemóis]", 13, true)}},
    {"HighlightInTheMiddleUnmatchedReplacesIt",
     U"Es[cal]a Maior",
     -1,
     {type(U'x', U"Esx|a Maior", -1, true)}},
    // With nothing highlighted the search text is the whole text, wherever the caret is.
    {"CaretInsideTextSearchesWholeText",
     U"|S",
     -1,
     {type(U'o', U"So[l Maior - 1 Sustenido]", 1, true)}},
    {"CaretInsideTextUnmatchedInsertsAtCaret", U"Esc|ala", -1, {type(U'x', U"Escx|ala", -1, true)}},
    {"SameItemReachedAgainRaisesNothing",
     U"Sol Maior - 1 Sustenido",
     1,
     {with(Op::Field, U"S[ol Maior - 1 Sustenido]", U"S[ol Maior - 1 Sustenido]", 1, false),
      type(U'o', U"So[l Maior - 1 Sustenido]", 1, false)}},
    // Backspace always raises; it clears the selection only when it deletes something.
    {"BackspaceOnEmptyFieldStillRaises",
     U"",
     -1,
     {key(Op::Backspace, U"", -1, true), key(Op::Backspace, U"", -1, true)}},
    {"BackspaceAtStartKeepsSelection",
     U"|Lá Maior - 3 Sustenidos",
     3,
     {key(Op::Backspace, U"|Lá Maior - 3 Sustenidos", 3, true)}},
    {"BackspaceDeletesCharacterBeforeCaret",
     U"Esc|ala",
     -1,
     {key(Op::Backspace, U"Es|ala", -1, true)}},
    {"BackspaceAfterSelectingDeletesWholeItem",
     U"Escala Maior",
     -1,
     {click(2, U"[Ré Maior - 2 Sustenidos]", 2, true), key(Op::Backspace, U"", -1, true),
      key(Op::Backspace, U"", -1, true)}},
    // Delete edits the field like any other edit: no item stays selected.
    {"DeleteRemovesHighlight",
     U"",
     -1,
     {type(U'S', U"S[ol Maior - 1 Sustenido]", 1, true), key(Op::Delete, U"S|", -1, true)}},
    {"DeleteRemovesCharacterAfterCaret",
     U"Escala| Maior",
     -1,
     {key(Op::Delete, U"Escala|Maior", -1, true)}},
    {"DeleteAtEndDoesNothing",
     U"Escala Maior|",
     -1,
     {key(Op::Delete, U"Escala Maior|", -1, false)}},
    // Up and Down copy the item into the field, wholly highlighted.
    {"DownFromNoSelectionGoesToFirst",
     U"Escala Maior|",
     -1,
     {key(Op::Down, U"[Dó Maior - Nenhuma Alteração]", 0, true),
      key(Op::Down, U"[Sol Maior - 1 Sustenido]", 1, true),
      key(Op::Up, U"[Dó Maior - Nenhuma Alteração]", 0, true),
      key(Op::Up, U"[Dó Maior - Nenhuma Alteração]", 0, false)}},
    {"UpFromNoSelectionGoesToFirst",
     U"Escala Maior|",
     -1,
     {key(Op::Up, U"[Dó Maior - Nenhuma Alteração]", 0, true)}},
    {"DownStopsAtLastItem",
     U"Sol b Maior - 6 Bemóis|",
     13,
     {key(Op::Down, U"[Dó b Maior - 7 Bemóis]", 14, true),
      key(Op::Down, U"[Dó b Maior - 7 Bemóis]", 14, false)}},
    {"DownAfterCompletionMovesFromCompletedItem",
     U"",
     -1,
     {type(U'S', U"S[ol Maior - 1 Sustenido]", 1, true),
      key(Op::Down, U"[Ré Maior - 2 Sustenidos]", 2, true),
      type(U'M', U"M[i Maior - 4 Sustenidos]", 4, true)}},
    // A click always raises, even on the selected item; a click beside the items does not.
    {"ClickSelectsAndAlwaysRaises",
     U"Escala Maior|",
     -1,
     {click(9, U"[Si b Maior - 2 Bemóis]", 9, true), click(9, U"[Si b Maior - 2 Bemóis]", 9, true),
      click(15, U"[Si b Maior - 2 Bemóis]", 9, false),
      click(-1, U"[Si b Maior - 2 Bemóis]", 9, false)}},
    // The program's own text and the field's real state raise nothing.
    {"SetTextClearsSelection",
     U"",
     -1,
     {click(4, U"[Mi Maior - 4 Sustenidos]", 4, true),
      with(Op::SetText, U"Escala Maior", U"Escala Maior|", -1, false)}},
    {"FieldStateKeepsSelection",
     U"[Mi Maior - 4 Sustenidos]",
     4,
     {with(Op::Field, U"|[Mi Maior] - 4 Sustenidos", U"|[Mi Maior] - 4 Sustenidos", 4, false),
      with(Op::Field, U"Mi| Maior - 4 Sustenidos", U"Mi| Maior - 4 Sustenidos", 4, false)}},
    // The program selects an item itself; the field is taken over separately.
    {"ProgramSelectsWithoutRaising",
     U"Lá Maior - 3 Sustenidos|",
     -1,
     {index(3, U"Lá Maior - 3 Sustenidos|", 3),
      key(Op::Down, U"[Mi Maior - 4 Sustenidos]", 4, true),
      index(15, U"[Mi Maior - 4 Sustenidos]", -1), index(-7, U"[Mi Maior - 4 Sustenidos]", -1)}},
    {"EditedTextClearsSelection",
     U"[Mi Maior - 4 Sustenidos]",
     4,
     {with(Op::Edit, U"[Mi Maior - 4 Sustenidos]", U"[Mi Maior - 4 Sustenidos]", 4, false),
      with(Op::Edit, U"Mi Maior - 4 Sustenidos!|", U"Mi Maior - 4 Sustenidos!|", -1, true)}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Scenario.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

class ComboCompletionScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ComboCompletionScenario, EachStepGivesFieldIndexAndChange)
{
    const Scenario& s = GetParam();
    ComboCompletion model(keys);
    model.setText(U"");
    // A click both selects the row and copies its text into the field. The start field is set
    // afterwards, so that it replaces that text while the index stays.
    if (s.startIndex >= 0) {
        ASSERT_TRUE(model.click(s.startIndex));
    }
    model.setField(marked(s.start));
    // Confirms that setField() left the selection alone; otherwise every step would start from the
    // wrong state.
    ASSERT_EQ(model.index(), s.startIndex);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        // Counts from 1, so a failure names the step as a reader counts it in the table.
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // The step runs inside this check, so it must come before the two that read the field and
        // the index.
        EXPECT_EQ(apply(model, step), step.raised);
        // Both sides go through show(), so a mismatch prints two marked strings instead of raw
        // positions.
        EXPECT_EQ(show(model.field()), show(marked(step.field)));
        EXPECT_EQ(model.index(), step.index);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyList, ComboCompletionScenario, testing::ValuesIn(scenarios),
                         [](const auto& p) { return std::string(p.param.name); });

struct BeginsWithCase {
    std::u32string item;
    std::u32string typed;
    bool expected;
};

void PrintTo(const BeginsWithCase& c, std::ostream* os)
{
    *os << utf8(c.item) << " / " << utf8(c.typed);
}

class ComboCompletionMatch : public testing::TestWithParam<BeginsWithCase> {};

// Folding is letter for letter: Ç meets C and Ã meets A, while Æ meets æ but not the pair "ae",
// and Ø, ß and × have no plain counterpart. An empty typed text matches; one longer than the item,
// "Sol b" against "Sol", does not. Spaces count, so "Mib" misses "Mi b Maior".
TEST_P(ComboCompletionMatch, IgnoresCaseAndLatinAccents)
{
    const auto& c = GetParam();
    EXPECT_EQ(ComboCompletion::beginsWith(c.item, c.typed), c.expected)
        << utf8(c.item) << " / " << utf8(c.typed);
}

INSTANTIATE_TEST_SUITE_P(
    KeyList, ComboCompletionMatch,
    testing::Values(
        BeginsWithCase{U"Ré Maior", U"re", true}, BeginsWithCase{U"Ré Maior", U"RÉ M", true},
        BeginsWithCase{U"Alteração", U"ALTERACAO", true},
        BeginsWithCase{U"Alteração", U"alteraÇÃ", true},
        BeginsWithCase{U"àáâãäåèéêëìíîïòóôõöùúûüýÿñç", U"AAAAAAEEEEIIIIOOOOOUUUUYYNC", true},
        BeginsWithCase{U"Si Maior", U"sí", true}, BeginsWithCase{U"Si", U"", true},
        BeginsWithCase{U"Si", U"Sx", false}, BeginsWithCase{U"Sol", U"Sol b", false},
        BeginsWithCase{U"Mi b Maior", U"Mib", false}, BeginsWithCase{U"Æsir", U"æs", true},
        BeginsWithCase{U"Æsir", U"ae", false}, BeginsWithCase{U"Øre", U"o", false},
        BeginsWithCase{U"ß", U"s", false}, BeginsWithCase{U"×2", U"x", false}));

// The lowest matching row wins: "S" fits both Sol at 1 and Si at 5 and gives 1. "dó b" passes over
// the other Dó items and stops at 14. No match gives -1.
TEST(ComboCompletion, FindSearchesFromTheTop)
{
    const ComboCompletion model(keys);
    EXPECT_EQ(model.find(U"S"), 1);
    EXPECT_EQ(model.find(U"Sol b"), 13);
    EXPECT_EQ(model.find(U"Dó"), 0);
    EXPECT_EQ(model.find(U"dó b"), 14);
    EXPECT_EQ(model.find(U"Escala"), -1);
}

TEST(ComboCompletion, StartsWithNoSelection)
{
    ComboCompletion model(keys);
    model.setText(U"Escala Maior");
    EXPECT_EQ(show(model.field()), "Escala Maior|");
    EXPECT_EQ(model.index(), -1);
}

// Row 14 survives a list of the same length, but not one cut to rows 0 to 2. The field keeps its
// text and highlight even when the selection goes.
TEST(ComboCompletion, SetItemsKeepsSelectedRowOnlyWhileItExists)
{
    ComboCompletion model(keys);
    ASSERT_TRUE(model.click(14));
    model.setItems(keys);
    EXPECT_EQ(model.index(), 14);
    model.setItems({keys.begin(), keys.begin() + 3});
    EXPECT_EQ(model.index(), -1);
    EXPECT_EQ(show(model.field()), "[Dó b Maior - 7 Bemóis]");
}

// Typing still reports a change, because the character is inserted as an unmatched one; with no
// rows the arrows and the click have nothing to select.
TEST(ComboCompletion, WithoutItemsTypingInsertsAndArrowsDoNothing)
{
    ComboCompletion model;
    EXPECT_TRUE(model.type(U'S'));
    EXPECT_FALSE(model.moveDown());
    EXPECT_FALSE(model.moveUp());
    EXPECT_FALSE(model.click(0));
    EXPECT_EQ(show(model.field()), "S|");
    EXPECT_EQ(model.index(), -1);
}

TEST(ComboCompletion, FieldPositionsAreClamped)
{
    ComboCompletion model(keys);
    // In a text of three characters a highlight from 2 has room for one, so the length 9 becomes
    // 1, and the caret at 1, outside it, moves to its end at 3.
    model.setField({U"abc", 2, 9, 1});
    EXPECT_EQ(model.field(), (ComboField{U"abc", 2, 1, 3}));
    // A start beyond the text is pulled back to 3, its end, and so is the caret.
    model.setField({U"abc", 7, 0, 9});
    EXPECT_EQ(model.field(), (ComboField{U"abc", 3, 0, 3}));
}

} // namespace
