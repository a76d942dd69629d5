// A scratch file for the fuzz targets that hand kelvor a path: the input is
// written to it, kelvor works on it, and it is read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The path of this process's scratch file, in a fresh directory under
/// $TMPDIR (or /tmp) that is removed when the process exits.
const std::string& scratch_path();

/// Writes `size` bytes to the scratch file, replacing it; aborts on failure.
void write_scratch(const uint8_t* data, size_t size);

/// The scratch file's bytes; aborts when it cannot be read.
std::vector<uint8_t> read_scratch();

/// The names in the scratch directory other than the scratch file itself.
std::vector<std::string> scratch_strays();
