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

}  // namespace

void make_backup_tree() {
  for (const char* dir : tree) make_dir(dir);
}

std::string backup_path(const std::string& entry) {
  if (is_rooted(entry) || climbs_out(entry)) return "";
  return native_path("backup\\" + entry);
}

std::vector<std::string> backup_paths(const std::vector<std::string>& entries) {
  std::vector<std::string> paths;
  std::map<std::string, std::vector<size_t>> named;  // real path -> its entries
  for (const std::string& entry : entries) {
    paths.push_back(backup_path(entry));
    std::string real = real_path(native_path(entry).c_str());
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
