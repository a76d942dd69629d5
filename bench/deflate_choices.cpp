// Measures the compressors an image too large to be held whole could be
// written with, in little memory, on the image data of the PNGs given: zlib
// at levels 1 to 6 with libpng's strategy (what libpng writes; level 6 is its
// default), ISA-L's stateful deflate at its levels 1 to 3, and, for scale,
// libdeflate at kelvor's level on the whole data at once. Prints each one's
// time and its size against zlib at level 6.
// Usage: deflate_choices FILE.png...
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../recolour/deflate.h"

namespace {

using bytes = std::vector<unsigned char>;

// The filtered rows of a PNG: its IDAT chunks' data, inflated.
bytes filtered_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), stream;
  for (size_t at = 8; at + 12 <= file.size();) {
    size_t n = size_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "IDAT")
      stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + n);
    at += 12 + n;
  }
  bytes rows(1 << 20);
  z_stream z = {};
  inflateInit(&z);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  for (int status = Z_OK; status == Z_OK;) {
    if (z.total_out == rows.size()) rows.resize(rows.size() * 2);
    z.next_out = rows.data() + z.total_out;
    z.avail_out = static_cast<uInt>(rows.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  rows.resize(z.total_out);
  inflateEnd(&z);
  return rows;
}

// zlib as libpng drives it: the filtered rows' strategy, output through an
// 8 KiB buffer. The compressed size.
size_t with_zlib(const bytes& rows, int level) {
  z_stream z = {};
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_FILTERED);
  unsigned char out[8192];
  size_t size = 0;
  z.next_in = const_cast<unsigned char*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  for (int status = Z_OK; status == Z_OK;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    status = deflate(&z, Z_FINISH);
    size += sizeof out - z.avail_out;
  }
  deflateEnd(&z);
  return size;
}

size_t with_isal(const bytes& rows, int level) {
  static const uint32_t level_sizes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                         ISAL_DEF_LVL3_DEFAULT};
  bytes level_buffer(level_sizes[level]);
  isal_zstream z;
  isal_deflate_init(&z);
  z.level = static_cast<uint32_t>(level);
  z.level_buf = level_buffer.data();
  z.level_buf_size = static_cast<uint32_t>(level_buffer.size());
  z.gzip_flag = IGZIP_ZLIB;
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  z.next_in = const_cast<unsigned char*>(rows.data());
  z.avail_in = static_cast<uint32_t>(rows.size());
  unsigned char out[8192];
  size_t size = 0;
  while (z.internal_state.state != ZSTATE_END) {
    z.next_out = out;
    z.avail_out = sizeof out;
    if (isal_deflate(&z) != COMP_OK) return 0;
    size += sizeof out - z.avail_out;
  }
  return size;
}

// ISA-L, then the vector state cleared as kelvor clears it, so that the
// compressors timed after it are not slowed down.
size_t with_isal_cleared(const bytes& rows, int level) {
  size_t size = with_isal(rows, level);
  clear_vector_state();
  return size;
}

size_t with_libdeflate(const bytes& rows) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(libdeflate_level);
  size_t room = libdeflate_zlib_compress_bound(c, rows.size());
  std::unique_ptr<unsigned char[]> out(new unsigned char[room]);  // not cleared: not timed
  size_t size = libdeflate_zlib_compress(c, rows.data(), rows.size(), out.get(), room);
  libdeflate_free_compressor(c);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::pair<double, size_t>> total;  // choice -> seconds, bytes
  std::vector<std::string> order;
  size_t rows_total = 0;
  for (int i = 1; i < argc; ++i) {
    bytes rows = filtered_rows(argv[i]);
    rows_total += rows.size();
    auto time = [&](const std::string& name, auto compress) {
      auto start = std::chrono::steady_clock::now();
      size_t size = compress();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!total.count(name)) order.push_back(name);
      total[name].first += s;
      total[name].second += size;
    };
    for (int level = 6; level >= 1; --level)
      time("zlib " + std::to_string(level), [&] { return with_zlib(rows, level); });
    for (int level = 1; level <= 3; ++level)
      time("ISA-L " + std::to_string(level), [&] { return with_isal_cleared(rows, level); });
    time("libdeflate " + std::to_string(libdeflate_level) + ", whole",
         [&] { return with_libdeflate(rows); });
  }
  const double zlib_size = static_cast<double>(total["zlib 6"].second);
  std::printf("%.1f MB of filtered rows\n", rows_total / 1e6);
  std::printf("| compressor | time | speed | size against zlib 6 |\n|---|---|---|---|\n");
  for (const std::string& name : order)
    std::printf("| %s | %.2f s | %.0f MB/s | %.4f× |\n", name.c_str(), total[name].first,
                rows_total / 1e6 / total[name].first, total[name].second / zlib_size);
  return 0;
}
