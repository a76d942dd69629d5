// The backup tree's fixed directories and where an entry's backup copy is.
#include "backup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "../platform/platform.h"
#include "record.h"
#include "shares.h"

namespace {

const char* const tree[] = {
    "backup",
    "backup/data",
    "backup/data/images",
    "backup/data/models",
    "backup/data/models/club",
    "backup/data/models/club/tex",
    "backup/data/models/objects",
    "backup/data/models/objects/tex",
    "backup/data/models/world",
    "backup/data/models/world/pirate",
    "backup/data/models/world/pirate/tex",
    "backup/data/models/world/castle",
    "backup/data/models/world/castle/tex",
    "backup/data/models/world/graveyard",
    "backup/data/models/world/graveyard/tex",
    "backup/data/models/world/WildWest",
    "backup/data/models/world/WildWest/tex",
};

// True when a component of `entry` (split at "/" and "\") is "..".
bool climbs_out(const std::string& entry) {
  size_t start = 0;
  for (;;) {
    size_t end = entry.find_first_of("/\\", start);
    if (entry.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// True when the full path `path` is `root` or lies below it.
bool is_within(const std::string& path, const std::string& root) {
  return !root.empty() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/' || path[root.size()] == '\\');
}

// The folder that holds the full path `path` ("/" or "C:\" for one at a
// root); "" for a root itself.
std::string folder_of(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos || at + 1 == path.size()) return "";
  return path.substr(0, at == 0 || path[at - 1] == ':' ? at + 1 : at);
}

// True when the directory `dir`, or one on its way, is a folder that holds a
// listed file outside the backup tree, by whatever way it leads there: a
// symbolic link, a bind mount, a junction (the folder itself, not its name,
// is looked at); or a symbolic link to a folder that holds any listed file.
// What was found of directories is kept in `seen`, for the many paths that
// share them. A rough key that is none of the listed places' tells as much
// as the full one.
bool leads_to_listed(const std::string& dir, const listed_files& listed,
                     std::map<std::string, bool>& seen) {
  for (size_t at = dir.find_first_of("/\\");; at = dir.find_first_of("/\\", at + 1)) {
    std::string part = dir.substr(0, at);
    if (at != std::string::npos && (at == 0 || dir[at - 1] == '/' || dir[at - 1] == '\\'))
      continue;  // a root, or a doubled separator: no directory of its own
    auto found = seen.try_emplace(part);
    if (found.second) {
      bool link;
      std::string key = file_key_and_link(part.c_str(), link, nullptr, &listed.rough);
      // A folder of the backup tree itself may hold listed files (backup
      // copies listed as entries): only a link to it leads back.
      found.first->second = listed.holders.count(key) || (listed.places.count(key) && link);
    }
    if (found.first->second) return true;
    if (at == std::string::npos) return false;
  }
}

// True when a backup copy at `path` could be a listed file itself, or be made
// among them: `path` is a symbolic link (a copy is never made through one),
// is a listed file by any way (a hard link, a mount), or it or a directory on
// its way is a folder that holds one. A listed file found there has its key
// put in `found`; what is at `path` gets its key in `key`, or its rough key
// where that is none of the listed files' and folders'; with `state`, its
// full key always, and its state there (see file_key_and_link).
bool is_listed(const std::string& path, const listed_files& listed,
               std::map<std::string, std::string>& dirs, std::map<std::string, bool>& seen,
               std::unordered_set<std::string>& found, std::string& key,
               file_state* state = nullptr) {
  bool link;
  key = file_key_and_link(path.c_str(), link, &dirs, &listed.rough, state);
  if (listed.files.count(key)) found.insert(key);
  if (link || listed.files.count(key) || listed.holders.count(key)) return true;
  size_t folder = path.find_last_of("/\\");
  return folder != std::string::npos && leads_to_listed(path.substr(0, folder), listed, seen);
}

}  // namespace

listed_files look_at_listed(const std::vector<std::string>& entries, unsigned jobs) {
  listed_files listed;
  listed.backup_root = final_path("backup");
  listed.reals.resize(entries.size());
  listed.keys.resize(entries.size());
  listed.names.resize(entries.size());
  listed.heres.resize(entries.size());
  listed.states.resize(entries.size());
  // The real paths of the folders that hold the files: true for those that
  // hold one outside the backup tree.
  std::map<std::string, bool> folders;
  std::mutex lock;  // guards `listed` and `folders`
  in_shares(entries.size(), jobs, [&](size_t from, size_t to) {
    std::map<std::string, std::string> dirs;
    std::unordered_set<std::string> files, places;
    std::map<std::string, bool> found;
    for (size_t i = from; i < to; ++i) {
      std::string file = native_path(entries[i]);
      std::string key;
      std::string real = real_path(file.c_str(), &dirs, &key, &listed.names[i], &listed.heres[i],
                                   &listed.states[i]);
      if (real.empty()) continue;
      bool outside = !is_within(real, listed.backup_root);
      if (outside) files.insert(key);
      places.insert(key);
      listed.keys[i] = std::move(key);
      found.try_emplace(folder_of(real)).first->second |= outside;
      listed.reals[i] = std::move(real);
    }
    std::lock_guard<std::mutex> held(lock);
    listed.files.merge(files);
    listed.places.merge(places);
    for (const auto& [folder, outside] : found) folders[folder] |= outside;
  });
  // The folders and every folder above them, each looked at once.
  std::map<std::string, bool> above;
  for (const auto& [folder, outside] : folders)
    for (std::string at = folder; !at.empty(); at = folder_of(at)) {
      auto known = above.try_emplace(at, outside);
      if (!known.second && (known.first->second || !outside)) break;  // and those above it
      known.first->second = outside;
    }
  for (const auto& [folder, outside] : above) {
    std::string key = file_key(folder.c_str());
    if (outside) listed.holders.insert(key);
    listed.places.insert(std::move(key));
  }
  for (const std::string& key : listed.places) listed.rough.insert(rough_key_of(key));
  return listed;
}

namespace {

// The directories of the backup tree that this run made (or found there, on
// disk as far as it can tell), each with whether its name is on disk yet: a
// backup copy is only as safe as the directories that lead to it, and one
// that another worker made may still be being flushed into its parent, or
// have failed to be.
enum class dir_state { flushing, on_disk, not_on_disk };
struct made_dirs {
  std::mutex lock;
  std::condition_variable settled;
  std::map<std::string, dir_state> dirs;
};

made_dirs& made() {
  static made_dirs m;
  return m;
}

std::string parent_of(const std::string& dir) {
  size_t at = dir.find_last_of("/\\");
  return at == std::string::npos ? "." : dir.substr(0, at);
}

// True when each of `dirs` that this run made is on disk, once the flushes
// in flight for them have returned.
bool made_on_disk(const std::vector<std::string>& dirs) {
  made_dirs& m = made();
  std::unique_lock<std::mutex> held(m.lock);
  for (const std::string& dir : dirs) {
    auto at = m.dirs.find(dir);
    if (at == m.dirs.end()) continue;
    m.settled.wait(held, [&] { return at->second != dir_state::flushing; });
    if (at->second == dir_state::not_on_disk) return false;
  }
  return true;
}

// Makes the directories `dirs` (parents first) that are not there yet, then
// flushes the parents of those made. False when one of those flushes failed.
// An allocation that fails does so before a directory is made, or where the
// catch below settles those made as not on disk: no worker waits for one for
// ever, and none made passes for one that was there before the run.
bool make_dirs(const std::vector<std::string>& dirs) {
  made_dirs& m = made();
  using entry = std::map<std::string, dir_state>::iterator;
  std::vector<entry> known, mine;
  known.reserve(dirs.size());
  mine.reserve(dirs.size());
  std::vector<dir_state> settled(dirs.size(), dir_state::not_on_disk);  // each of `mine`'s
  {
    std::lock_guard<std::mutex> held(m.lock);
    for (const std::string& dir : dirs)
      known.push_back(m.dirs.try_emplace(dir, dir_state::on_disk).first);
    for (const entry& at : known)
      if (make_dir(at->first.c_str())) {
        at->second = dir_state::flushing;
        mine.push_back(at);
      }
  }
  std::set<std::string> parents, failed;
  std::mutex lock;  // guards `failed`
  auto settle = [&] {
    {
      std::lock_guard<std::mutex> held(m.lock);
      for (size_t k = 0; k < mine.size(); ++k) mine[k]->second = settled[k];
    }
    m.settled.notify_all();
  };
  try {
    for (const auto& at : mine) parents.insert(parent_of(at->first));
    std::vector<std::string> flushed(parents.begin(), parents.end());
    in_shares(flushed.size(), static_cast<unsigned>(flushed.size()), [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (!flush_dir(flushed[i])) {
          std::lock_guard<std::mutex> held(lock);
          failed.insert(flushed[i]);
        }
    });
    for (size_t k = 0; k < mine.size(); ++k)
      if (!failed.count(parent_of(mine[k]->first))) settled[k] = dir_state::on_disk;
  } catch (...) {
    settle();  // no worker waits for these for ever
    throw;
  }
  settle();
  return failed.empty();
}

// The directories of the backup path `backup`, parents first, spelt without
// "." or empty names: an entry's own spelling may have them ("./link/x.png"
// beside "link/y.png"), and the run knows each folder it made by one name.
std::vector<std::string> dirs_of(const std::string& backup) {
  std::vector<std::string> dirs;
  std::string dir;
  for (size_t start = 0, at; (at = backup.find_first_of("/\\", start)) != std::string::npos;
       start = at + 1) {
    if (at == start || (at == start + 1 && backup[start] == '.')) continue;
    dir.append(backup, start, at - start);
    dirs.push_back(dir);
    dir += backup[at];
  }
  return dirs;
}

}  // namespace

// A folder of the fixed tree that could not be flushed into its parent is
// not known to be on disk: the entries whose copies go there fail.
void make_backup_tree(const listed_files& listed) {
  {
    std::lock_guard<std::mutex> held(made().lock);
    made().dirs.clear();  // a run starts with none made
  }
  std::map<std::string, bool> seen;
  std::vector<std::string> dirs;
  for (const char* dir : tree)
    if (!path_exists(dir) && !leads_to_listed(native_path(dir), listed, seen))
      dirs.push_back(native_path(dir));
  make_dirs(dirs);
}

bool make_backup_dirs(const std::string& backup) {
  std::vector<std::string> dirs = dirs_of(backup);
  return dirs.empty() || path_exists(dirs.back().c_str()) || make_dirs(dirs);
}

bool backup_dirs_on_disk(const std::string& backup) { return made_on_disk(dirs_of(backup)); }

namespace {
// What every backup path begins with, before native_path spells it.
const char backup_prefix[] = "backup\\";
}  // namespace

std::string backup_path(const std::string& entry) {
  if (is_rooted(entry) || climbs_out(entry)) return "";
  return native_path(backup_prefix + entry);
}

std::string backed_up_path(const std::string& backup) {
  return backup.substr(sizeof backup_prefix - 1);
}

const std::string& backup_record::place() const {
  static const std::string none;
  return paths.empty() ? none : paths[0];
}

namespace {

// Where an entry's backup copy may be, from its path alone: the backup path
// of its own spelling, and of its file's name ("" for none), and whether its
// file is in the backup tree itself.
struct entry_paths {
  std::vector<std::string> own, named;
  std::vector<char> in_tree, device;
};

entry_paths paths_of(const std::vector<std::string>& entries, const listed_files& listed,
                     unsigned jobs) {
  const size_t n = entries.size();
  entry_paths p{std::vector<std::string>(n), std::vector<std::string>(n), std::vector<char>(n),
                std::vector<char>(n)};
  in_shares(n, jobs, [&](size_t from, size_t to) {
    std::map<std::string, std::string> dirs;
    for (size_t i = from; i < to; ++i) {
      std::string file = native_path(entries[i]);
      p.device[i] = is_device(file.c_str());
      if (p.device[i]) continue;
      const std::string& real = listed.reals[i];
      // A file that is there has its real path for its final one.
      p.in_tree[i] = is_within(real.empty() ? final_path(file.c_str()) : real, listed.backup_root);
      p.own[i] = backup_path(entries[i]);
      if (p.in_tree[i]) continue;
      std::string name = real.empty() ? name_here(file.c_str(), real, &dirs) : listed.heres[i];
      if (!name.empty()) p.named[i] = backup_path(name);
    }
  });
  return p;
}

const size_t no_record = SIZE_MAX;

// Gathers the records of the entries of each file in that of the first of
// them (`first` gives it for each entry): the backup path of the file's own
// name, then those of its entries' spellings. A file that no entry names by a
// path of its own in the current directory has none: a path that climbs out
// or starts at a root is not trusted alone.
void gather(const listed_files& listed, const entry_paths& p, std::vector<size_t>& first,
            std::vector<backup_record>& records) {
  const size_t n = first.size();
  std::vector<char> owned(n);
  std::unordered_map<std::string_view, size_t> owner;  // name key -> that entry
  std::unordered_map<std::string_view, size_t> taken;  // a path in a record -> the record's entry
  for (size_t i = 0; i < n; ++i) {
    if (p.in_tree[i] || p.device[i]) continue;
    const std::string& name = listed.names[i];
    first[i] = name.empty() ? i : owner.try_emplace(name, i).first->second;
    owned[first[i]] |= !p.own[i].empty();
    for (const std::string* path : {&p.named[i], &p.own[i]}) {
      if (path->empty() || (path == &p.named[i] && first[i] != i)) continue;
      auto at = taken.try_emplace(*path, first[i]);
      if (at.second || at.first->second != first[i]) records[first[i]].paths.push_back(*path);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (first[i] == i && !owned[i]) records[i].paths.clear();
}

// Refuses each record with a path that could be a listed file. An entry in
// the backup tree has no record, but where its backup path leads to a listed
// file, it is refused as well. So is the record of a listed file found at a
// backup path: converting it would leave its original there (a hard link
// keeps the old file), to be taken for the other entry's, and restoring
// either would put one file's original over the other.
void refuse(const listed_files& listed, const entry_paths& p, const std::vector<size_t>& first,
            std::vector<backup_record>& records, unsigned jobs, bool with_states) {
  std::unordered_set<std::string> found;  // the keys of the listed files found at backup paths
  std::mutex lock;                        // guards `found`
  in_shares(records.size(), jobs, [&](size_t from, size_t to) {
    std::map<std::string, std::string> dirs;
    std::map<std::string, bool> seen;
    std::unordered_set<std::string> here;
    std::string key;
    for (size_t i = from; i < to; ++i) {
      if (p.in_tree[i] && !p.own[i].empty())
        records[i].refused = is_listed(p.own[i], listed, dirs, seen, here, key);
      if (first[i] != i) continue;
      backup_record& record = records[i];
      if (with_states) record.states.resize(record.paths.size());
      for (size_t k = 0; k < record.paths.size(); ++k) {  // each may find a listed file
        file_state* state = with_states ? &record.states[k] : nullptr;
        record.refused =
            is_listed(record.paths[k], listed, dirs, seen, here, key, state) || record.refused;
        record.keys.push_back(std::move(key));
      }
    }
    std::lock_guard<std::mutex> held(lock);
    found.merge(here);
  });
  for (size_t i = 0; i < records.size(); ++i)
    if (first[i] != no_record && !listed.keys[i].empty() && found.count(listed.keys[i]))
      records[first[i]].refused = true;
}

}  // namespace

std::vector<backup_record> backup_records(const std::vector<std::string>& entries,
                                          const listed_files& listed, unsigned jobs,
                                          bool with_states) {
  entry_paths p = paths_of(entries, listed, jobs);
  std::vector<size_t> first(entries.size(), no_record);
  std::vector<backup_record> records(entries.size());
  gather(listed, p, first, records);
  refuse(listed, p, first, records, jobs, with_states);
  // kelvor's own bookkeeping is no place for a backup copy.
  for (backup_record& record : records)
    record.refused =
        record.refused || std::any_of(record.paths.begin(), record.paths.end(),
                                      [](const std::string& path) { return is_bookkeeping(path); });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (first[i] != no_record && first[i] != i) records[i] = records[first[i]];
    records[i].device = p.device[i];
  }
  return records;
}
