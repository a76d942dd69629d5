// The entries of the list on several workers. The plan: each entry waits for
// the last earlier entry that shares its file or its backup copy (as found
// before anything is changed); workers take ready entries largest file first;
// the main thread shows each entry's console text in list order.
#include "batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "../platform/platform.h"
#include "backup.h"
#include "entry.h"

namespace {

struct batch {
  const std::vector<std::string>& entries;
  const std::vector<std::string>& backups;
  bool restore_mode;
  std::vector<std::vector<size_t>> after{};  // earlier entries to finish first
  std::vector<char> after_all{};             // waits for every earlier entry
  std::list<size_t> untaken{};               // largest file first
  std::mutex lock{};
  std::condition_variable changed{};
  std::vector<char> done{};
  size_t done_before = 0;  // every entry before this one is done
  std::vector<std::vector<console_piece>> pieces{};
};

// Links each entry to the last earlier entry with the same file or backup
// copy. A path whose file cannot be told (file_key gives "") makes its entry
// wait for every earlier one and every later one wait for it.
void plan(batch& b) {
  size_t n = b.entries.size();
  b.after.resize(n);
  b.after_all.resize(n);
  std::vector<uint64_t> sizes(n);
  std::map<std::string, size_t> last;
  bool any_all = false;
  size_t last_all = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string file = native_path(b.entries[i]);
    const std::string& backup = b.backups[i];
    sizes[i] = file_size(file.c_str());
    std::vector<std::string> keys = {file_key(file.c_str())};
    if (!backup.empty()) keys.push_back(file_key(backup.c_str()));
    for (const std::string& key : keys) {
      if (key.empty()) {
        b.after_all[i] = 1;
        continue;
      }
      auto found = last.find(key);
      if (found != last.end() && found->second != i) b.after[i].push_back(found->second);
      last[key] = i;
    }
    if (b.after_all[i]) {
      any_all = true;
      last_all = i;
    } else if (any_all) {
      b.after[i].push_back(last_all);
    }
  }
  for (size_t i = 0; i < n; ++i) b.untaken.push_back(i);
  b.untaken.sort([&](size_t x, size_t y) { return sizes[x] > sizes[y]; });  // stable
}

bool ready(const batch& b, size_t i) {
  if (b.after_all[i] && b.done_before < i) return false;
  for (size_t j : b.after[i])
    if (!b.done[j]) return false;
  return true;
}

// Takes the first ready entry, waiting while none is; false when all are taken.
bool take(batch& b, size_t& i) {
  std::unique_lock<std::mutex> held(b.lock);
  for (;;) {
    if (b.untaken.empty()) return false;
    for (auto it = b.untaken.begin(); it != b.untaken.end(); ++it) {
      if (ready(b, *it)) {
        i = *it;
        b.untaken.erase(it);
        return true;
      }
    }
    b.changed.wait(held);
  }
}

void work(batch& b) {
  size_t i;
  while (take(b, i)) {
    std::vector<console_piece> pieces = treat_entry(b.entries[i], b.backups[i], b.restore_mode);
    std::lock_guard<std::mutex> held(b.lock);
    b.pieces[i] = std::move(pieces);
    b.done[i] = 1;
    while (b.done_before < b.entries.size() && b.done[b.done_before]) ++b.done_before;
    b.changed.notify_all();
  }
}

void show_in_order(batch& b) {
  for (size_t i = 0; i < b.entries.size(); ++i) {
    show_name(b.entries[i]);
    std::vector<console_piece> pieces;
    {
      std::unique_lock<std::mutex> held(b.lock);
      b.changed.wait(held, [&] { return b.done[i] != 0; });
      pieces = std::move(b.pieces[i]);
    }
    show_pieces(pieces);
  }
}

void run_in_order(const std::vector<std::string>& entries, const std::vector<std::string>& backups,
                  bool restore_mode) {
  for (size_t i = 0; i < entries.size(); ++i) {
    show_name(entries[i]);
    show_pieces(treat_entry(entries[i], backups[i], restore_mode));
  }
}

}  // namespace

unsigned worker_count(const char* setting, size_t entries) {
  unsigned long cores = std::max(1u, std::thread::hardware_concurrency()), jobs = cores;
  if (setting && *setting >= '0' && *setting <= '9') {
    char* end;
    unsigned long asked = strtoul(setting, &end, 10);
    if (*end == '\0' && asked >= 1) jobs = asked;
  }
  return static_cast<unsigned>(std::min({jobs, 4 * cores, std::max<unsigned long>(entries, 1)}));
}

void run_batch(const std::vector<std::string>& entries, bool restore_mode, unsigned jobs) {
  std::vector<std::string> backups = backup_paths(entries);
  remove_leftovers_of(entries, backups);
  if (jobs <= 1 || entries.size() <= 1) return run_in_order(entries, backups, restore_mode);
  batch b{entries, backups, restore_mode};
  plan(b);
  b.done.resize(entries.size());
  b.pieces.resize(entries.size());
  std::vector<std::thread> workers;
  try {
    while (workers.size() < std::min<size_t>(jobs, entries.size()))
      workers.emplace_back(work, std::ref(b));
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there are do all the work.
  }
  if (workers.empty()) return run_in_order(entries, backups, restore_mode);
  show_in_order(b);
  for (std::thread& w : workers) w.join();
}
