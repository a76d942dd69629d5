// Flush threads, started as the tails come and kept until the run ends.
#include "flusher.h"

#include <algorithm>
#include <system_error>

namespace {

// Each tail comes with its bytes, given back once it has run.
void run_steps(flusher& f) {
  std::unique_lock<std::mutex> held(f.lock);
  for (;;) {
    while (f.steps.empty() && !f.stopping) {
      ++f.idle;
      f.work.wait(held);
      --f.idle;
    }
    if (f.steps.empty()) return;
    std::function<void()> step = std::move(f.steps.front());
    f.steps.pop_front();
    held.unlock();
    step();
    step = nullptr;  // what it held is let go before another step takes its room
    held.lock();
  }
}

// True when a thread is free for one more step or can be made (a tail and
// the step beside it each take one), with `f.lock` held.
bool thread_for_one_more(flusher& f) {
  if (f.idle > f.steps.size()) return true;
  if (f.threads.size() >= 2 * f.most) return false;
  try {
    f.threads.emplace_back(run_steps, std::ref(f));
    return true;
  } catch (const std::system_error&) {
    return false;  // no more threads to be had
  }
}

}  // namespace

flusher::~flusher() { wait_for_flushes(*this); }

void start_flush(flusher& f, std::function<void()> tail, uint64_t bytes) {
  std::unique_lock<std::mutex> held(f.lock);
  while (f.in_flight >= f.most || (f.in_flight > 0 && f.bytes + bytes > f.most_bytes))
    f.room.wait(held);
  bool queued = thread_for_one_more(f) || !f.threads.empty();
  ++f.in_flight;
  f.bytes += bytes;
  auto counted = [&f, tail = std::move(tail), bytes] {
    tail();
    std::lock_guard<std::mutex> again(f.lock);
    --f.in_flight;
    f.bytes -= bytes;
    f.room.notify_all();
  };
  if (!queued) {
    held.unlock();
    counted();
    return;
  }
  f.steps.push_back(std::move(counted));
  f.work.notify_one();
}

void start_beside(flusher& f, std::function<void()> step) {
  std::unique_lock<std::mutex> held(f.lock);
  if (!thread_for_one_more(f)) {
    held.unlock();
    step();
    return;
  }
  f.steps.push_front(std::move(step));
  f.work.notify_one();
}

// A tail may start a thread for a step beside it until the last is done.
void wait_for_flushes(flusher& f) {
  std::unique_lock<std::mutex> held(f.lock);
  f.stopping = true;
  f.work.notify_all();
  while (!f.threads.empty()) {
    std::thread last = std::move(f.threads.back());
    f.threads.pop_back();
    held.unlock();
    last.join();
    held.lock();
  }
}

// Each takes up to two threads, whose stacks a 32-bit program's 2 GB of
// address space share with the images.
size_t flushes_in_flight(unsigned workers) {
  if (sizeof(void*) < 8) return 32;
  return std::max<size_t>(64, size_t{16} * workers);
}
