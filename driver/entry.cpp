// One entry of the list: its backup copy, its converter and its console text.
#include "entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "backup.h"
#include "shares.h"

namespace {

bool ends_in_png(const std::string& entry) {
  if (entry.size() < 4) return false;
  std::string tail = entry.substr(entry.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".png";
}

void say(std::vector<console_piece>& out, const char* line) {
  out.push_back({false, std::string(line) + "\n"});
}

outcome failure(std::vector<console_piece>& out, const char* line) {
  say(out, line);
  return outcome::failed;
}

// Either converter writes a new file in the old one's place, so the other
// names of a hard-linked file keep the original, to be converted and backed
// up as files of their own.
int convert(const std::string& entry, const char* file, const before_replace& before,
            std::vector<console_piece>& out) {
  if (!ends_in_png(entry)) return halve_bmp_file(file, bmp_window, before);
  std::string errors;
  int ok = halve_png_file(file, &errors, png_whole_limit, before);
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
// buffers live only for the call: a worker keeps no memory of its own.
bool same_contents(const char* a, const char* b) {
  std::unique_ptr<FILE, int (*)(FILE*)> x(open_regular_file(a), fclose),
      y(open_regular_file(b), fclose);
  if (!x || !y) return false;
  std::vector<char> p(1 << 16), q(1 << 16);
  for (;;) {
    size_t n = fread(p.data(), 1, p.size(), x.get()), m = fread(q.data(), 1, q.size(), y.get());
    if (n != m || memcmp(p.data(), q.data(), n) != 0 || ferror(x.get()) || ferror(y.get()))
      return false;
    if (n < p.size()) return feof(x.get()) && feof(y.get());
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
// written first and goes to disk while the file is converted; it is flushed
// and put in place just before the new file replaces the old one, which
// stays as it is if that fails. Only a regular file gets the directories of
// its backup path (a missing file leaves none behind).
outcome convert_new(const std::string& entry, const char* file, const std::string& backup,
                    std::vector<console_piece>& out) {
  if (backup.empty() || !is_regular_file(file)) return failure(out, ": could not backup!");
  make_backup_dirs(backup);
  staged_copy copy(file, backup.c_str());
  if (!copy.written()) return failure(out, ": could not backup!");
  int backed_up = -1;  // not tried: the conversion failed before it was time
  auto back_up = [&] { return backed_up = copy.finish(); };
  if (convert(entry, file, back_up, out)) return outcome::converted;
  if (backed_up == 0) return failure(out, ": could not backup!");
  if (backed_up < 0) return failure(out, ": could not convert!");  // neither file changed
  return failed_after_backup(file, backup, out);
}

outcome convert_entry(const std::string& entry, const char* file, const std::string& backup,
                      std::vector<console_piece>& out) {
  if (backup.empty() || !path_exists(backup.c_str())) return convert_new(entry, file, backup, out);
  // Converted before, unless a run was stopped after the backup copy and
  // before the file was replaced: the file is then still the original. A
  // blank line names no file; its backup path is the backup folder itself.
  if (!same_contents(file, backup.c_str()))
    return entry.empty() ? outcome::none : outcome::already_converted;
  if (!convert(entry, file, nullptr, out)) return failed_after_backup(file, backup, out);
  return outcome::converted;
}

outcome restore_entry(const char* file, const std::string& backup,
                      std::vector<console_piece>& out) {
  if (backup.empty() || !path_exists(backup.c_str())) return outcome::none;
  if (!put_back(backup, file)) return failure(out, ": could not restore!");
  return outcome::put_back;
}

}  // namespace

treated_entry treat_entry(const std::string& entry, const std::string& backup, bool restore_mode) {
  treated_entry done;
  std::vector<console_piece>& out = done.pieces;
  std::string file = native_path(entry);
  if (restore_mode)
    done.result = restore_entry(file.c_str(), backup, out);
  else
    done.result = convert_entry(entry, file.c_str(), backup, out);
  // The erase sequence blanks the name, or the empty line below a message.
  out.push_back({false, "\r" + std::string(entry.size(), ' ') + "\r"});
  return done;
}

void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<std::string>& backups, unsigned jobs) {
  std::set<std::string> dirs;
  std::mutex lock;  // guards `dirs`
  in_shares(entries.size(), jobs, [&](size_t from, size_t to) {
    std::set<std::string> found;
    for (size_t i = from; i < to; ++i) {
      if (backups[i].empty()) continue;  // nothing is ever written for such an entry
      found.insert(temp_dir_of(native_path(entries[i]).c_str()));
      found.insert(temp_dir_of(backups[i].c_str()));
    }
    std::lock_guard<std::mutex> held(lock);
    dirs.merge(found);
  });
  std::vector<std::string> list(dirs.begin(), dirs.end());
  in_shares(list.size(), jobs, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) remove_leftovers(list[i]);
  });
}

void show_name(const std::string& entry) {
  fputs(entry.c_str(), stdout);
  fflush(stdout);
}

// The same calls on the same streams as when the text was written directly,
// so that stdio's buffering interleaves the two streams as it always did.
void show_pieces(const std::vector<console_piece>& pieces) {
  for (const console_piece& p : pieces) fputs(p.text.c_str(), p.to_stderr ? stderr : stdout);
}
