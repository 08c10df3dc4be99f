/*
 * Turns a key choice and a button press into a note file. The list index picks the tonic, the
 * button adds its offset, and the sum names the file the player opens and plays. Until a key is
 * chosen, presses do nothing.
 */
#include "ScaleDegrees.h"

#include <stdexcept>

std::string noteFileName(std::int32_t noteNumber)
{
    return std::to_string(noteNumber) + ".mid";
}

void ScaleDegrees::FormCreate()
{
    tonicNote_ = NoTonic;
}

void ScaleDegrees::ComboBox1Change(int itemIndex)
{
    // One unsigned comparison: -1 (nothing selected) wraps to a huge value.
    const auto index = static_cast<unsigned>(itemIndex);
    if (index < KeyTonics.size())
        tonicNote_ = KeyTonics[index];
}

void ScaleDegrees::ButtonClick(int buttonNumber)
{
    // Button 0 becomes -1, wraps to a huge value and throws.
    const auto index = static_cast<unsigned>(buttonNumber - 1);
    if (index >= ButtonOffsets.size())
        throw std::out_of_range("no degree button " + std::to_string(buttonNumber));
    pressDegree(ButtonOffsets[index]);
}

void ScaleDegrees::pressDegree(std::int32_t offset)
{
    if (tonicNote_ == NoTonic)
        return;
    player_.setFileName(noteFileName(tonicNote_ + offset));
    player_.Open();
    player_.Play();
}
