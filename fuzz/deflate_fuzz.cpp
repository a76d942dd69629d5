// Fuzz target: greedy_deflate on arbitrary bytes. The zlib stream it writes
// must inflate to exactly those bytes by zlib and by libdeflate, and so must
// the same bytes written as two slices joined behind a zlib header, the
// first input byte telling where they are cut. Less room than the stream
// needs gives 0, never a write past the room.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../recolour/greedy_deflate.h"

namespace {

using bytes = std::vector<uint8_t>;

void check_inflates(const bytes& stream, const uint8_t* data, size_t size) {
  // No bytes may come as a null pointer, which memcmp may not be given.
  auto same = [&](const bytes& out) { return size == 0 || memcmp(out.data(), data, size) == 0; };
  bytes out(size + 1);
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size())) != Z_OK ||
      n != size || !same(out))
    abort();
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t used = 0, got = 0;
  if (libdeflate_zlib_decompress_ex(d.get(), stream.data(), stream.size(), out.data(), size, &used,
                                    &got) != LIBDEFLATE_SUCCESS ||
      used != stream.size() || got != size || !same(out))
    abort();
}

size_t room_for(size_t size) { return size + size / 4096 + 64; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes stream(room_for(size));
  stream.resize(greedy_deflate(data, size, stream.data(), stream.size()));
  if (stream.empty()) abort();
  check_inflates(stream, data, size);

  // Less room than the stream took gives 0.
  bytes tight(stream.size() - 1);
  if (greedy_deflate(data, size, tight.data(), tight.size()) != 0) abort();

  // Two slices, cut where the first byte says, joined as deflate_rows joins them.
  const size_t cut = size ? size * data[0] / 255 : 0;
  bytes joined{0x78, 0x01}, part(room_for(size));
  for (int i = 0; i < 2; ++i) {
    const uint8_t* from = data + (i ? cut : 0);
    const size_t n = i ? size - cut : cut;
    const size_t written = greedy_deflate(from, n, part.data(), part.size(),
                                          i ? stream_part::last_slice : stream_part::slice);
    if (written == 0) abort();
    joined.insert(joined.end(), part.begin(), part.begin() + written);
  }
  const uint32_t adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(size)));
  for (int shift = 24; shift >= 0; shift -= 8)
    joined.push_back(static_cast<uint8_t>(adler >> shift));
  check_inflates(joined, data, size);
  return 0;
}
