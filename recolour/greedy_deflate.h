// A small, fast deflate in plain C++: greedy LZ77 with one hash table and a
// dynamic Huffman code for each block. It takes the place of ISA-L's fastest
// deflate where ISA-L has no assembly (a 32-bit x86 program), writing
// photo-like rows about as small, at about the speed of ISA-L's assembly.
#pragma once

#include <cstddef>
#include <cstdint>

/// How a deflate stream is wrapped and ended: a zlib stream whole, or a slice
/// of one, raw deflate that ends at a byte boundary (after an empty stored
/// block, a sync flush) or, for the last slice, with the final block.
enum class stream_part { whole, slice, last_slice };

/// Compresses the `size` bytes at `data` into `out`, which has `room` bytes,
/// as `part` says. The stream's size, or 0 when it does not fit, the memory
/// for its tables cannot be had or `size` is 4 GiB or more. Throws nothing.
size_t greedy_deflate(const uint8_t* data, size_t size, uint8_t* out, size_t room,
                      stream_part part = stream_part::whole);
