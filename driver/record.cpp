// The record of what kelvor wrote: one line per converted file, appended as
// files are converted; the last line for a backup copy is the one that counts.
#include "record.h"

#include <libdeflate.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char* const record_file = "backup/.kelvor/record";

std::string state_text(const file_state& s) {
  return s.key + "\t" + std::to_string(s.size) + "\t" + std::to_string(s.modified) + "\t" +
         std::to_string(s.changed);
}

uint32_t checksum(const std::string& text) { return libdeflate_crc32(0, text.data(), text.size()); }

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

bool number_of(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end;
  value = strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

bool state_of_fields(const std::vector<std::string>& f, size_t at, file_state& s) {
  int64_t size;
  s.key = f[at];
  return !s.key.empty() && number_of(f[at + 1], size) && number_of(f[at + 2], s.modified) &&
         number_of(f[at + 3], s.changed) && (s.size = static_cast<uint64_t>(size), true);
}

// One line: its checksum, the converted file's state and digest, the backup
// copy's, and the backup path last (a path may hold any byte but a newline).
std::string line_of(const std::string& backup, const written_pair& p) {
  std::string rest = state_text(p.file) + "\t" + p.file_digest + "\t" + state_text(p.copy) + "\t" +
                     p.copy_digest + "\t" + backup;
  char sum[16];
  snprintf(sum, sizeof sum, "%08" PRIx32 "\t", checksum(rest));
  return sum + rest + "\n";
}

// A line that a kill cut, or that was damaged, does not parse or fails its
// checksum, and is left out.
bool parse_line(const std::string& line, std::string& backup, written_pair& p) {
  size_t tab = line.find('\t');
  if (tab != 8) return false;
  std::string rest = line.substr(9);
  char sum[16];
  snprintf(sum, sizeof sum, "%08" PRIx32, checksum(rest));
  if (line.compare(0, 8, sum) != 0) return false;
  std::vector<std::string> f = fields_of(rest);
  if (f.size() != 11 || f[10].empty()) return false;
  p.file_digest = f[4];
  p.copy_digest = f[9];
  backup = f[10];
  return state_of_fields(f, 0, p.file) && state_of_fields(f, 5, p.copy);
}

}  // namespace

const char* const bookkeeping_dir = "backup/.kelvor";

void digest::add(const char* data, size_t n) {
  size += n;
  crc = libdeflate_crc32(crc, data, n);
  adler = libdeflate_adler32(adler, data, n);
}

std::string digest::text() const {
  char text[64];
  snprintf(text, sizeof text, "%" PRIu64 ":%08" PRIx32 ":%08" PRIx32, size, crc, adler);
  return text;
}

std::string digest_of(const std::string& bytes) {
  digest d;
  d.add(bytes.data(), bytes.size());
  return d.text();
}

bool digest_file(const char* path, std::string& text, file_state& state) {
  std::string bytes;
  if (!read_whole_file(path, bytes, &state) || state.key.empty()) return false;
  text = digest_of(bytes);
  return true;
}

bool is_bookkeeping(const std::string& backup) {
  size_t at = 6;  // past "backup"
  for (;;) {
    while (at < backup.size() && (backup[at] == '/' || backup[at] == '\\')) ++at;
    size_t end = backup.find_first_of("/\\", at);
    std::string part = backup.substr(at, end == std::string::npos ? end : end - at);
    if (part != ".") {
      for (char& c : part)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return part == ".kelvor";
    }
    if (end == std::string::npos) return false;
    at = end;
  }
}

written_record::written_record(bool writable) : writable_(writable) {
  std::string bytes;
  if (!read_whole_file(native_path(record_file).c_str(), bytes)) return;
  size_t read = 0;
  // The line that counts for each backup copy, as each line is read.
  std::vector<const std::pair<const std::string, written_pair>*> order;
  for (size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos;
       start = end + 1, ++read) {
    std::string backup;
    written_pair p;
    if (parse_line(bytes.substr(start, end - start), backup, p))
      order.push_back(&*lines_.insert_or_assign(std::move(backup), std::move(p)).first);
  }
  // Only the line that counts for a backup copy tells what kelvor wrote from
  // it: a file it wrote before a later conversion is no longer that copy's.
  for (const auto* line : order) {
    sizes_.insert(line->second.file.size);
    by_digest_[line->second.file_digest] = line->first;
  }
  if (writable_ && read > 2 * lines_.size() + 1000) rewrite();
}

// A record that has grown to hold more lines that no longer count than lines
// that do (each conversion of a file adds one) is written anew with the last
// line for each backup copy, in place of the old one at once: a kill leaves
// one or the other whole.
void written_record::rewrite() {
  replacement anew(native_path(record_file).c_str());
  if (!anew.stream()) return;
  for (const auto& [backup, pair] : lines_) {
    std::string line = line_of(backup, pair);
    if (fwrite(line.data(), 1, line.size(), anew.stream()) != line.size()) return;
  }
  anew.commit();
}

const written_pair* written_record::find(const std::string& backup) const {
  auto at = lines_.find(backup);
  return at == lines_.end() ? nullptr : &at->second;
}

std::string written_record::find_written(uint64_t size,
                                         const std::function<std::string()>& file_digest) const {
  if (!sizes_.count(size)) return "";
  auto at = by_digest_.find(file_digest());
  return at == by_digest_.end() ? "" : at->second;
}

// The record is opened at the first line this run adds, and stays open.
void written_record::add(const std::string& backup, const written_pair& pair) {
  std::string line = line_of(backup, pair);
  std::lock_guard<std::mutex> held(lock_);
  if (!writable_) return;
  if (!appends_) {
    make_dir(native_path(bookkeeping_dir).c_str());
    appends_.reset(open_for_append(native_path(record_file).c_str()));
    if (!appends_) {
      writable_ = false;  // a read-only folder: the contents decide at the next run
      return;
    }
  }
  // The lines go out a buffer at a time, and the rest when the run ends: a
  // kill loses the lines not written yet and cuts at most the last one.
  if (fwrite(line.data(), 1, line.size(), appends_.get()) != line.size())
    clearerr(appends_.get());  // a full disk: those lines are lost, later ones may fit
}
