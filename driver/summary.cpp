// The summary line and the wait for Enter that end a run on a person's screen.
#include "summary.h"

#include <cstdio>

#include "../platform/platform.h"

// The switch has no default, so an outcome without a case here would change no count.
void count(outcome_counts& counts, outcome result) {
  switch (result) {
    case outcome::converted:
      ++counts.converted;
      break;
    case outcome::already_converted:
      ++counts.already_converted;
      break;
    case outcome::put_back:
      ++counts.put_back;
      break;
    case outcome::failed:
      ++counts.failed;
      break;
    case outcome::converted_anew:
      ++counts.converted_anew;
      break;
    case outcome::kept_changed:
      ++counts.kept_changed;
      break;
    case outcome::none:
      break;
  }
}

std::string summary_line(const outcome_counts& counts, bool restore_mode) {
  std::string parts;
  auto add = [&parts](size_t n, const char* what) {
    // A zero count adds nothing, and the comma goes only before a second or later part: 3
    // converted, 0 anew and 1 failed give "3 converted, 1 failed".
    if (n) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  if (restore_mode) {
    add(counts.put_back, "put back");
    add(counts.kept_changed, "kept as changed");
  } else {
    add(counts.converted, "converted");
    add(counts.converted_anew, "converted anew");
    add(counts.already_converted, "already converted");
  }
  add(counts.failed, "failed");
  // Only counts of the current mode and failures reach this test.
  if (parts.empty())
    return restore_mode ? "kelvor: nothing to put back; no listed file has a backup copy."
                        : "kelvor: nothing to convert; kelvor.lst names no file.";
  // The files that have a backup copy now: the ones -r would put back.
  size_t backed_up = counts.converted + counts.converted_anew + counts.already_converted;
  // Failures do not count towards the hint: 1 converted and 2 failed give "it", and failures alone
  // give no hint.
  if (!restore_mode && backed_up == 1) parts += "; 'kelvor -r' puts it back";
  if (!restore_mode && backed_up > 1) parts += "; 'kelvor -r' puts them back";
  return "kelvor: " + parts + ".";
}

void show_summary(const outcome_counts& counts, bool restore_mode) {
  // puts adds the newline that summary_line leaves out.
  if (is_terminal(stdout)) puts(summary_line(counts, restore_mode).c_str());
}

// Exactly 1 process: both 0 and a console shared with a shell give false.
bool should_pause(unsigned processes_on_console, bool input_is_console, bool output_is_console) {
  return processes_on_console == 1 && input_is_console && output_is_console;
}

bool window_of_its_own() {
  return should_pause(processes_on_console(), is_terminal(stdin), is_terminal(stdout));
}

void keep_window_open() {
  if (!window_of_its_own()) return;
  fputs("Press Enter to close this window.", stdout);
  // The prompt has no newline, so without the flush it could stay in the buffer while getchar
  // waits.
  fflush(stdout);
  // Keys typed before Enter are read and dropped; end of input must stop the loop too, or it would
  // never end.
  for (int c = getchar(); c != EOF && c != '\n';) c = getchar();
}
