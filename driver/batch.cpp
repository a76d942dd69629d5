// The entries of the list on one or more workers. The plan: each entry waits
// for the last earlier entry that shares its file or its backup copy (as
// found before anything is changed); workers take ready entries largest file
// first (a lone worker in list order), an image whose memory others hold
// waits for them to give it back while the workers take other entries, an
// entry whose files are written is done once a flush thread has put them in
// place, and each entry's console text is shown in list order once the
// entries before it are done. A worker with no entry to take helps with the
// tasks of the large images being converted (helping.h).
#include "batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "../platform/platform.h"
#include "backup.h"
#include "console.h"
#include "entry.h"
#include "flusher.h"
#include "helping.h"
#include "shares.h"

namespace {

// Orders the ready entries: the largest file first, then list order.
struct smaller_file {
  const std::vector<uint64_t>* sizes;
  bool operator()(size_t x, size_t y) const {
    return (*sizes)[x] != (*sizes)[y] ? (*sizes)[x] < (*sizes)[y] : x > y;
  }
};

// A file at least this large has its backup copy made beside its conversion,
// where a worker is free to take one of the two: the copy of a 170 MB texture
// and its digest take a tenth of a second. (The sizes are known with several
// workers only; a lone worker has no other to share with.)
const uint64_t copied_beside = uint64_t{8} << 20;

// The buffers a worker keeps from one image to the next, and the memory of
// the workers' share that they hold meanwhile (0 while an entry has taken
// them over: then they are that entry's, and no other worker's to free).
struct kept_buffers {
  image_buffers buffers;
  uint64_t held = 0;
};

struct batch {
  const std::vector<std::string>& entries;
  const std::vector<shown_name>& names;
  const listed_files& listed;
  const std::vector<backup_record>& backups;
  written_record& written;
  bool restore_mode;
  bool by_size = true;  // several workers take the largest ready file first
  flusher* flushes = nullptr;
  std::vector<uint64_t> sizes{};
  std::vector<std::vector<size_t>> then{};  // later entries that wait for this one
  std::vector<unsigned> waits{};            // how many things this entry still waits for
  std::vector<size_t> after_all{};          // entries that wait for every earlier one
  size_t after_all_freed = 0;               // how many of those no longer wait for that
  std::priority_queue<size_t, std::vector<size_t>, smaller_file> ready{smaller_file{&sizes}};
  size_t untaken = 0;                 // entries not taken, or given back to wait for memory
  uint64_t memory = 0;                // what the images being converted may hold at once
  uint64_t held = 0;                  // what they hold
  std::vector<size_t> want_memory{};  // entries that wait for some to be given back
  std::vector<kept_buffers*> kept{};  // each worker's
  unsigned idle = 0;                  // workers waiting for an entry to become ready
  size_t converting = 0;              // entries taken and not finished
  std::mutex lock{};
  std::condition_variable changed{};
  task_board board{lock, changed};  // the tasks of the images being converted
  std::vector<char> done{};
  size_t done_before = 0;  // every entry before this one is done
  std::vector<std::vector<console_piece>> pieces{};
  outcome_counts counts{};
  std::mutex console{};  // held while showing; guards `shown` and `line`
  size_t shown = 0;      // the entries before this one are on the console
  console_view view{};
  shown_line line{};  // the name of entry `shown`, on the console
};

void wait_for(batch& b, size_t earlier, size_t i) {
  b.then[earlier].push_back(i);
  ++b.waits[i];
}

// Looks at the files of entries [from, to) on disk: the size of each entry's
// file (as the list's look found it, where that told it), and the keys of its
// file and, where it has one, its backup copy (as the backup records found
// them).
void look(batch& b, std::vector<std::vector<std::string>>& keys, size_t from, size_t to) {
  std::map<std::string, std::string> dirs;
  for (size_t i = from; i < to; ++i) {
    std::string file = native_path(b.entries[i]);
    const file_state& seen = b.listed.states[i];
    b.sizes[i] = !b.by_size ? 0 : seen.key.empty() ? file_size(file.c_str()) : seen.size;
    const std::string& known = b.listed.keys[i];
    keys[i].push_back(known.empty() ? file_key(file.c_str(), &dirs) : known);
    const std::vector<std::string>& backups = b.backups[i].keys;
    keys[i].insert(keys[i].end(), backups.begin(), backups.end());
  }
}

// Looks at the files of all entries, with up to `jobs` threads each taking a
// share of the list.
std::vector<std::vector<std::string>> look_all(batch& b, unsigned jobs) {
  std::vector<std::vector<std::string>> keys(b.entries.size());
  in_shares(b.entries.size(), jobs, [&](size_t from, size_t to) { look(b, keys, from, to); });
  return keys;
}

// Links each entry to the last earlier entry with the same file or backup
// copy. A path whose file cannot be told (file_key gives "") makes its entry
// wait for every earlier one and every later one wait for it. Costs a few
// looks at the file system per entry, shared among the workers, and a hash
// lookup.
void plan(batch& b, unsigned jobs) {
  size_t n = b.entries.size();
  b.sizes.resize(n);
  b.then.resize(n);
  b.waits.resize(n);
  std::vector<std::vector<std::string>> keys = look_all(b, jobs);
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < n; ++i) {
    bool waits_for_all = false;
    for (const std::string& key : keys[i]) {
      if (key.empty()) {
        waits_for_all = true;
        continue;
      }
      auto found = last.try_emplace(key, i);
      if (found.second || found.first->second == i) continue;
      wait_for(b, found.first->second, i);
      found.first->second = i;
    }
    if (waits_for_all) {
      ++b.waits[i];  // freed once every earlier entry is done
      b.after_all.push_back(i);
    } else if (!b.after_all.empty()) {
      wait_for(b, b.after_all.back(), i);
    }
  }
  b.untaken = n;
  b.done.resize(n);
  b.pieces.resize(n);
}

void make_ready(batch& b, size_t i) {
  if (--b.waits[i] == 0) b.ready.push(i);
}

// Frees the entries that waited for every entry before them, as far as the
// entries are done.
void free_after_all(batch& b) {
  while (b.after_all_freed < b.after_all.size() && b.after_all[b.after_all_freed] <= b.done_before)
    make_ready(b, b.after_all[b.after_all_freed++]);
}

// Puts the entries that wait for memory back among the ready ones, with the
// lock held: some has been given back.
void wake_for_memory(batch& b) {
  for (size_t waiting : b.want_memory) b.ready.push(waiting);
  b.want_memory.clear();
  if (b.idle && !b.ready.empty()) b.changed.notify_all();
}

// Frees a worker's kept buffers and gives back what they held, with the lock
// held: freed before another worker may take that memory.
void free_kept(batch& b, kept_buffers& kept) {
  kept.buffers = image_buffers{};
  if (!kept.held) return;
  b.held -= kept.held;
  kept.held = 0;
  wake_for_memory(b);
}

// Takes the largest ready entry, helping with the tasks of the images being
// converted while none is, or waiting (having freed the worker's `kept`
// buffers, which an entry that waits for memory may need); false once every
// entry is taken and none is being converted.
bool take(batch& b, size_t& i, kept_buffers& kept) {
  std::unique_lock<std::mutex> held(b.lock);
  while (b.ready.empty()) {
    if (help_with_a_task(b.board, held)) continue;
    free_kept(b, kept);
    if (b.untaken == 0 && b.converting == 0) return false;
    ++b.idle;
    b.changed.wait(held);
    --b.idle;
  }
  i = b.ready.top();
  b.ready.pop();
  --b.untaken;
  ++b.converting;
  return true;
}

// The memory entry i may hold to compress its image whole, in `limit`: what
// it needs, taken from what the workers share, or none when it needs more
// than all of it (it is then converted in little memory); what the worker's
// `kept` buffers hold, when they are at least that and stay. Buffers that do
// not stay are freed. False, with the entry given back, when others hold too
// much of it now: it is taken again once they give some back.
bool reserve(batch& b, size_t i, uint64_t need, uint64_t& limit, kept_buffers& kept) {
  std::lock_guard<std::mutex> held(b.lock);
  limit = need <= b.memory ? need : 0;
  if (kept.held && limit <= kept.held) {
    limit = kept.held;  // reserved already
    kept.held = 0;
    return true;
  }
  free_kept(b, kept);
  // The buffers other workers keep between images give way to an image.
  for (kept_buffers* other : b.kept)
    if (b.held + limit > b.memory && other->held) free_kept(b, *other);
  if (b.held + limit > b.memory) {
    b.want_memory.push_back(i);
    ++b.untaken;
    --b.converting;
    return false;
  }
  b.held += limit;
  return true;
}

// An entry gives back the memory `limit` it held, its image written, but for
// what the worker's `kept` buffers now hold (at most `limit`), unless an
// entry waits for memory: they are freed then.
void give_back(batch& b, uint64_t limit, kept_buffers& kept) {
  if (!limit) return;  // no buffers either: the worker holds none of the share
  std::lock_guard<std::mutex> held(b.lock);
  kept.held = std::min(limit, held_by(kept.buffers));
  if (!b.want_memory.empty() || kept.held < held_by(kept.buffers)) {
    kept.buffers = image_buffers{};
    kept.held = 0;
  }
  if (limit == kept.held) return;
  b.held -= limit - kept.held;
  wake_for_memory(b);
}

// Entry i is done.
void finish(batch& b, size_t i, treated_entry&& treated) {
  std::lock_guard<std::mutex> held(b.lock);
  b.pieces[i] = std::move(treated.pieces);
  count(b.counts, treated.result);
  b.done[i] = 1;
  for (size_t later : b.then[i]) make_ready(b, later);
  while (b.done_before < b.entries.size() && b.done[b.done_before]) ++b.done_before;
  free_after_all(b);
  --b.converting;
  const bool all_done = b.untaken == 0 && b.converting == 0;
  if (b.idle && (!b.ready.empty() || all_done)) b.changed.notify_all();
}

size_t done_before(batch& b) {
  std::lock_guard<std::mutex> held(b.lock);
  return b.done_before;
}

// Shows the console text of every entry done so far that is not shown yet,
// in list order, and the name of the entry after them, which stays on screen
// while it is being treated. Each worker calls it after finishing an entry.
// While one worker shows, the others go on working: the one showing looks
// again once it has let go of the console, and shows what they finished.
void show_done(batch& b) {
  for (;;) {
    std::unique_lock<std::mutex> showing(b.console, std::try_to_lock);
    if (!showing.owns_lock()) return;
    size_t upto = done_before(b);
    for (; b.shown < upto; ++b.shown) {
      show_pieces(b.pieces[b.shown], b.line);
      b.pieces[b.shown] = {};
      if (b.shown + 1 < b.entries.size())
        b.line = show_name(b.view, b.names[b.shown + 1], b.shown + 2);
    }
    showing.unlock();
    if (done_before(b) == upto) return;
  }
}

// Entry i is done once its written files are in place, on a flush thread.
void finish_written(batch& b, size_t i, treated_entry&& treated) {
  if (!treated.written) {
    finish(b, i, std::move(treated));
    show_done(b);
    return;
  }
  flusher& flushes = *b.flushes;
  auto tail = [&b, &flushes, i, treated = std::move(treated)]() mutable {
    finish_entry(treated, [&flushes](std::function<void()> step) {
      start_beside(flushes, std::move(step));
    });
    finish(b, i, std::move(treated));
    show_done(b);
  };
  start_flush(flushes, std::move(tail), file_size(native_path(b.entries[i]).c_str()));
}

// A worker's kept buffers on the batch's list while the worker works.
struct kept_listing {
  batch& b;
  kept_buffers& kept;
  kept_listing(batch& on, kept_buffers& k) : b(on), kept(k) {
    std::lock_guard<std::mutex> held(b.lock);
    b.kept.push_back(&kept);
  }
  ~kept_listing() {
    std::lock_guard<std::mutex> held(b.lock);
    free_kept(b, kept);
    b.kept.erase(std::find(b.kept.begin(), b.kept.end(), &kept));
  }
};

void work(batch& b) {
  size_t i;
  uint64_t limit;
  const parallel_runner runner = [&b](size_t n, const std::function<void(size_t)>& task) {
    run_on_board(b.board, n, task);
  };
  kept_buffers kept;
  const kept_listing listed(b, kept);
  while (take(b, i, kept)) {
    entry_job job =
        look_at_entry(b.entries[i], b.backups[i], b.written, b.restore_mode, b.listed.states[i]);
    // Alone, an image may hold all the memory there is: the converter
    // compares it with what its own header asks.
    if (!b.by_size)
      limit = b.memory;
    else if (!reserve(b, i, memory_need(b.entries[i], job), limit, kept))
      continue;
    const bool large = b.sizes[i] >= copied_beside;
    treated_entry treated = treat_entry(b.entries[i], b.backups[i], b.restore_mode, job,
                                        {limit, runner, &kept.buffers, large}, b.written);
    if (b.by_size) give_back(b, limit, kept);
    finish_written(b, i, std::move(treated));
  }
}

}  // namespace

unsigned processors() {
  unsigned usable = usable_processors();
  return usable ? usable : std::thread::hardware_concurrency();
}

unsigned worker_count(const char* setting, size_t entries) {
  unsigned long cores = std::max(1u, processors()), jobs = cores;
  if (setting && *setting >= '0' && *setting <= '9') {
    char* end;
    unsigned long asked = strtoul(setting, &end, 10);
    if (*end == '\0' && asked >= 1) jobs = asked;
  }
  return static_cast<unsigned>(std::min({jobs, 4 * cores, std::max<unsigned long>(entries, 1)}));
}

uint64_t image_memory(const char* setting) {
  if (setting && *setting >= '1' && *setting <= '9') {
    char* end;
    unsigned long long mib = strtoull(setting, &end, 10);
    if (*end == '\0' && mib <= UINT64_MAX >> 20) return mib << 20;
  }
  // A 32-bit program's 2 GB of address space also hold the program, the
  // workers' stacks and the memory that libpng and zlib take, in pieces.
  const uint64_t most = sizeof(void*) < 8 ? uint64_t{768} << 20 : uint64_t{1} << 30;
  uint64_t machine = physical_memory();
  return machine ? std::min(machine / 4, most) : uint64_t{256} << 20;
}

outcome_counts run_batch(const std::vector<std::string>& entries,
                         const std::vector<shown_name>& names, bool restore_mode, unsigned jobs,
                         uint64_t memory) {
  listed_files listed = look_at_listed(entries, jobs);
  make_backup_tree(listed);
  // Only a convert run takes a converted file's states from these looks.
  std::vector<backup_record> backups = backup_records(entries, listed, jobs, !restore_mode);
  remove_leftovers_of(entries, backups, listed, restore_mode, jobs);
  if (entries.empty()) return {};
  written_record written(!restore_mode);
  batch b{entries, names, listed, backups, written, restore_mode};
  b.by_size = jobs > 1;
  b.memory = memory;
  plan(b, jobs);
  for (size_t i = 0; i < entries.size(); ++i)
    if (b.waits[i] == 0) b.ready.push(i);
  free_after_all(b);
  b.view = view_of_stdout(entries.size());
  b.line = show_name(b.view, names[0], 1);
  // Files written and not yet in place hold room on disk: a few large ones
  // are enough to keep the disk busy.
  flusher flushes(flushes_in_flight(jobs), uint64_t{256} << 20);
  b.flushes = &flushes;
  // This thread is one of the workers; those beyond the entries help.
  std::vector<std::thread> others;
  try {
    while (others.size() + 1 < jobs) others.emplace_back(work, std::ref(b));
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there are do all the work.
  }
  work(b);
  for (std::thread& w : others) w.join();
  wait_for_flushes(flushes);
  show_done(b);
  return b.counts;
}
