// A run killed at any moment loses nothing: after the kill, a run to the end
// and then a restore give back every original byte for byte. Kills land at
// chosen system calls (replayable exactly) and at chosen times (which also
// catch a bitmap halfway through its edit), all from fixed seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

struct original {
  bytes data, converted;  // as laid out, and after one uninterrupted run
};
using tree = std::map<std::string, original>;

// A few large images in mirrored directories: PNGs (one interlaced) and
// 24-bit bitmaps (one top-down) and an 8-bit one.
tree make_originals() {
  scoped_temp_dir dir;
  tree files;
  for (int i = 0; i < 2; ++i) {
    test_image image = noise_rgb(1024, 640, i);
    image.interlace = i;
    write_png("p.png", image);
    files["data/images/p" + std::to_string(i) + ".png"].data = read_file("p.png");
  }
  files["data/models/world/castle/tex/b0.bmp"].data = make_bmp(1021, 700, 24, 0);
  files["data/models/world/castle/tex/b1.bmp"].data = make_bmp(1022, -700, 24, 1);
  files["data/models/objects/tex/b2.bmp"].data = make_bmp(1500, 1000, 8, 2);
  return files;
}

void lay_out(const tree& files) {
  make_data_tree();
  fs::remove_all("backup");
  std::string list;
  for (const auto& [name, file] : files) {
    write_file(name, file.data);
    list += name + "\n";
  }
  write_text("kelvor.lst", list);
}

// Starts kelvor with its output thrown away; with `traced` it stops at its
// first instruction under ptrace, with every system call to be reported.
pid_t start_kelvor(const char* mode, bool traced) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (!getenv("KELVOR_KILL_TEST_STDERR")) dup2(null, 2);
    if (traced) {
      // LeakSanitizer stops the threads with ptrace, which a traced process
      // cannot; the untraced runs are checked for leaks.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    }
    char* argv[] = {const_cast<char*>(kelvor_exe()), const_cast<char*>(mode), nullptr};
    if (!*mode) argv[1] = nullptr;
    execv(kelvor_exe(), argv);
    _exit(127);
  }
  if (traced) {
    int status;
    waitpid(pid, &status, 0);  // the stop at exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  }
  return pid;
}

// Waits for kelvor; a run that ends in any other way than exit status 0
// (a crash, a sanitizer's report) fails the test.
void expect_clean_exit(pid_t pid, const std::string& what) {
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
}

void run_to_end(const char* mode) { expect_clean_exit(start_kelvor(mode, false), mode); }

// Runs kelvor under ptrace and kills it on entry to its system call number
// `kill_at` (counted from 1), before the call takes effect. Returns the
// number of system calls it entered (all of them when it ran to the end).
long run_until_call(const char* mode, long kill_at) {
  pid_t pid = start_kelvor(mode, true);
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

void kill_after(const char* mode, clock_type::duration delay) {
  pid_t pid = start_kelvor(mode, false);
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

clock_type::duration time_of_run(const char* mode) {
  auto start = clock_type::now();
  run_to_end(mode);
  return clock_type::now() - start;
}

void expect_no_temporary_file(const std::string& trial) {
  for (const auto& e : fs::recursive_directory_iterator("."))
    EXPECT_EQ(e.path().string().find(".kelvor-new"), std::string::npos) << e.path() << trial;
}

// After a kill and a run to the end: every backup copy is whole, and no file
// was converted twice. A file whose backup copy was made just before the
// kill may have been left (partly, for a bitmap) unconverted.
void expect_converted_once(const tree& files, const std::string& trial) {
  for (const auto& [name, file] : files) {
    EXPECT_EQ(read_file("backup/" + name), file.data) << name << trial;
    bytes now = read_file(name);
    if (now == file.converted || now == file.data) continue;
    bool bitmap = name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0;
    ASSERT_TRUE(bitmap && now.size() == file.data.size()) << name << trial;
    for (size_t i = 0; i < now.size(); ++i)
      ASSERT_TRUE(now[i] == file.data[i] || now[i] == file.converted[i]) << name << i << trial;
  }
  expect_no_temporary_file(trial);
}

void expect_originals(const tree& files, const std::string& trial) {
  for (const auto& [name, file] : files) {
    EXPECT_EQ(read_file(name), file.data) << name << trial;
    EXPECT_FALSE(exists("backup/" + name)) << name << trial;
  }
  expect_no_temporary_file(trial);
}

// One trial: a kill during `killed_mode` (made by `kill`), then a run to the
// end of that mode and a restore; the files must come back whole.
template <typename kill_fn>
void trial(const tree& files, const char* killed_mode, kill_fn kill, const std::string& what) {
  lay_out(files);
  if (*killed_mode) run_to_end("");
  kill(killed_mode);
  run_to_end(killed_mode);
  if (!*killed_mode) expect_converted_once(files, what);
  run_to_end("-r");
  expect_originals(files, what);
}

class KillMidRun : public testing::Test {
 protected:
  // The uninterrupted runs: the converted files, and each mode's length.
  KillMidRun() : files(make_originals()) {
    lay_out(files);
    convert_calls = run_until_call("", 0);
    for (auto& [name, file] : files) file.converted = read_file(name);
    restore_calls = run_until_call("-r", 0);
    expect_originals(files, " after an uninterrupted run");
    lay_out(files);
    convert_time = time_of_run("");
    restore_time = time_of_run("-r");
  }

  scoped_temp_dir dir;
  tree files;
  long convert_calls = 0, restore_calls = 0;
  clock_type::duration convert_time{}, restore_time{};
};

TEST_F(KillMidRun, AtAnySystemCallLosesNothing) {
  // Points spread evenly over each run, each jittered within its slice; a
  // failure names its mode and call number, which replays it exactly.
  std::mt19937 random(2024);
  const int points = 40;
  printf("%d kill points in each of %ld system calls of a convert run and %ld of a restore\n",
         points, convert_calls, restore_calls);
  for (auto [mode, calls] : {std::pair<const char*, long>{"", convert_calls},
                             std::pair<const char*, long>{"-r", restore_calls}})
    for (int k = 0; k < points; ++k) {
      long at = 1 + static_cast<long>((k + std::uniform_real_distribution<double>(0, 1)(random)) *
                                      calls / points);
      std::string what = std::string(" after a kill at system call ") + std::to_string(at) +
                         " of " + std::to_string(calls) + (*mode ? " of the restore" : "");
      trial(
          files, mode, [at](const char* m) { run_until_call(m, at); }, what);
      if (HasFailure()) return;
    }
}

TEST_F(KillMidRun, AtAnyTimeLosesNothing) {
  std::mt19937 random(2025);
  const int points = 12;
  for (auto [mode, length] : {std::pair<const char*, clock_type::duration>{"", convert_time},
                              std::pair<const char*, clock_type::duration>{"-r", restore_time}})
    for (int k = 0; k < points; ++k) {
      double at = (k + std::uniform_real_distribution<double>(0, 1)(random)) / points;
      auto delay = std::chrono::duration_cast<clock_type::duration>(length * at);
      std::string what = std::string(" after a kill at ") + std::to_string(at) + " of the " +
                         (*mode ? "restore" : "convert") + " run";
      trial(
          files, mode, [delay](const char* m) { kill_after(m, delay); }, what);
      if (HasFailure()) return;
    }
}

}  // namespace
