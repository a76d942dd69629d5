// Bitmap converter: halves red and green of a Windows bitmap by its own
// header's geometry, without decoding it, as the file streams through a
// fixed-size buffer into a new file that replaces it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../platform/platform.h"
#include "recolour.h"

namespace {

// A little-endian field; bytes past the end of the file read as 0.
uint32_t field(const unsigned char* d, size_t size, uint64_t offset, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (offset + i < size ? d[offset + i] : 0);
  return v;
}

// The header fields the walks need; they all lie in the first 62 bytes.
struct header {
  uint64_t pixel_offset;
  uint32_t info_size;
  int64_t width, height;
  uint32_t bits, compression, colours_used;
  uint32_t red_mask, green_mask;  // as stored after the info header's first 40 bytes
};

const size_t header_bytes = 62;

header read_header(const unsigned char* d, size_t size) {
  return {field(d, size, 10, 4),
          field(d, size, 14, 4),
          static_cast<int32_t>(field(d, size, 18, 4)),
          static_cast<int32_t>(field(d, size, 22, 4)),
          field(d, size, 28, 2),
          field(d, size, 30, 4),
          field(d, size, 46, 4),
          field(d, size, 54, 4),
          field(d, size, 58, 4)};
}

// Where the headers end: after the info header and, behind a 40-byte one,
// the colour masks of bit-field compression (three, or four with alpha).
uint64_t headers_end(const header& h) {
  const uint64_t masks = h.compression == 3 ? 12 : h.compression == 6 ? 16 : 0;
  return std::max<uint64_t>(14 + uint64_t{h.info_size}, 54 + masks);
}

bool contiguous(uint32_t mask) {
  if (mask == 0) return false;
  while (!(mask & 1)) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

// The bits of a pixel that receive the bit above them when the red and the
// green field are each halved; the top bit of each field becomes 0.
uint32_t shifted_bits(uint32_t red, uint32_t green) {
  return (red >> 1 & red) | (green >> 1 & green);
}

// Halves the red and green fields of 16- or 32-bit pixels, v >> 1 within each
// field, keeping every other bit.
template <typename pixel>
void halve_fields(unsigned char* row, size_t pixels, uint32_t red, uint32_t green) {
  const uint32_t kept = ~(red | green), shifted = shifted_bits(red, green);
  for (size_t i = 0; i < pixels; ++i, row += sizeof(pixel)) {
    uint32_t v = field(row, sizeof(pixel), 0, sizeof(pixel));
    v = (v & kept) | (v >> 1 & shifted);
    for (size_t b = 0; b < sizeof(pixel); ++b) row[b] = static_cast<unsigned char>(v >> 8 * b);
  }
}

// The red and green masks of a 16- or 32-bit image: the stored bit fields, or
// the 5-5-5 layout of an uncompressed 16-bit one. False when they cannot be
// halved as fields.
bool colour_masks(const header& h, uint32_t& red, uint32_t& green) {
  if (h.compression == 0) {
    red = 0x7C00;
    green = 0x03E0;
    return true;
  }
  red = h.red_mask;
  green = h.green_mask;
  const uint64_t pixel_max = (uint64_t{1} << h.bits) - 1;
  return (h.compression == 3 || h.compression == 6) && contiguous(red) && contiguous(green) &&
         !(red & green) && red <= pixel_max && green <= pixel_max;
}

// What is halved in a bitmap: its pixels, one of four ways, or its palette.
enum class unit { bgr, bgra, fields16, fields32, palette };

struct walk {
  header h;
  unit what;
  uint32_t red, green;  // the fields of fields16 and fields32
};

// The walk for the bitmap whose first bytes (its whole header, or the whole
// file when it is shorter) are [d, d + size); false for a bitmap that is
// refused.
bool plan_walk(const unsigned char* d, size_t size, walk& w) {
  if (size < 2 || d[0] != 'B' || d[1] != 'M') return false;
  w.h = read_header(d, size);
  const header& h = w.h;
  // Smaller (OS/2 core) headers keep their fields elsewhere; pixel data that
  // started inside the headers would have them halved.
  if (h.info_size < 40 || h.pixel_offset < headers_end(h)) return false;
  switch (h.bits) {
    case 24:
      w.what = unit::bgr;
      return h.compression == 0;
    case 32:
      w.what = h.compression == 0 ? unit::bgra : unit::fields32;
      return h.compression == 0 || colour_masks(h, w.red, w.green);
    case 16:
      w.what = unit::fields16;
      return colour_masks(h, w.red, w.green);
    case 8:
    case 4:
    case 1: {
      // Run-length data (8-bit: 1, 4-bit: 2) holds indices too.
      const uint32_t rle = h.bits == 8 ? 1 : h.bits == 4 ? 2 : 0;
      w.what = unit::palette;
      return h.compression == 0 || (rle != 0 && h.compression == rle);
    }
    default:
      return false;
  }
}

// Halves `pixels` whole pixels at `p`, as the walk's kind of pixel asks.
void halve_pixels(const walk& w, unsigned char* p, size_t pixels) {
  switch (w.what) {
    case unit::bgr:
      return halve_bgr_pixels(p, pixels);
    case unit::bgra:
      return halve_bgra_pixels(p, pixels);
    case unit::fields16:
      return halve_fields<uint16_t>(p, pixels, w.red, w.green);
    case unit::fields32:
      return halve_fields<uint32_t>(p, pixels, w.red, w.green);
    case unit::palette:
      return;
  }
}

// The pixel rows' part of window_walk: every stored row, bottom-up or
// top-down alike, from the pixel-data offset on, each padded to 4 bytes.
size_t walk_rows(const walk& w, uint64_t base, unsigned char* d, size_t n) {
  const header& h = w.h;
  if (h.width <= 0 || h.height == 0) return n;
  const uint64_t pixel_bytes = h.bits / 8, width = static_cast<uint64_t>(h.width);
  const uint64_t row_bytes = (width * pixel_bytes + 3) & ~uint64_t{3};
  const uint64_t rows = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
  const uint64_t end = base + n;
  uint64_t r = base > h.pixel_offset ? (base - h.pixel_offset) / row_bytes : 0;
  for (; r < rows; ++r) {
    const uint64_t at = h.pixel_offset + r * row_bytes;
    if (at >= end) break;
    // Pixels that start before the window were halved in an earlier one.
    const uint64_t before = at >= base ? 0 : (base - at + pixel_bytes - 1) / pixel_bytes;
    if (before >= width) continue;
    const uint64_t first = at + before * pixel_bytes;
    const uint64_t inside = first < end ? (end - first) / pixel_bytes : 0;
    const uint64_t count = std::min(width - before, inside);
    halve_pixels(w, d + (first - base), static_cast<size_t>(count));
    const uint64_t next = first + count * pixel_bytes;
    if (count < width - before && next < end) return static_cast<size_t>(next - base);
  }
  return n;
}

// The palette's part of window_walk: green and red of the first palette
// entries, which end where the pixel data begins. Colours-used 0 means the
// whole palette.
size_t walk_palette(const walk& w, uint64_t base, unsigned char* d, size_t n) {
  const header& h = w.h;
  const uint64_t most = uint64_t{1} << h.bits;
  const uint64_t count = h.colours_used == 0 || h.colours_used > most ? most : h.colours_used;
  const uint64_t first = 14 + uint64_t{h.info_size};
  const uint64_t last = std::min(first + 4 * count, h.pixel_offset);  // where the entries end
  const uint64_t end = base + n;
  uint64_t at = base > first ? first + (base - first + 3) / 4 * 4 : first;
  for (; at + 4 <= last && at + 4 <= end; at += 4) {
    d[at - base + 1] = halve(d[at - base + 1]);
    d[at - base + 2] = halve(d[at - base + 2]);
  }
  return at + 4 <= last && at < end ? static_cast<size_t>(at - base) : n;
}

// Halves what the walk halves in the window [base, base + n) of the file,
// held at `d`: every pixel or palette entry that lies wholly inside it.
// Returns how many leading bytes of the window are final: all of them, or
// those before a pixel or entry that the window's end cuts, which a next
// window starting there halves whole. The last window of a file leaves a unit
// that the file's end cuts as it is.
size_t window_walk(const walk& w, uint64_t base, unsigned char* d, size_t n) {
  return w.what == unit::palette ? walk_palette(w, base, d, n) : walk_rows(w, base, d, n);
}

// Streams the rest of the bitmap from `in` to `out` through `buffer`, whose
// first `n` bytes hold the file's first bytes, halving it on the way.
// Returns 0 when the file cannot be read or the new one written.
int stream_walk(const walk& w, FILE* in, FILE* out, std::vector<unsigned char>& buffer, size_t n) {
  for (uint64_t base = 0;;) {
    const bool last = n < buffer.size();
    size_t done = window_walk(w, base, buffer.data(), n);
    if (last) done = n;
    if (fwrite(buffer.data(), 1, done, out) != done) return 0;
    if (last) return 1;
    std::memmove(buffer.data(), buffer.data() + done, n - done);
    base += done;
    n -= done;
    n += fread(buffer.data() + n, 1, buffer.size() - n, in);
    if (ferror(in)) return 0;
  }
}

}  // namespace

int halve_bmp_bytes(unsigned char* d, size_t size) {
  walk w = {};
  if (!plan_walk(d, size, w)) return 0;
  window_walk(w, 0, d, size);
  return 1;
}

namespace {

int halve_bmp(const char* path, size_t window, const new_file_step& step) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(open_regular_file(path), fclose);
  if (!in) return 0;
  // fread fills the buffer but at the end of the file (or on an error), so
  // the first read holds the whole header.
  std::vector<unsigned char> buffer(std::max(window, header_bytes));
  size_t n = fread(buffer.data(), 1, buffer.size(), in.get());
  walk w = {};
  if (ferror(in.get()) || !plan_walk(buffer.data(), n, w)) return 0;
  replacement out(path);
  int ok = out.stream() && stream_walk(w, in.get(), out.stream(), buffer, n);
  in.reset();  // Windows replaces no file that is still open
  return ok && (step ? step(out) : out.commit());
}

}  // namespace

// Memory that runs out fails this file alone; it is left as it was.
int halve_bmp_file(const char* path, size_t window, const new_file_step& step) {
  try {
    return halve_bmp(path, window, step);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

namespace {

// Where a bitmap's image lies in its bytes, for comparing it with another's.
struct image_layout {
  walk w;
  const unsigned char* d;
  size_t size;
  uint64_t rows, row_bytes, pixel_bits;  // pixel_bits: the bits of a row that hold pixels
  uint64_t palette_at, entries;          // the palette entries that the walk halves
};

// The layout of the bitmap `s`; false when it is none that the walks accept,
// has no pixels, holds run-length data (compared byte for byte only), or
// stores fewer than all its pixels.
bool lay_out(const std::string& s, image_layout& l) {
  l.d = reinterpret_cast<const unsigned char*>(s.data());
  l.size = s.size();
  if (!plan_walk(l.d, l.size, l.w)) return false;
  const header& h = l.w.h;
  if (h.width <= 0 || h.height == 0 || (l.w.what == unit::palette && h.compression != 0))
    return false;
  l.rows = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
  l.pixel_bits = static_cast<uint64_t>(h.width) * h.bits;
  l.row_bytes = (l.pixel_bits + 31) / 32 * 4;
  // The last row's padding holds no pixel and may be left out.
  if (h.pixel_offset > l.size) return false;
  const uint64_t room = l.size - h.pixel_offset;
  if (l.rows - 1 > room / l.row_bytes || (l.pixel_bits + 7) / 8 > room - (l.rows - 1) * l.row_bytes)
    return false;
  l.palette_at = 14 + uint64_t{h.info_size};
  l.entries = 0;
  if (l.w.what == unit::palette) {
    const uint64_t most = uint64_t{1} << h.bits;
    const uint64_t count = h.colours_used == 0 || h.colours_used > most ? most : h.colours_used;
    l.entries = std::min(count, (h.pixel_offset - l.palette_at) / 4);
  }
  return true;
}

// The bit fields of a bitmap with bit-field compression: red, green, blue,
// and alpha where its header or its compression has one; 0s without.
std::vector<uint32_t> masks_of(const image_layout& l) {
  const header& h = l.w.h;
  if (h.compression != 3 && h.compression != 6) return {};
  const bool alpha = h.compression == 6 || h.info_size >= 56;
  return {h.red_mask, h.green_mask, field(l.d, l.size, 62, 4),
          alpha ? field(l.d, l.size, 66, 4) : 0};
}

// Row `y` from the top of the image, wherever the bitmap stores it.
const unsigned char* row_at(const image_layout& l, uint64_t y) {
  const uint64_t stored = l.w.h.height < 0 ? y : l.rows - 1 - y;
  return l.d + l.w.h.pixel_offset + stored * l.row_bytes;
}

// Whether the bitmaps `a` and `b` hold the same image: the same size and kind
// of pixel, the same pixels (a palette's indices), and the same blue, green
// and red in each palette entry a pixel uses. Row padding, the bytes between
// the headers and the pixels, and header fields that do not change the image
// (its resolution, the file size, the reserved ones) are not compared.
bool same_image(const std::string& a_bytes, const std::string& b_bytes) {
  image_layout a, b;
  if (!lay_out(a_bytes, a) || !lay_out(b_bytes, b)) return false;
  const header &ha = a.w.h, &hb = b.w.h;
  if (ha.width != hb.width || a.rows != b.rows || ha.bits != hb.bits ||
      ha.compression != hb.compression || masks_of(a) != masks_of(b))
    return false;
  const uint64_t full = a.pixel_bits / 8;
  const unsigned last = 0xFF00u >> (a.pixel_bits % 8) & 0xFF;  // the pixel bits of a last part byte
  std::vector<bool> used(a.w.what == unit::palette ? size_t{1} << ha.bits : 0);
  for (uint64_t y = 0; y < a.rows; ++y) {
    const unsigned char *ra = row_at(a, y), *rb = row_at(b, y);
    if (std::memcmp(ra, rb, full) != 0 || (last && ((ra[full] ^ rb[full]) & last))) return false;
    if (used.empty()) continue;
    for (uint64_t bit = 0; bit < a.pixel_bits; bit += ha.bits)
      used[ra[bit / 8] >> (8 - ha.bits - bit % 8) & (used.size() - 1)] = true;
  }
  for (uint64_t i = 0; i < used.size(); ++i)
    if (used[i] && (i >= a.entries || i >= b.entries ||
                    std::memcmp(a.d + a.palette_at + 4 * i, b.d + b.palette_at + 4 * i, 3) != 0))
      return false;
  return true;
}

}  // namespace

int bmp_is_converted(const std::string& original, const std::string& converted) {
  try {
    std::string halved = original;
    if (!halve_bmp_bytes(reinterpret_cast<unsigned char*>(&halved[0]), halved.size())) return -1;
    return halved == converted || same_image(halved, converted);
  } catch (const std::bad_alloc&) {
    return -2;
  }
}
