// Files that something else wrote after kelvor converted them (a game update,
// an edit, a person's own backup folder, a renamed or copied folder, a
// damaged backup copy, a file replaced during the run): kelvor converts them
// anew or leaves them, and never loses a version of a file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "../recolour/recolour.h"
#include "changed_files.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

const char* const converted_anew =
    ": changed since it was converted: converted anew; its old backup copy is kept in "
    "backup/.kelvor/replaced/WHEN/";
const char* const left_changed =
    ": changed since it was converted: left as it is; its backup copy is kept in "
    "backup/.kelvor/replaced/WHEN/";
const char* const not_made =
    "Its backup copy is not the one kelvor made; both are left as they are.";

std::string out_of(const std::string& args) { return kept_path(run_kelvor(args).out); }

class Changed : public testing::TestWithParam<const char*> {
 protected:
  Changed() : jobs("KELVOR_JOBS", GetParam()) {}

  // The image laid out alone in a fresh tree, with the list naming it, and
  // converted once.
  void convert_first(const image_case& c) {
    lay_out_alone(c);
    ASSERT_EQ(out_of(""), shown(c.name));
  }

  scoped_env jobs;
};

// How the new version comes: with a newer time, an older one, or of the
// converted file's size with the converted file's time set on it.
enum class update_kind { newer, older, same_size_time_set_back };

// Writes the update over the converted file, as `kind` says.
void put_update(const image_case& c, update_kind kind, bytes& update) {
  auto converted_time = fs::last_write_time(c.name);
  update = c.update;
  if (kind == update_kind::same_size_time_set_back) {
    update = read_file(c.name);
    update[update.size() - 4] ^= 0x40;  // a pixel of a bitmap's last row
    if (c.png) {
      // A changed byte in compressed data need not decode; a new image of the
      // same size does: noise images are tried until one has that size.
      for (uint32_t seed = 3; seed < 5000; ++seed) {
        bytes candidate = png_bytes(noise_rgb(9, 7, seed));
        if (candidate.size() == update.size()) {
          update = candidate;
          break;
        }
      }
      ASSERT_EQ(update.size(), read_file(c.name).size());
    }
  }
  write_file(c.name + ".new", update);
  fs::rename(c.name + ".new", c.name);
  if (kind == update_kind::older)
    fs::last_write_time(c.name, converted_time - std::chrono::hours(24 * 400));
  if (kind == update_kind::same_size_time_set_back) fs::last_write_time(c.name, converted_time);
}

// A converted file replaced by a new version, then converted, converted
// again and restored; and the same with the restore first. The new version
// is never lost, nor the original: it stays under backup/.kelvor/replaced.
TEST_P(Changed, ANewVersionIsConvertedAnewOrLeftAndNoVersionIsLost) {
  for (const image_case& c : image_cases())
    for (update_kind kind :
         {update_kind::newer, update_kind::older, update_kind::same_size_time_set_back})
      for (bool restore_first : {false, true}) {
        scoped_temp_dir dir;
        std::string what = c.name + " update " + std::to_string(static_cast<int>(kind)) +
                           (restore_first ? ", restored first" : "");
        convert_first(c);
        bytes update;
        put_update(c, kind, update);
        if (restore_first) {
          EXPECT_EQ(out_of("-r"), shown(c.name, {left_changed})) << what;
          EXPECT_TRUE(read_file(c.name) == update) << what;
          EXPECT_FALSE(exists("backup/" + c.name)) << what;
          EXPECT_EQ(kept_copies(), std::vector<bytes>{c.original}) << what;
          // Now a file like any other, with no backup copy: converted.
          EXPECT_EQ(out_of(""), shown(c.name)) << what;
        } else {
          EXPECT_EQ(out_of(""), shown(c.name, {converted_anew})) << what;
          EXPECT_EQ(out_of(""), shown(c.name)) << what << ", the second run";
        }
        EXPECT_TRUE(is_halved(c, c.name, update)) << what;
        EXPECT_TRUE(read_file("backup/" + c.name) == update) << what;
        EXPECT_EQ(kept_copies(), std::vector<bytes>{c.original}) << what;
        EXPECT_EQ(out_of("-r"), shown(c.name)) << what;
        EXPECT_TRUE(read_file(c.name) == update) << what;
        EXPECT_EQ(kept_copies(), std::vector<bytes>{c.original}) << what << ", after -r";
      }
}

// Where the record says nothing (a tree made by an older kelvor, a record
// deleted, a folder copied elsewhere: every identity and time new), the
// contents decide: a file that is its copy converted, by whatever encoder,
// is skipped and put back, and recorded from then on.
TEST_P(Changed, WithoutTheRecordTheContentsDecide) {
  for (const image_case& c : image_cases())
    for (const char* how : {"older kelvor", "copied folder"}) {
      scoped_temp_dir dir;
      std::string what = c.name + ", " + how;
      if (std::string(how) == "older kelvor") {
        make_data_tree();
        fs::create_directories(fs::path("backup/" + c.name).parent_path());
        write_file("backup/" + c.name, c.original);
        // The converted file as another encoder (libpng at its defaults) writes it.
        if (c.png) {
          write_file("scratch.png", c.original);
          write_png(c.name, halved(read_png("scratch.png")));
          fs::remove("scratch.png");
        } else {
          write_file(c.name, halved_bmp(c.original));
        }
        write_text("kelvor.lst", c.name + "\n");
      } else {
        fs::create_directory("first");
        fs::current_path("first");
        convert_first(c);
        fs::current_path("..");
        fs::copy("first", "second", fs::copy_options::recursive);
        fs::remove_all("first");
        fs::current_path("second");
      }
      bytes before = read_file(c.name);
      EXPECT_EQ(out_of(""), shown(c.name)) << what;
      EXPECT_TRUE(read_file(c.name) == before) << what;
      EXPECT_TRUE(exists("backup/.kelvor/record")) << what;
      EXPECT_EQ(out_of(""), shown(c.name)) << what << ", the second run";
      EXPECT_TRUE(read_file(c.name) == before) << what;
      EXPECT_EQ(out_of("-r"), shown(c.name)) << what;
      EXPECT_TRUE(read_file(c.name) == c.original) << what;
      EXPECT_TRUE(kept_copies().empty()) << what;
      if (std::string(how) == "copied folder") fs::current_path("..");
    }
}

// The converted bitmap as ImageMagick rewrites it, where it is installed;
// empty where it is not.
bytes rewritten_by_imagemagick(const bytes& bmp) {
  if (!fs::exists("/usr/bin/convert")) return {};
  write_file("scratch-in.bmp", bmp);
  if (std::system("/usr/bin/convert scratch-in.bmp scratch-out.bmp") != 0) return {};
  bytes out = read_file("scratch-out.bmp");
  fs::remove("scratch-in.bmp");
  fs::remove("scratch-out.bmp");
  return out;
}

// A tree that an older kelvor made, whose converted bitmap another encoder
// rewrote with the same image in other bytes (a larger header, the rows in
// the other order, other padding, a gap before the pixels): it is skipped,
// and -r puts the original back byte for byte. With one pixel off, it is a
// changed file: converted anew, its old copy kept.
TEST_P(Changed, ABitmapFromAnotherEncoderIsKnownByItsImage) {
  const image_case c = image_cases()[1];
  const bytes halved = halved_bmp(c.original);
  struct rewrite {
    const char* what;
    bytes file;
  };
  const rewrite rewrites[] = {{"a small writer", reencoded_bmp(halved, {124, true, 0xFF, 8})},
                              {"ImageMagick", rewritten_by_imagemagick(halved)}};
  for (const rewrite& r : rewrites)
    for (bool pixel_off : {false, true}) {
      if (r.file.empty()) continue;
      scoped_temp_dir dir;
      std::string what = std::string(r.what) + (pixel_off ? ", one pixel off" : "");
      make_data_tree();
      fs::create_directories(fs::path("backup/" + c.name).parent_path());
      write_file("backup/" + c.name, c.original);
      bytes file = r.file;
      ASSERT_NE(file, halved) << what;
      if (pixel_off) file[get32(file, 10) + 4] ^= 1;
      write_file(c.name, file);
      write_text("kelvor.lst", c.name + "\n");
      if (pixel_off) {
        EXPECT_EQ(out_of(""), shown(c.name, {converted_anew})) << what;
        EXPECT_TRUE(is_halved(c, c.name, file)) << what;
        EXPECT_EQ(kept_copies(), std::vector<bytes>{c.original}) << what;
      } else {
        EXPECT_EQ(out_of(""), shown(c.name)) << what;
        EXPECT_TRUE(read_file(c.name) == file) << what;
        EXPECT_TRUE(kept_copies().empty()) << what;
      }
      EXPECT_EQ(out_of(""), shown(c.name)) << what << ", the second run";
      EXPECT_EQ(out_of("-r"), shown(c.name)) << what;
      EXPECT_TRUE(read_file(c.name) == (pixel_off ? file : c.original)) << what;
    }
}

// A backup copy damaged since it was made (cut short, edited) is never put
// back: the converted file, the last whole version, stays, and so does the
// copy. Without the record, a cut copy that still reads as a bitmap cannot be
// told from a file changed since: the copy is then kept as a changed file's.
TEST_P(Changed, ADamagedBackupCopyIsNeverPutBack) {
  for (const image_case& c : image_cases())
    for (bool with_record : {true, false}) {
      scoped_temp_dir dir;
      std::string what = c.name + (with_record ? "" : ", no record");
      convert_first(c);
      bytes converted = read_file(c.name), cut = c.original;
      cut.resize(cut.size() / 2);
      write_file("backup/" + c.name, cut);
      if (!with_record) fs::remove("backup/.kelvor/record");
      std::string out = out_of("-r");
      if (with_record || c.png) {
        EXPECT_EQ(out, shown(c.name, {no_restore, not_made})) << what;
      }
      EXPECT_TRUE(read_file(c.name) == converted) << what;
      if (out == shown(c.name, {left_changed}))
        EXPECT_EQ(kept_copies(), std::vector<bytes>{cut}) << what;
      else
        EXPECT_TRUE(read_file("backup/" + c.name) == cut) << what;
    }
}

// A `backup` folder that kelvor did not make, with an older version of the
// file: that copy is kept, the file converted and put back.
TEST_P(Changed, APersonsOwnBackupFolderLosesNothing) {
  for (const image_case& c : image_cases()) {
    scoped_temp_dir dir;
    make_data_tree();
    write_file(c.name, c.original);
    fs::create_directories(fs::path("backup/" + c.name).parent_path());
    write_file("backup/" + c.name, c.update);
    write_text("kelvor.lst", c.name + "\n");
    EXPECT_EQ(out_of(""), shown(c.name, {converted_anew})) << c.name;
    EXPECT_TRUE(is_halved(c, c.name, c.original)) << c.name;
    EXPECT_EQ(kept_copies(), std::vector<bytes>{c.update}) << c.name;
    EXPECT_EQ(out_of("-r"), shown(c.name)) << c.name;
    EXPECT_TRUE(read_file(c.name) == c.original) << c.name;
  }
}

// A folder renamed after the conversion, listed under its new name: its
// files are known by what kelvor wrote, never halved twice, and -r puts the
// originals back under the new name.
TEST_P(Changed, ARenamedFolderIsKnownByItsContents) {
  for (const image_case& c : image_cases()) {
    scoped_temp_dir dir;
    convert_first(c);
    bytes converted = read_file(c.name);
    std::string folder = fs::path(c.name).parent_path().string(), renamed = folder + "-renamed",
                name = renamed + "/" + fs::path(c.name).filename().string();
    fs::rename(folder, renamed);
    write_text("kelvor.lst", name + "\n");
    EXPECT_EQ(out_of(""), shown(name)) << name;
    EXPECT_TRUE(read_file(name) == converted) << name;
    EXPECT_TRUE(read_file("backup/" + name) == c.original) << name;
    EXPECT_FALSE(exists("backup/" + c.name)) << name;
    EXPECT_EQ(out_of("-r"), shown(name)) << name;
    EXPECT_TRUE(read_file(name) == c.original) << name;
  }
}

// A folder copied while a file was converted, listed once the file was
// converted anew after an update: the copy's file is what kelvor wrote before
// the update, which the record no longer speaks for. It never takes the
// update's backup copy for its own: -r gives it back as it was.
TEST_P(Changed, AFileKelvorWroteBeforeAnUpdateTakesNoOtherCopy) {
  for (const image_case& c : image_cases()) {
    scoped_temp_dir dir;
    convert_first(c);
    std::string folder = fs::path(c.name).parent_path().string(), copied = folder + "-copied",
                name = copied + "/" + fs::path(c.name).filename().string();
    fs::copy(folder, copied, fs::copy_options::recursive);
    bytes converted = read_file(c.name), update;
    put_update(c, update_kind::newer, update);
    ASSERT_EQ(out_of(""), shown(c.name, {converted_anew})) << c.name;
    write_text("kelvor.lst", name + "\n");
    out_of("");
    EXPECT_FALSE(exists("backup/" + name) && read_file("backup/" + name) == update) << name;
    EXPECT_EQ(out_of("-r"), shown(name)) << name;
    EXPECT_TRUE(read_file(name) == converted) << name;
    EXPECT_TRUE(read_file("backup/" + c.name) == update) << name;
  }
}

// A bitmap that halving leaves as it is (all black) is converted once, not
// rewritten at every run.
TEST_P(Changed, AnImageThatHalvingKeepsIsNotRewrittenEachRun) {
  scoped_temp_dir dir;
  make_data_tree();
  bytes black = make_bmp(4, 4, 24, 1);
  std::fill(black.begin() + 54, black.end(), 0);
  image_case c{"data/images/black.bmp", false, black, {}};
  write_file(c.name, black);
  write_text("kelvor.lst", c.name + "\n");
  ASSERT_EQ(out_of(""), shown(c.name));
  auto written = fs::last_write_time(c.name);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(out_of(""), shown(c.name));
  EXPECT_EQ(fs::last_write_time(c.name), written) << "rewritten";
}

// kelvor's bookkeeping folder holds no backup copy: an entry whose backup
// path lies in it is refused.
TEST_P(Changed, AnEntryUnderTheBookkeepingFolderIsRefused) {
  scoped_temp_dir dir;
  make_data_tree();
  for (const char* name : {".kelvor/x.png", "./.KELVOR/replaced/y.png"}) {
    fs::create_directories(fs::path(name).parent_path());
    write_png(name, noise_rgb(3, 3, 1));
  }
  write_text("kelvor.lst", ".kelvor/x.png\n./.KELVOR/replaced/y.png\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out,
            shown(".kelvor/x.png", {no_backup}) + shown("./.KELVOR/replaced/y.png", {no_backup}));
  EXPECT_FALSE(exists("backup/.kelvor/x.png"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, Changed, testing::Values("1", "4"));

// A file replaced once by a new version while kelvor runs, at a random moment
// 0-30 ms after it starts, over many trials: the new version is never lost
// (the file ends as it, or as it converted beside it as its backup copy), and
// a backup copy is always the original of the file beside it.
TEST(ReplacedDuringTheRun, NoVersionIsLostAndNoCopyIsAnotherFilesOriginal) {
  scoped_temp_dir dir;
  make_data_tree();
  const image_case c{"data/images/big.png", true, png_bytes(noise_rgb(256, 256, 1)),
                     png_bytes(noise_rgb(256, 256, 2))};
  std::mt19937 random(30);
  int lost = 0, wrong_copy = 0;
  const int trials = 600;
  for (int t = 0; t < trials; ++t) {
    fs::remove_all("backup");
    write_file(c.name, c.original);
    write_file(c.name + ".new", c.update);
    write_text("kelvor.lst", c.name + "\n");
    auto wait = std::chrono::microseconds(random() % 30000);
    {
      kelvor_process run("");
      std::this_thread::sleep_for(wait);
      // Windows replaces no file that is open: the update tries until it can.
      for (;;) {
        std::error_code ec;
        fs::rename(c.name + ".new", c.name, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      run.wait();
    }
    bytes file = read_file(c.name);
    bool has_copy = exists("backup/" + c.name);
    if (file == c.update) continue;  // left as it is (or replaced after the run)
    if (has_copy && read_file("backup/" + c.name) == c.update && is_halved(c, c.name, c.update))
      continue;  // the new version, converted
    if (has_copy && read_file("backup/" + c.name) != c.update) ++wrong_copy;
    ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << trials << " trials";
  EXPECT_EQ(wrong_copy, 0) << "of " << trials << " trials";
}

}  // namespace

namespace {

// A record grown long with lines that no longer count is written anew with
// the ones that do, and still speaks for the files.
TEST(Record, GrownLongIsWrittenAnewWithTheLinesThatCount) {
  scoped_temp_dir dir;
  const image_case c = image_cases()[0];
  lay_out_alone(c);
  ASSERT_EQ(run_kelvor().out, shown(c.name));
  bytes line = read_file("backup/.kelvor/record"), many;
  for (int i = 0; i < 3000; ++i) many.insert(many.end(), line.begin(), line.end());
  write_file("backup/.kelvor/record", many);
  bytes converted = read_file(c.name);
  EXPECT_EQ(run_kelvor().out, shown(c.name));
  EXPECT_TRUE(read_file("backup/.kelvor/record") == line);
  EXPECT_TRUE(read_file(c.name) == converted);
  EXPECT_EQ(run_kelvor("-r").out, shown(c.name));
  EXPECT_TRUE(read_file(c.name) == c.original);
}

}  // namespace
