// The backup tree's fixed directories and the path of an entry's backup copy.
#include "backup.h"

#include <algorithm>
#include <map>

#include "../platform/platform.h"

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

std::vector<std::string> backup_paths(const std::vector<std::string>& entries) {
  std::vector<std::string> paths;
  std::map<std::string, std::vector<size_t>> named;  // real path -> its entries
  std::string root = final_path("backup");
  for (const std::string& entry : entries) {
    std::string file = native_path(entry);
    if (is_within(final_path(file.c_str()), root)) {
      paths.push_back("");
      continue;
    }
    paths.push_back(backup_path(entry));
    std::string real = real_path(file.c_str());
    if (!real.empty()) named[real].push_back(paths.size() - 1);
  }
  for (const auto& [real, group] : named) {
    auto first =
        std::find_if(group.begin(), group.end(), [&](size_t i) { return !paths[i].empty(); });
    if (first == group.end()) continue;
    std::string shared = paths[*first];
    for (size_t i : group) paths[i] = shared;
  }
  return paths;
}
