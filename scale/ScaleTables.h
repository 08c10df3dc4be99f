#pragma once

#include <array>
#include <cstdint>
#include <string>

// Chromatic note numbers: consecutive numbers are a semitone apart and 10 is
// the C that is the tonic of C major. 50 marks "no key chosen yet".
inline constexpr std::int32_t NoTonic = 50;

inline constexpr int KeyCount = 15;
inline constexpr int ButtonCount = 15;

// Tonic of each item of the key list, in list order (circle of fifths: 0 to 7
// sharps, then 1 to 7 flats). Every tonic lies in 5 (G) ... 16 (F#) so that
// every degree of every key stays inside the 36 note files.
inline constexpr std::array<std::int32_t, KeyCount> KeyTonics{
    10, // C
    5,  // G
    12, // D
    7,  // A
    14, // E
    9,  // B
    16, // F#
    11, // C#
    15, // F
    8,  // Bb
    13, // Eb
    6,  // Ab
    11, // Db
    16, // Gb
    9,  // Cb
};

// Semitone offset from the tonic of Button1 ... Button15. Button1..Button8
// are the scale from tonic to octave, Button9..Button12 its second to fifth
// an octave up, Button13..Button15 its fifth to seventh an octave down.
inline constexpr std::array<std::int32_t, ButtonCount> ButtonOffsets{
    0,  2,  4,  5,  7, 9, 11, 12, // Button1 .. Button8
    14, 16, 17, 19,               // Button9 .. Button12
    -5, -3, -1,                   // Button13 .. Button15
};

// "n.mid": the bare file name of a note, decimal with no leading zeros.
std::string noteFileName(std::int32_t noteNumber);
