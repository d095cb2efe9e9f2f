// SPDX-License-Identifier: GPL-2.0-or-later
// Words as a shell reads them back, and text made safe to print on a
// terminal: shared by every program that shows a command or a kernel name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// One word as the shell takes it back unchanged: plain words as they are,
// others in single quotes; a word holding control characters (or bytes
// that are not UTF-8) in $'...' with each such byte escaped, so that
// printing it never drives the terminal.
std::string shell_word(std::string_view word);

// The words joined by spaces, each quoted as shell_word does.
std::string shell_line(const std::vector<std::string>& words);

// The text with each control character (and each byte that is not UTF-8)
// replaced by its $'...' escape (\e, \n, \x01...), everything else as it is.
std::string visible(std::string_view text);

} // namespace common
