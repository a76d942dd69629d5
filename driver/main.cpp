// kelvor: halves red and green of the images named in kelvor.lst, keeping a
// backup copy of each; with -r, puts the backup copies back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "backup.h"

namespace {

bool ends_in_png(const std::string& entry) {
  if (entry.size() < 4) return false;
  std::string tail = entry.substr(entry.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".png";
}

int convert(const std::string& entry, const char* file) {
  return ends_in_png(entry) ? halve_png_file(file) : halve_bmp_file(file);
}

// Copies the backup copy back over the file and, once that is done, deletes
// the backup copy. Returns 0 when the file could not be replaced.
int put_back(const std::string& backup, const char* file) {
  if (backup.empty() || !copy_file_whole(backup.c_str(), file)) return 0;
  delete_file(backup.c_str());
  return 1;
}

void convert_entry(const std::string& entry, const char* file, const std::string& backup) {
  if (!backup.empty() && path_exists(backup.c_str())) return;  // converted before
  if (backup.empty() || !copy_file_whole(file, backup.c_str())) puts(": could not backup!");
  if (convert(entry, file)) return;
  puts(": could not convert!");
  if (!put_back(backup, file)) puts("And could not restore its backup!");
}

void restore_entry(const char* file, const std::string& backup) {
  if (backup.empty() || !path_exists(backup.c_str())) return;
  if (!put_back(backup, file)) puts(": could not restore!");
}

void treat_entry(const std::string& entry, bool restore_mode) {
  printf("%s", entry.c_str());
  fflush(stdout);  // the name shows while the entry is being treated
  std::string file = native_path(entry);
  std::string backup = backup_path(entry);
  remove_leftover(file.c_str());
  if (!backup.empty()) remove_leftover(backup.c_str());
  if (restore_mode)
    restore_entry(file.c_str(), backup);
  else
    convert_entry(entry, file.c_str(), backup);
  printf("\r%*s\r", static_cast<int>(entry.size()), "");
}

// An entry is a piece of the list up to its newline or a NUL byte.
std::string entry_of(const std::string& piece) {
  return piece.substr(0, std::min(piece.find('\n'), strlen(piece.c_str())));
}

}  // namespace

int main(int argc, char** argv) {
  FILE* list = open_list("kelvor.lst");
  if (!list) {
    puts("Oops! What have you done with \"kelvor.lst\"?");
    return 1;
  }
  bool restore_mode = argc > 1 && strcmp(argv[1], "-r") == 0;
  make_backup_tree();
  std::string piece;
  while (read_list_piece(list, piece)) treat_entry(entry_of(piece), restore_mode);
  fclose(list);
  return 0;
}
