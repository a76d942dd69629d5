// What both systems share: the names kelvor gives its temporary files, short
// and of one length so that they fit wherever the file they replace fits, and
// of a form that tells them from the user's files.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform.h"

namespace {

const char prefix[] = ".kelvor-";
const size_t digits = 8;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string next_temp_name() {
  // Numbers from a clock make two processes unlikely to try the same names;
  // a name that is taken anyway is refused at creation and the next tried.
  static std::atomic<uint32_t> next{
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  char name[sizeof prefix + digits];
  snprintf(name, sizeof name, "%s%08x", prefix, static_cast<unsigned>(next++));
  return name;
}

bool is_temp_name(const std::string& name) {
  if (name.size() != sizeof prefix - 1 + digits || name.compare(0, sizeof prefix - 1, prefix) != 0)
    return false;
  for (size_t i = sizeof prefix - 1; i < name.size(); ++i)
    if (!is_hex_digit(name[i])) return false;
  return true;
}
