// The tree of large images that the kill tests run kelvor over, and what
// must hold of it after a kill.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "fixtures.h"

struct kill_original {
  bytes data, converted;  // as laid out, and after one uninterrupted run
};
using kill_tree = std::map<std::string, kill_original>;

/// A few large images in mirrored directories: PNGs (one interlaced),
/// 24-bit bitmaps (one top-down) and an 8-bit one, with their converted
/// forms from an uninterrupted run.
kill_tree make_kill_tree();

/// Lays the images out as they were, with the list naming them.
void lay_out_kill_tree(const kill_tree& files);

/// One trial: a kill during a run of `mode` (made by `kill`), then a run of
/// that mode to the end and a restore. Every backup copy must be whole,
/// every file converted exactly once, and in the end every original back
/// byte for byte with no temporary file left.
void kill_trial(const kill_tree& files, const char* mode,
                const std::function<void(const char*)>& kill, const std::string& what);

/// A run of `mode` to its end; a crash or a sanitizer's report fails the test.
void run_to_end(const char* mode);

/// Fails the test when a temporary file (a name with ".kelvor") is left in
/// the tree.
void expect_no_temporary_file(const std::string& trial);
