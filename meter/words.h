// SPDX-License-Identifier: GPL-2.0-or-later
// Words of kernel text files, taken as "%255s" takes them: white space (as
// the C locale's isspace has it) skipped, the word bounded by its field.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>

namespace meter {

// What the text held: no word, a word that fit its field, or one cut at it
// (what did not fit is left unread).
enum class Word { none, whole, cut };

template <std::size_t N>
Word first_word(const char* text, std::array<char, N>& word)
{
    static_assert(N > 1);
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)) != 0)
        ++text;
    std::size_t len = 0;
    Word result = Word::whole;
    while (text[len] != '\0' && std::isspace(static_cast<unsigned char>(text[len])) == 0) {
        if (len + 1 == N) {
            result = Word::cut;
            break;
        }
        word[len] = text[len];
        ++len;
    }
    word[len] = '\0';
    return len == 0 ? Word::none : result;
}

} // namespace meter
