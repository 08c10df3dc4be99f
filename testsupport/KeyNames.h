#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The key list's fifteen items, in list order, as the window's form stores
// them; tests compare what the widgets show against this one copy.
namespace keynames {

inline constexpr std::array<std::string_view, 15> Items{
    "Dó Maior - Nenhuma Alteração", "Sol Maior - 1 Sustenido",   "Ré Maior - 2 Sustenidos",
    "Lá Maior - 3 Sustenidos",      "Mi Maior - 4 Sustenidos",   "Si Maior - 5 Sustenidos",
    "Fá # Maior - 6 Sustenidos",    "Dó # Maior - 7 Sustenidos", "Fá Maior - 1 Bemol",
    "Si b Maior - 2 Bemóis",        "Mi b Maior - 3 Bemóis",     "Lá b Maior - 4 Bemóis",
    "Ré b Maior - 5 Bemóis",        "Sol b Maior - 6 Bemóis",    "Dó b Maior - 7 Bemóis",
};

// The items as UTF-32, as the toolkit-free completion logic holds them.
std::vector<std::u32string> utf32Items();

} // namespace keynames
