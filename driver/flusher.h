// Threads of their own for the flushes that make each entry's files durable,
// so that the workers go on converting while the disk takes its time: many
// flushes in flight at once, where a disk (and its journal) takes them
// together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// The flush threads of a run and the tails they are to run. A tail is what
/// one entry has left once its files are written: flush them, put them in
/// place, say how it went. Up to `most` tails are in flight at once, and
/// those of `most_bytes` of files together, but always one; each runs once,
/// on a thread of its own, and may take a step beside it on another
/// (start_beside).
struct flusher {
  flusher(size_t most, uint64_t most_bytes) : most(most), most_bytes(most_bytes) {}
  ~flusher();
  flusher(const flusher&) = delete;
  flusher& operator=(const flusher&) = delete;

  size_t most;
  uint64_t most_bytes;
  size_t in_flight = 0;  // tails handed over and not yet run to their end
  uint64_t bytes = 0;    // the size of their files
  size_t idle = 0;       // threads waiting for something to run
  bool stopping = false;
  std::deque<std::function<void()>> steps{};  // tails, and steps beside them first
  std::vector<std::thread> threads{};
  std::mutex lock{};
  std::condition_variable work{};  // a step is queued, or the run is over
  std::condition_variable room{};  // a tail has run to its end
};

/// Hands `tail`, for files of `bytes` bytes, to a flush thread, first waiting
/// while the tails in flight hold as many as they may (each holds the new
/// files of an entry on disk). Runs it on the calling thread when no thread
/// can be had.
void start_flush(flusher& f, std::function<void()> tail, uint64_t bytes);

/// Runs `step` on another flush thread, beside the tail that calls it, never
/// waiting for room: on the calling thread when no thread is free or can be
/// had, so that a tail that waits for its step never waits for ever.
void start_beside(flusher& f, std::function<void()> step);

/// Waits until every tail handed over has run to its end.
void wait_for_flushes(flusher& f);

/// How many tails a run keeps in flight with `workers` workers: enough that
/// flushes of 10 ms keep up with the workers on small files (fewer for a
/// 32-bit program).
size_t flushes_in_flight(unsigned workers);
