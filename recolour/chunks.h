// A PNG file's chunks followed as its bytes pass on their way to the reader:
// each chunk's length, type and CRC, the bounds on the chunks that are read,
// which chunks come through a conversion, and each one but the image data
// kept whole, in its order, to be written into the new file where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

/// The longest chunk but IDAT that is read: far above any real text, profile
/// or metadata chunk.
const uint32_t chunk_bound = uint32_t{16} << 20;

/// True when the 4 letters of `type` are `name`'s.
bool is_chunk_type(const uint8_t* type, const char* name);

/// A line that says why a file's chunks are refused ("tEXt: too many chunks").
struct chunk_problem {
  char text[64];
};

/// Where the walk over a file's chunks is: it starts before the signature.
struct chunk_walk {
  uint64_t skip = 8;      // before the next field: the signature first
  uint8_t field[8] = {};  // the field being read: a chunk's length and type, or its CRC
  size_t field_size = 8, field_bytes = 0;
  uint8_t last[4] = {};  // the type of the chunk read last
  bool summed = false;   // its data is summed into `crc` (all but IDAT's)
  uint32_t crc = 0;
  bool damaged = false;       // its CRC is wrong (known once it is read)
  unsigned carried = 0;       // the chunks read but IHDR, PLTE, tRNS, IDAT and IEND
  unsigned transparency = 0;  // the tRNS chunks read, but damaged ones
  bool head_ready = false;    // a chunk's length and type are read, not taken up yet
  // Every chunk read but IDAT, whole (length, type, data and CRC), in order;
  // the chunk being read is the last, filled as its bytes pass.
  std::vector<std::vector<uint8_t>> kept;
  bool keeping = false;             // the chunk being read is the last of `kept`
  size_t image_data_at = SIZE_MAX;  // where in `kept` the run of IDAT chunks stood
  chunk_problem problem = {};       // why the file is refused, once it is
};

/// Follows the `size` bytes at `data`, the file's next, up to their end, to
/// the end of a chunk's length and type, or to a chunk that makes the file
/// refused, whichever comes first, and gives the bytes it followed. At the
/// end of a chunk's length and type `head_ready` is set, and take_up_chunk
/// is to be called before the walk goes on; a refused file has its reason in
/// `problem`.
/// A PLTE's colours and an sPLT's have red and green halved as they are
/// kept; a damaged PLTE, tRNS or sPLT, and an sPLT that holds no whole
/// entries, make the file refused (they could be neither changed nor kept as
/// they are).
size_t follow_chunks(chunk_walk* walk, const uint8_t* data, size_t size);

/// Takes up the chunk whose length and type the walk has just followed, with
/// `after` bytes of the file behind them: false, with the reason in
/// `problem`, when its length is longer than the file or the bound, when it
/// is one that cannot come through (unsafe to copy and not known to keep its
/// meaning), one chunk too many, one for which there is no memory, or image
/// data after other chunks that followed image data. A length out of the
/// PNG range and a type that is none are left to libpng to report.
bool take_up_chunk(chunk_walk* walk, uint64_t after);

/// Gives the last kept chunk of `type` the `size` bytes at `data` in place of
/// its own, when it has as many (the CRC made anew).
void rewrite_kept_chunk(chunk_walk* walk, const char* type, const uint8_t* data, size_t size);

/// Writes the kept chunks before the run of IDAT chunks, or those after it,
/// into `out`; false when a write fails.
bool write_kept_chunks(const chunk_walk& walk, bool before_image_data, FILE* out);
