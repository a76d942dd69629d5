// Where each listed file stands: what a convert run would find for it, told
// without doing any of it.
#include "status.h"

#include <cstdio>

#include "../platform/platform.h"
#include "entry.h"
#include "record.h"
#include "shares.h"

namespace {

// The count of each standing, in the order of the enum's.
void count(standing_counts& c, standing s) {
  size_t* of[] = {&c.converted, &c.to_convert, &c.changed, &c.copy_damaged, &c.missing, &c.refused};
  ++*of[static_cast<size_t>(s)];
}

// An entry without a place in the backup tree is one no run converts; a
// listed name where no file is, is missing, with a backup copy or not.
standing status_of(const std::string& entry, const backup_record& backup,
                   const written_record& written) {
  if (backup.refused || backup.paths.empty()) return standing::refused;
  if (!is_regular_file(native_path(entry).c_str())) return standing::missing;
  return standing_of(entry, backup, written);
}

}  // namespace

std::string status_line(const standing_counts& c) {
  return "kelvor: " + std::to_string(c.converted) + " converted, " + std::to_string(c.to_convert) +
         " to convert, " + std::to_string(c.changed) + " changed since converted, " +
         (c.copy_damaged ? std::to_string(c.copy_damaged) + " with a damaged backup copy, " : "") +
         std::to_string(c.missing) + " missing, " + std::to_string(c.refused) + " refused.";
}

const standing_words* words_of(standing s) {
  static const standing_words to_convert{"to-convert", "not converted yet"},
      changed{"changed", "changed since it was converted"},
      copy_damaged{"copy-damaged", "its backup copy is not the one kelvor made"},
      missing{"missing", "missing"},
      refused{"refused", "has no place in the backup tree; kelvor leaves it alone"};
  switch (s) {
    case standing::to_convert:
      return &to_convert;
    case standing::changed:
      return &changed;
    case standing::copy_damaged:
      return &copy_damaged;
    case standing::missing:
      return &missing;
    case standing::refused:
      return &refused;
    default:
      return nullptr;
  }
}

void show_status(const list_entries& entries, unsigned jobs) {
  const std::vector<std::string>& paths = entries.paths;
  listed_files listed = look_at_listed(paths, jobs);
  std::vector<backup_record> backups = backup_records(paths, listed, jobs, false);
  // The record is read, never written: a status writes no file.
  const written_record written(false);
  std::vector<standing> found(paths.size());
  in_shares(paths.size(), jobs, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (!paths[i].empty()) found[i] = status_of(paths[i], backups[i], written);
  });
  bool terminal = is_terminal(stdout);
  standing_counts counts;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;  // a blank line names no file
    count(counts, found[i]);
    const standing_words* words = words_of(found[i]);
    if (!words) continue;
    const shown_name& name = entries.names[i];
    if (terminal) {
      // A Windows console shows a name in any script through its own call;
      // no terminal takes a name's control characters for commands.
      show_on_terminal(stdout, shown_controls(name.name), shown_controls(name.text));
      printf(": %s\n", words->said);
    } else {
      printf("%s\t%s\n", words->state, name.text.c_str());
    }
  }
  fprintf(terminal ? stdout : stderr, "%s\n", status_line(counts).c_str());
}
