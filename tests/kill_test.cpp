// A run killed at any moment loses nothing: after the kill, a run to the end
// and then a restore give back every original byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "fixtures.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// A few large images in mirrored directories, with the list naming them.
std::map<std::string, bytes> make_originals() {
  scoped_temp_dir dir;
  std::map<std::string, bytes> files;
  for (int i = 0; i < 3; ++i) {
    std::string name = "data/images/p" + std::to_string(i) + ".png";
    write_png("p.png", noise_rgb(400, 300, i));
    files[name] = read_file("p.png");
    files["data/models/world/castle/tex/b" + std::to_string(i) + ".bmp"] =
        make_bmp(1021 + i, 700, i == 2 ? 8 : 24, i);
  }
  return files;
}

void lay_out(const std::map<std::string, bytes>& files) {
  make_data_tree();
  fs::remove_all("backup");
  std::string list;
  for (const auto& [name, data] : files) {
    write_file(name, data);
    list += name + "\n";
  }
  write_text("kelvor.lst", list);
}

void run_to_end(const char* mode) { kelvor_process(mode).wait(); }

void kill_after(const char* mode, clock_type::duration delay) {
  kelvor_process kelvor(mode);
  std::this_thread::sleep_for(delay);
  kelvor.kill();
}

void expect_originals(const std::map<std::string, bytes>& files, const std::string& trial) {
  for (const auto& [name, data] : files) EXPECT_EQ(read_file(name), data) << name << trial;
  for (const auto& e : fs::recursive_directory_iterator("."))
    EXPECT_EQ(e.path().string().find(".kelvor-new"), std::string::npos) << e.path() << trial;
}

clock_type::duration time_of_run(const char* mode) {
  auto start = clock_type::now();
  run_to_end(mode);
  return clock_type::now() - start;
}

// With one worker and with several (KELVOR_JOBS).
class KillMidRun : public testing::TestWithParam<int> {};

TEST_P(KillMidRun, ConvertAndRestoreLoseNothing) {
  scoped_env jobs("KELVOR_JOBS", std::to_string(GetParam()));
  std::map<std::string, bytes> files = make_originals();
  scoped_temp_dir dir;
  lay_out(files);
  auto convert_time = time_of_run("");
  auto restore_time = time_of_run("-r");
  expect_originals(files, " after an uninterrupted run");

  std::mt19937 random(2024);
  const int points = 12;
  for (int k = 0; k < points; ++k) {
    // Spread over the whole run, each point jittered within its slice.
    double at = (k + std::uniform_real_distribution<double>(0, 1)(random)) / points;
    std::string trial = " after a kill during convert at " + std::to_string(at);
    lay_out(files);
    kill_after("", std::chrono::duration_cast<clock_type::duration>(convert_time * at));
    run_to_end("");
    run_to_end("-r");
    expect_originals(files, trial);

    trial = " after a kill during restore at " + std::to_string(at);
    lay_out(files);
    run_to_end("");
    kill_after("-r", std::chrono::duration_cast<clock_type::duration>(restore_time * at));
    run_to_end("-r");
    expect_originals(files, trial);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, KillMidRun, testing::Values(1, 3));

}  // namespace
