// A run killed at any system call loses nothing: kelvor runs under ptrace and
// is killed on entry to a chosen call, before it takes effect, at points
// spread over each run from a fixed seed; a failure names the call, which
// replays it exactly. (POSIX only; kill_test.cpp kills at moments in time.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "changed_files.h"
#include "kill_tree.h"

namespace {

// Starts kelvor with `mode`, stopped at its first instruction under ptrace.
pid_t start_traced(const char* mode) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // LeakSanitizer stops the threads with ptrace, which a traced process
    // cannot; the untraced runs are checked for leaks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* argv[] = {const_cast<char*>(kelvor_exe()), const_cast<char*>(mode), nullptr};
    if (!*mode) argv[1] = nullptr;
    execv(kelvor_exe(), argv);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);  // the stop at exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  return pid;
}

// Runs kelvor under ptrace and kills it on entry to its system call number
// `kill_at` (counted from 1); 0 lets it run to the end. Returns the number of
// system calls it entered.
long run_until_call(const char* mode, long kill_at) {
  pid_t pid = start_traced(mode);
  long calls = 0;
  bool in_call = false;
  int signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    int status;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << status;
      return calls;
    }
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    if (signal) continue;  // a signal for kelvor, passed on
    in_call = !in_call;
    if (in_call && ++calls == kill_at) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return calls;
    }
  }
}

TEST(KillMidRun, AtAnySystemCallLosesNothing) {
  // ptrace follows the one thread of a run that treats the entries in order.
  scoped_env sequential("KELVOR_JOBS", "1");
  kill_tree files = make_kill_tree();
  scoped_temp_dir dir;
  lay_out_kill_tree(files);
  long convert_calls = run_until_call("", 0);
  long restore_calls = run_until_call("-r", 0);
  std::mt19937 random(2024);
  const int points = 40;
  printf("%d kill points in each of %ld system calls of a convert run and %ld of a restore\n",
         points, convert_calls, restore_calls);
  for (auto [mode, calls] : {std::pair<const char*, long>{"", convert_calls},
                             std::pair<const char*, long>{"-r", restore_calls}})
    for (int k = 0; k < points; ++k) {
      // Spread over the whole run, each point jittered within its slice.
      long at = 1 + static_cast<long>((k + std::uniform_real_distribution<double>(0, 1)(random)) *
                                      calls / points);
      std::string what = std::string(" after a kill at system call ") + std::to_string(at) +
                         " of " + std::to_string(calls) + (*mode ? " of the restore" : "");
      kill_trial(
          files, mode, [at](const char* m) { run_until_call(m, at); }, what);
      if (testing::Test::HasFailure()) return;
    }
}

// Lays out the small images converted, then replaced by their new versions.
void lay_out_updated(const std::vector<image_case>& images) {
  std::filesystem::remove_all("backup");
  make_data_tree();
  std::string list;
  for (const image_case& c : images) {
    write_file(c.name, c.original);
    list += c.name + "\n";
  }
  write_text("kelvor.lst", list);
  run_to_end("");
  for (const image_case& c : images) write_file(c.name, c.update);
}

// A kill at every system call of a run over files changed since they were
// converted (a re-conversion, or a restore that leaves them), then a run of
// that mode to the end and a restore: the new version is never lost, never
// passes for kelvor's (the run to the end converts it, or leaves it), and
// the original stays under backup/.kelvor/replaced.
TEST(KillMidRun, OverAChangedFileLosesNoVersion) {
  scoped_env sequential("KELVOR_JOBS", "1");
  scoped_temp_dir dir;
  const std::vector<image_case> images = image_cases();
  for (const char* mode : {"", "-r"}) {
    lay_out_updated(images);
    long calls = run_until_call(mode, 0);
    for (long at = 1; at <= calls; ++at) {
      std::string what = std::string(" after a kill at system call ") + std::to_string(at) +
                         " of " + std::to_string(calls) + (*mode ? " of the restore" : "");
      lay_out_updated(images);
      run_until_call(mode, at);
      run_to_end(mode);
      for (const image_case& c : images) {
        std::vector<bytes> kept = kept_copies();
        EXPECT_NE(std::find(kept.begin(), kept.end(), c.original), kept.end()) << c.name << what;
        if (*mode) {
          EXPECT_TRUE(read_file(c.name) == c.update) << c.name << what;
          EXPECT_FALSE(exists("backup/" + c.name)) << c.name << what;
        } else {
          EXPECT_TRUE(is_halved(c, c.name, c.update)) << c.name << what;
          EXPECT_TRUE(read_file("backup/" + c.name) == c.update) << c.name << what;
        }
      }
      run_to_end("-r");
      for (const image_case& c : images)
        EXPECT_TRUE(read_file(c.name) == c.update) << c.name << what;
      expect_no_temporary_file(what);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
