/*
 * Converts the key names from UTF-8 to UTF-32, one string per item in list order.
 */
#include "KeyNames.h"

namespace keynames {

namespace {

// The items are plain UTF-8 text of one- and two-byte sequences.
std::u32string decode(std::string_view utf8)
{
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(lead);
        } else {
            // Steps past the second byte as well. C3 B3 gives 3 shifted left by 6, plus 33 hex,
            // which is F3, the letter ó.
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out.push_back(static_cast<char32_t>((lead & 0x1Fu) << 6 | (next & 0x3Fu)));
        }
    }
    return out;
}

} // namespace

std::vector<std::u32string> utf32Items()
{
    std::vector<std::u32string> items;
    for (const std::string_view item : Items)
        items.push_back(decode(item));
    return items;
}

} // namespace keynames
