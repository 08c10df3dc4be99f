#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the key list's edit field shows. Positions count Unicode code points.
struct ComboField {
    std::u32string text;
    std::size_t selStart = 0;  // first highlighted character
    std::size_t selLength = 0; // 0 when nothing is highlighted
    std::size_t caret = 0;     // at one end of the highlight when there is one

    bool operator==(const ComboField&) const = default;
};

// The key list's behaviour without any toolkit: its items, the edit field and the selected
// item, and how typing, Backspace, Delete, the arrow keys and clicks change them. Each user
// operation returns whether the list raises its change event; the owner then reads index().
// Keeping it toolkit-free lets every rule of the completion be tested as plain data.
class ComboCompletion {
public:
    explicit ComboCompletion(std::vector<std::u32string> items = {});

    const std::vector<std::u32string>& items() const { return items_; }
    const ComboField& field() const { return field_; }
    const std::u32string& text() const { return field_.text; }
    int index() const { return index_; } // -1: no item selected

    // Replaces the items. The selected row stays selected while it still exists.
    void setItems(std::vector<std::u32string> items);

    // Text given by the program (the window's description): no item selected, caret at the
    // end, nothing highlighted, no change raised.
    void setText(std::u32string text);

    // Takes over the real field's text, highlight and caret however they came about (mouse
    // drag, Ctrl+A, Home/End, Shift with the arrows). Raises nothing; positions are clamped.
    void setField(ComboField field);

    // The program selected an item, or none with -1; the field is taken over separately.
    // Raises nothing. An index outside the items means none.
    void setIndex(int item);

    // The field was edited by other means (paste, cut, undo, an input method). A changed text
    // leaves no item selected and raises the change.
    [[nodiscard]] bool editField(ComboField field);

    // One typed character other than Backspace, Tab and Escape (those two raise nothing and
    // change nothing; the widget keeps their usual meaning).
    [[nodiscard]] bool type(char32_t c);
    [[nodiscard]] bool backspace();
    [[nodiscard]] bool deleteForward();

    // Up and Down, with the list open or closed. From no selection both go to the first item;
    // at either end of the list nothing moves and nothing is raised.
    [[nodiscard]] bool moveUp();
    [[nodiscard]] bool moveDown();

    // A click on an item of the opened list. It is raised even for the item already selected.
    [[nodiscard]] bool click(int item);

    // Whether item begins with typed, ignoring case and the accents of Latin letters.
    static bool beginsWith(std::u32string_view item, std::u32string_view typed);

    // The first item that begins with typed, or -1.
    int find(std::u32string_view typed) const;

private:
    void select(int item);

    std::vector<std::u32string> items_;
    ComboField field_;
    int index_ = -1;
};
