#pragma once

#include <stdexcept>

// Raised by the note player's Open (and by Play with nothing open). what() is
// the whole text the user sees: Portuguese and naming the note file, except
// the two fixed texts "No MCI device open" and "Unknown error code".
class EMCIDeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
