// Several workers give exactly what one gives: the same text on standard
// output and standard error, exit status and final tree, on a tree whose list
// names files more than once (other spellings, hard and symbolic links) and
// where every kind of failure happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "../driver/batch.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Makes a symbolic link where the system lets the test make one; the list's
// line that names it, or "" when it could not be made.
std::string symlink_entry(const char* target, const std::string& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec ? "" : link + "\n";
}

// The tree and its list. Failures: not a PNG, a cut PNG, a 16-bit bitmap, a
// missing file, files outside the backup tree (one of them failing too), a
// restore onto a directory. A bitmap halved once through each of its names.
// Where symbolic links can be made, one to a PNG and one that leads nowhere
// until restore mode makes its file. The list is written `repeats` times.
void lay_out_tree(int repeats = 1) {
  make_data_tree();
  for (int i = 0; i < 6; ++i)
    write_png("data/images/p" + std::to_string(i) + ".png", noise_rgb(120 + 40 * i, 150, i));
  write_file("data/models/club/tex/w.bmp", make_bmp(301, 200, 24, 1));
  write_file("data/models/club/tex/pal.bmp", make_bmp(64, 64, 8, 2));
  fs::create_hard_link("data/images/p0.png", "data/models/objects/tex/hard.png");
  fs::create_hard_link("data/models/club/tex/w.bmp", "data/models/objects/tex/hard.bmp");
  std::string png_link = symlink_entry("p0.png", "data/images/link.png");
  std::string bmp_link = symlink_entry("../../club/tex/w.bmp", "data/models/objects/tex/link.bmp");
  std::string dangling = symlink_entry("made.png", "data/images/dangling.png");

  write_text("data/images/text.png", "not a picture");
  bytes cut = read_file("data/images/p5.png");
  cut.resize(cut.size() / 2);
  write_file("data/images/cut.png", cut);
  write_file("data/images/deep.bmp", make_bmp(8, 8, 16, 3));
  fs::create_directories("data/sounds");
  write_text("data/sounds/bad.png", "no backup and no picture");
  write_file("data/sounds/s.bmp", make_bmp(20, 10, 24, 4));

  fs::create_directories("backup/data/images");
  fs::create_directory("data/images/dir.png");
  write_png("backup/data/images/dir.png", noise_rgb(5, 5, 5));
  write_png("backup/data/images/made.png", noise_rgb(6, 6, 6));
  write_png("backup/data/images/dangling.png", noise_rgb(7, 7, 7));

  std::string list =
      "data/images/p0.png\n"
      "data\\images\\p0.png\n"
      "./data/images/p0.png\n"
      "data/images/./p0.png\r\n" +
      png_link +
      "data/models/objects/tex/hard.png\n"
      "data/images/p1.png\n"
      "data/models/club/tex/w.bmp\n"
      "data/models/objects/tex/hard.bmp\n" +
      bmp_link +
      "data\\models\\club\\tex\\w.bmp\n"
      "data/images/text.png\n"
      "data/images/cut.png\n"
      "data/images/deep.bmp\n"
      "data/images/gone.png\n"
      "data/sounds/bad.png\n"
      "data/sounds/s.bmp\n"
      "data/sounds/s.bmp\n"
      "data/images/made.png\n" +
      dangling +
      "data/images/dir.png\n"
      "data/images/p2.png\n"
      "data/images/p3.png\n"
      "data/images/p4.png\n"
      "\n"
      "data/images\n"
      "data/images/p5.png\n"
      "data/images/p0.png\n"
      "data/models/club/tex/pal.bmp\n";
  std::string lists;
  for (int i = 0; i < repeats; ++i) lists += list;
  write_text("kelvor.lst", lists);
}

// Every path under the current directory with its type, permissions, link
// count, and its link target or contents.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    fs::file_status status = fs::symlink_status(e.path());
    std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status)) {
      what += " -> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(status)) {
      bytes data = read_file(e.path().string());
      what += " links " + std::to_string(fs::hard_link_count(e.path())) + " " +
              std::string(data.begin(), data.end());
    }
    tree[kept_path(e.path().string())] = what;
  }
  // Its lines hold files' identities and times, which differ from run to run.
  for (auto& [path, what] : tree)
    if (fs::path(path).generic_string() == "./backup/.kelvor/record") what = "the record";
  return tree;
}

void expect_same_tree(const std::map<std::string, std::string>& got,
                      const std::map<std::string, std::string>& want, const std::string& when) {
  for (const auto& [path, what] : want) {
    auto found = got.find(path);
    if (found == got.end())
      ADD_FAILURE() << path << " is missing " << when;
    else if (found->second != what)
      ADD_FAILURE() << path << " differs " << when;
  }
  for (const auto& [path, what] : got)
    if (!want.count(path)) ADD_FAILURE() << path << " is extra " << when;
}

const char* const runs[] = {"", "", "-r"};  // convert, convert again, restore

struct trace {
  std::vector<run_result> results;
  std::vector<std::map<std::string, std::string>> trees;
};

trace run_all(const std::string& jobs, int repeats = 1) {
  scoped_env env("KELVOR_JOBS", jobs);
  scoped_temp_dir dir;
  lay_out_tree(repeats);
  trace t;
  for (const char* args : runs) {
    t.results.push_back(run_kelvor(args));
    t.trees.push_back(snapshot());
  }
  return t;
}

// Both streams into one file, as a console gets them.
std::vector<std::string> run_all_merged(const std::string& jobs) {
  scoped_env env("KELVOR_JOBS", jobs);
  scoped_temp_dir dir;
  lay_out_tree();
  std::vector<std::string> outputs;
  for (const char* args : runs) {
    EXPECT_EQ(kelvor_process(args, kelvor_exe(), true).wait(), 0);
    bytes out = read_file("../kelvor.out");
    outputs.push_back(kept_path(std::string(out.begin(), out.end())));
  }
  return outputs;
}

TEST(Workers, GiveTheOutputStatusAndTreeOfOne) {
  trace one = run_all("1");
  ASSERT_NE(one.results[0].err, "") << "the tree makes libpng fail";
  for (const char* jobs : {"2", "3", "8"}) {
    trace many = run_all(jobs);
    for (size_t r = 0; r < std::size(runs); ++r) {
      std::string when = std::string("after run ") + std::to_string(r) + " with " + jobs + " jobs";
      EXPECT_EQ(kept_path(many.results[r].out), kept_path(one.results[r].out)) << when;
      EXPECT_EQ(many.results[r].err, one.results[r].err) << when;
      EXPECT_EQ(many.results[r].status, one.results[r].status) << when;
      expect_same_tree(many.trees[r], one.trees[r], when);
    }
  }
}

// Long chains of entries waiting for one another, and many waiting for every
// entry before them.
TEST(Workers, GiveWhatOneGivesForAListNamingEachFileManyTimes) {
  trace one = run_all("1", 40);
  trace many = run_all("3", 40);
  for (size_t r = 0; r < std::size(runs); ++r) {
    std::string when = std::string("after run ") + std::to_string(r);
    EXPECT_EQ(kept_path(many.results[r].out), kept_path(one.results[r].out)) << when;
    EXPECT_EQ(many.results[r].err, one.results[r].err) << when;
    expect_same_tree(many.trees[r], one.trees[r], when);
  }
}

// An RGBA picture as a photo gives it: smooth colours with noise, whose
// image data ISA-L writes smaller than libdeflate (as slices once it is large).
test_image photo_rgba(uint32_t width, uint32_t height, uint32_t seed) {
  test_image image;
  image.width = width, image.height = height, image.color_type = 6;
  image.rows.resize(size_t{width} * height * 4);
  uint32_t state = seed;
  for (size_t i = 0; i < image.rows.size(); ++i) {
    state = state * 1103515245 + 12345;
    const size_t x = i / 4 % width, y = i / 4 / width, c = i % 4;
    const int smooth = c == 3 ? 235 : static_cast<int>(60 + 30 * c + (x + 2 * y) / 40 % 100);
    image.rows[i] = static_cast<uint8_t>(std::clamp(smooth + int(state >> 27) - 16, 0, 255));
  }
  return image;
}

// An image large enough to be compressed in slices, alone in its list and
// among small ones, comes out the same with one worker and with many (the
// others making its backup copy beside its conversion, refiltering its rows
// behind its inflater, and compressing its slices), its pixels halved and its
// backup copy the original. A large file cut short fails alike, whichever
// worker finds it so, and leaves no backup copy.
TEST(Workers, GiveOneLargeImageTheBytesOneGives) {
  const test_image large = photo_rgba(2100, 2100, 9);
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "among small images");
    std::map<std::string, bytes> written;
    std::map<std::string, run_result> said;
    for (const char* jobs : {"1", "8"}) {
      scoped_env env("KELVOR_JOBS", jobs);
      scoped_temp_dir dir;
      make_data_tree();
      write_png("data/images/large.png", large);
      const bytes original = read_file("data/images/large.png");
      bytes cut = original;
      cut.resize(cut.size() * 3 / 4);
      ASSERT_GE(cut.size(), size_t{8} << 20) << "both large enough to be copied beside";
      write_file("data/images/cut.png", cut);
      std::string list = "data/images/large.png\ndata/images/cut.png\n";
      for (int i = 0; i < (alone ? 0 : 5); ++i) {
        const std::string name = "data/images/s" + std::to_string(i) + ".png";
        write_png(name, noise_rgb(64, 64, i));
        list += name + "\n";
      }
      write_text("kelvor.lst", list);
      said[jobs] = run_kelvor();
      EXPECT_NE(said[jobs].out.find(std::string("cut.png") + no_convert), std::string::npos)
          << jobs << " jobs: " << said[jobs].out;
      EXPECT_TRUE(read_file("backup/data/images/large.png") == original) << jobs << " jobs";
      EXPECT_TRUE(read_file("data/images/cut.png") == cut) << jobs << " jobs";
      EXPECT_FALSE(fs::exists("backup/data/images/cut.png")) << jobs << " jobs";
      written[jobs] = read_file("data/images/large.png");
      if (written.size() > 1) continue;
      const test_image got = read_png("data/images/large.png");
      bytes halved = large.rows;
      for (size_t i = 0; i < halved.size(); i += 4) halved[i] >>= 1, halved[i + 1] >>= 1;
      EXPECT_TRUE(got.rows == halved) << "the pixels are halved";
    }
    EXPECT_TRUE(written["8"] == written["1"]);
    EXPECT_EQ(said["8"].out, said["1"].out);
    EXPECT_EQ(said["8"].err, said["1"].err);
    EXPECT_EQ(said["8"].status, said["1"].status);
  }
}

TEST(Workers, InterleaveTheTwoStreamsAsOneDoes) {
  std::vector<std::string> one = run_all_merged("1");
  for (const char* jobs : {"2", "8"}) EXPECT_EQ(run_all_merged(jobs), one) << jobs << " jobs";
}

// KELVOR_JOBS asks for a number of workers; worker_count never gives more
// than the entries it is told of, nor more than four for each core
// (KELVOR_JOBS=30000 once took gigabytes).
TEST(Workers, AreNeverMoreThanTheEntriesNorFourForEachCore) {
  unsigned cores = std::max(1u, processors());
  struct count_case {
    const char* setting;
    size_t entries;
    unsigned workers;
  };
  const count_case cases[] = {
      {"30000", 100000, 4 * cores},
      {"30000", 3, std::min(3u, 4 * cores)},
      {"1", 100, 1},
      {"2", 1, 1},
      {nullptr, 1000000, cores},
      {"0", 1000000, cores},
      {"-1", 1000000, cores},
      {"2x", 1000000, cores},
      {"", 1000000, cores},
      {"99999999999999999999999", 1000000, 4 * cores},
      {nullptr, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker_count(c.setting, c.entries), c.workers)
        << (c.setting ? c.setting : "unset") << ", " << c.entries << " entries";
}
}  // namespace
