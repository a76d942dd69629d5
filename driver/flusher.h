// Threads of their own for the flushes that make each entry's files durable,
// so that the workers go on converting while the disk takes its time: many
// flushes in flight at once, where a disk (and its journal) takes them
// together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// The flush threads of a run and the tails they are to run. A tail is what
/// one entry has left once its files are written: flush them, put them in
/// place, say how it went. Each tail runs once, on a thread of its own among
/// up to `most` at once; its order against the others is its own business.
struct flusher {
  explicit flusher(size_t most) : most(most) {}
  ~flusher();
  flusher(const flusher&) = delete;
  flusher& operator=(const flusher&) = delete;

  size_t most;
  size_t in_flight = 0;  // tails handed over and not yet run to their end
  size_t idle = 0;       // threads waiting for a tail
  bool stopping = false;
  std::deque<std::function<void()>> tails{};
  std::vector<std::thread> threads{};
  std::mutex lock{};
  std::condition_variable changed{};
};

/// Hands `tail` to a flush thread, first waiting while `most` tails are in
/// flight (each holds the new files of an entry on disk). Runs it on the
/// calling thread when no thread can be had.
void start_flush(flusher& f, std::function<void()> tail);

/// Waits until every tail handed over has run to its end.
void wait_for_flushes(flusher& f);

/// How many tails a run keeps in flight with `workers` workers: enough that
/// a flush of 10 ms keeps up with the workers on small files.
size_t flushes_in_flight(unsigned workers);
