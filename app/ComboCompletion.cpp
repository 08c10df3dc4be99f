#include "ComboCompletion.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Latin-1 letters folded to lower case without their accents, so that "re" finds
// "Ré Maior" and "ALTERACAO" finds "Alteração". Letters without a base letter (æ, ð, ø,
// þ, ß) only lose their case; × and ÷ stay as they are.
constexpr std::array<char32_t, 64> latin1Fold = {
    U'a', U'a', U'a', U'a', U'a', U'a', U'æ', U'c', // À Á Â Ã Ä Å Æ Ç
    U'e', U'e', U'e', U'e', U'i', U'i', U'i', U'i', // È É Ê Ë Ì Í Î Ï
    U'ð', U'n', U'o', U'o', U'o', U'o', U'o', U'×', // Ð Ñ Ò Ó Ô Õ Ö ×
    U'ø', U'u', U'u', U'u', U'u', U'y', U'þ', U'ß', // Ø Ù Ú Û Ü Ý Þ ß
    U'a', U'a', U'a', U'a', U'a', U'a', U'æ', U'c', // à á â ã ä å æ ç
    U'e', U'e', U'e', U'e', U'i', U'i', U'i', U'i', // è é ê ë ì í î ï
    U'ð', U'n', U'o', U'o', U'o', U'o', U'o', U'÷', // ð ñ ò ó ô õ ö ÷
    U'ø', U'u', U'u', U'u', U'u', U'y', U'þ', U'y', // ø ù ú û ü ý þ ÿ
};

char32_t fold(char32_t c)
{
    if (c >= U'A' && c <= U'Z')
        return c - U'A' + U'a';
    if (c >= 0xC0 && c <= 0xFF)
        return latin1Fold[c - 0xC0];
    return c;
}

} // namespace

ComboCompletion::ComboCompletion(std::vector<std::u32string> items) : items_(std::move(items))
{}

void ComboCompletion::setItems(std::vector<std::u32string> items)
{
    items_ = std::move(items);
    if (index_ >= static_cast<int>(items_.size()))
        index_ = -1;
}

void ComboCompletion::setText(std::u32string text)
{
    const std::size_t end = text.size();
    field_ = {std::move(text), end, 0, end};
    index_ = -1;
}

void ComboCompletion::setField(ComboField field)
{
    const std::size_t size = field.text.size();
    field.selStart = std::min(field.selStart, size);
    field.selLength = std::min(field.selLength, size - field.selStart);
    const std::size_t selEnd = field.selStart + field.selLength;
    if (field.selLength == 0)
        field.selStart = field.caret = std::min(field.caret, size);
    else if (field.caret != field.selStart)
        field.caret = selEnd;
    field_ = std::move(field);
}

void ComboCompletion::setIndex(int item)
{
    index_ = item >= 0 && item < static_cast<int>(items_.size()) ? item : -1;
}

bool ComboCompletion::editField(ComboField field)
{
    const bool changed = field.text != field_.text;
    setField(std::move(field));
    if (changed)
        index_ = -1;
    return changed;
}

bool ComboCompletion::type(char32_t c)
{
    // The search text ends at the highlight: a highlighted rest is what completion offered,
    // and typing over it means the user wants something else.
    std::u32string typed =
        field_.selLength > 0 ? field_.text.substr(0, field_.selStart) : field_.text;
    typed += c;

    if (const int found = find(typed); found >= 0) {
        const bool changed = found != index_;
        index_ = found;
        const std::size_t typedLength = typed.size();
        field_.text = std::move(typed);
        field_.text +=
            std::u32string_view(items_[static_cast<std::size_t>(found)]).substr(typedLength);
        field_.selStart = typedLength;
        field_.selLength = field_.text.size() - typedLength;
        field_.caret = field_.text.size();
        return changed;
    }

    const std::size_t at = field_.selLength > 0 ? field_.selStart : field_.caret;
    field_.text.replace(at, field_.selLength, 1, c);
    field_.selStart = field_.caret = at + 1;
    field_.selLength = 0;
    index_ = -1;
    return true;
}

bool ComboCompletion::backspace()
{
    if (field_.selLength > 0) {
        field_.text.erase(field_.selStart, field_.selLength);
        field_.caret = field_.selStart;
        field_.selLength = 0;
        index_ = -1;
    } else if (field_.caret > 0) {
        field_.text.erase(field_.caret - 1, 1);
        field_.selStart = --field_.caret;
        index_ = -1;
    }
    return true;
}

bool ComboCompletion::deleteForward()
{
    if (field_.selLength > 0) {
        field_.text.erase(field_.selStart, field_.selLength);
        field_.caret = field_.selStart;
        field_.selLength = 0;
    } else if (field_.caret < field_.text.size()) {
        field_.text.erase(field_.caret, 1);
    } else {
        return false;
    }
    index_ = -1;
    return true;
}

bool ComboCompletion::moveUp()
{
    if (items_.empty())
        return false;
    const int target = std::max(index_ - 1, 0);
    if (target == index_)
        return false;
    select(target);
    return true;
}

bool ComboCompletion::moveDown()
{
    if (items_.empty())
        return false;
    const int target = std::min(index_ + 1, static_cast<int>(items_.size()) - 1);
    if (target == index_)
        return false;
    select(target);
    return true;
}

bool ComboCompletion::click(int item)
{
    if (item < 0 || item >= static_cast<int>(items_.size()))
        return false;
    select(item);
    return true;
}

bool ComboCompletion::beginsWith(std::u32string_view item, std::u32string_view typed)
{
    return typed.size() <= item.size()
           && std::equal(typed.begin(), typed.end(), item.begin(),
                         [](char32_t a, char32_t b) { return fold(a) == fold(b); });
}

int ComboCompletion::find(std::u32string_view typed) const
{
    const auto it = std::find_if(items_.begin(), items_.end(), [typed](const std::u32string& item) {
        return beginsWith(item, typed);
    });
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void ComboCompletion::select(int item)
{
    // The list copies the item into the field and highlights all of it, so that typing next
    // starts a fresh search.
    index_ = item;
    field_.text = items_[static_cast<std::size_t>(item)];
    field_.selStart = 0;
    field_.selLength = field_.text.size();
    field_.caret = field_.text.size();
}
