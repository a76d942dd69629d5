// A PNG file's chunks followed as its bytes pass, and kept to be written
// into the new file (chunks.h).
#include "chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "recolour.h"

namespace {

// The largest chunk length a PNG file may hold.
const uint32_t longest_chunk = 0x7FFFFFFF;

// The most chunks a PNG may carry besides IHDR, PLTE, tRNS, IDAT and IEND:
// far beyond any real file.
const unsigned most_carried = 1000;

// The unsafe-to-copy chunks (those whose meaning may depend on the image
// data) that come through all the same, as none says anything that halving
// red and green makes untrue: the colour space (cHRM, cICP, gAMA, iCCP,
// sRGB), the display it was mastered on (mDCV), the significant bits (sBIT),
// the colour to show behind the image (bKGD), a palette's histogram (hIST),
// what the samples stand for (pCAL), the pixels' physical scale (sCAL), the
// time of the last change (tIME), which way up the image is (orNT) and the
// layout of a stereo pair (sTER); and sPLT, whose colours are halved. Any
// other may describe the pixels' values or the image data itself (the light
// levels of cLLI, an animation's frames, a signature over the file), so a
// file with one is refused: such a chunk could be neither kept right nor
// dropped.
const char unsafe_but_carried[] =
    "bKGD cHRM cICP gAMA hIST iCCP mDCV orNT pCAL sBIT sCAL sPLT sRGB sTER tIME";

// True when the 4 letters of `type` are among the names of `list`.
template <size_t n>
bool is_among(const char (&list)[n], const uint8_t* type) {
  for (size_t at = 0; at + 4 < n; at += 5)
    if (memcmp(list + at, type, 4) == 0) return true;
  return false;
}

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t big_endian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_big_endian(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Every chunk but IHDR, PLTE, tRNS, IDAT and IEND comes through byte for
// byte: never inflated (a profile or a text may inflate to gigabytes), never
// checked against the others, and written back where it was.
bool is_carried(const uint8_t* type) {
  return (type[0] & 0x20) != 0 && !is_chunk_type(type, "tRNS");
}

void refuse(chunk_walk* walk, const uint8_t* type, const char* reason) {
  snprintf(walk->problem.text, sizeof walk->problem.text, "%.4s: %s",
           reinterpret_cast<const char*>(type), reason);
}

// Gives a kept chunk the CRC of its type and data.
void sum_anew(std::vector<uint8_t>* chunk) {
  const uLong crc = crc32(0, chunk->data() + 4, static_cast<uInt>(chunk->size() - 8));
  put_big_endian(chunk->data() + chunk->size() - 4, static_cast<uint32_t>(crc));
}

// Halves red and green of a palette's entries of 3 bytes each.
void halve_palette_entries(uint8_t* p, size_t size) {
  for (size_t at = 0; at + 3 <= size; at += 3) {
    p[at] = halve(p[at]);
    p[at + 1] = halve(p[at + 1]);
  }
}

// Halves red and green of a suggested palette's entries: after its name
// (1 to 79 bytes) and the name's end, a sample depth of 8 or 16 bits, then
// red, green, blue and alpha samples of that depth and a 2-byte frequency
// each. False, nothing changed, when the data is not so.
bool halve_suggested_entries(uint8_t* p, size_t size) {
  const uint8_t* end = std::find(p, p + std::min<size_t>(size, 80), 0);
  const size_t at = static_cast<size_t>(end - p) + 2;  // past the name's end and the depth
  if (end == p || end == p + std::min<size_t>(size, 80) || at > size) return false;
  const int depth = end[1];
  const size_t entry = depth == 8 ? 6 : 10;
  if ((depth != 8 && depth != 16) || (size - at) % entry != 0) return false;
  for (size_t e = at; e < size; e += entry)
    if (depth == 8) {
      p[e] = halve(p[e]);
      p[e + 1] = halve(p[e + 1]);
    } else {
      for (size_t s = e; s < e + 4; s += 2) {
        const unsigned v = (unsigned{p[s]} << 8 | p[s + 1]) >> 1;
        p[s] = static_cast<uint8_t>(v >> 8);
        p[s + 1] = static_cast<uint8_t>(v);
      }
    }
  return true;
}

// Ends the chunk whose CRC the walk has just read: the next chunk's length
// and type follow. A kept chunk gets its CRC, and its colours are halved.
void crc_read(chunk_walk* walk) {
  walk->damaged = walk->summed && walk->crc != big_endian(walk->field);
  walk->field_size = 8;
  if (!walk->keeping) return;
  std::vector<uint8_t>& chunk = walk->kept.back();
  chunk.insert(chunk.end(), walk->field, walk->field + 4);
  walk->keeping = false;
  const bool palette = is_chunk_type(walk->last, "PLTE"),
             suggested = is_chunk_type(walk->last, "sPLT"), key = is_chunk_type(walk->last, "tRNS");
  // Damaged, these could be neither changed nor kept as they are.
  if (walk->damaged && (palette || suggested || key)) return refuse(walk, walk->last, "CRC error");
  if (key) ++walk->transparency;
  if (!(palette || suggested)) return;
  if (palette)
    halve_palette_entries(chunk.data() + 8, chunk.size() - 12);
  else if (!halve_suggested_entries(chunk.data() + 8, chunk.size() - 12))
    return refuse(walk, walk->last, "invalid suggested palette");
  sum_anew(&chunk);
}

// Starts keeping the chunk whose length and type are `head`, whose bytes
// the file holds; false when there is no memory for it.
bool start_keeping(chunk_walk* walk, const uint8_t* head) {
  try {
    walk->kept.emplace_back();
    walk->kept.back().reserve(size_t{12} + big_endian(head));
  } catch (const std::bad_alloc&) {
    return false;
  }
  walk->kept.back().insert(walk->kept.back().end(), head, head + 8);
  walk->keeping = true;
  return true;
}

}  // namespace

bool is_chunk_type(const uint8_t* type, const char* name) { return memcmp(type, name, 4) == 0; }

size_t follow_chunks(chunk_walk* walk, const uint8_t* data, size_t size) {
  for (size_t at = 0; at < size;) {
    if (walk->skip) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(walk->skip, size - at));
      if (walk->summed && walk->field_size == 4)
        walk->crc = static_cast<uint32_t>(crc32(walk->crc, data + at, static_cast<uInt>(n)));
      // Held already: start_keeping takes room for the whole chunk.
      if (walk->keeping && walk->field_size == 4)
        walk->kept.back().insert(walk->kept.back().end(), data + at, data + at + n);
      walk->skip -= n, at += n;
      continue;
    }
    size_t n = std::min(walk->field_size - walk->field_bytes, size - at);
    memcpy(walk->field + walk->field_bytes, data + at, n);
    walk->field_bytes += n, at += n;
    if (walk->field_bytes < walk->field_size) continue;
    walk->field_bytes = 0;
    if (walk->field_size == 4) {
      crc_read(walk);
      if (walk->problem.text[0]) return at;
      continue;
    }
    walk->head_ready = true;
    return at;
  }
  return size;
}

bool take_up_chunk(chunk_walk* walk, uint64_t after) {
  const uint8_t* head = walk->field;
  const uint32_t length = big_endian(head);
  const uint8_t* type = head + 4;
  const bool image_data = is_chunk_type(type, "IDAT");
  walk->head_ready = false;
  memcpy(walk->last, type, 4);
  walk->summed = !image_data;
  walk->crc = static_cast<uint32_t>(crc32(0, type, 4));
  walk->damaged = false;
  walk->skip = length;
  walk->field_size = 4;
  if (length > longest_chunk || !std::all_of(type, type + 4, is_letter)) return true;
  if (image_data && walk->image_data_at == SIZE_MAX) walk->image_data_at = walk->kept.size();
  // libpng skips image data after other chunks that followed image data.
  if (image_data && walk->image_data_at != walk->kept.size())
    refuse(walk, type, "image data after other chunks");
  else if (image_data)
    return true;
  else if (length + uint64_t{4} > after)  // libpng's message past the file's end
    snprintf(walk->problem.text, sizeof walk->problem.text, "Read Error");
  else if (length > chunk_bound)
    refuse(walk, type, "chunk data is too large");
  else if (is_carried(type) && (type[3] & 0x20) == 0 && !is_among(unsafe_but_carried, type))
    refuse(walk, type, "unsafe-to-copy chunk");
  else if (is_carried(type) && ++walk->carried > most_carried)
    refuse(walk, type, "too many chunks");
  else if (!start_keeping(walk, head))
    refuse(walk, type, "chunk could not be kept");
  else
    return true;
  return false;
}

void rewrite_kept_chunk(chunk_walk* walk, const char* type, const uint8_t* data, size_t size) {
  for (auto chunk = walk->kept.rbegin(); chunk != walk->kept.rend(); ++chunk)
    if (is_chunk_type(chunk->data() + 4, type)) {
      if (chunk->size() != size + 12) return;
      std::copy(data, data + size, chunk->data() + 8);
      sum_anew(&*chunk);
      return;
    }
}

bool write_kept_chunks(const chunk_walk& walk, bool before_image_data, FILE* out) {
  const size_t split = std::min(walk.image_data_at, walk.kept.size());
  const size_t from = before_image_data ? 0 : split,
               to = before_image_data ? split : walk.kept.size();
  for (size_t i = from; i < to; ++i) {
    const std::vector<uint8_t>& chunk = walk.kept[i];
    if (fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
  }
  return true;
}
