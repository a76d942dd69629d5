// A run killed at any system call loses nothing: kelvor runs under ptrace and
// is killed on entry to a chosen call, before it takes effect, at points
// spread over each run from a fixed seed. Every thread is followed, the
// workers' and the flush threads', and their calls are counted as they come;
// as the threads interleave, a failure's call number replays the same point
// of the run, give or take the calls of the threads beside it. (POSIX only;
// kill_test.cpp kills at moments in time.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "changed_files.h"
#include "kill_tree.h"

namespace {

// Starts kelvor with `mode`, stopped at its first instruction under ptrace,
// its threads to be followed as they are made.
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
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
  return pid;
}

// Runs kelvor under ptrace and kills it on entry to its system call number
// `kill_at` (counted from 1 over all its threads); 0 lets it run to the end.
// Returns the number of system calls it entered.
long run_until_call(const char* mode, long kill_at) {
  pid_t pid = start_traced(mode);
  long calls = 0;
  std::map<pid_t, bool> in_call;  // each thread's: between entry and exit
  ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
  for (;;) {
    int status;
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) return calls;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid != pid) continue;  // a thread that ended
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << status;
      return calls;
    }
    int signal = WSTOPSIG(status);
    bool seen = in_call.count(tid) > 0;
    if (signal == (SIGTRAP | 0x80)) {
      signal = 0;
      bool& inside = in_call[tid];
      inside = !inside;
      if (inside && ++calls == kill_at) {
        kill(pid, SIGKILL);
        // The run is over once its first thread is: each of the others is
        // waited for first.
        while ((tid = waitpid(-1, &status, __WALL)) >= 0 &&
               !(tid == pid && (WIFEXITED(status) || WIFSIGNALED(status)))) {
        }
        return calls;
      }
    } else if (status >> 16 == PTRACE_EVENT_CLONE || (signal == SIGSTOP && !seen)) {
      signal = 0;  // a new thread, or its first stop
      in_call.try_emplace(tid, false);
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, signal);  // any other signal is kelvor's, passed on
  }
}

TEST(KillMidRun, AtAnySystemCallLosesNothing) {
  // One worker treats the entries in order; the flush threads run beside it.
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
