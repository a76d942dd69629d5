// A PNG's image data read by kelvor itself: the zlib stream of its IDAT
// chunks inflated whole by libdeflate, and the filter of each row undone.
#pragma once

#include <cstddef>
#include <cstdint>

/// Inflates the zlib stream of `stream_size` bytes at `stream` into `out`,
/// which takes exactly `size` bytes. True only when the stream, all of it,
/// holds exactly `size` bytes and its Adler-32 is right, and its window (as
/// its header gives it) is deflate's largest or reaches back over all of
/// them, as zlib's reading asks. Throws nothing.
bool inflate_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size);

/// inflate_whole as zlib reads the stream (and so libpng): true only when
/// zlib inflates all of it to exactly `size` bytes with the right Adler-32.
/// Stricter than libdeflate, which takes some codes that zlib refuses; for
/// image data that is to be written again as it is. Throws nothing.
bool zlib_inflates_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size);

/// Undoes filter `type` (0 to 4) of the `n` bytes of a row at `in`, into
/// `out`: `above` is the row above, unfiltered (zeros above the first row),
/// and the `bpp` bytes before `out` and before `above` stand for the left
/// edge, zeros. `in` may be `out`.
void unfilter_row(int type, const uint8_t* in, const uint8_t* above, size_t n, size_t bpp,
                  uint8_t* out);
