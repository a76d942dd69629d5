// What a person sees of a run besides the entries: what the command line asks
// for, the usage text, the summary line and when the window waits for Enter.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "../driver/command.h"
#include "../driver/summary.h"
#include "../platform/platform.h"
#include "fixtures.h"

namespace {

command command_for(const std::string& args) {
  std::vector<std::string> words{"kelvor"};
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return command_of(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, HelpAndVersionAnywhereElseOnlyAFirstDashRRestores) {
  struct command_case {
    const char* args;
    command asked;
  };
  const command_case cases[] = {
      {"", command::convert},
      {"-r", command::restore},
      {"-r extra", command::restore},
      {"-R", command::convert},
      {"x -r", command::convert},
      {"-restore", command::convert},
      {"--help", command::help},
      {"-h", command::help},
      {"/?", command::help},
      {"--version", command::version},
      {"-r --help", command::help},
      {"-r -h", command::help},
      {"x /?", command::help},
      {"-r --version", command::version},
      {"--version --help", command::version},
      {"-h --version", command::help},
      {"--HELP", command::convert},
      {"-help", command::convert},
      {"-H", command::convert},
      {"/h", command::convert},
      {"-v", command::convert},
      {"--versions", command::convert},
  };
  for (const command_case& c : cases)
    EXPECT_EQ(static_cast<int>(command_for(c.args)), static_cast<int>(c.asked)) << c.args;
}

// The usage text says what kelvor does and with what, and where to read more,
// in lines that fit a console 80 columns wide.
TEST(CommandLine, TheUsageTextNamesWhatAPersonNeeds) {
  std::string text = usage_text();
  for (const char* named : {"kelvor.lst", "backup/", "kelvor -r", "--help", "-h", "/?", "--version",
                            "KELVOR_JOBS", "man kelvor", "README"})
    EXPECT_NE(text.find(named), std::string::npos) << named;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(version_line(), "kelvor " + std::string(KELVOR_VERSION) + "\n");
}

TEST(Summary, CountsWhatHappenedAndSaysHowToUndoIt) {
  struct summary_case {
    outcome_counts counts;  // converted, already converted, put back, failed
    bool restore_mode;
    const char* line;
  };
  const summary_case cases[] = {
      {{312, 11, 0, 2},
       false,
       "kelvor: 312 converted, 11 already converted, 2 failed; 'kelvor -r' puts them back."},
      {{2, 0, 0, 0}, false, "kelvor: 2 converted; 'kelvor -r' puts them back."},
      {{1, 0, 0, 0}, false, "kelvor: 1 converted; 'kelvor -r' puts it back."},
      {{0, 1, 0, 0}, false, "kelvor: 1 already converted; 'kelvor -r' puts it back."},
      {{0, 325, 0, 0}, false, "kelvor: 325 already converted; 'kelvor -r' puts them back."},
      {{1, 0, 0, 3}, false, "kelvor: 1 converted, 3 failed; 'kelvor -r' puts it back."},
      {{0, 0, 0, 1}, false, "kelvor: 1 failed."},
      {{0, 0, 0, 0}, false, "kelvor: nothing to convert; kelvor.lst names no file."},
      {{0, 0, 312, 2}, true, "kelvor: 312 put back, 2 failed."},
      {{0, 0, 1, 0}, true, "kelvor: 1 put back."},
      {{0, 0, 0, 2}, true, "kelvor: 2 failed."},
      {{0, 0, 0, 0}, true, "kelvor: nothing to put back; no listed file has a backup copy."},
  };
  for (const summary_case& c : cases)
    EXPECT_EQ(summary_line(c.counts, c.restore_mode), c.line) << c.line;
}

TEST(Summary, CountsEachOutcomeInItsPlace) {
  outcome_counts counts;
  for (outcome o :
       {outcome::converted, outcome::failed, outcome::already_converted, outcome::converted,
        outcome::none, outcome::put_back, outcome::failed, outcome::converted})
    count(counts, o);
  EXPECT_EQ(counts.converted, 3u);
  EXPECT_EQ(counts.already_converted, 1u);
  EXPECT_EQ(counts.put_back, 1u);
  EXPECT_EQ(counts.failed, 2u);
}

// Only a window that opened for kelvor alone, with a person at its keyboard,
// waits: never one that a console or another program started kelvor in, nor
// a run whose input or output is redirected.
TEST(Pause, OnlyInAWindowOfItsOwnWithNothingRedirected) {
  struct pause_case {
    unsigned processes;
    bool input_is_console, output_is_console, pauses;
  };
  const pause_case cases[] = {
      {1, true, true, true},    {2, true, true, false},   {3, true, true, false},
      {0, true, true, false},   {1, false, true, false},  {1, true, false, false},
      {1, false, false, false}, {2, false, false, false},
  };
  for (const pause_case& c : cases)
    EXPECT_EQ(should_pause(c.processes, c.input_is_console, c.output_is_console), c.pauses)
        << c.processes << " processes, input " << c.input_is_console << ", output "
        << c.output_is_console;
}

TEST(Terminal, AFileIsNone) {
  scoped_temp_dir dir;
  FILE* file = fopen("out", "w+");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(is_terminal(file));
  fclose(file);
}

}  // namespace
