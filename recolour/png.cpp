// PNG converter: libpng reads the header, palette and transparency and
// kelvor the image data (inflated whole and unfiltered by image_data.h;
// libpng decodes the rows of interlaced images and of those too large to be
// held whole), red and green are halved row by row, and the image is encoded
// into a new file that replaces the old one, its image data compressed whole
// (deflate.h), every other chunk kept as it passed (chunks.h) and written
// back where it was.
// The only file that includes <png.h>.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "../platform/platform.h"
#include "chunks.h"
#include "deflate.h"
#include "filter.h"
#include "image_data.h"
#include "recolour.h"

namespace {

void ignore_warning(png_structp, png_const_charp) {}

// The line libpng's own error handler would print for this call, kept for the
// caller instead. libpng's messages are at most about 200 characters.
struct error_line {
  char text[512];
};

// Adds the line libpng's error handler would print for `message`.
void note_error(error_line* line, const char* message) {
  size_t used = strlen(line->text);
  snprintf(line->text + used, sizeof line->text - used, "libpng error: %s\n", message);
}

// Keeps libpng's error line and jumps back to the setjmp of the failing phase.
void keep_error(png_structp png, png_const_charp message) {
  note_error(static_cast<error_line*>(png_get_error_ptr(png)), message ? message : "undefined");
  png_longjmp(png, 1);
}

// With a transparent-colour key, a halved opaque pixel could come to equal
// the key and vanish. A key whose red is in the upper half of its range can
// never be the result of halving, so transparent pixels are given that one.
png_color_16 rekeyed(const png_color_16& key, int depth) {
  png_color_16 out = key;
  out.red = static_cast<png_uint_16>((1u << (depth - 1)) + (key.red >> 1));
  out.green = static_cast<png_uint_16>(key.green >> 1);
  return out;
}

// The transparent-colour key an RGB image had when it was read, if any: the
// row step looks for it while the record already holds the new one.
struct original_key {
  int known;
  png_color_16 key;
};

// The transparent-colour key of an RGB image, when it has one in range.
const png_color_16* rgb_key(png_structp png, png_infop info) {
  png_color_16p key = nullptr;
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB ||
      !png_get_tRNS(png, info, nullptr, nullptr, &key) || !key)
    return nullptr;
  unsigned most = (1u << png_get_bit_depth(png, info)) - 1;
  if (key->red > most || key->green > most || key->blue > most) return nullptr;
  return key;
}

unsigned sample(png_const_bytep p, int depth) { return depth == 8 ? p[0] : p[0] << 8 | p[1]; }

void set_sample(png_bytep p, int depth, unsigned v) {
  if (depth == 16) *p++ = static_cast<png_byte>(v >> 8);
  *p = static_cast<png_byte>(v);
}

// Halves red and green sample by sample: for 16-bit rows, and for rows whose
// transparent pixels get the new key instead.
void halve_samples(png_bytep p, png_uint_32 width, int channels, int depth,
                   const png_color_16* key) {
  const int n = depth / 8;
  png_color_16 to = key ? rekeyed(*key, depth) : png_color_16{};
  for (png_uint_32 i = 0; i < width; ++i, p += channels * n) {
    unsigned r = sample(p, depth), g = sample(p + n, depth);
    if (key && r == key->red && g == key->green && sample(p + 2 * n, depth) == key->blue) {
      set_sample(p, depth, to.red);
      set_sample(p + n, depth, to.green);
    } else {
      set_sample(p, depth, r >> 1);
      set_sample(p + n, depth, g >> 1);
    }
  }
}

// Halves red and green of a decoded row of `width` pixels. Grey rows have no
// red and green of their own; palette rows hold indices only.
void halve_row(png_bytep row, png_uint_32 width, int color_type, int depth,
               const original_key* original) {
  int channels;
  if (color_type == PNG_COLOR_TYPE_RGB)
    channels = 3;
  else if (color_type == PNG_COLOR_TYPE_RGB_ALPHA)
    channels = 4;
  else
    return;
  const png_color_16* key = original->known ? &original->key : nullptr;
  if (depth == 8 && !key)
    (channels == 3 ? halve_rgb_pixels : halve_rgba_pixels)(row, width);
  else
    halve_samples(row, width, channels, depth, key);
}

// The row step libpng calls for every row it decodes (for every reduced row
// of each pass of an interlaced image, so each pixel is halved once).
void halve_rg_row(png_structp png, png_row_infop row_info, png_bytep row) {
  if (!png || !row_info) return;
  halve_row(row, row_info->width, row_info->color_type, row_info->bit_depth,
            static_cast<const original_key*>(png_get_user_transform_ptr(png)));
}

struct taken_data;

// Reads the file for libpng and follows its chunks as they pass (chunk_walk),
// so that a chunk that claims more bytes than the rest of the file holds, or
// more than the bound, fails before memory is taken for it, and every chunk
// but the image data is kept, whole and in its order, for the new file.
// (IDAT data is read piece by piece, into no memory of its size.) With
// `taken`, it takes the image data of an image to be compressed whole as it
// comes (taken_data).
struct chunk_reader {
  FILE* file;
  uint64_t left;             // the bytes of the file not read yet
  png_infop info = nullptr;  // what libpng reads of the chunks
  chunk_walk walk{};
  taken_data* taken = nullptr;
  const std::string* bytes = nullptr;  // read from memory instead, `left` bytes before its end
};

// Keeps the image's key for the row step and gives the kept tRNS the key
// that the row step gives the transparent pixels.
void rekey_transparency(png_structp png, png_infop info, chunk_reader* reader,
                        original_key* original) {
  const png_color_16* key = rgb_key(png, info);
  if (!key) return;
  *original = {1, *key};
  png_color_16 to = rekeyed(*key, png_get_bit_depth(png, info));
  png_byte data[6];
  png_save_uint_16(data, to.red);
  png_save_uint_16(data + 2, to.green);
  png_save_uint_16(data + 4, to.blue);
  rewrite_kept_chunk(&reader->walk, "tRNS", data, sizeof data);
}

bool take_image_data(png_structp png, chunk_reader* reader);
size_t give_in_place_of_image_data(taken_data* taken, png_bytep data, size_t size);

// What libpng reads in place of the image data that kelvor takes: a zlib
// stream that holds nothing.
const png_byte empty_stream[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

// Fails when the chunk read last, unless damaged, is a PLTE or tRNS that
// libpng drops (out of place, a second one, one that the image's kind
// forbids): the image could not be read as it will be shown.
void check_kept(png_structp png, chunk_reader* reader) {
  const chunk_walk& walk = reader->walk;
  bool lost = false;
  if (!walk.damaged && is_chunk_type(walk.last, "PLTE"))
    lost = !png_get_valid(png, reader->info, PNG_INFO_PLTE);
  if (!walk.damaged && is_chunk_type(walk.last, "tRNS"))
    lost = lost || !png_get_valid(png, reader->info, PNG_INFO_tRNS) || walk.transparency > 1;
  if (!lost) return;
  char message[64];
  snprintf(message, sizeof message, "%.4s: chunk could not be kept",
           reinterpret_cast<const char*>(walk.last));
  png_error(png, message);
}

// libpng's read function.
void read_chunks(png_structp png, png_bytep data, size_t size) {
  auto* reader = static_cast<chunk_reader*>(png_get_io_ptr(png));
  const size_t given = reader->taken ? give_in_place_of_image_data(reader->taken, data, size) : 0;
  if (reader->bytes) {
    if (reader->left < size - given) png_error(png, "Read Error");
    memcpy(data + given, reader->bytes->data() + (reader->bytes->size() - reader->left),
           size - given);
  } else if (fread(data + given, 1, size - given, reader->file) != size - given) {
    png_error(png, "Read Error");
  }
  reader->left -= std::min<uint64_t>(reader->left, size - given);
  for (size_t at = 0; at < size;) {
    at += follow_chunks(&reader->walk, data + at, size - at);
    if (reader->walk.head_ready) {
      check_kept(png, reader);  // the chunk before is in libpng's hands now
      take_up_chunk(&reader->walk, reader->left + (size - at));
    }
    if (reader->walk.problem.text[0]) png_error(png, reader->walk.problem.text);
    // libpng reads each chunk's length and type on their own, and here the
    // first IDAT's: the chunk it gets is the empty stream's.
    if (reader->taken && at >= 8 && at == size && is_chunk_type(reader->walk.last, "IDAT") &&
        take_image_data(png, reader)) {
      png_save_uint_32(data + size - 8, sizeof empty_stream);
      reader->walk.skip = sizeof empty_stream;
    }
  }
}

// Reads the image's chunks up to its pixels into `info`, sets up the row step
// and rekeys the transparency. Only trivially destructible locals here:
// libpng's errors longjmp back to the setjmp below.
int read_head(png_structp png, png_infop info, chunk_reader* reader, original_key* original) {
  if (setjmp(png_jmpbuf(png))) return 0;
  reader->info = info;
  png_set_read_fn(png, reader, read_chunks);
  png_set_user_transform_info(png, original, 0, 0);
  png_set_read_user_transform_fn(png, halve_rg_row);
  // libpng reads IHDR, PLTE, tRNS and the image data, and passes over every
  // other chunk unread: the reader keeps them.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  png_read_update_info(png, info);
  rekey_transparency(png, info, reader, original);
  return 1;
}

// The size of the IDAT chunks: larger than libpng's 8 KiB, whose 12 bytes of
// chunk overhead each would cost 0.15% of the file, and still bounded.
const size_t idat_chunk_size = size_t{1} << 20;

// The rows of pass `pass` of an image, and the bytes of each without its
// filter-type byte. An image that is not interlaced has pass 0 alone; a pass
// with no pixels has no rows.
struct pass_rows {
  png_uint_32 count;
  uint64_t bytes;
};

// What the size of an image's rows depends on.
struct image_shape {
  png_uint_32 width, height;
  unsigned pixel_bits;
  bool interlaced;
};

image_shape shape_of(png_structp png, png_infop info) {
  return {png_get_image_width(png, info), png_get_image_height(png, info),
          unsigned{png_get_channels(png, info)} * png_get_bit_depth(png, info),
          png_get_interlace_type(png, info) != PNG_INTERLACE_NONE};
}

pass_rows rows_of_pass(const image_shape& image, int pass) {
  png_uint_32 width = image.width, height = image.height;
  if (image.interlaced) {
    width = PNG_PASS_COLS(width, pass);
    height = PNG_PASS_ROWS(height, pass);
  } else if (pass > 0) {
    return {0, 0};
  }
  if (!width || !height) return {0, 0};
  return {height, (uint64_t{width} * image.pixel_bits + 7) / 8};
}

// The bytes libpng hands to zlib for an image: each row of each pass with
// its filter-type byte in front.
uint64_t filtered_size(const image_shape& image) {
  uint64_t size = 0;
  for (int pass = 0; pass < 7; ++pass) {
    pass_rows rows = rows_of_pass(image, pass);
    size += rows.count * (rows.bytes + 1);
  }
  return size;
}

// The filters libpng's writer may choose from for the image.
unsigned filters_for(png_structp png, png_infop info) {
  return allowed_filters(png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE,
                         png_get_bit_depth(png, info), png_get_image_width(png, info),
                         png_get_image_height(png, info), png_get_rowbytes(png, info));
}

// The bytes `bpp` of zero in front of each line stand for the left edge.
const size_t edge = 8;

// The image data of the new file made whole: each row is filtered as it is
// decoded, into `rows`, and once all are there they are compressed in one go
// into `packed`.
struct whole_image {
  std::unique_ptr<png_byte, void (*)(void*)> rows{nullptr, free}, packed{nullptr, free};
  size_t size = 0, packed_room = 0;
  // The bytes of each filtered row, its filter type first; 0 when the rows
  // differ in length (the passes of an interlaced image).
  size_t row_bytes = 0;
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor{
      nullptr, libdeflate_free_compressor};
  // The row being decoded and the one above it, unfiltered; for image data
  // that kelvor reads, the same two as they were before halving too.
  std::vector<uint8_t> lines[4];
  const parallel_runner* runner = nullptr;  // runs the tasks of the compression
  size_t kept = 0;  // the bytes of the old image data in `packed`, when it is kept as it was
  image_buffers* buffers = nullptr;  // kept from the image before, and for the next
  // The bytes at `rows` and at `packed`, `size` and `packed_room` or more:
  // the image uses no more than those, whatever buffers it took.
  size_t rows_held = 0, packed_held = 0;
};

// The memory an image of `filtered` bytes of filtered rows takes to be
// compressed whole: the rows and the room for their compressed form.
uint64_t need_for(uint64_t filtered) {
  if (filtered > SIZE_MAX / 2) return UINT64_MAX;
  return filtered + deflate_room(static_cast<size_t>(filtered));
}

// True when `size` bytes of image data (or of its rows) are a large image's:
// at least two slices, which are worth sharing among threads. Its buffers'
// pages are cleared on many cores, its rows refiltered behind the inflater,
// and its IDAT chunks' CRCs taken on many threads apart from their reading
// and writing (a 170 MB stream's took a hundredth of a second on one core); a
// smaller image's CRCs are taken as each chunk goes by, while it is still in
// the cache.
bool is_large(size_t size) { return size >= 2 * deflate_slice; }

// Writes to every page of a buffer of `size` bytes at `p` that is as large
// as two slices, in slices, as tasks of `runner`: the system clears each fresh
// page when it is first written, and so does that on many cores at once
// rather than on the one that fills the buffer.
void clear_pages(png_byte* p, size_t size, const parallel_runner& runner) {
  if (!is_large(size)) return;
  const size_t page = 4096;
  run_tasks(runner, (size + deflate_slice - 1) / deflate_slice, [&](size_t i) {
    const size_t from = i * deflate_slice, to = std::min(size, from + deflate_slice);
    for (size_t at = from; at < to; at += page) p[at] = 0;
  });
}

// Takes the buffers kept in whole->buffers when they hold `size` bytes of
// rows and `packed_room` bytes, and at most `whole_limit` together; frees
// them otherwise. True when taken.
bool take_kept(whole_image* whole, size_t size, uint64_t whole_limit) {
  image_buffers* kept = whole->buffers;
  if (!kept) return false;
  if (kept->rows && kept->packed && kept->rows_size >= size &&
      kept->packed_size >= whole->packed_room && held_by(*kept) <= whole_limit) {
    whole->rows = std::move(kept->rows);
    whole->packed = std::move(kept->packed);
    whole->rows_held = kept->rows_size;
    whole->packed_held = kept->packed_size;
    *kept = image_buffers{};
    return true;
  }
  *kept = image_buffers{};  // freed before fresh ones are taken
  return false;
}

// Leaves the buffers of `whole`, if it took any, in whole->buffers for the
// next image.
void keep_buffers(whole_image* whole) {
  if (!whole->buffers || !whole->rows || !whole->packed) return;
  image_buffers* kept = whole->buffers;
  kept->rows = std::move(whole->rows);
  kept->packed = std::move(whole->packed);
  kept->rows_size = whole->rows_held;
  kept->packed_size = whole->packed_held;
}

// Takes the memory `whole` needs for an image of `size` filtered bytes and
// rows of `row_bytes`, holding at most `whole_limit`; false, with nothing
// held, when it cannot be had.
bool hold_whole(whole_image* whole, size_t row_bytes, size_t size, uint64_t whole_limit) {
  try {
    for (std::vector<uint8_t>& line : whole->lines) line.assign(edge + row_bytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  whole->size = size;
  whole->compressor.reset(libdeflate_alloc_compressor(libdeflate_level));
  if (whole->compressor) {
    whole->packed_room = deflate_room(size);
    if (take_kept(whole, size, whole_limit)) return true;
    whole->rows_held = size;
    whole->packed_held = whole->packed_room;
    whole->rows.reset(static_cast<png_byte*>(allocate_large(size)));
    whole->packed.reset(static_cast<png_byte*>(allocate_large(whole->packed_room)));
  }
  if (whole->rows && whole->packed) {
    clear_pages(whole->rows.get(), size, *whole->runner);
    clear_pages(whole->packed.get(), whole->packed_room, *whole->runner);
    return true;
  }
  const parallel_runner* runner = whole->runner;
  image_buffers* buffers = whole->buffers;
  *whole = whole_image{};
  whole->runner = runner;
  whole->buffers = buffers;
  return false;
}

// Decodes the rows pass by pass (each pass's rows as they are stored) and
// filters each into `whole` as it comes, while it is still in the cache.
// Only trivially destructible locals here: libpng's errors longjmp back to
// the setjmp below.
int filter_image(png_structp read, png_infop info, whole_image* whole) {
  if (setjmp(png_jmpbuf(read))) return 0;
  const size_t bpp = (size_t{png_get_channels(read, info)} * png_get_bit_depth(read, info) + 7) / 8;
  const unsigned filters = filters_for(read, info);
  const image_shape image = shape_of(read, info);
  png_byte* out = whole->rows.get();
  for (int pass = 0; pass < 7; ++pass) {
    pass_rows rows = rows_of_pass(image, pass);
    const size_t n = static_cast<size_t>(rows.bytes);
    uint8_t *line = whole->lines[0].data() + edge, *above = whole->lines[1].data() + edge;
    std::fill(above, above + n, 0);  // the first row of a pass has none above
    int chosen = filter_none;        // the row above's filter: the guess for the next one
    for (png_uint_32 y = 0; y < rows.count; ++y, out += 1 + n) {
      png_read_row(read, line, nullptr);
      chosen = filter_row(line, above, n, bpp, filters, out + 1, chosen);
      out[0] = static_cast<png_byte>(chosen);
      std::swap(line, above);
    }
  }
  png_read_end(read, info);
  whole->row_bytes = image.interlaced ? 0 : static_cast<size_t>(rows_of_pass(image, 0).bytes) + 1;
  return 1;
}

// Writes `size` bytes into the new file; false, with libpng's line for it,
// when that fails.
bool put(FILE* out, const void* data, size_t size, error_line* error) {
  if (fwrite(data, 1, size, out) == size) return true;
  note_error(error, "Write Error");
  return false;
}

// Writes the signature and the chunks before the image data.
bool write_head(const chunk_walk& walk, FILE* out, error_line* error) {
  static const png_byte signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (!put(out, signature, sizeof signature, error)) return false;
  if (write_kept_chunks(walk, true, out)) return true;
  note_error(error, "Write Error");
  return false;
}

// Writes the chunks after the image data, and whatever follows IEND in the
// old file, byte for byte: data that another program appended is its own.
bool write_tail(const chunk_walk& walk, FILE* in, FILE* out, error_line* error) {
  if (!write_kept_chunks(walk, false, out)) {
    note_error(error, "Write Error");
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), in)) > 0;)
    if (!put(out, buffer.data(), n, error)) return false;
  if (!ferror(in)) return true;
  note_error(error, "Read Error");
  return false;
}

// The CRC of an IDAT chunk whose data is the `n` bytes at `data`.
// libdeflate's CRC-32 (folded with the processor's carry-less multiply)
// takes a fraction of zlib's time on hundreds of megabytes.
uint32_t idat_crc(const png_byte* data, size_t n) {
  return static_cast<uint32_t>(libdeflate_crc32(libdeflate_crc32(0, "IDAT", 4), data, n));
}

// The CRC of each of the `chunks` IDAT chunks of the `size` bytes of image
// data at `data` (idat_chunk_size each, the last the rest), in `crcs`, as
// tasks of `runner`.
void idat_crcs(const png_byte* data, size_t size, size_t chunks, uint32_t* crcs,
               const parallel_runner& runner) {
  const size_t per_task = 8;
  run_tasks(runner, (chunks + per_task - 1) / per_task, [&](size_t t) {
    for (size_t c = t * per_task; c < std::min(chunks, (t + 1) * per_task); ++c) {
      const size_t at = c * idat_chunk_size;
      crcs[c] = idat_crc(data + at, std::min(idat_chunk_size, size - at));
    }
  });
}

// The IDAT chunks after which the new file goes on to disk as it is written
// (start_writing_out): its flush, which the run waits for, then finds a 170 MB
// texture's image data mostly on disk rather than all of it still to write.
const size_t written_out_every = 32;

// Compresses the rows whole, or takes the image data kept as it was, and
// writes it as IDAT chunks. deflate_rows neither throws nor longjmps.
int write_image_data(whole_image* whole, FILE* out, error_line* error) {
  const size_t size = whole->kept ? whole->kept
                                  : deflate_rows(whole->compressor.get(), whole->rows.get(),
                                                 whole->size, whole->row_bytes, whole->packed.get(),
                                                 whole->packed_room, *whole->runner);
  if (!size) {
    note_error(error, "image data does not compress");
    return 0;
  }
  const size_t chunks = (size + idat_chunk_size - 1) / idat_chunk_size;
  const bool large = is_large(size);
  std::unique_ptr<uint32_t[]> crcs;
  if (large) {
    crcs.reset(new uint32_t[chunks]);
    idat_crcs(whole->packed.get(), size, chunks, crcs.get(), *whole->runner);
  }
  for (size_t c = 0, at = 0; c < chunks; ++c, at += idat_chunk_size) {
    size_t n = std::min(idat_chunk_size, size - at);
    png_byte head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'}, crc[4];
    png_save_uint_32(head, static_cast<png_uint_32>(n));
    png_save_uint_32(crc, crcs ? crcs[c] : idat_crc(whole->packed.get() + at, n));
    if (!put(out, head, 8, error) || !put(out, whole->packed.get() + at, n, error) ||
        !put(out, crc, 4, error))
      return 0;
    // The last chunks of a large image go too: its flush waits for no more.
    const bool goes_out = (c + 1) % written_out_every == 0 || (c + 1 == chunks && large);
    if (goes_out && !start_writing_out(out)) {
      note_error(error, "Write Error");
      return 0;
    }
  }
  return 1;
}

// An IDAT chunk whose CRC is checked once the run is read: its data's place
// among the image data taken, its length, and the CRC the file gives it.
struct idat_check {
  size_t at;
  png_uint_32 length, crc;
};

// The image data of an image that is compressed whole and not interlaced,
// read by kelvor instead of libpng: when the first IDAT chunk's length and
// type pass, the read function reads the whole run of IDAT chunks that they
// start into the buffer that will hold the image data compressed, and gives
// libpng in their place one IDAT chunk of an empty zlib stream, followed by
// the chunk after the run. libpng reads and checks every other chunk as
// ever. Each IDAT chunk's CRC is checked as it is read, or, for a large
// image's chunks of at least checked_after bytes, after the run on many
// threads (taken_crcs_hold), before the inflate begins.
struct taken_data {
  png_infop info;
  uint64_t whole_limit;
  whole_image* whole;
  bool started = false;               // the run is being read, or has been
  size_t size = 0;                    // the bytes of image data taken
  png_byte in_place[8 + 4 + 8] = {};  // the empty stream, its CRC, the next chunk's head
  size_t given = 0, to_give = 0;
  std::unique_ptr<idat_check, void (*)(void*)> checks{nullptr, free};  // the chunks to check
  size_t check_count = 0, check_room = 0;
};

// The chunks whose CRCs are checked after the run: at most one record for
// each 512 bytes of image data.
const png_uint_32 checked_after = 512;

// Keeps the chunk of `length` bytes at `at` among the image data taken, with
// the CRC the file gives it, to be checked after the run; false when it is
// to be checked now (a small image or chunk, or no memory for its record).
// Allocates with malloc: it runs inside libpng's reading, which may longjmp.
bool check_after(taken_data* taken, size_t at, png_uint_32 length, png_uint_32 crc) {
  if (!is_large(taken->whole->size) || length < checked_after) return false;
  if (taken->check_count == taken->check_room) {
    const size_t room = std::max<size_t>(64, 2 * taken->check_room);
    void* grown = realloc(taken->checks.get(), room * sizeof(idat_check));
    if (!grown) return false;
    taken->checks.release();
    taken->checks.reset(static_cast<idat_check*>(grown));
    taken->check_room = room;
  }
  taken->checks.get()[taken->check_count++] = {at, length, crc};
  return true;
}

// True when every chunk kept by check_after has the CRC the file gives it,
// checked as tasks of `runner`.
bool taken_crcs_hold(const taken_data& taken, const parallel_runner& runner) {
  const size_t per_task = 128;
  const idat_check* checks = taken.checks.get();
  const png_byte* data = taken.whole->packed.get();
  std::atomic<bool> hold{true};
  run_tasks(runner, (taken.check_count + per_task - 1) / per_task, [&](size_t t) {
    const size_t to = std::min(taken.check_count, (t + 1) * per_task);
    for (size_t i = t * per_task; i < to; ++i)
      if (checks[i].crc != idat_crc(data + checks[i].at, checks[i].length)) hold = false;
  });
  return hold;
}

bool take_image_data(png_structp png, chunk_reader* reader) {
  taken_data* taken = reader->taken;
  const image_shape image = shape_of(png, taken->info);
  const uint64_t size = filtered_size(image);
  if (taken->started || image.interlaced || need_for(size) > taken->whole_limit ||
      !hold_whole(taken->whole, png_get_rowbytes(png, taken->info), static_cast<size_t>(size),
                  taken->whole_limit))
    return false;
  taken->started = true;
  whole_image* whole = taken->whole;
  png_byte head[8];
  memcpy(head, reader->walk.field, sizeof head);
  auto read = [&](png_byte* to, size_t n) {
    if (fread(to, 1, n, reader->file) != n) png_error(png, "Read Error");
    reader->left -= std::min<uint64_t>(reader->left, n);
  };
  do {
    const png_uint_32 length = png_get_uint_32(head);
    if (length > PNG_UINT_31_MAX || length > whole->packed_room - taken->size)
      png_error(png, "image data larger than its room");
    png_byte* data = whole->packed.get() + taken->size;
    png_byte crc[4];
    read(data, length);
    read(crc, sizeof crc);
    if (!check_after(taken, taken->size, length, png_get_uint_32(crc)) &&
        png_get_uint_32(crc) != idat_crc(data, length))
      png_error(png, "IDAT: CRC error");
    taken->size += length;
    read(head, sizeof head);
  } while (memcmp(head + 4, "IDAT", 4) == 0);
  png_byte* in_place = taken->in_place;
  memcpy(in_place, empty_stream, sizeof empty_stream);
  png_save_uint_32(in_place + 8, libdeflate_crc32(libdeflate_crc32(0, "IDAT", 4), empty_stream,
                                                  sizeof empty_stream));
  memcpy(in_place + 12, head, sizeof head);
  taken->to_give = sizeof taken->in_place;
  return true;
}

size_t give_in_place_of_image_data(taken_data* taken, png_bytep data, size_t size) {
  const size_t n = std::min(size, taken->to_give - taken->given);
  memcpy(data, taken->in_place + taken->given, n);
  taken->given += n;
  return n;
}

// Reads the chunks after the image data into `info`. Only trivially
// destructible locals here: libpng's errors longjmp back to the setjmp below.
int read_end(png_structp read, png_infop info) {
  if (setjmp(png_jmpbuf(read))) return 0;
  png_read_end(read, info);
  return 1;
}

// What refilter_row needs of the image, and the lines it keeps from one row
// to the next.
struct refilter_state {
  png_uint_32 width;
  int color_type, depth;
  size_t n, bpp;  // the bytes of a row without its filter byte, and of a pixel
  unsigned filters;
  png_byte last_byte_bits;  // the bits of a row's last byte that hold pixels
  const original_key* original;
  // The row being made and the one above it, halved, and the same two as
  // they were before halving.
  uint8_t *line, *above, *old_line, *old_above;
  int chosen;  // the row above's filter: the guess for the next one
};

// Makes the filtered row at `row` (its filter byte first), in place, the new
// file's: its filter undone, red and green halved (the bits that pad a row
// to a whole byte cleared, as libpng leaves them), and filtered again with
// the filter the old file gave it, or as filter_image filters the rows
// libpng decodes where libpng would not give it that one. False when its
// filter type is none.
bool refilter_row(refilter_state& r, png_byte* row) {
  if (row[0] >= filter_count) return false;
  unfilter_row(row[0], row + 1, r.old_above, r.n, r.bpp, r.old_line);
  memcpy(r.line, r.old_line, r.n);
  r.line[r.n - 1] &= r.last_byte_bits;
  halve_row(r.line, r.width, r.color_type, r.depth, r.original);
  if (r.filters >> row[0] & 1) {
    r.chosen = row[0];
    apply_filter(r.chosen, r.line, r.above, r.n, r.bpp, row + 1);
  } else {
    r.chosen = filter_row(r.line, r.above, r.n, r.bpp, r.filters, row + 1, r.chosen);
  }
  row[0] = static_cast<png_byte>(r.chosen);
  std::swap(r.line, r.above);
  std::swap(r.old_line, r.old_above);
  return true;
}

// Inflates the `taken` bytes at `stream` into the `count` rows of `r.n + 1`
// bytes at `rows` and refilters each (refilter_row) as two tasks of
// `runner`: whichever begins first inflates, a piece at a time, and the other
// refilters the rows behind it, so that on two threads the one runs while the
// other does. On one thread the first inflates them all and the second
// refilters them. False as refilter_taken's.
bool inflate_and_refilter(const png_byte* stream, size_t taken, png_byte* rows, size_t count,
                          refilter_state& r, const parallel_runner& runner) {
  const size_t row_size = r.n + 1;
  std::mutex lock;
  std::condition_variable more;
  size_t final_bytes = 0;  // of the rows, inflated and no longer read by the inflater
  bool ended = false, inflated = false, refiltered = true;
  std::atomic<int> begun{0};
  run_tasks(runner, 2, [&](size_t) {
    if (begun.fetch_add(1) == 0) {
      const bool whole = inflate_in_pieces(stream, taken, rows, count * row_size, [&](size_t n) {
        std::lock_guard<std::mutex> held(lock);
        final_bytes = n;
        more.notify_one();
      });
      std::lock_guard<std::mutex> held(lock);
      ended = true;
      inflated = whole;
      more.notify_one();
      return;
    }
    for (size_t y = 0; y < count;) {
      size_t ready;
      {
        std::unique_lock<std::mutex> held(lock);
        more.wait(held, [&] { return ended || final_bytes >= (y + 1) * row_size; });
        if (ended && !inflated) return;
        ready = final_bytes / row_size;
      }
      for (; y < ready; ++y)
        if (!refilter_row(r, rows + y * row_size)) {
          refiltered = false;
          return;
        }
    }
  });
  return inflated && refiltered;
}

// Inflates the `taken` bytes of image data into whole->rows and makes each
// row, in place, the new file's (refilter_row). The old file's encoder may
// have chosen each filter by the compressed size, which libpng's rule only
// guesses at, and halving seldom changes which is best: on a game's textures
// that is 2% smaller than libpng's rule, and spares the choice. So too for
// image data left unfiltered throughout: on the sprites of four games,
// unfiltered again is 1% to 10% smaller than libpng's rule. The rows of a
// large image are refiltered behind its inflater, on two threads where the
// runner has them (in a 64-bit program: inflates_in_pieces_fast). A grey
// or palette image, whose samples halving leaves as they are, keeps the
// image data it had (whole->kept): a copy, not a new compression. False
// when the image data does not inflate to exactly the rows, or a row's
// filter type is none: libpng's reading then says why.
bool refilter_taken(png_structp read, png_infop info, whole_image* whole, size_t taken) {
  png_byte* rows = whole->rows.get();
  const png_byte* stream = whole->packed.get();
  const int color_type = png_get_color_type(read, info), depth = png_get_bit_depth(read, info);
  const image_shape image = shape_of(read, info);
  const pass_rows count = rows_of_pass(image, 0);
  const size_t n = static_cast<size_t>(count.bytes), bpp = (image.pixel_bits + 7) / 8;
  const unsigned spare_bits =
      static_cast<unsigned>((n * 8 - uint64_t{image.width} * image.pixel_bits));
  refilter_state r = {image.width,
                      color_type,
                      depth,
                      n,
                      bpp,
                      filters_for(read, info),
                      static_cast<png_byte>(0xFF << spare_bits),
                      static_cast<const original_key*>(png_get_user_transform_ptr(read)),
                      whole->lines[0].data() + edge,
                      whole->lines[1].data() + edge,
                      whole->lines[2].data() + edge,
                      whole->lines[3].data() + edge,
                      filter_none};
  whole->row_bytes = n + 1;
  // Image data to be kept must be what zlib reads, as libpng will read it; a
  // stream only libdeflate reads is compressed again.
  if ((!(color_type & PNG_COLOR_MASK_COLOR) || color_type == PNG_COLOR_TYPE_PALETTE) &&
      zlib_inflates_whole(stream, taken, rows, whole->size)) {
    // A palette image's indices and a grey image's samples are not changed
    // by halving: its image data, checked above, is kept byte for byte.
    for (png_uint_32 y = 0; y < count.count; ++y)
      if (rows[y * (n + 1)] >= filter_count) return false;
    whole->kept = taken;
    return true;
  }
  if (inflates_in_pieces_fast && is_large(whole->size))
    return inflate_and_refilter(stream, taken, rows, count.count, r, *whole->runner);
  if (!inflate_whole(stream, taken, rows, whole->size)) return false;
  for (png_uint_32 y = 0; y < count.count; ++y, rows += n + 1)
    if (!refilter_row(r, rows)) return false;
  return true;
}

// Writes the image data of the image into `out`, compressed whole, and reads
// the chunks after it. The rows are those libpng decodes (filter_image) or,
// with `taken`, those of the image data kelvor took (refilter_taken): 1
// written, 0 failed, -1 when the image data taken (an IDAT chunk's CRC among
// them), or the chunks after it, could not be read (libpng's reading then
// says why).
int encode_whole(png_structp read, png_infop info, FILE* out, error_line* error, whole_image* whole,
                 const taken_data* taken) {
  int ok;
  if (taken)
    ok = read_end(read, info) && taken_crcs_hold(*taken, *whole->runner) &&
                 refilter_taken(read, info, whole, taken->size)
             ? 1
             : -1;
  else
    ok = filter_image(read, info, whole);
  return ok > 0 ? write_image_data(whole, out, error) : ok;
}

// The new file is flushed when it is committed.
void flush_nothing(png_structp) {}

// libpng's writer's output on its way into the new file: its IDAT chunks
// alone pass; the signature and every other chunk are the walk's to write.
struct image_data_only {
  FILE* out;
  uint64_t skip = 8;      // the bytes left of the signature, or of a chunk's data and CRC
  bool passing = false;   // they are an IDAT chunk's
  png_byte head[8] = {};  // a chunk's length and type, as they come
  size_t head_bytes = 0;
};

// The write function of libpng's writer.
void write_image_data_only(png_structp png, png_bytep data, size_t size) {
  auto* to = static_cast<image_data_only*>(png_get_io_ptr(png));
  while (size) {
    size_t n;
    if (to->skip) {
      n = static_cast<size_t>(std::min<uint64_t>(to->skip, size));
      if (to->passing && fwrite(data, 1, n, to->out) != n) png_error(png, "Write Error");
      to->skip -= n;
    } else {
      n = std::min(sizeof to->head - to->head_bytes, size);
      memcpy(to->head + to->head_bytes, data, n);
      to->head_bytes += n;
      if (to->head_bytes == sizeof to->head) {
        to->head_bytes = 0;
        to->passing = memcmp(to->head + 4, "IDAT", 4) == 0;
        to->skip = uint64_t{png_get_uint_32(to->head)} + 4;
        if (to->passing && fwrite(to->head, 1, sizeof to->head, to->out) != sizeof to->head)
          png_error(png, "Write Error");
      }
    }
    data += n, size -= n;
  }
}

// Decodes the pixels row by row (pass by pass, each pass's rows as they are
// stored) and has libpng encode each row as it comes, at its defaults, with
// zlib: in little memory. Errors of either structure longjmp back here.
int copy_rows(png_structp read, png_infop info, png_structp write, image_data_only* out,
              png_bytep row) {
  if (setjmp(png_jmpbuf(read))) return 0;
  if (setjmp(png_jmpbuf(write))) return 0;
  png_set_write_fn(write, out, write_image_data_only, flush_nothing);
  png_write_info(write, info);
  const image_shape image = shape_of(read, info);
  for (int pass = 0; pass < 7; ++pass)
    for (png_uint_32 y = 0, count = rows_of_pass(image, pass).count; y < count; ++y) {
      png_read_row(read, row, nullptr);
      png_write_row(write, row);
    }
  png_read_end(read, info);
  png_write_end(write, info);
  return 1;
}

// Writes the image data of the image into `out` as libpng writes it at its
// defaults, and reads the chunks after it.
int encode_streamed(png_structp read, png_infop info, FILE* out, error_line* error) {
  std::vector<png_byte> row(png_get_rowbytes(read, info));
  png_structp write =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error, keep_error, ignore_warning);
  if (!write) return 0;
  image_data_only to = {out};
  int ok = copy_rows(read, info, write, &to, row.data());
  png_destroy_write_struct(&write, nullptr);
  return ok;
}

// Writes the image data of the image, as its rows are decoded, into `out`,
// and reads the chunks after it: compressed whole, in `whole`, when that needs
// at most `whole_limit` bytes of memory and they can be had, else as libpng
// writes it.
int encode(png_structp read, png_infop info, FILE* out, error_line* error, uint64_t whole_limit,
           whole_image* whole) {
  uint64_t size = filtered_size(shape_of(read, info));
  if (need_for(size) <= whole_limit &&
      hold_whole(whole, png_get_rowbytes(read, info), static_cast<size_t>(size), whole_limit))
    return encode_whole(read, info, out, error, whole, nullptr);
  return encode_streamed(read, info, out, error);
}

// libpng's read structure and its record, destroyed together.
struct read_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~read_structs() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The whole conversion; libpng's error line, if any, is left in `error`.
// With `take`, kelvor reads the image data of an image compressed whole
// (taken_data); -1 when that reading failed, but not for a read error: the
// file is then to be converted as libpng reads it, which fails it with
// libpng's message, or converts it where only kelvor's reading could not.
// `runner` runs the tasks of the image data's compression.
int convert(const char* path, error_line* error, uint64_t whole_limit, const new_file_step& step,
            const parallel_runner& runner, image_buffers* buffers, bool take) {
  // A larger read buffer than stdio's own 4 KiB: fewer system calls. (The
  // output keeps stdio's, so that a full disk shows as libpng's write error.)
  std::vector<char> in_buffer(1 << 16);
  std::unique_ptr<FILE, int (*)(FILE*)> in(open_regular_file(path), fclose);
  if (!in) return 0;
  setvbuf(in.get(), in_buffer.data(), _IOFBF, in_buffer.size());
  chunk_reader reader = {in.get(), file_size(path)};
  read_structs read;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, keep_error, ignore_warning);
  read.info = read.png ? png_create_info_struct(read.png) : nullptr;
  if (!read.info) return 0;
  whole_image whole;
  whole.runner = &runner;
  whole.buffers = buffers;
  const std::unique_ptr<whole_image, void (*)(whole_image*)> kept_after(&whole, keep_buffers);
  taken_data taken = {read.info, whole_limit, &whole};
  if (take) reader.taken = &taken;
  original_key original = {};
  if (!read_head(read.png, read.info, &reader, &original))
    return taken.started && !ferror(in.get()) ? -1 : 0;
  replacement out(path);
  int ok = !out.stream() || !write_head(reader.walk, out.stream(), error) ? 0
           : taken.started ? encode_whole(read.png, read.info, out.stream(), error, &whole, &taken)
                           : encode(read.png, read.info, out.stream(), error, whole_limit, &whole);
  if (ok > 0) ok = write_tail(reader.walk, in.get(), out.stream(), error);
  if (ok < 0 && ferror(in.get())) ok = 0;
  in.reset();  // Windows replaces no file that is still open
  return ok > 0 ? (step ? step(out) : out.commit()) : ok;
}

int halve_png(const char* path, error_line* error, uint64_t whole_limit, const new_file_step& step,
              const parallel_runner& runner, image_buffers* buffers) {
  int ok = convert(path, error, whole_limit, step, runner, buffers, true);
  if (ok >= 0) return ok;
  error->text[0] = '\0';
  return convert(path, error, whole_limit, step, runner, buffers, false);
}

// True when the two records hold the same header, palette and transparency.
bool same_head(png_structp a, png_infop ai, png_structp b, png_infop bi) {
  png_uint_32 aw, ah, bw, bh;
  int ad, at, al, bd, bt, bl;
  png_get_IHDR(a, ai, &aw, &ah, &ad, &at, &al, nullptr, nullptr);
  png_get_IHDR(b, bi, &bw, &bh, &bd, &bt, &bl, nullptr, nullptr);
  if (aw != bw || ah != bh || ad != bd || at != bt || al != bl ||
      png_get_rowbytes(a, ai) != png_get_rowbytes(b, bi))
    return false;
  png_colorp ap = nullptr, bp = nullptr;
  int an = 0, bn = 0;
  if (png_get_PLTE(a, ai, &ap, &an) != png_get_PLTE(b, bi, &bp, &bn) || an != bn ||
      (an && memcmp(ap, bp, sizeof(png_color) * static_cast<size_t>(an)) != 0))
    return false;
  png_bytep aa = nullptr, ba = nullptr;
  png_color_16p ak = nullptr, bk = nullptr;
  if (png_get_tRNS(a, ai, &aa, &an, &ak) != png_get_tRNS(b, bi, &ba, &bn, &bk)) return false;
  if (!png_get_valid(a, ai, PNG_INFO_tRNS)) return true;
  if (at == PNG_COLOR_TYPE_PALETTE) return an == bn && memcmp(aa, ba, static_cast<size_t>(an)) == 0;
  return ak && bk && ak->red == bk->red && ak->green == bk->green && ak->blue == bk->blue &&
         ak->gray == bk->gray;
}

// Gives the record of an image read by read_head the palette and the
// transparency key that converting it writes. Only trivially destructible
// locals here: libpng's errors longjmp back to the setjmp below.
int halve_head(png_structp png, png_infop info, const original_key* key) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_colorp palette;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries)) {
    png_color halved[PNG_MAX_PALETTE_LENGTH];
    for (int i = 0; i < entries && i < PNG_MAX_PALETTE_LENGTH; ++i)
      halved[i] = {halve(palette[i].red), halve(palette[i].green), palette[i].blue};
    png_set_PLTE(png, info, halved, entries);
  }
  if (key->known) {
    png_color_16 to = rekeyed(key->key, png_get_bit_depth(png, info));
    png_set_tRNS(png, info, nullptr, 0, &to);
  }
  return 1;
}

// libpng's read function for an image in memory.
void read_memory(png_structp png, png_bytep data, size_t size) {
  auto* from = static_cast<chunk_reader*>(png_get_io_ptr(png));
  if (from->left < size) png_error(png, "Read Error");
  memcpy(data, from->bytes->data() + (from->bytes->size() - from->left), size);
  from->left -= size;
}

// Reads the header of the image in memory at `from` as it is, with no step
// of its own. Only trivially destructible locals here: libpng's errors
// longjmp back to the setjmp below.
int read_plain_head(png_structp png, png_infop info, chunk_reader* from) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_set_read_fn(png, from, read_memory);
  png_set_chunk_malloc_max(png, chunk_bound);
  png_read_info(png, info);
  png_read_update_info(png, info);
  return 1;
}

// Compares the rows of both images, pass by pass: 1 when every one is the
// same, 0 at the first that is not or when `b`'s cannot be read, -1 when
// `a`'s cannot. Errors of either structure longjmp here.
int same_rows(png_structp a, png_infop ai, png_structp b, png_bytep row_a, png_bytep row_b,
              size_t size) {
  if (setjmp(png_jmpbuf(a))) return -1;
  if (setjmp(png_jmpbuf(b))) return 0;
  const image_shape image = shape_of(a, ai);
  for (int pass = 0; pass < 7; ++pass)
    for (png_uint_32 y = 0, count = rows_of_pass(image, pass).count; y < count; ++y) {
      png_read_row(a, row_a, nullptr);
      png_read_row(b, row_b, nullptr);
      if (memcmp(row_a, row_b, size) != 0) return 0;
    }
  return 1;
}

int png_compare(const std::string& original, const std::string& converted) {
  error_line error = {};
  chunk_reader reader = {nullptr, original.size()}, other = {nullptr, converted.size()};
  reader.bytes = &original;
  other.bytes = &converted;
  read_structs was, now;
  was.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, keep_error, ignore_warning);
  was.info = was.png ? png_create_info_struct(was.png) : nullptr;
  now.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, keep_error, ignore_warning);
  now.info = now.png ? png_create_info_struct(now.png) : nullptr;
  if (!was.info || !now.info) return -2;
  original_key key = {};
  if (!read_head(was.png, was.info, &reader, &key) || !halve_head(was.png, was.info, &key))
    return -1;
  if (!read_plain_head(now.png, now.info, &other) ||
      !same_head(was.png, was.info, now.png, now.info))
    return 0;
  size_t size = png_get_rowbytes(was.png, was.info);
  std::vector<png_byte> rows(2 * size);
  return same_rows(was.png, was.info, now.png, rows.data(), rows.data() + size, size);
}

}  // namespace

int png_is_converted(const std::string& original, const std::string& converted) {
  try {
    return png_compare(original, converted);
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

uint64_t png_whole_need(const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(open_regular_file(path), fclose);
  png_byte head[8 + 8 + 13];  // the signature and the header chunk's length, type and data
  if (!in || fread(head, 1, sizeof head, in.get()) != sizeof head || png_sig_cmp(head, 0, 8) != 0 ||
      memcmp(head + 12, "IHDR", 4) != 0)
    return 0;
  const png_byte depth = head[24], colour = head[25];
  const unsigned channels = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE ? 1
                            : colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                            : colour == PNG_COLOR_TYPE_RGB                                    ? 3
                            : colour == PNG_COLOR_TYPE_RGB_ALPHA                              ? 4
                                                                                              : 0;
  return need_for(filtered_size(
      {png_get_uint_32(head + 16), png_get_uint_32(head + 20), channels * depth, head[28] != 0}));
}

int halve_png_file(const char* path, std::string* errors, uint64_t whole_limit,
                   const new_file_step& step, const parallel_runner& runner,
                   image_buffers* buffers) {
  error_line error = {};
  int ok;
  try {
    ok = halve_png(path, &error, whole_limit, step, runner, buffers);
  } catch (const std::bad_alloc&) {
    ok = 0;  // memory that runs out fails this file alone; it is left as it was
  }
  if (errors)
    errors->append(error.text);
  else
    fputs(error.text, stderr);
  return ok;
}
