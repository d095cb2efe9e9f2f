// SPDX-License-Identifier: GPL-2.0-or-later
// How a made machine moves its counters: by writing in place.
//
// The programs keep each counter file open from their first sample on and
// read it again from offset 0, as sysfs answers a fresh value at every such
// read. A test therefore never replaces a counter file by another (a
// rename, a file removed and made again, a layer put in front of the
// machine): the program would go on reading the file it opened. It writes
// the new text into the same file in one write, at offset 0, padded with
// trailing white space to the old text's length, so that a reader at any
// moment sees a whole number, the old or the new (the counter files' syntax
// allows white space after the number). A zone that is gone is one whose
// file holds nothing: a read of it finds no counter, as a read of a removed
// zone's file fails.
#pragma once

#include <string>
#include <vector>

namespace test_kit {

// Writes `text` over the file at `path` in place, as above; the file is
// made when it is not there. False when it cannot be written.
bool write_in_place(const std::string& path, const std::string& text);

// Empties the file at `path` in place: it holds no counter now.
bool empty_in_place(const std::string& path);

// Layers whose counters move at a point of the test: the files of the
// `after` layers (absolute roots) replace, in place, the same files of the
// machine's `layers`. The machine's files that will move are copied into
// `root` (an empty directory of the caller's, which must outlive the run),
// which is put in front of the layers, and move() writes each file of
// `after` over its copy. A file that `after` adds is made at the move.
// move() also puts the after layers in front, as the fakes read their
// tables afresh (a register table of an after layer is merged over the
// machine's, one register at a time).
class MovedLayers {
public:
    MovedLayers(const std::string& root, std::vector<std::string> layers, std::vector<std::string> after);

    // The machine's layers, the copies in front.
    const std::vector<std::string>& layers() const { return layers_; }
    // Writes every file of the after layers into place, and puts the after
    // layers in front of the seam's layers.
    bool move() const;

private:
    struct Moved {
        std::string copy; // beneath root
        std::string text; // its text once moved
    };
    std::vector<std::string> layers_;
    std::vector<std::string> after_;
    std::vector<Moved> moved_;
};

} // namespace test_kit
