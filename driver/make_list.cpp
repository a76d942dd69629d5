// The walk that finds the images below some folders, and the list made of
// them.
#include "make_list.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "../platform/platform.h"
#include "backup.h"
#include "console.h"
#include "entry.h"
#include "list.h"

namespace {

bool is_image_name(const std::string& name) {
  return ends_in_any_case(name, ".png") || ends_in_any_case(name, ".bmp");
}

// True when reading the list gives `path` back as it is: one line of it,
// and a name, not one of the readings of 8-bit text in a code page.
bool reads_back(const std::string& path) {
  std::vector<std::string> pieces = pieces_of(path + "\n");
  return pieces.size() == 1 && pieces[0] == path + "\n" &&
         (is_utf8(path) || readings_of_8bit(path)[0] == path);
}

// `folder` as the list spells the paths below it, relative to the current
// folder ("" for the folder itself), with this system's separator; false
// when it lies outside it.
bool relative_folder(const std::string& folder, std::string& relative) {
  relative = folder;
  if (is_rooted(folder)) {
    relative.clear();
    for (const std::string& here : spellings_of_here()) {
      if (final_path(folder.c_str()) == final_path(here.c_str())) return true;
      relative = path_below(folder, here);
      if (!relative.empty()) break;
    }
    if (relative.empty()) return false;
  } else if (backup_path(folder).empty()) {
    return false;  // it climbs out with ".."
  }
  while (relative.size() >= 2 && relative[0] == '.' && (relative[1] == '/' || relative[1] == '\\'))
    relative.erase(0, 2);
  while (!relative.empty() && (relative.back() == '/' || relative.back() == '\\'))
    relative.pop_back();
  if (relative == ".") relative.clear();
  std::replace(relative.begin(), relative.end(), '/', separator());
  return true;
}

struct walk {
  found_images& found;
  std::string backup_key;                  // the backup tree's folder, "" where there is none
  std::unordered_set<std::string> on_way;  // the folders being walked: a mount may lead back
};

// Adds the images below `folder` (spelt as the list spells it, "" for the
// current folder) to the walk's paths.
void walk_folder(walk& w, const std::string& folder) {
  std::string dir = folder.empty() ? "." : native_path(folder);
  std::string key = file_key(dir.c_str());
  if (!w.backup_key.empty() && key == w.backup_key) return;
  if (!key.empty() && !w.on_way.insert(key).second) return;
  std::vector<folder_item> items;
  if (!read_folder(dir, items)) {
    w.found.problems.push_back("kelvor: could not read the folder " + shown_controls(folder) +
                               "; the images in it are not listed.");
  }
  for (const folder_item& item : items) {
    std::string path = folder.empty() ? item.name : folder + separator() + item.name;
    if (item.folder) {
      walk_folder(w, path);
    } else if (is_image_name(item.name) && is_regular_file(native_path(path).c_str())) {
      if (reads_back(path))
        w.found.paths.push_back(path);
      else
        w.found.problems.push_back(
            "kelvor: not listed, as a line of the list cannot hold its "
            "name: " +
            shown_controls(path));
    }
  }
  w.on_way.erase(key);
}

}  // namespace

found_images find_images(const std::vector<std::string>& folders) {
  found_images found;
  walk w{found, path_exists("backup") ? file_key("backup") : std::string(), {}};
  for (const std::string& folder : folders) {
    std::string relative;
    if (!relative_folder(folder, relative)) {
      found.refusal =
          "kelvor: " + shown_controls(folder) + " is not inside this folder; no list made.";
      return found;
    }
    std::vector<folder_item> items;
    if (!read_folder(relative.empty() ? "." : native_path(relative), items)) {
      found.refusal =
          "kelvor: there is no folder " + shown_controls(folder) + " here; no list made.";
      return found;
    }
    walk_folder(w, relative);
  }
  // By name within each folder, its files and subfolders alike: the names
  // compared as bytes, a separator before any other.
  auto rank = [](char c) { return c == separator() ? -1 : static_cast<unsigned char>(c); };
  std::sort(
      found.paths.begin(), found.paths.end(), [&](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return rank(x) < rank(y); });
      });
  // Folders asked for twice, or one inside another, list an image once.
  found.paths.erase(std::unique(found.paths.begin(), found.paths.end()), found.paths.end());
  return found;
}

std::string list_bytes(const std::vector<std::string>& paths) {
  std::string bytes;
  for (const std::string& path : paths) bytes += path + "\n";
  return bytes;
}

int write_list(const found_images& found, const std::vector<std::string>& folders) {
  const char* name = "kelvor.lst";
  for (const std::string& line : found.problems) fprintf(stderr, "%s\n", line.c_str());
  std::string where;
  for (const std::string& folder : folders) where += (where.empty() ? "" : ", ") + folder;
  if (!found.refusal.empty()) {
    fprintf(stderr, "%s\n", found.refusal.c_str());
    return 1;
  }
  if (found.paths.empty()) {
    fprintf(stderr, "kelvor: no PNG or BMP image under %s; no list made.\n", where.c_str());
    return 1;
  }
  if (!write_new_file(name, list_bytes(found.paths))) {
    fprintf(stderr, "kelvor: could not write kelvor.lst%s; no list made.\n",
            path_exists(name) ? " (one is there now)" : "");
    return 1;
  }
  std::vector<std::string> here = spellings_of_here();
  std::string list = name;
  if (!here.empty())
    list = here[0] + (here[0].back() == separator() ? "" : std::string(1, separator())) + name;
  size_t n = found.paths.size();
  printf("kelvor: listed %zu image%s under %s in %s.\n", n, n == 1 ? "" : "s", where.c_str(),
         list.c_str());
  return 0;
}

int make_list(const std::vector<std::string>& folders) {
  if (path_exists("kelvor.lst")) {
    fputs(
        "kelvor: kelvor.lst is there already, and --make-list changes nothing.\n"
        "Move it away (or delete it) to make a new list.\n",
        stderr);
    return 1;
  }
  std::vector<std::string> asked = folders.empty() ? std::vector<std::string>{"data"} : folders;
  return write_list(find_images(asked), asked);
}
