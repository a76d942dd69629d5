// One entry of the list: its backup copy, its converter and its console text.
#include "entry.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_set>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "backup.h"
#include "record.h"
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
  written_record* record = nullptr;  // where what is put in place is recorded
  file_state state;                  // the file as it was read: it is replaced only while so
  bool check_state = false;          // (a file put back from its copy: when it was looked at)
  digest read;                       // the bytes of `copy` as they were read
  std::string kept;                  // where the old copy of a changed file went, if it did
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
  int ok = halve_png_file(file, &errors, means.whole_limit, keep, means.runner, means.buffers);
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

// The folder, made once per run, that the backup copies this run sets aside
// go to: its name says when (local time), with a number after it when a run
// in the same second made one too.
std::string replaced_dir() {
  static const std::string dir = [] {
    time_t now = time(nullptr);
    char stamp[32] = "unknown";
    if (const tm* t = localtime(&now)) strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", t);
    std::string base = std::string(bookkeeping_dir) + "/replaced/" + stamp;
    std::string found = base;
    for (int n = 2; path_exists(native_path(found).c_str()) && n < 1000; ++n)
      found = base + "-" + std::to_string(n);
    return found;
  }();
  return dir;
}

// Moves the backup copy at `backup`, no longer a copy of the file, under
// replaced_dir() at its path in the backup tree: nothing is deleted, and a
// person finds it by the entry's path. Returns the folder, "" on failure.
std::string set_aside(const std::string& backup) {
  std::string dir = replaced_dir(), to = native_path(dir + "/" + backed_up_path(backup));
  return make_backup_dirs(to) && backup_dirs_on_disk(to) && move_file(backup.c_str(), to.c_str())
             ? dir + "/"
             : "";
}

// The state and digest of the file and its backup copy, for the record, read
// now; false when either cannot be read whole.
bool read_pair(const char* file, const std::string& backup, written_pair& pair) {
  return digest_file(file, pair.file_digest, pair.file) &&
         digest_file(backup.c_str(), pair.copy_digest, pair.copy);
}

// Records the file and its backup copy as kelvor's, as they are now.
void learn(const char* file, const std::string& backup, written_record& written) {
  written_pair pair;
  if (read_pair(file, backup, pair)) written.add(backup, pair);
}

// True when another file than the one in `state` is at `file`, or its bytes
// were written anew (a look that fails, or nothing there, is no other file;
// the change time is not looked at: an exchange undone changes it too).
bool moved_on(const char* file, const file_state& state) {
  file_state now = state_of(file);
  return !now.key.empty() &&
         (now.key != state.key || now.size != state.size || now.modified != state.modified);
}

// The lines of a file that was not converted as another file took its place,
// or its bytes were written anew, while it was converted.
outcome changed_line(std::vector<console_piece>& out) {
  say(out, ": could not convert!");
  return failure(out, "It changed while kelvor converted it; it is left as it is.");
}

// True when the file and its backup copy, read whole, differ: something
// wrote the file since it was found to be its copy (in place, its times set
// back, as its state cannot tell). A file or copy that cannot be read is
// taken for the copy still.
bool no_longer_its_copy(const char* file, const std::string& backup) {
  std::string now, copy;
  return read_whole_file(file, now) && read_whole_file(backup.c_str(), copy) && now != copy;
}

// A conversion that failed once the backup copy was in place: the copy is
// put back, so that the next run tries again from the original, unless the
// file changed meanwhile: then both stay as they are.
outcome failed_after_backup(const char* file, const std::string& backup, const file_state& state,
                            std::vector<console_piece>& out) {
  if (moved_on(file, state) || no_longer_its_copy(file, backup)) return changed_line(out);
  say(out, ": could not convert!");
  if (!put_back(backup, file)) say(out, "And could not restore its backup!");
  return outcome::failed;
}

// A file that something else replaced or wrote while it was converted: it is
// left as it is, and a backup copy made of what it was is set aside, so that
// it passes for no copy of the new file.
outcome changed_meanwhile(const std::string& backup, bool copy_made,
                          std::vector<console_piece>& out) {
  if (copy_made && set_aside(backup).empty()) delete_file(backup.c_str());
  return changed_line(out);
}

// Records what a conversion wrote, from the states of the new file and of
// the backup copy once in place and their digests, taken as their bytes went
// by.
void record_conversion(const std::string& backup, const written_pair& pair,
                       written_record& written) {
  if (!pair.file.key.empty() && !pair.copy.key.empty()) written.add(backup, pair);
}

// The copy of `file`, as it is read, and its digest, in written.copy and
// written.read.
void make_copy(const char* file, const std::string& backup, written_files& written,
               const copied_bytes& also) {
  digest& read = written.read;
  written.copy.emplace(file, backup.c_str(), [&read, &also](const char* data, size_t n) {
    if (also) also(data, n);
    read.add(data, n);
  });
}

// The backup copy begins to be read before the conversion opens the file:
// the file converted is then the one whose state the copy took, which the new
// file replaces only while it is still in that state (as when the one follows
// the other).
struct copy_opened {
  std::mutex lock;
  std::condition_variable told;
  bool opened = false;  // or given up on
  void tell() {
    std::lock_guard<std::mutex> held(lock);
    opened = true;
    told.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> held(lock);
    told.wait(held, [this] { return opened; });
  }
};

// Makes the backup copy of `file` (in written.copy) and converts the file
// (convert): as two tasks of the runner where `means` says so, of which whichever
// begins first copies and the other converts once the copy has read the
// file's first bytes; on one thread the copy comes first, as for a small
// file. -1 when the copy could not be made (nothing is converted then, or
// what was is dropped), else convert's result.
int copy_and_convert(const char* file, const std::string& backup, const image_means& means,
                     written_files& written, std::vector<console_piece>& out) {
  if (!means.runner || !means.copy_beside) {
    make_copy(file, backup, written, nullptr);
    return written.copy->written() ? convert(file, means, written, out) : -1;
  }
  copy_opened gate;
  std::atomic<int> begun{0};
  std::atomic<bool> out_of_memory{false};
  std::vector<console_piece> said;
  int converted = 0;
  // The tasks of a runner do not throw: a failed allocation is thrown again
  // once both have run.
  means.runner(2, [&](size_t) {
    try {
      if (begun.fetch_add(1) == 0) {
        bool first = true;
        make_copy(file, backup, written, [&](const char*, size_t) {
          if (first) gate.tell();
          first = false;
        });
      } else {
        gate.wait();
        converted = convert(file, means, written, said);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    gate.tell();
  });
  if (out_of_memory) throw std::bad_alloc();
  if (!written.copy->written()) {
    written.image.reset();  // never put in place without its backup copy
    return -1;
  }
  out.insert(out.end(), said.begin(), said.end());
  return converted;
}

// Converts a file that has no backup copy yet. A file is changed only once
// its backup copy is safely on disk: without one nothing would record the
// conversion, and every later run would halve the file again. The copy is
// written first and goes to disk while the file is converted; finish_entry
// flushes it and puts it in place just before the new file replaces the old
// one, which stays as it is if that fails, and only while the file is still
// the one the copy was read from (its identity, size and times): the bytes
// converted are those backed up. Only a regular file gets the directories of
// its backup path (a missing file leaves none behind).
outcome convert_new(const char* file, const std::string& backup, const image_means& means,
                    written_files& written, std::vector<console_piece>& out) {
  if (backup.empty() || !is_regular_file(file) || !make_backup_dirs(backup))
    return failure(out, ": could not backup!");
  const int converted = copy_and_convert(file, backup, means, written, out);
  if (converted < 0) return failure(out, ": could not backup!");
  written.state = written.copy->source();
  if (converted) return outcome::converted;
  return failure(out, ": could not convert!");  // neither file changed
}

// The first of the record's paths where a backup copy is; null for none.
const std::string* copy_found(const backup_record& backup) {
  for (const std::string& path : backup.paths)
    if (path_exists(path.c_str())) return &path;
  return nullptr;
}

// A converted file listed under a new name: the backup copy at its old
// entry's path becomes this entry's, moved when no file is at the old path
// any more, copied when one is (the folder was copied, not renamed).
outcome take_copy_over(const char* file, const std::string& from, const std::string& place,
                       written_record& written, std::vector<console_piece>& out) {
  if (place.empty() || !make_backup_dirs(place) || !backup_dirs_on_disk(place))
    return failure(out, ": could not backup!");
  bool old_file_there = path_exists(native_path(backed_up_path(from)).c_str());
  if (!(old_file_there ? copy_file_whole(from.c_str(), place.c_str())
                       : move_file(from.c_str(), place.c_str())))
    return failure(out, ": could not backup!");
  learn(file, place, written);
  return outcome::already_converted;
}

// The line of a file changed since it was converted: converted anew, or left
// as it is, and where its old backup copy went.
void say_kept(const written_files& w, bool restore, std::vector<console_piece>& out,
              bool converted = false) {
  std::string line = ": changed since it was converted: ";
  line += converted ? "converted anew; its old backup copy"
          : restore ? "left as it is; its backup copy"
                    : "left as it is; its old backup copy";
  say(out, (line + " is kept in " + w.kept).c_str());
}

// A backup copy that is not the one kelvor made: neither it nor the file is
// touched.
outcome not_made(std::vector<console_piece>& out) {
  say(out, ": could not restore!");
  return failure(out, "Its backup copy is not the one kelvor made; both are left as they are.");
}

// A file changed since it was converted: its old backup copy is set aside and
// it is converted as a new file; finish_convert says which.
outcome convert_anew(const char* file, const backup_record& backup, const std::string& copy,
                     const image_means& means, written_files& written,
                     std::vector<console_piece>& out) {
  written.kept = set_aside(copy);
  if (written.kept.empty()) return failure(out, ": could not backup!");
  written.backup = backup.place();
  outcome result = convert_new(file, backup.place(), means, written, out);
  if (result == outcome::failed) say_kept(written, false, out);
  return result;
}

outcome convert_entry(const std::string& entry, const char* file, const backup_record& backup,
                      const entry_job& job, const image_means& means, written_files& written,
                      std::vector<console_piece>& out) {
  if (backup.refused || backup.device) return failure(out, ": could not backup!");
  written.backup = job.copy ? *job.copy : backup.place();
  if (!job.elsewhere.empty())
    return take_copy_over(file, job.elsewhere, backup.place(), *written.record, out);
  if (!job.copy) return convert_new(file, backup.place(), means, written, out);
  if (job.found == standing::changed)
    return convert_anew(file, backup, *job.copy, means, written, out);
  // A blank line names no file; its backup path is the backup folder itself.
  if (!job.convert) {
    if (job.learned) learn(file, *job.copy, *written.record);
    return entry.empty() ? outcome::none : outcome::already_converted;
  }
  // The file is still its backup copy, as it was when it was compared.
  written.state = job.file;
  if (!convert(file, means, written, out))
    return failed_after_backup(file, *job.copy, job.file, out);
  return outcome::converted;
}

// The copy back is written here and put in place by finish_entry. A changed
// file is left as it is, its copy set aside; a copy that is not the one
// kelvor made (its bytes, read as they are copied, against the record's
// digest, where the record speaks for it) is never put back.
outcome restore_entry(const char* file, const backup_record& backup, const entry_job& job,
                      written_files& written, std::vector<console_piece>& out) {
  // A device is refused as converting it is: it never had a backup copy.
  if (backup.device) return failure(out, ": could not backup!");
  if (backup.refused) return failure(out, ": could not restore!");
  const std::string* copy = job.copy ? job.copy : job.elsewhere.empty() ? nullptr : &job.elsewhere;
  if (!copy) return outcome::none;
  if (job.found == standing::changed) {
    written.kept = set_aside(*copy);
    if (written.kept.empty()) return failure(out, ": could not restore!");
    say_kept(written, true, out);
    return outcome::kept_changed;
  }
  if (job.found == standing::copy_damaged) return not_made(out);
  // The record speaks for the copy where the file and the copy were as it
  // says (a copy damaged since fails), or the file is gone and the copy is as
  // it says.
  const written_pair* made = written.record->find(*copy);
  bool checked = job.found == standing::converted ? !job.learned
                 : job.found == standing::missing ? made && made->copy == state_of(copy->c_str())
                                                  : false;
  written.backup = *copy;
  digest& read = written.read;
  written.copy.emplace(copy->c_str(), copy_place(file).c_str(),
                       [&read](const char* data, size_t n) { read.add(data, n); });
  if (!written.copy->written()) return failure(out, ": could not restore!");
  if (checked && made && read.text() != made->copy_digest) {
    written.copy.reset();
    return not_made(out);
  }
  written.check_state = job.found != standing::missing;
  written.state = job.file;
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
// is flushed; and only while the file is still the one that was read. When
// the new image cannot replace the file, the file is as it was: a new backup
// copy is deleted again (set aside when the file changed meanwhile), one
// found in place is put back. What was put in place is recorded.
outcome finish_convert(written_files& w, const run_beside& beside,
                       std::vector<console_piece>& out) {
  digest wrote;
  auto seen = [&wrote](const char* data, size_t n) { wrote.add(data, n); };
  written_pair pair;
  if (!w.copy) {
    if (!w.image->commit(nullptr, &w.state, seen, &pair.file))
      return failed_after_backup(w.file.c_str(), w.backup, w.state, out);
    pair.file_digest = wrote.text();
    if (digest_file(w.backup.c_str(), pair.copy_digest, pair.copy))
      record_conversion(w.backup, pair, *w.record);
    return outcome::converted;
  }
  auto backed_up = std::make_shared<awaited>();
  // The copy counts once the directories that lead to it are on disk too.
  // The step may run on a flush thread of its own, where nothing may be
  // thrown: a copy whose finish ran out of memory does not count.
  beside([&w, backed_up] {
    int on_disk = 0;
    try {
      on_disk = w.copy->finish() && backup_dirs_on_disk(w.backup);
    } catch (const std::bad_alloc&) {
    }
    backed_up->give(on_disk);
  });
  int replaced;
  try {
    replaced = w.image->commit([&] { return backed_up->wait(); }, &w.state, seen, &pair.file);
  } catch (const std::bad_alloc&) {
    backed_up->wait();  // the step works on `w`: it is always waited for
    throw;
  }
  outcome result;
  if (!backed_up->wait()) {
    // A copy moved into place whose move is not known to be on disk goes.
    if (!w.copy->placed().key.empty()) delete_file(w.backup.c_str());
    result = failure(out, ": could not backup!");
  } else if (replaced) {
    pair.copy = w.copy->placed();
    pair.file_digest = wrote.text();
    pair.copy_digest = w.read.text();
    record_conversion(w.backup, pair, *w.record);
    result = outcome::converted;
  } else if (moved_on(w.file.c_str(), w.state)) {
    result = changed_meanwhile(w.backup, true, out);
  } else {
    delete_file(w.backup.c_str());
    result = failure(out, ": could not convert!");
  }
  if (w.kept.empty()) return result;
  say_kept(w, false, out, result == outcome::converted);
  return result == outcome::converted ? outcome::converted_anew : result;
}

// The backup copy is deleted once the file put back from it is on disk, and
// the file is replaced only while it is as it was looked at, up to the move.
outcome finish_restore(written_files& w, std::vector<console_piece>& out) {
  if (!w.copy->finish(w.check_state ? &w.state : nullptr)) {
    // Put back, but not known to be on disk: the backup copy stays.
    if (!w.copy->placed().key.empty()) return outcome::put_back;
    return failure(out, ": could not restore!");
  }
  delete_file(w.backup.c_str());
  return outcome::put_back;
}

// Whether `file` is what converting `copy` gives, from their bytes.
int is_converted(const char* path, const std::string& copy, const std::string& file) {
  return is_png(path) ? png_is_converted(copy, file) : bmp_is_converted(copy, file);
}

// The states of a file and of its backup copy as looks earlier in the run
// found them; empty keys for none.
struct earlier_looks {
  const file_state& file;
  const file_state& copy;
};

// Whether the file at `file` is what kelvor wrote from the backup copy at
// `copy`: by the record when both files are as it says, else by their
// contents, read whole once; `learned` says when the contents showed it.
// Only contents read whole and found different make a file changed: a file
// or copy that cannot be read, or a comparison without the memory for it,
// leaves the file taken for converted, never converted again. Where looks
// earlier in a convert run found both files as the record says, they are not
// looked at again: a converted file is left as it is, so those looks tell as
// much as new ones, and spare two (dear under Wine).
standing judge(const char* file, const std::string& copy, const written_record& written,
               bool restore_mode, const earlier_looks& looked, file_state& state, bool& learned) {
  const written_pair* made = written.find(copy);
  if (!restore_mode && made && made->file == looked.file && made->copy == looked.copy) {
    state = looked.file;
    return standing::converted;
  }
  state = state_of(file);
  if (state.key.empty()) return standing::missing;
  // What cannot be read as a file at the backup path (a FIFO, a look that
  // failed) is taken for a backup copy: the file is not converted again, and
  // a restore says that it cannot restore it.
  file_state copy_state = state_of(copy.c_str());
  if (copy_state.key.empty()) return standing::converted;
  if (made && made->file == state && made->copy == copy_state) return standing::converted;
  std::string now, was;
  if (!read_whole_file(file, now) || !read_whole_file(copy.c_str(), was) ||
      state_of(file) != state || state_of(copy.c_str()) != copy_state)
    return standing::converted;
  if (now == was) return standing::to_convert;
  learned = true;
  if (made) {
    bool file_is = digest_of(now) == made->file_digest;
    if (file_is && digest_of(was) == made->copy_digest) return standing::converted;
    if (file_is) {
      learned = false;
      return standing::copy_damaged;
    }
  }
  int halved = is_converted(file, was, now);
  if (halved > 0 || halved == -2) {
    learned = halved > 0;
    return standing::converted;
  }
  learned = false;
  return halved == -1 && restore_mode ? standing::copy_damaged : standing::changed;
}

// The backup path, in the record, of what kelvor wrote when that is the file
// now at `file`, with the copy still as it made it; "" for none. Only a file
// of a size that kelvor wrote is read.
std::string written_elsewhere(const char* file, uint64_t size, const std::string& place,
                              const written_record& written, bool restore_mode) {
  if (size == 0) return "";
  std::string from = written.find_written(size, [&] {
    std::string text;
    file_state state;
    return digest_file(file, text, state) ? text : std::string();
  });
  const written_pair* made = from.empty() || from == place ? nullptr : written.find(from);
  if (!made || state_of(from.c_str()) != made->copy) return "";
  // Putting it back deletes the copy, which the old name's file still needs.
  return restore_mode && path_exists(native_path(backed_up_path(from)).c_str()) ? "" : from;
}

}  // namespace

// An entry with a backup copy was converted before, unless a run was stopped
// after the copy was made and before the file was replaced: the file is then
// still the original, and is converted. A file that is neither its copy nor
// what kelvor wrote from it has changed since.
entry_job look_at_entry(const std::string& entry, const backup_record& backup,
                        const written_record& written, bool restore_mode,
                        const file_state& looked) {
  entry_job job;
  if (backup.refused || backup.device) {
    job.found = standing::refused;
    return job;
  }
  job.copy = copy_found(backup);
  std::string file = native_path(entry);
  if (!job.copy) {
    // Without a record (a first run), nothing is looked at: convert_new looks.
    job.file = written.empty() ? file_state{"?"} : state_of(file.c_str());
    if (!written.empty() && !job.file.key.empty() && !entry.empty())
      job.elsewhere =
          written_elsewhere(file.c_str(), job.file.size, backup.place(), written, restore_mode);
    job.found = !job.elsewhere.empty() ? standing::converted
                : job.file.key.empty() ? standing::missing
                                       : standing::to_convert;
    job.convert = !restore_mode && job.elsewhere.empty();
    return job;
  }
  if (entry.empty()) return job;
  try {
    const file_state none;
    const size_t at = static_cast<size_t>(job.copy - backup.paths.data());
    const earlier_looks looks{looked, at < backup.states.size() ? backup.states[at] : none};
    job.found = judge(file.c_str(), *job.copy, written, restore_mode, looks, job.file, job.learned);
  } catch (const std::bad_alloc&) {
    job.found = standing::converted;  // not known: never converted again
    job.learned = false;
  }
  job.convert =
      !restore_mode && (job.found == standing::to_convert || job.found == standing::changed);
  return job;
}

standing standing_of(const std::string& entry, const backup_record& backup,
                     const written_record& written) {
  entry_job job = look_at_entry(entry, backup, written, true, file_state{});
  if (job.found == standing::to_convert && !job.copy &&
      !is_regular_file(native_path(entry).c_str()))
    return standing::missing;
  return job.found;
}

uint64_t memory_need(const std::string& entry, const entry_job& job) {
  if (!job.convert) return 0;
  std::string file = native_path(entry);
  return is_png(file.c_str()) ? png_whole_need(file.c_str()) : 0;
}

treated_entry treat_entry(const std::string& entry, const backup_record& backup, bool restore_mode,
                          const entry_job& job, const image_means& means, written_record& record) {
  treated_entry done;
  std::vector<console_piece>& out = done.pieces;
  try {
    auto written = std::make_shared<written_files>();
    written->file = native_path(entry);
    written->record = &record;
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
