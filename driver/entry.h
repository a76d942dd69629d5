// One entry of the list: convert or restore its file, and what that writes to
// the console, kept so that it can be shown once the entries before it are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup.h"

/// Console text in the order it is written: to standard output, or to
/// standard error (libpng's error line).
struct console_piece {
  bool to_stderr;
  std::string text;
};

/// The memory that converting the entry holds at once when its image data is
/// compressed whole (png_whole_need); 0 when it holds little (a bitmap), or
/// when nothing is converted (restore mode, a refused entry).
uint64_t memory_need(const std::string& entry, const backup_record& backup, bool restore_mode);

/// Converts (or, in restore mode, restores) one entry, whose backup copy is
/// where `backup` says, and returns what it writes to the console after the
/// entry's name. Its image data is compressed whole when that needs at most
/// `whole_limit` bytes of memory. A failed allocation fails the entry alone.
std::vector<console_piece> treat_entry(const std::string& entry, const backup_record& backup,
                                       bool restore_mode, uint64_t whole_limit);

/// Removes the temporary files that a stopped run left where this run writes
/// its own: beside the regular files it converts and their backup copies
/// (`backups`), or beside the files it restores. A listed file or a backup
/// copy stays, whatever its name. Only before any entry is treated. Up to
/// `jobs` threads look at the disk.
void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<backup_record>& backups, const listed_files& listed,
                         bool restore_mode, unsigned jobs);

/// Writes the entry's name, which stays on screen while it is being treated.
void show_name(const std::string& entry);

/// Writes what treat_entry returned, each piece to its stream in order.
void show_pieces(const std::vector<console_piece>& pieces);
