// A PNG file's chunks followed as its bytes pass on their way to the reader:
// each chunk's length, type and CRC, the bounds on the chunks that are read,
// and which chunks come through a conversion as they are.
#pragma once

#include <cstddef>
#include <cstdint>

/// The longest chunk but IDAT that is read: far above any real text, profile
/// or metadata chunk. libpng would take memory for whatever length a chunk
/// claims (and only warn about one over its own limit).
const uint32_t chunk_bound = uint32_t{16} << 20;

/// True when the 4 letters of `type` are `name`'s.
bool is_chunk_type(const uint8_t* type, const char* name);

/// True for a chunk that comes through a conversion byte for byte: every one
/// but IHDR, PLTE, tRNS, IDAT and IEND.
bool is_carried(const uint8_t* type);

/// Where the walk over a file's chunks is: it starts before the signature.
struct chunk_walk {
  uint64_t skip = 8;      // before the next field: the signature first
  uint8_t field[8] = {};  // the field being read: a chunk's length and type, or its CRC
  size_t field_size = 8, field_bytes = 0;
  uint8_t last[4] = {};  // the type of the chunk read last
  bool summed = false;   // its data is summed into `crc` (all but IDAT's)
  uint32_t crc = 0;
  bool damaged = false;       // its CRC is wrong (known once it is read)
  unsigned carried = 0;       // the carried chunks libpng is to hold by now
  unsigned transparency = 0;  // the tRNS chunks read, but damaged ones
  bool head_ready = false;    // a chunk's length and type are read, not taken up yet
};

/// Follows the `size` bytes at `data`, the file's next, up to their end or
/// to the end of a chunk's length and type, whichever comes first, and gives
/// the bytes it followed. At the end of a chunk's length and type,
/// `head_ready` is set, and take_up_chunk is to be called before the walk
/// goes on.
size_t follow_chunks(chunk_walk* walk, const uint8_t* data, size_t size);

/// A line that says why a file's chunks are refused ("tEXt: too many chunks").
struct chunk_problem {
  char text[64];
};

/// Takes up the chunk whose length and type the walk has just followed, with
/// `after` bytes of the file behind them: false, with the reason in
/// `problem`, when its length is longer than the file or the bound, or when
/// it is one that cannot be carried (unsafe to copy and not known to keep
/// its meaning), or one chunk too many. A length out of the PNG range and a
/// type that is none are left to libpng to report.
bool take_up_chunk(chunk_walk* walk, uint64_t after, chunk_problem* problem);
