// What a person sees of a run besides the entries: what the command line asks
// for and the usage text.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "../driver/command.h"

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

}  // namespace
