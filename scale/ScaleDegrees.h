#pragma once

#include "NotePlayer.h"
#include "ScaleTables.h"

#include <cstdint>

// The window's whole musical state and its handlers, free of any toolkit:
// which key is chosen (TonicNote) and which note file a degree button plays.
// Exceptions from the player pass through untouched; the application's
// default handler reports them.
class ScaleDegrees {
public:
    explicit ScaleDegrees(NotePlayer& player) : player_(player) {}

    void FormCreate();
    void ComboBox1Change(int itemIndex);
    // buttonNumber is 1 ... 15, as in Button1 ... Button15.
    void ButtonClick(int buttonNumber);
    // The body shared by the fifteen button handlers.
    void pressDegree(std::int32_t offset);

    std::int32_t TonicNote() const { return tonicNote_; }

private:
    NotePlayer& player_;
    std::int32_t tonicNote_ = NoTonic;
};
