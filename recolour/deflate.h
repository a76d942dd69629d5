// Compresses a PNG's filtered rows into one zlib stream, with libdeflate or a
// fast deflate (ISA-L's fastest level, or in a 32-bit program kelvor's own),
// whichever a sample of the rows shows to write them smaller (zlib too for a
// small image of filtered noise); the rows of a large image in slices that
// are compressed at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recolour.h"

struct libdeflate_compressor;

/// libdeflate's level for the image data. On five games' images (each row
/// keeping the filter its old file gave it, grey and palette image data kept
/// as it was) level 5 leaves two of them 0.04% and 1.9% larger than libpng's
/// own files; level 6 is 0.4% to 1.8% smaller than level 5 and leaves one
/// (22 screenshots) 1.0% larger, for up to 12% more time over a run, which
/// the grey and palette images kept as they were pay for; zlib's stream for
/// small images of filtered noise (deflate_rows) takes that one under
/// libpng's. Larger photo-like images mostly go to the fast deflate.
const int libdeflate_level = 6;

/// The bytes of filtered rows in each slice of a large image's rows (the last
/// slice holds the rest): rows of at least two slices are compressed slice by
/// slice. The slices depend on the size alone, so the stream is the same
/// whatever runs their tasks.
const size_t deflate_slice = size_t{8} << 20;

/// The room deflate_rows needs at `out` for `size` bytes of filtered rows.
size_t deflate_room(size_t size);

/// Compresses the `size` bytes of filtered rows at `rows`, rows of `row_bytes`
/// bytes with the filter type first (0 when they differ in length, as the
/// passes of an interlaced image do), into one zlib stream at `out`, which
/// has `room` bytes (deflate_room's figure is enough); `libdeflate` is the
/// libdeflate compressor to use for it. The slices of rows that the fast
/// deflate is chosen for are compressed as tasks of `runner`, each ended at a byte
/// boundary, and joined, with one Adler-32 for all the rows. Rows too few for
/// a sample that look like a photo's after its filters are compressed by
/// zlib as well, and its stream is taken where it is shorter. The stream's
/// size, or 0 when it does not fit. Throws nothing: memory it cannot have
/// only narrows the choice to libdeflate.
size_t deflate_rows(libdeflate_compressor* libdeflate, const uint8_t* rows, size_t size,
                    size_t row_bytes, uint8_t* out, size_t room,
                    const parallel_runner& runner = nullptr);

/// True when the fast deflate writes a sample of the rows (windows spread over them)
/// smaller than `libdeflate` does: the choice deflate_rows makes. Rows too
/// few for a sample, and memory that cannot be had, give false.
bool fast_writes_smaller(libdeflate_compressor* libdeflate, const uint8_t* rows, size_t size);

/// Clears the upper halves of the vector registers where the processor has
/// them (AVX), as code that uses them and does not clear them should be
/// followed; does nothing elsewhere.
void clear_vector_state();
