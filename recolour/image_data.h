// A PNG's image data read by kelvor itself: the zlib stream of its IDAT
// chunks inflated whole by libdeflate, and the filter of each row undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

/// Inflates the zlib stream of `stream_size` bytes at `stream` into `out`,
/// which takes exactly `size` bytes. True only when the stream, all of it,
/// holds exactly `size` bytes and its Adler-32 is right, and its window (as
/// its header gives it) is deflate's largest or reaches back over all of
/// them, as zlib's reading asks. Throws nothing.
bool inflate_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size);

/// inflate_whole with ISA-L's inflater, a piece of `out` at a time, for a
/// reader that works on the bytes behind it: after each piece, `final_bytes`
/// is told how many bytes at the start of `out` are inflated and no longer
/// looked back at, so that it may change them (all `size` once the stream
/// has ended; they are right only if the call returns true, which it does
/// only where inflate_whole would). Throws nothing but what `final_bytes`
/// throws.
bool inflate_in_pieces(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size,
                       const std::function<void(size_t)>& final_bytes);

/// ISA-L's inflater has its assembly only in a 64-bit program; in a 32-bit
/// one its C code takes longer than libdeflate's whole inflate (about 9% of a
/// large texture's conversion, one worker or all), so there it is not used.
constexpr bool inflates_in_pieces_fast = sizeof(void*) == 8;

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
