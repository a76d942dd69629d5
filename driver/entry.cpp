// One entry of the list: its backup copy, its converter and its console text.
#include "entry.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_set>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "backup.h"
#include "shares.h"

bool ends_in_any_case(const std::string& name, const char* suffix) {
  size_t n = strlen(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
  }
  return true;
}

namespace {

// The converter is chosen by the file's name as the file system spells it:
// on Windows "a.png." and "a.png " name a.png, and a short name its long one.
bool is_png(const char* file) { return ends_in_any_case(name_on_disk(file), ".png"); }

void say(std::vector<console_piece>& out, const char* line) {
  out.push_back({false, std::string(line) + "\n"});
}

outcome failure(std::vector<console_piece>& out, const char* line) {
  say(out, line);
  return outcome::failed;
}

}  // namespace

struct written_files {
  std::string file;                  // the entry's file
  std::string backup;                // its backup copy, in place or to be put there
  std::optional<staged_copy> copy;   // the backup copy to put in place first, or the copy back
  std::optional<replacement> image;  // the new image, with `copy` or after one put in place
};

namespace {

// Either converter writes a new file in the old one's place, so the other
// names of a hard-linked file keep the original, to be converted and backed
// up as files of their own. The new file is left in `written`, all of it
// written out (a full disk fails it here, before its backup copy is put in
// place).
int convert(const char* file, const image_means& means, written_files& written,
            std::vector<console_piece>& out) {
  auto keep = [&](replacement& image) {
    if (fflush(image.stream()) != 0) return 0;
    written.image.emplace(std::move(image));
    return 1;
  };
  if (!is_png(file)) return halve_bmp_file(file, bmp_window, keep);
  std::string errors;
  int ok = halve_png_file(file, &errors, means.whole_limit, keep, means.runner);
  if (!errors.empty()) out.push_back({true, errors});
  return ok;
}

// Copies the backup copy back over the file and, once that is done, deletes
// the backup copy. Returns 0 when the file could not be replaced.
int put_back(const std::string& backup, const char* file) {
  if (backup.empty() || !copy_file_whole(backup.c_str(), file)) return 0;
  delete_file(backup.c_str());
  return 1;
}

// True when both files can be read and hold the same bytes; stops at the first
// difference, which for a converted image is within its first block. The
// buffer lives only for the call: a worker keeps no memory of its own. Files
// that cannot be compared (no memory for it) count as different: a file
// taken for converted is never halved again.
bool same_contents(const char* a, const char* b) {
  const size_t block = size_t{1} << 16;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[2 * block]);
  std::unique_ptr<FILE, int (*)(FILE*)> x(open_regular_file(a), fclose),
      y(open_regular_file(b), fclose);
  if (!buffer || !x || !y) return false;
  char *p = buffer.get(), *q = p + block;
  for (;;) {
    size_t n = fread(p, 1, block, x.get()), m = fread(q, 1, block, y.get());
    if (n != m || memcmp(p, q, n) != 0 || ferror(x.get()) || ferror(y.get())) return false;
    if (n < block) return feof(x.get()) && feof(y.get());
  }
}

// A conversion that failed once the backup copy was in place: the copy is
// put back, so that the next run tries again from the original.
outcome failed_after_backup(const char* file, const std::string& backup,
                            std::vector<console_piece>& out) {
  say(out, ": could not convert!");
  if (!put_back(backup, file)) say(out, "And could not restore its backup!");
  return outcome::failed;
}

// Converts a file that has no backup copy yet. A file is changed only once
// its backup copy is safely on disk: without one nothing would record the
// conversion, and every later run would halve the file again. The copy is
// written first and goes to disk while the file is converted; finish_entry
// flushes it and puts it in place just before the new file replaces the old
// one, which stays as it is if that fails. Only a regular file gets the
// directories of its backup path (a missing file leaves none behind).
outcome convert_new(const char* file, const std::string& backup, const image_means& means,
                    written_files& written, std::vector<console_piece>& out) {
  if (backup.empty() || !is_regular_file(file)) return failure(out, ": could not backup!");
  make_backup_dirs(backup);
  written.copy.emplace(file, backup.c_str());
  if (!written.copy->written()) return failure(out, ": could not backup!");
  if (convert(file, means, written, out)) return outcome::converted;
  return failure(out, ": could not convert!");  // neither file changed
}

// The first of the record's paths where a backup copy is; null for none.
const std::string* copy_found(const backup_record& backup) {
  for (const std::string& path : backup.paths)
    if (path_exists(path.c_str())) return &path;
  return nullptr;
}

outcome convert_entry(const std::string& entry, const char* file, const backup_record& backup,
                      const entry_job& job, const image_means& means, written_files& written,
                      std::vector<console_piece>& out) {
  if (backup.refused || backup.device) return failure(out, ": could not backup!");
  written.backup = job.copy ? *job.copy : backup.place();
  if (!job.copy) return convert_new(file, backup.place(), means, written, out);
  // A blank line names no file; its backup path is the backup folder itself.
  if (!job.convert) return entry.empty() ? outcome::none : outcome::already_converted;
  if (!convert(file, means, written, out)) return failed_after_backup(file, *job.copy, out);
  return outcome::converted;
}

// The copy back is written here and put in place by finish_entry.
outcome restore_entry(const char* file, const backup_record& backup, const entry_job& job,
                      written_files& written, std::vector<console_piece>& out) {
  // A device is refused as converting it is: it never had a backup copy.
  if (backup.device) return failure(out, ": could not backup!");
  if (backup.refused) return failure(out, ": could not restore!");
  if (!job.copy) return outcome::none;
  written.backup = *job.copy;
  written.copy.emplace(job.copy->c_str(), copy_place(file).c_str());
  if (!written.copy->written()) return failure(out, ": could not restore!");
  return outcome::put_back;
}

// The result of a step that another thread takes, once it has taken it.
class awaited {
 public:
  void give(int result) {
    std::lock_guard<std::mutex> held(lock_);
    result_ = result;
    done_ = true;
    set_.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> held(lock_);
    set_.wait(held, [this] { return done_; });
    return result_;
  }

 private:
  std::mutex lock_;
  std::condition_variable set_;
  int result_ = 0;
  bool done_ = false;
};

// The new image replaces the file once the backup copy, when it is new, is
// on disk: the copy is flushed and put in place beside, while the new image
// is flushed. When the new image cannot replace the file, the file is as it
// was: a new backup copy is deleted again, one found in place is put back.
outcome finish_convert(written_files& w, const run_beside& beside,
                       std::vector<console_piece>& out) {
  if (!w.copy)
    return w.image->commit() ? outcome::converted
                             : failed_after_backup(w.file.c_str(), w.backup, out);
  auto backed_up = std::make_shared<awaited>();
  beside([&w, backed_up] { backed_up->give(w.copy->finish()); });
  int replaced;
  try {
    replaced = w.image->commit([&] { return backed_up->wait(); });
  } catch (const std::bad_alloc&) {
    backed_up->wait();  // the step works on `w`: it is always waited for
    throw;
  }
  if (!backed_up->wait()) return failure(out, ": could not backup!");
  if (replaced) return outcome::converted;
  delete_file(w.backup.c_str());
  return failure(out, ": could not convert!");
}

// The backup copy is deleted once the file put back from it is on disk.
outcome finish_restore(written_files& w, std::vector<console_piece>& out) {
  if (!w.copy->finish()) return failure(out, ": could not restore!");
  delete_file(w.backup.c_str());
  return outcome::put_back;
}

}  // namespace

// An entry with a backup copy was converted before, unless a run was stopped
// after the copy was made and before the file was replaced: the file is then
// still the original, and is converted.
entry_job look_at_entry(const std::string& entry, const backup_record& backup, bool restore_mode) {
  entry_job job;
  if (backup.refused || backup.device) return job;
  job.copy = copy_found(backup);
  if (restore_mode) return job;
  job.convert = !job.copy || same_contents(native_path(entry).c_str(), job.copy->c_str());
  return job;
}

uint64_t memory_need(const std::string& entry, const entry_job& job) {
  if (!job.convert) return 0;
  std::string file = native_path(entry);
  return is_png(file.c_str()) ? png_whole_need(file.c_str()) : 0;
}

treated_entry treat_entry(const std::string& entry, const backup_record& backup, bool restore_mode,
                          const entry_job& job, const image_means& means) {
  treated_entry done;
  std::vector<console_piece>& out = done.pieces;
  try {
    auto written = std::make_shared<written_files>();
    written->file = native_path(entry);
    const char* file = written->file.c_str();
    done.result = restore_mode ? restore_entry(file, backup, job, *written, out)
                               : convert_entry(entry, file, backup, job, means, *written, out);
    if (done.result != outcome::failed && (written->copy || written->image))
      done.written = std::move(written);
  } catch (const std::bad_alloc&) {
    // The memory for a step ran out: the file is as it was (a new file or
    // copy replaces an old one only as its last step), and the run goes on.
    done.result = failure(out, restore_mode ? ": could not restore!" : ": could not convert!");
  }
  return done;
}

void finish_entry(treated_entry& treated, const run_beside& beside) {
  std::shared_ptr<written_files> w = std::move(treated.written);
  if (!w) return;
  std::vector<console_piece>& out = treated.pieces;
  bool restore = !w->image;
  try {
    treated.result = restore ? finish_restore(*w, out) : finish_convert(*w, beside, out);
  } catch (const std::bad_alloc&) {
    // Only putting a backup copy back after a failed conversion takes
    // memory; what is not yet in place is removed with `w`.
    treated.result = failure(out, restore ? ": could not restore!" : ": could not convert!");
  }
}

void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<backup_record>& backups, const listed_files& listed,
                         bool restore_mode, unsigned jobs) {
  std::set<std::string> dirs;
  std::mutex lock;  // guards `dirs`
  in_shares(entries.size(), jobs, [&](size_t from, size_t to) {
    std::set<std::string> found;
    for (size_t i = from; i < to; ++i) {
      const backup_record& backup = backups[i];
      if (backup.refused || backup.paths.empty()) continue;  // nothing is written for it
      std::string file = native_path(entries[i]);
      if (restore_mode) {
        const std::string* copy = copy_found(backup);
        if (copy && is_regular_file(copy->c_str())) found.insert(temp_dir_of(file.c_str()));
      } else {
        // Entries in one directory share it: one regular file among them is
        // enough to look there.
        std::string file_dir = temp_dir_of(file.c_str()),
                    copy_dir = temp_dir_of(backup.place().c_str());
        if ((!found.count(file_dir) || !found.count(copy_dir)) && is_regular_file(file.c_str())) {
          found.insert(std::move(file_dir));
          found.insert(std::move(copy_dir));
        }
      }
    }
    std::lock_guard<std::mutex> held(lock);
    dirs.merge(found);
  });
  // The listed files stay, and so do backup copies, whatever their names.
  std::unordered_set<std::string> keep = listed.places;
  for (const backup_record& backup : backups)
    for (const std::string& path : backup.paths)
      if (is_temp_name(path.substr(path.find_last_of("/\\") + 1)))
        keep.insert(file_key(path.c_str()));
  std::vector<std::string> list(dirs.begin(), dirs.end());
  in_shares(list.size(), jobs, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) remove_leftovers(list[i], keep);
  });
}
