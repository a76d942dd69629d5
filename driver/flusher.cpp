// Flush threads, started as the tails come and kept until the run ends.
#include "flusher.h"

#include <algorithm>
#include <system_error>

namespace {

void run_tails(flusher& f) {
  std::unique_lock<std::mutex> held(f.lock);
  for (;;) {
    while (f.tails.empty() && !f.stopping) {
      ++f.idle;
      f.changed.wait(held);
      --f.idle;
    }
    if (f.tails.empty()) return;
    std::function<void()> tail = std::move(f.tails.front());
    f.tails.pop_front();
    held.unlock();
    tail();
    tail = nullptr;  // what it held is let go before the slot is
    held.lock();
    --f.in_flight;
    f.changed.notify_all();
  }
}

}  // namespace

flusher::~flusher() { wait_for_flushes(*this); }

void start_flush(flusher& f, std::function<void()> tail) {
  std::unique_lock<std::mutex> held(f.lock);
  while (f.in_flight >= f.most) f.changed.wait(held);
  if (f.idle <= f.tails.size() && f.threads.size() < f.most) {
    try {
      f.threads.emplace_back(run_tails, std::ref(f));
    } catch (const std::system_error&) {
      // No more threads to be had: those there are take the tail.
    }
  }
  if (f.threads.empty()) {
    held.unlock();
    tail();
    return;
  }
  ++f.in_flight;
  f.tails.push_back(std::move(tail));
  f.changed.notify_all();
}

void wait_for_flushes(flusher& f) {
  {
    std::lock_guard<std::mutex> held(f.lock);
    f.stopping = true;
    f.changed.notify_all();
  }
  for (std::thread& t : f.threads) t.join();
  f.threads.clear();
}

size_t flushes_in_flight(unsigned workers) { return std::max<size_t>(32, size_t{8} * workers); }
