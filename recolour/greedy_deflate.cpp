// Greedy LZ77 over one hash table of the last position each 4-byte string was
// seen at, and a dynamic Huffman code for each block of symbols, as a stored
// block where that is smaller. Every step is plain 32-bit integer work, so a
// 32-bit processor runs it at full speed.
#include "greedy_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// A table of 4096 positions: it stays in the processor's first cache beside
// the bytes it points into, and on photo-like rows a larger one finds more
// matches far back, which cost more bits than their literals would.
const int hash_bits = 12;
const uint32_t largest_distance = 32768;
const size_t shortest_match = 4, longest_match = 258;
// A match of 4 bytes further back than this is written as its literals: its
// length and distance codes and the distance's extra bits cost more.
const uint32_t farthest_short_match = 64;
// A block's symbols: a dynamic code's header (about 100 bytes) spread thin,
// and the code still fitted to the rows nearby.
const size_t block_symbols = size_t{1} << 16;

const int litlen_symbols = 286, distance_symbols = 30, length_symbols = 19;
const int end_of_block = 256;

// RFC 1951's lengths and distances: each code's first value and its extra bits.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code length code's lengths are sent in.
const uint8_t length_order[length_symbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each match length's code, and each distance's: distances up to 256 one by
// one, longer ones by 128 (their codes have at least 7 extra bits).
struct code_tables {
  uint8_t length[longest_match + 1] = {};
  uint8_t near[256] = {}, far[256] = {};

  constexpr code_tables() {
    for (int c = 0; c < 29; ++c)
      for (int n = 0; n < (1 << length_extra[c]) && length_base[c] + n <= 258; ++n)
        length[length_base[c] + n] = static_cast<uint8_t>(c);
    length[258] = 28;  // 258 has a code of its own, not code 27's last extra value
    for (int c = 0; c < 30; ++c)
      for (int n = 0; n < (1 << distance_extra[c]); ++n) {
        const int d = distance_base[c] - 1 + n;
        if (d < 256)
          near[d] = static_cast<uint8_t>(c);
        else
          far[d >> 7] = static_cast<uint8_t>(c);
      }
  }

  int distance(uint32_t d) const { return d <= 256 ? near[d - 1] : far[(d - 1) >> 7]; }
};

constexpr code_tables codes;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// How many of the `most` bytes at `a` and `b` are the same, from the start.
size_t common_length(const uint8_t* a, const uint8_t* b, size_t most) {
  size_t n = 0;
  for (; n + 4 <= most; n += 4)
    if (uint32_t x = load32(a + n) ^ load32(b + n)) return n + __builtin_ctz(x) / 8;
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

// Huffman code lengths of at most `limit` bits for the `n` symbols of
// frequencies `freq` into `lengths` (0 for a symbol not used). At least two
// symbols get a code, as a decoder expects of a distance code with one
// distance and zlib of any code: the first unused symbols stand in.
void code_lengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  int used[litlen_symbols], m = 0;
  uint32_t weight[2 * litlen_symbols];
  for (int s = 0; s < n; ++s)
    if (freq[s]) used[m++] = s;
  for (int s = 0; m < 2; ++s)
    if (!freq[s]) used[m++] = s;
  auto of = [&](int s) { return freq[s] ? freq[s] : 1; };
  std::sort(used, used + m, [&](int a, int b) { return of(a) != of(b) ? of(a) < of(b) : a < b; });
  // The tree: leaves 0 to m-1 by weight, each node made after its children
  // from the two lightest of the leaves and the nodes not yet taken.
  int parent[2 * litlen_symbols];
  for (int i = 0; i < m; ++i) weight[i] = of(used[i]);
  int leaf = 0, node = m;
  auto lightest = [&](int made) {
    if (leaf < m && (node >= made || weight[leaf] <= weight[node])) return leaf++;
    return node++;
  };
  for (int made = m; made < 2 * m - 1; ++made) {
    const int a = lightest(made), b = lightest(made);
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = made;
  }
  // The depth of each leaf, counted by depth; depths past the limit are
  // brought to it, and longer codes made of shorter ones until the code is
  // complete again (each step keeps the count of codes).
  int depth[2 * litlen_symbols], count[2 * litlen_symbols] = {};
  depth[2 * m - 2] = 0;
  for (int i = 2 * m - 3; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
  for (int i = 0; i < m; ++i) ++count[std::min(depth[i], limit)];
  uint32_t total = 0;
  for (int d = 1; d <= limit; ++d) total += uint32_t(count[d]) << (limit - d);
  for (; total > (uint32_t{1} << limit); --total) {
    --count[limit];
    for (int d = limit - 1; d > 0; --d)
      if (count[d]) {
        --count[d];
        count[d + 1] += 2;
        break;
      }
  }
  // The rarest symbols take the longest codes.
  std::fill(lengths, lengths + n, 0);
  for (int d = limit, i = 0; d > 0; --d)
    for (int k = 0; k < count[d]; ++k) lengths[used[i++]] = static_cast<uint8_t>(d);
}

// The canonical code of each symbol from its length, its bits reversed, for
// they are written from the lowest bit up.
void canonical_codes(const uint8_t* lengths, int n, uint16_t* out) {
  int count[16] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  uint32_t next[16] = {}, code = 0;
  for (int d = 1; d < 16; ++d) next[d] = code = (code + count[d - 1]) << 1;
  for (int s = 0; s < n; ++s) {
    const int d = lengths[s];
    uint32_t c = d ? next[d]++ : 0, reversed = 0;
    for (int k = 0; k < d; ++k, c >>= 1) reversed = reversed << 1 | (c & 1);
    out[s] = static_cast<uint16_t>(reversed);
  }
}

// Bits written from the lowest up, two bytes at a time: fewer than 16 are
// held between calls, so that 16 more fit in 32 bits.
struct bit_writer {
  uint8_t* at;
  uint32_t bits = 0;
  int count = 0;

  // The two bytes are stored whether they are full or not, and kept only when
  // they are: no branch for the processor to guess wrong.
  void put(uint32_t value, int n) {
    bits |= value << count;
    count += n;
    at[0] = static_cast<uint8_t>(bits);
    at[1] = static_cast<uint8_t>(bits >> 8);
    const int full = count & 16;
    at += full >> 3;
    bits >>= full;
    count -= full;
  }

  void align() {
    for (; count > 0; count -= 8, bits >>= 8) *at++ = static_cast<uint8_t>(bits);
    count = 0;
    bits = 0;
  }
};

// One symbol of the code length code: a length (0 to 15), or a repeat (16
// of the length before, 17 and 18 of zeros) with its count in extra bits.
struct length_item {
  uint8_t symbol, extra;
};

const int repeat_extra_bits[3] = {2, 3, 7};

// The lengths of both codes as the header sends them, runs as repeats.
int run_lengths(const uint8_t* lengths, int n, length_item* items) {
  int k = 0;
  for (int i = 0; i < n;) {
    const uint8_t v = lengths[i];
    int run = 1;
    while (i + run < n && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min(run, 138))
        items[k++] = {18, static_cast<uint8_t>(std::min(run, 138) - 11)};
      if (run >= 3) {
        items[k++] = {17, static_cast<uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      items[k++] = {v, 0};
      --run;
      for (; run >= 3; run -= std::min(run, 6))
        items[k++] = {16, static_cast<uint8_t>(std::min(run, 6) - 3)};
    }
    for (; run > 0; --run) items[k++] = {v, 0};
  }
  return k;
}

// A match and the literals before it: `literals` bytes from where the match
// before ended, then `length` bytes from `distance` back.
struct sequence {
  uint32_t literals;
  uint16_t length, distance;
};

// A block's symbols: its bytes from `start`, as sequences and the literals
// after the last one, and how often each symbol comes.
struct block {
  const uint8_t* start;
  sequence* sequences;
  size_t count = 0, tail = 0;
  uint32_t litlen[litlen_symbols] = {}, distance[distance_symbols] = {};
};

// The dynamic Huffman block ready to write: its codes, its header's lengths,
// and its size in bits.
struct dynamic_code {
  uint8_t lengths[litlen_symbols + distance_symbols];
  uint16_t litlen[litlen_symbols], distance[distance_symbols];
  int lit_count, distance_count, order_count, item_count;
  uint8_t length_lengths[length_symbols];
  uint16_t length_codes[length_symbols];
  length_item items[litlen_symbols + distance_symbols];
  size_t bits;
};

void make_code(const block& b, dynamic_code& c) {
  code_lengths(b.litlen, litlen_symbols, 15, c.lengths);
  code_lengths(b.distance, distance_symbols, 15, c.lengths + litlen_symbols);
  canonical_codes(c.lengths, litlen_symbols, c.litlen);
  canonical_codes(c.lengths + litlen_symbols, distance_symbols, c.distance);
  c.lit_count = litlen_symbols;
  while (c.lengths[c.lit_count - 1] == 0) --c.lit_count;
  c.distance_count = distance_symbols;
  while (c.lengths[litlen_symbols + c.distance_count - 1] == 0) --c.distance_count;
  // Both codes' lengths, one run after the other.
  uint8_t sent[litlen_symbols + distance_symbols];
  std::copy(c.lengths, c.lengths + c.lit_count, sent);
  std::copy(c.lengths + litlen_symbols, c.lengths + litlen_symbols + c.distance_count,
            sent + c.lit_count);
  c.item_count = run_lengths(sent, c.lit_count + c.distance_count, c.items);
  uint32_t freq[length_symbols] = {};
  for (int i = 0; i < c.item_count; ++i) ++freq[c.items[i].symbol];
  code_lengths(freq, length_symbols, 7, c.length_lengths);
  canonical_codes(c.length_lengths, length_symbols, c.length_codes);
  c.order_count = length_symbols;
  while (c.order_count > 4 && c.length_lengths[length_order[c.order_count - 1]] == 0)
    --c.order_count;
  size_t bits = 3 + 5 + 5 + 4 + 3 * c.order_count;
  for (int i = 0; i < c.item_count; ++i) {
    const int s = c.items[i].symbol;
    bits += c.length_lengths[s] + (s >= 16 ? repeat_extra_bits[s - 16] : 0);
  }
  for (int s = 0; s < litlen_symbols; ++s)
    bits += size_t{b.litlen[s]} * (c.lengths[s] + (s > end_of_block ? length_extra[s - 257] : 0));
  for (int s = 0; s < distance_symbols; ++s)
    bits += size_t{b.distance[s]} * (c.lengths[litlen_symbols + s] + distance_extra[s]);
  c.bits = bits;
}

void write_dynamic(const block& b, const dynamic_code& c, bool final, bit_writer& to) {
  // A copy the compiler keeps in registers: the bytes written through `at`
  // could otherwise be the writer's own fields, read again after each.
  bit_writer w = to;
  w.put(final, 1);
  w.put(2, 2);
  w.put(c.lit_count - 257, 5);
  w.put(c.distance_count - 1, 5);
  w.put(c.order_count - 4, 4);
  for (int i = 0; i < c.order_count; ++i) w.put(c.length_lengths[length_order[i]], 3);
  for (int i = 0; i < c.item_count; ++i) {
    const int s = c.items[i].symbol;
    w.put(c.length_codes[s], c.length_lengths[s]);
    if (s >= 16) w.put(c.items[i].extra, repeat_extra_bits[s - 16]);
  }
  const uint8_t* distance_lengths = c.lengths + litlen_symbols;
  const uint8_t* p = b.start;
  auto put_literals = [&](size_t n) {
    for (const uint8_t* end = p + n; p < end; ++p) w.put(c.litlen[*p], c.lengths[*p]);
  };
  for (size_t i = 0; i < b.count; ++i) {
    const sequence s = b.sequences[i];
    put_literals(s.literals);
    const int l = codes.length[s.length], d = codes.distance(s.distance);
    w.put(c.litlen[257 + l], c.lengths[257 + l]);
    w.put(s.length - length_base[l], length_extra[l]);
    w.put(c.distance[d], distance_lengths[d]);
    w.put(s.distance - distance_base[d], distance_extra[d]);
    p += s.length;
  }
  put_literals(b.tail);
  w.put(c.litlen[end_of_block], c.lengths[end_of_block]);
  to = w;
}

const size_t stored_most = 65535;

size_t stored_blocks(size_t n) { return std::max<size_t>(1, (n + stored_most - 1) / stored_most); }

// The `n` bytes at `data` as stored blocks, the last one final if `final`.
void write_stored(const uint8_t* data, size_t n, bool final, bit_writer& w) {
  for (size_t i = 0, blocks = stored_blocks(n); i < blocks; ++i) {
    const size_t part = std::min(stored_most, n - i * stored_most);
    w.put(final && i + 1 == blocks, 1);
    w.put(0, 2);
    w.align();
    const uint8_t header[4] = {uint8_t(part), uint8_t(part >> 8), uint8_t(~part),
                               uint8_t(~part >> 8)};
    memcpy(w.at, header, 4);
    if (part) memcpy(w.at + 4, data + i * stored_most, part);  // no data may be a null pointer
    w.at += 4 + part;
  }
}

// Counts the `n` bytes at `p` into `counts`, in four tables in turn: a run of
// one byte would otherwise wait on its own count's last increment each time.
void count_literals(const uint8_t* p, size_t n, uint32_t (&counts)[4][256]) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][p[i]];
}

// Fills `b` with the symbols of the data from `pos` on, to its end or until
// the block is full: the position after them. The table holds the low 32
// bits of the address each string was last seen at (at first the data's
// own): a match is checked on the bytes it points to, which lie before `pos`
// within the window. Sizes below 4 GiB keep every such distance exact.
size_t find_matches(const uint8_t* data, size_t size, size_t pos, uint32_t* table, block& b) {
  const uint8_t *p = data + pos, *const end = data + size;
  const uint8_t* const hashed_end = size >= shortest_match ? end - shortest_match + 1 : data;
  const uint8_t* literals_from = p;
  size_t symbols = 0, n = 0;
  // Where the block is full if no match comes first.
  auto limit = [&] {
    return p < hashed_end ? p + std::min<size_t>(hashed_end - p, block_symbols - symbols) : p;
  };
  // After every two misses since the last match the probes step a byte further
  // apart: rows that seldom repeat are crossed quickly, and on photo-like rows
  // the matches skipped are mostly ones that would cost more than they save.
  size_t misses = 0;
  for (const uint8_t* stop = limit(); p < stop;) {
    const uint32_t word = load32(p), here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    uint32_t& slot = table[(word * 0x9E3779B1u) >> (32 - hash_bits)];
    const uint32_t distance = here - slot;
    slot = here;
    if (distance - 1 >= largest_distance || load32(p - distance) != word) {
      p += std::min<size_t>(stop - p, 1 + (misses++ >> 1));
      continue;
    }
    misses = 0;
    const size_t length =
        shortest_match + common_length(p - distance + shortest_match, p + shortest_match,
                                       std::min<size_t>(longest_match, end - p) - shortest_match);
    if (length == shortest_match && distance > farthest_short_match) {
      ++p;
      continue;
    }
    const uint32_t literals = static_cast<uint32_t>(p - literals_from);
    b.sequences[n++] = {literals, static_cast<uint16_t>(length), static_cast<uint16_t>(distance)};
    ++b.litlen[257 + codes.length[length]];
    ++b.distance[codes.distance(distance)];
    symbols += literals + 1;
    p += length;
    literals_from = p;
    stop = limit();
  }
  // The last bytes, too few to hash, are literals.
  if (p >= hashed_end && symbols + (end - literals_from) <= block_symbols) p = end;
  b.count = n;
  b.tail = static_cast<size_t>(p - literals_from);
  uint32_t counts[4][256] = {};
  const uint8_t* q = b.start;
  for (size_t i = 0; i < n; ++i) {
    count_literals(q, b.sequences[i].literals, counts);
    q += b.sequences[i].literals + b.sequences[i].length;
  }
  count_literals(q, b.tail, counts);
  for (int c = 0; c < 256; ++c)
    b.litlen[c] += counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  return static_cast<size_t>(p - data);
}

// Raw deflate of the data, ended as `part` says, from `w.at` on: false when
// it does not fit before `end`.
bool deflate_raw(const uint8_t* data, size_t size, bit_writer& w, uint8_t* end, stream_part part,
                 uint32_t* table, sequence* sequences) {
  // Room for the bits held, a sync flush and the Adler-32 after a block.
  const size_t margin = 16;
  size_t pos = 0;
  do {
    block b;
    b.start = data + pos;
    b.sequences = sequences;
    const size_t from = pos;
    pos = find_matches(data, size, pos, table, b);
    ++b.litlen[end_of_block];
    const bool final = pos == size && part != stream_part::slice;
    dynamic_code c;
    make_code(b, c);
    const size_t stored_bytes = pos - from + 5 * stored_blocks(pos - from);
    if (c.bits / 8 + 1 < stored_bytes) {
      if (size_t(end - w.at) < c.bits / 8 + margin) return false;
      write_dynamic(b, c, final, w);
    } else {
      if (size_t(end - w.at) < stored_bytes + margin) return false;
      write_stored(data + from, pos - from, final, w);
    }
  } while (pos < size);
  if (part == stream_part::slice) {
    w.put(0, 3);
    w.align();
    const uint8_t empty[4] = {0, 0, 0xFF, 0xFF};
    memcpy(w.at, empty, 4);
    w.at += 4;
  }
  w.align();
  return true;
}

}  // namespace

size_t greedy_deflate(const uint8_t* data, size_t size, uint8_t* out, size_t room,
                      stream_part part) {
  const size_t slots = size_t{1} << hash_bits;
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[slots]);
  std::unique_ptr<sequence[]> sequences(new (std::nothrow) sequence[block_symbols]);
  const bool whole = part == stream_part::whole;
  if (!table || !sequences || room < 16 || size >> 16 >> 16 != 0) return 0;
  std::fill(table.get(), table.get() + slots,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  bit_writer w{out};
  if (whole) {
    // The header ISA-L writes for its fastest level: a 32 KiB window.
    out[0] = 0x78;
    out[1] = 0x01;
    w.at += 2;
  }
  if (!deflate_raw(data, size, w, out + room, part, table.get(), sequences.get())) return 0;
  if (whole) {
    const uint32_t adler = libdeflate_adler32(1, data, size);
    for (int shift = 24; shift >= 0; shift -= 8) *w.at++ = static_cast<uint8_t>(adler >> shift);
  }
  return static_cast<size_t>(w.at - out);
}
