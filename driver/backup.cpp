// The backup tree's fixed directories and the path of an entry's backup copy.
#include "backup.h"

#include <map>
#include <string_view>
#include <unordered_map>

#include "../platform/platform.h"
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

}  // namespace

void make_backup_tree() {
  for (const char* dir : tree) make_dir(dir);
}

void make_backup_dirs(const std::string& backup) {
  size_t last = backup.find_last_of("/\\");
  if (last == std::string::npos || path_exists(backup.substr(0, last).c_str())) return;
  for (size_t at = backup.find_first_of("/\\"); at != std::string::npos && at <= last;
       at = backup.find_first_of("/\\", at + 1))
    make_dir(backup.substr(0, at).c_str());
}

std::string backup_path(const std::string& entry) {
  if (is_rooted(entry) || climbs_out(entry)) return "";
  return native_path("backup\\" + entry);
}

std::vector<std::string> backup_paths(const std::vector<std::string>& entries, unsigned jobs) {
  std::vector<std::string> paths(entries.size()), reals(entries.size());
  std::string root = final_path("backup");
  in_shares(entries.size(), jobs, [&](size_t from, size_t to) {
    std::map<std::string, std::string> dirs;
    for (size_t i = from; i < to; ++i) {
      std::string file = native_path(entries[i]);
      std::string real = real_path(file.c_str(), &dirs);
      // A file that is there has its real path for its final one.
      if (is_within(real.empty() ? final_path(file.c_str()) : real, root)) continue;
      paths[i] = backup_path(entries[i]);
      reals[i] = std::move(real);
    }
  });
  // The entries of one file take the backup path of the first that has one.
  std::unordered_map<std::string_view, size_t> owner;  // real path -> that entry
  for (size_t i = 0; i < entries.size(); ++i)
    if (!reals[i].empty() && !paths[i].empty()) owner.try_emplace(reals[i], i);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (reals[i].empty()) continue;
    auto found = owner.find(reals[i]);
    if (found != owner.end() && found->second != i) paths[i] = paths[found->second];
  }
  return paths;
}
