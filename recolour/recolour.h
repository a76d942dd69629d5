// The two converters: each recolours one image file, halving the red and green
// of its pixels (or palette), and returns 1 on success, 0 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

class replacement;

/// What a converter does with the new file once it is written whole, in
/// place of committing it at once (null): the step may take the replacement
/// over, to commit it later. Its result is the converter's.
using new_file_step = std::function<int(replacement&)>;

/// Runs task(0) to task(n - 1), each once, in any order and on any threads
/// (the caller's among them), and returns once all have run. The driver gives
/// one that shares the tasks with its idle workers; a converter splits one
/// large image's work into such tasks, the same ones whoever runs them, and
/// none of them throws. Null runs them one after the other.
using parallel_runner = std::function<void(size_t n, const std::function<void(size_t)>& task)>;

/// Runs the tasks with `runner`, or one after the other when it is null.
inline void run_tasks(const parallel_runner& runner, size_t n,
                      const std::function<void(size_t)>& task) {
  if (runner)
    runner(n, task);
  else
    for (size_t i = 0; i < n; ++i) task(i);
}

/// The buffers of a large image kept for the next one converted on the same
/// thread: the system clears every page of a fresh buffer when it is first
/// written, hundreds of megabytes for each large texture. Empty at first.
struct image_buffers {
  std::unique_ptr<unsigned char, void (*)(void*)> rows{nullptr, free}, packed{nullptr, free};
  size_t rows_size = 0, packed_size = 0;
};

/// The memory `buffers` hold.
inline uint64_t held_by(const image_buffers& buffers) {
  return uint64_t{buffers.rows_size} + buffers.packed_size;
}

/// The memory halve_png_file holds at once to compress the image data of the
/// PNG at `path` whole: its filtered rows and the room for their compressed
/// form, as its header gives them; 0 when it has no PNG header to read (it
/// is then converted, or refused, in little memory).
uint64_t png_whole_need(const char* path);

/// What halve_png_file lets an image hold to be compressed whole when its
/// caller has no budget of its own: the most kelvor's workers ever share.
const uint64_t png_default_whole_limit = uint64_t{1} << 30;

/// Decodes the PNG file at `path`, halves red and green, and encodes it back.
/// On failure the file is left exactly as it was, and libpng's error line
/// ("libpng error: ...\n") is appended to `errors`, or written to standard
/// error when `errors` is null.
/// The image data of the new file is compressed whole (libdeflate or ISA-L,
/// whichever writes a sample of it smaller) when that needs at most
/// `whole_limit` bytes of memory (png_whole_need) and they can be had, and by
/// libpng with zlib as the rows come otherwise, in little memory. Every other
/// chunk comes through where it was, byte for byte but for the colours of a
/// palette or suggested palette (red and green halved) and an RGB image's
/// transparency key; whatever follows IEND stays as it was. `runner` runs the
/// tasks that the compression of a large image's data is split into; the new
/// file is the same whatever runs them. With `buffers`, an image compressed
/// whole takes the buffers kept there when they are large enough and hold at
/// most `whole_limit` (it frees them otherwise) and leaves its own there; the
/// new file is the same as with fresh ones.
int halve_png_file(const char* path, std::string* errors = nullptr,
                   uint64_t whole_limit = png_default_whole_limit,
                   const new_file_step& step = nullptr, const parallel_runner& runner = nullptr,
                   image_buffers* buffers = nullptr);

/// The buffer a bitmap is read through.
const size_t bmp_window = size_t{1} << 18;

/// Halves the bitmap file at `path`: it is read through a buffer of `window`
/// bytes (at least 62) and written, halved, to a new file that replaces it.
/// On failure (a refused bitmap too) the file is left exactly as it was.
/// Tests pass small windows, so that pixels straddle many of them.
int halve_bmp_file(const char* path, size_t window = bmp_window,
                   const new_file_step& step = nullptr);

/// The bitmap edit on the bytes of a whole file: the same result as
/// halve_bmp_file, with no byte outside [data, data + size) touched.
int halve_bmp_bytes(unsigned char* data, size_t size);

/// Whether the image file `converted` (its bytes) is exactly what converting
/// the file `original` gives: the same header, palette, transparency and
/// pixels (its bytes may differ: another encoder may have written it). A
/// bitmap holds the same image when it has the same size, kind of pixel and
/// pixels (a palette's indices, and the colours of the entries they use),
/// whatever its header's size, row order and padding, or where its pixels
/// start; run-length data, and a bitmap stored short, only byte for byte.
/// 1 when it is, 0 when it is not (or is no image), -1 when `original` is no
/// image that kelvor converts, -2 when that cannot be told (no memory for it).
int png_is_converted(const std::string& original, const std::string& converted);
int bmp_is_converted(const std::string& original, const std::string& converted);

/// The halving rule for one channel value.
inline unsigned char halve(unsigned char v) { return static_cast<unsigned char>(v >> 1); }

/// Halves red and green of `pixels` 8-bit pixels at `p`, in PNG order (red,
/// green, blue, and alpha) or in bitmap order (blue, green, red, and a byte).
void halve_rgb_pixels(unsigned char* p, size_t pixels);
void halve_rgba_pixels(unsigned char* p, size_t pixels);
void halve_bgr_pixels(unsigned char* p, size_t pixels);
void halve_bgra_pixels(unsigned char* p, size_t pixels);
