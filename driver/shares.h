// Splits a loop over the entries of the list among threads: looks at the disk
// that take as long as the work itself on a list of many small files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

/// Calls `part(from, to)` for consecutive shares of [0, n) that together cover
/// it, on up to `jobs` threads at once, this one among them; returns when all
/// are done. Where no more threads are to be had, this thread takes the rest.
/// A share has at least `least_share` entries: a thread costs more to start
/// (half a millisecond under Wine) than a few looks at the disk take.
const size_t least_share = 64;

inline void in_shares(size_t n, unsigned jobs, const std::function<void(size_t, size_t)>& part) {
  size_t share = std::max(least_share, (n + std::max(jobs, 1u) - 1) / std::max(jobs, 1u));
  std::vector<std::thread> helpers;
  size_t from = share;  // this thread takes the first share
  try {
    for (; from < n; from += share) helpers.emplace_back(part, from, std::min(n, from + share));
  } catch (const std::system_error&) {
    part(from, n);
  }
  part(0, std::min(n, share));
  for (std::thread& h : helpers) h.join();
}
