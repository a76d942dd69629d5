// kelvor on a terminal (a pseudo-terminal): each name shows its place in the
// list, the run ends with a line that counts what happened, after the same
// text as a run into a file, and it never waits for a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "../driver/command.h"
#include "../platform/platform.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// How long a run on the terminal may stay silent before it counts as stuck.
const int stuck_ms = 30000;

// kelvor started in the current directory with `args` on a new terminal as
// its standard input, output and error, as from a person's shell; everything
// it wrote there, byte for byte (the terminal is raw: no newline becomes
// CR LF). Nothing is typed: a run that waited for a key would be stuck, and
// is killed.
run_result run_on_terminal(const std::string& args) {
  std::vector<std::string> words{kelvor_exe()};
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  struct termios raw {};
  cfmakeraw(&raw);
  int terminal;
  pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  run_result r;
  if (pid < 0) return r;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, stuck_ms) != 1) {
      ADD_FAILURE() << "kelvor " << args << " is stuck after: " << r.out;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once kelvor, the last to hold the terminal, has ended
    r.out.append(buffer, static_cast<size_t>(n));
  }
  close(terminal);
  int status;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// What a terminal shows of the entry at `place` (from 1) of `total`: its
// place before its name, and both erased as the name alone is in a file.
std::string shown_on_terminal(const std::string& entry, size_t place, size_t total,
                              const std::vector<std::string>& messages = {}) {
  std::string count = std::to_string(total), at = std::to_string(place);
  std::string line =
      "[" + std::string(count.size() - at.size(), ' ') + at + "/" + count + "] " + entry;
  std::string out = line;
  for (const std::string& m : messages) out += m + "\n";
  return out + "\r" + std::string(line.size(), ' ') + "\r";
}

// Makes the current directory hold what `from` holds, and nothing else.
void copy_tree_here(const std::string& from) {
  for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
  fs::copy(from, ".", fs::copy_options::recursive);
}

// With one worker and with several (KELVOR_JOBS): both count every entry.
class OnATerminal : public testing::TestWithParam<int> {
 protected:
  OnATerminal() : jobs_("KELVOR_JOBS", std::to_string(GetParam())) { make_data_tree(); }

  scoped_temp_dir dir_;
  scoped_env jobs_;
};

// Each step runs kelvor into files and then, on the tree as it was, on a
// terminal: the terminal gets the same text, each name after its place, and
// then the summary line. The steps follow one another on the same tree.
TEST_P(OnATerminal, ARunEndsWithALineThatCountsWhatHappened) {
  fs::create_directories("data/sounds");
  write_png("data/images/a.png", noise_rgb(9, 7, 1));
  write_file("data/models/club/tex/b.bmp", make_bmp(5, 3, 24, 2));
  write_file("data/models/club/tex/c.bmp", make_bmp(6, 2, 24, 3));
  write_file("data/sounds/d.bmp", make_bmp(4, 4, 8, 4));
  write_file("data/images/run-length.bmp", make_bmp(4, 4, 24, 5, 0, 4));  // refused
  const std::string a = "data/images/a.png", b = "data/models/club/tex/b.bmp",
                    c = "data/models/club/tex/c.bmp", d = "data/sounds/d.bmp",
                    refused = "data/images/run-length.bmp", missing = "data/images/gone.png";
  struct entry_text {
    std::string entry;
    std::vector<std::string> messages;
  };
  struct step {
    const char* what;
    std::vector<entry_text> list;
    const char* args;
    std::string summary;
    std::function<void()> before = nullptr;
  };
  const step steps[] = {
      {"one converted", {{a, {}}}, "", "kelvor: 1 converted; 'kelvor -r' puts it back."},
      {"two more converted",
       {{a, {}}, {b, {}}, {c, {}}},
       "",
       "kelvor: 2 converted, 1 already converted; 'kelvor -r' puts them back."},
      {"all already converted",
       {{a, {}}, {b, {}}, {c, {}}},
       "",
       "kelvor: 3 already converted; 'kelvor -r' puts them back."},
      {"with failures",
       {{a, {}}, {missing, {no_backup}}, {d, {}}, {refused, {no_convert}}, {"", {}}},
       "",
       "kelvor: 1 converted, 1 already converted, 2 failed; 'kelvor -r' puts them back."},
      {"restore", {{a, {}}, {b, {}}, {c, {}}, {missing, {}}}, "-r", "kelvor: 3 put back."},
      {"restore with a failure",
       {{d, {no_restore}}},
       "-r",
       "kelvor: 1 failed.",
       [] { fs::remove_all("data/sounds"); }},
      {"nothing to put back",
       {{a, {}}, {refused, {}}},
       "-r",
       "kelvor: nothing to put back; no listed file has a backup copy."},
      {"an empty list", {}, "", "kelvor: nothing to convert; kelvor.lst names no file."},
  };
  const std::string tree = "../tree";
  for (const step& s : steps) {
    std::string list, quiet, placed;
    for (const entry_text& e : s.list) {
      list += e.entry + "\n";
      quiet += shown(e.entry, e.messages);
      placed += shown_on_terminal(e.entry, &e - s.list.data() + 1, s.list.size(), e.messages);
    }
    write_text("kelvor.lst", list);
    if (s.before) s.before();
    // The same run twice: once into files, once on a terminal.
    fs::remove_all(tree);
    fs::copy(".", tree, fs::copy_options::recursive);
    run_result into_files = run_kelvor(s.args);
    EXPECT_EQ(into_files.out, quiet) << s.what;
    EXPECT_EQ(into_files.err, "") << s.what;
    EXPECT_EQ(into_files.status, 0) << s.what;
    copy_tree_here(tree);
    run_result on_terminal = run_on_terminal(s.args);
    EXPECT_EQ(on_terminal.out, placed + s.summary + "\n") << s.what;
    ASSERT_EQ(on_terminal.status, 0) << s.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, OnATerminal, testing::Values(1, 3));

// A list in UTF-16 shows on the terminal in UTF-8, each name after its place.
TEST(Terminal, AListInUtf16ShowsInUtf8) {
  scoped_temp_dir dir;
  make_data_tree();
  const std::string ok = u8"data/images/\u00e9t\u00e9.bmp", gone = u8"data/\u65e5\u672c.bmp";
  write_file(ok, make_bmp(5, 3, 24, 1));
  std::string list = "\xFF\xFE";
  for (char16_t u : utf16_of(ok + "\r\n" + gone + "\r\n"))
    list += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  write_text("kelvor.lst", list);
  run_result r = run_on_terminal("");
  EXPECT_EQ(r.out, shown_on_terminal(ok, 1, 2) + shown_on_terminal(gone, 2, 2, {no_backup}) +
                       "kelvor: 1 converted, 1 failed; 'kelvor -r' puts it back.\n");
  EXPECT_TRUE(exists("backup/" + ok));
}

// A name's control characters reach a terminal escaped (a new window title,
// a cleared screen, a DEL, C1's CSI in UTF-8 and as a byte of its own), and
// the erase blanks as much as was shown; other text (UTF-8 é) as it is. Into
// a pipe the bytes go as they are, for scripts.
TEST(Terminal, ANameShowsItsControlCharactersAndObeysNone) {
  scoped_temp_dir dir;
  make_data_tree();
  const std::string titled = "data/images/\x1B]0;owned\x07title.png",
                    clearing = "data/images/\x1B[2J\x1B[Hclear.bmp",
                    mixed = "data/\x7F\xC2\x9B\x9B\x08\t\xC3\xA9.bmp";
  write_png(titled, noise_rgb(4, 3, 1));
  write_text("kelvor.lst", titled + "\n" + clearing + "\n" + mixed + "\n");
  const std::string summary = "kelvor: 1 converted, 2 failed; 'kelvor -r' puts it back.\n";
  fs::copy(".", "../tree", fs::copy_options::recursive);
  run_result on_terminal = run_on_terminal("");
  EXPECT_EQ(
      on_terminal.out,
      shown_on_terminal("data/images/\\x1B]0;owned\\x07title.png", 1, 3) +
          shown_on_terminal("data/images/\\x1B[2J\\x1B[Hclear.bmp", 2, 3, {no_backup}) +
          shown_on_terminal("data/\\x7F\\u009B\\x9B\\x08\\x09\xC3\xA9.bmp", 3, 3, {no_backup}) +
          summary);
  copy_tree_here("../tree");
  run_result into_pipe = run_kelvor("");
  EXPECT_EQ(into_pipe.out,
            shown(titled) + shown(clearing, {no_backup}) + shown(mixed, {no_backup}));
}

// Help, version and the missing list's "Oops!" end at once on a terminal too:
// nothing is counted, nothing waits.
TEST(Terminal, HelpVersionAndAMissingListAddNothing) {
  scoped_temp_dir dir;
  struct end_case {
    const char* args;
    std::string out;
    int status;
  };
  const end_case cases[] = {
      {"--help", usage_text(), 0},
      {"--version", "kelvor " KELVOR_VERSION "\n", 0},
      {"", "Oops! What have you done with \"kelvor.lst\"?\n", 1},
  };
  for (const end_case& c : cases) {
    run_result r = run_on_terminal(c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  EXPECT_FALSE(exists("backup"));
}

// On a terminal --status says in words where each file that is not
// converted stands (a name's control characters escaped), and ends with the
// counts, all on the terminal.
TEST(Terminal, AStatusSaysItInWords) {
  scoped_temp_dir dir;
  make_data_tree();
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 1));
  write_text("kelvor.lst", "data/images/a.bmp\n");
  run_kelvor();
  write_file("data/images/b.bmp", make_bmp(5, 3, 24, 2));
  write_text("kelvor.lst",
             "data/images/a.bmp\ndata/images/b.bmp\ndata/\x1B[2Jgone.png\n../c.bmp\n");
  run_result r = run_on_terminal("--status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "data/images/b.bmp: not converted yet\n"
      "data/\\x1B[2Jgone.png: missing\n"
      "../c.bmp: has no place in the backup tree; kelvor leaves it alone\n"
      "kelvor: 1 converted, 1 to convert, 0 changed since converted, 1 missing, 1 refused.\n");
}

TEST(Terminal, APseudoTerminalIsOneAndDevNullIsNot) {
  int terminal, other;
  ASSERT_EQ(openpty(&terminal, &other, nullptr, nullptr, nullptr), 0);
  FILE* stream = fdopen(other, "w");
  EXPECT_TRUE(is_terminal(stream));
  fclose(stream);
  close(terminal);
  FILE* null = fopen("/dev/null", "w");
  EXPECT_FALSE(is_terminal(null));
  fclose(null);
  EXPECT_EQ(processes_on_console(), 0u) << "nothing waits for Enter here";
}

}  // namespace
