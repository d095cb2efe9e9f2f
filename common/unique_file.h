// SPDX-License-Identifier: GPL-2.0-or-later
// The one owner of a stdio stream: closed once, when its owner goes. A
// caller that must see the close's result closes it itself, through release().
#pragma once

#include <cstdio>
#include <memory>

namespace common {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

} // namespace common
