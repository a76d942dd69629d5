// A PNG file's chunks followed as its bytes pass (chunks.h).
#include "chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The largest chunk length a PNG file may hold.
const uint32_t longest_chunk = 0x7FFFFFFF;

// The most chunks a PNG may carry besides IHDR, PLTE, tRNS, IDAT and IEND:
// far beyond any real file. libpng keeps them in a list that it grows by one
// for each, so many thousands would take long.
const unsigned most_carried = 1000;

// The unsafe-to-copy chunks (those whose meaning may depend on the image
// data) that come through all the same: the PNG standard's own, which say
// nothing that halving red and green changes. Any other may describe the
// pixels (an animation's frames, where the image data lies), so a file with
// one is refused: such a chunk could be neither kept right nor dropped.
const char unsafe_but_carried[] = "bKGD cHRM gAMA hIST iCCP pCAL sBIT sCAL sPLT sRGB tIME";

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

// Ends the chunk whose CRC the walk has just read: the next chunk's length
// and type follow.
void crc_read(chunk_walk* walk) {
  walk->damaged = walk->summed && walk->crc != big_endian(walk->field);
  if (!walk->damaged && is_chunk_type(walk->last, "tRNS")) ++walk->transparency;
  walk->field_size = 8;
}

}  // namespace

bool is_chunk_type(const uint8_t* type, const char* name) { return memcmp(type, name, 4) == 0; }

// Every chunk but IHDR, PLTE, tRNS, IDAT and IEND is carried through byte for
// byte, as libpng keeps a chunk it does not know: never inflated (a profile
// or a text may inflate to gigabytes), never checked against the others,
// and written back where it was, before PLTE, before the image data or after
// it. Only tRNS, whose key the row step needs, is read.
bool is_carried(const uint8_t* type) {
  return (type[0] & 0x20) != 0 && !is_chunk_type(type, "tRNS");
}

size_t follow_chunks(chunk_walk* walk, const uint8_t* data, size_t size) {
  for (size_t at = 0; at < size;) {
    if (walk->skip) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(walk->skip, size - at));
      if (walk->summed && walk->field_size == 4)
        walk->crc = static_cast<uint32_t>(crc32(walk->crc, data + at, static_cast<uInt>(n)));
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
      continue;
    }
    walk->head_ready = true;
    return at;
  }
  return size;
}

bool take_up_chunk(chunk_walk* walk, uint64_t after, chunk_problem* problem) {
  const uint8_t* head = walk->field;
  const uint32_t length = big_endian(head);
  const uint8_t* type = head + 4;
  walk->head_ready = false;
  memcpy(walk->last, type, 4);
  walk->summed = !is_chunk_type(type, "IDAT");
  walk->crc = static_cast<uint32_t>(crc32(0, type, 4));
  walk->damaged = false;
  walk->skip = length;
  walk->field_size = 4;
  if (length > longest_chunk || !std::all_of(type, type + 4, is_letter) ||
      is_chunk_type(type, "IDAT"))
    return true;
  if (length + uint64_t{4} > after) {
    snprintf(problem->text, sizeof problem->text, "Read Error");  // libpng's, past the file's end
    return false;
  }
  const char* reason;
  if (length > chunk_bound)
    reason = "chunk data is too large";
  else if (is_carried(type) && (type[3] & 0x20) == 0 && !is_among(unsafe_but_carried, type))
    reason = "unsafe-to-copy chunk";
  else if (is_carried(type) && ++walk->carried > most_carried)
    reason = "too many chunks";
  else
    return true;
  snprintf(problem->text, sizeof problem->text, "%.4s: %s", reinterpret_cast<const char*>(type),
           reason);
  return false;
}
