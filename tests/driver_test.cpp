// The kelvor program as a user runs it: list, backup tree, convert and
// restore, console output and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "../driver/command.h"
#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

class Kelvor : public testing::Test {
 protected:
  Kelvor() { make_data_tree(); }

  // A PNG and a bitmap in mirrored directories, and the list naming both.
  void make_two_images() {
    write_png("data/images/a.png", noise_rgb(9, 7, 1));
    write_file("data/models/club/tex/b.bmp", make_bmp(5, 3, 24, 2));
    write_text("kelvor.lst", "data/images/a.png\ndata/models/club/tex/b.bmp\n");
    png_before = read_file("data/images/a.png");
    bmp_before = read_file("data/models/club/tex/b.bmp");
    bmp_halved = bmp_before;
    halve_bmp_bytes(bmp_halved.data(), bmp_halved.size());
  }

  scoped_temp_dir dir;
  bytes png_before, bmp_before, bmp_halved;
};

// Every file and directory (its name ending in "/") under the current one,
// with each file's bytes.
std::map<std::string, bytes> tree_here() {
  std::map<std::string, bytes> tree;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    std::string name = e.path().generic_string();
    if (e.is_directory())
      tree[kept_path(name) + "/"] = {};
    else
      tree[kept_path(name)] = read_file(name);
  }
  // Its lines hold files' identities and times, which differ from run to run.
  auto record = tree.find("./backup/.kelvor/record");
  if (record != tree.end()) record->second = {};
  return tree;
}

// `text` with each "\n" as kelvor's console writes it.
std::string with_newlines(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string(newline) : std::string(1, c);
  return out;
}

// --help, -h, /? and --version print their text and do nothing else. With
// listed images not converted yet and a killed run's temporary file, the tree
// stays byte for byte as it was, with no backup folder; the list is neither
// read nor locked (no run waits for the lock this test holds), and without a
// list there is no "Oops!".
TEST_F(Kelvor, HelpAndVersionTouchNothing) {
  make_two_images();
  write_text("data/images/.kelvor-0000abcd", "half a copy");
  std::string usage = with_newlines(usage_text()), version = with_newlines(version_line());
  EXPECT_EQ(version, "kelvor "s + KELVOR_VERSION + newline);
  struct ask_case {
    const char* args;
    std::string out;
  };
  const ask_case cases[] = {{"--help", usage},        {"-h", usage},        {"/?", usage},
                            {"--version", version},   {"-r --help", usage}, {"x -h", usage},
                            {"-r --version", version}};
  for (bool listed : {true, false}) {
    if (!listed) fs::remove("kelvor.lst");
    std::map<std::string, bytes> before = tree_here();
    FILE* list = listed ? open_list("kelvor.lst") : nullptr;
    std::unique_ptr<run_lock> held;
    if (list) held = std::make_unique<run_lock>(list, "kelvor.lst");
    // A run that waited for the lock would get it here, a minute on.
    std::promise<void> asked;
    std::thread unlock([&held, list, done = asked.get_future()] {
      done.wait_for(std::chrono::minutes(1));
      held.reset();
      if (list) fclose(list);
    });
    auto start = std::chrono::steady_clock::now();
    for (const ask_case& c : cases) {
      run_result r = run_kelvor(c.args);
      EXPECT_EQ(r.out, c.out) << c.args;
      EXPECT_EQ(r.err, "") << c.args;
      EXPECT_EQ(r.status, 0) << c.args;
      EXPECT_TRUE(tree_here() == before) << c.args << (listed ? " with" : " without") << " a list";
      EXPECT_FALSE(exists("backup")) << c.args;
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60)
        << "a run waited for the lock on the list";
    asked.set_value();
    unlock.join();
  }
}

TEST_F(Kelvor, WithoutAListSaysSoAndCreatesNothing) {
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?" + std::string(newline));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("backup"));
}

TEST_F(Kelvor, AnEmptyListMakesTheBackupTreeAndPrintsNothing) {
  write_text("kelvor.lst", "");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  for (const char* d :
       {"backup/data/images", "backup/data/models/club/tex", "backup/data/models/objects/tex",
        "backup/data/models/world/pirate/tex", "backup/data/models/world/castle/tex",
        "backup/data/models/world/graveyard/tex", "backup/data/models/world/WildWest/tex"})
    EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(Kelvor, ConvertsOnceAndRestoresEveryByte) {
  make_two_images();
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);
  EXPECT_EQ(read_png("data/images/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);

  bytes png_once = read_file("data/images/a.png");
  EXPECT_EQ(run_kelvor().out, r.out) << "a second run skips both quietly";
  EXPECT_EQ(read_file("data/images/a.png"), png_once);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);

  r = run_kelvor("-r");
  EXPECT_EQ(r.out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_before);
  EXPECT_FALSE(exists("backup/data/images/a.png"));
  EXPECT_FALSE(exists("backup/data/models/club/tex/b.bmp"));
  EXPECT_TRUE(fs::is_directory("backup/data/images")) << "the tree stays";
}

// A photo of more than a megabyte of rows is compressed by ISA-L, and its
// entry is finished on a flush thread, with one worker and with several.
TEST_F(Kelvor, ALargePhotoConvertsAndRestores) {
  const test_image photo = picture(true, 1200);  // 1200 rows of 1 + 1024 bytes
  write_png("data/images/photo.png", photo);
  write_text("kelvor.lst", "data/images/photo.png\n");
  const bytes before = read_file("data/images/photo.png");
  write_file("expected.png", before);
  ASSERT_EQ(halve_png_file("expected.png"), 1);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    scoped_env workers("KELVOR_JOBS", jobs);
    run_result r = run_kelvor();
    EXPECT_EQ(r.out, shown("data/images/photo.png"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("data/images/photo.png"), read_file("expected.png"));
    r = run_kelvor("-r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("data/images/photo.png"), before);
  }
}

TEST_F(Kelvor, OnlyAFirstArgumentOfExactlyDashRRestores) {
  make_two_images();
  struct mode_case {
    const char* args;
    bool restores;
  };
  for (auto c : {mode_case{"-R", false}, mode_case{"x -r", false}, mode_case{"-restore", false},
                 mode_case{"-r extra", true}}) {
    run_kelvor();
    run_kelvor(c.args);
    EXPECT_EQ(read_file("data/models/club/tex/b.bmp") == bmp_before, c.restores) << c.args;
    run_kelvor("-r");
  }
}

// With no backup copy made, nothing else is tried; no directory is made for
// a file that is not there.
TEST_F(Kelvor, AMissingFileCannotBeBackedUpAndIsLeftAtThat) {
  write_text("kelvor.lst", "data/images/gone.bmp\ndata/sounds/gone.png\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/gone.bmp", {no_backup}) +
                       shown("data/sounds/gone.png", {no_backup}));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("data/images/gone.bmp"));
  EXPECT_FALSE(exists("backup/data/sounds"));
}

// A file whose backup copy cannot be made (here a file stands where its
// backup directory would be) is left exactly as it is, however often kelvor
// runs; once the way is clear, a run converts it once, with its backup copy.
TEST_F(Kelvor, NoFileIsChangedWithoutItsBackupCopy) {
  fs::create_directories("data/sounds");
  write_file("data/sounds/a.bmp", make_bmp(5, 3, 24, 2));
  write_png("data/sounds/b.png", noise_rgb(9, 7, 1));
  bytes bmp = read_file("data/sounds/a.bmp"), png = read_file("data/sounds/b.png");
  write_text("kelvor.lst", "data/sounds/a.bmp\ndata/sounds/b.png\n");
  fs::create_directories("backup/data");
  write_text("backup/data/sounds", "in the way");
  for (int run = 0; run < 2; ++run) {
    run_result r = run_kelvor();
    EXPECT_EQ(r.out,
              shown("data/sounds/a.bmp", {no_backup}) + shown("data/sounds/b.png", {no_backup}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("data/sounds/a.bmp"), bmp);
    EXPECT_EQ(read_file("data/sounds/b.png"), png);
  }
  fs::remove("backup/data/sounds");
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(run_kelvor().out, shown("data/sounds/a.bmp") + shown("data/sounds/b.png"));
  bytes halved = bmp;
  halve_bmp_bytes(halved.data(), halved.size());
  EXPECT_EQ(read_file("data/sounds/a.bmp"), halved);
  EXPECT_EQ(read_png("data/sounds/b.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  run_kelvor("-r");
  EXPECT_EQ(read_file("data/sounds/a.bmp"), bmp);
  EXPECT_EQ(read_file("data/sounds/b.png"), png);
}

TEST_F(Kelvor, AFailedConversionPutsTheFileBackAndForgetsIt) {
  write_file("data/images/x.PNG", make_bmp(4, 4, 24, 1));  // .PNG goes to the PNG converter
  write_file("data/images/y.png.bak", make_bmp(4, 4, 24, 1, 0, 4));
  bytes x = read_file("data/images/x.PNG"), y = read_file("data/images/y.png.bak");
  write_text("kelvor.lst", "data/images/x.PNG\ndata/images/y.png.bak\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/x.PNG", {no_convert}) +
                       shown("data/images/y.png.bak", {no_convert}));
  EXPECT_EQ(r.err, "libpng error: Not a PNG file" + std::string(newline));
  EXPECT_EQ(read_file("data/images/x.PNG"), x);
  EXPECT_EQ(read_file("data/images/y.png.bak"), y);
  EXPECT_FALSE(exists("backup/data/images/x.PNG"));
  EXPECT_FALSE(exists("backup/data/images/y.png.bak"));
}

// A read-only file (no write permission bit; on Windows, the read-only mark)
// is left as it is, with no backup copy and the message of a file that
// could not be converted, whoever runs kelvor (root too, who could write to
// it all the same); nor is it restored while it is read-only. Made writable,
// it is converted and restored as any other.
TEST_F(Kelvor, AReadOnlyFileIsNeitherConvertedNorRestored) {
  make_two_images();
  const std::string files[] = {"data/images/a.png", "data/models/club/tex/b.bmp"};
  auto make_read_only = [&](bool read_only) {
    for (const std::string& f : files) set_read_only(f, read_only);
  };
  make_read_only(true);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, shown(files[0], {no_convert}) + shown(files[1], {no_convert}));
    EXPECT_EQ(read_file(files[0]), png_before);
    EXPECT_EQ(read_file(files[1]), bmp_before);
    for (const std::string& f : files) EXPECT_FALSE(exists("backup/" + f)) << f;
  }
  make_read_only(false);
  EXPECT_EQ(run_kelvor().out, shown(files[0]) + shown(files[1]));
  const bytes png_halved = read_file(files[0]);
  EXPECT_NE(png_halved, png_before);
  EXPECT_EQ(read_file(files[1]), bmp_halved);
  make_read_only(true);
  EXPECT_EQ(run_kelvor("-r").out, shown(files[0], {no_restore}) + shown(files[1], {no_restore}));
  EXPECT_EQ(read_file(files[0]), png_halved);
  EXPECT_EQ(read_file(files[1]), bmp_halved);
  EXPECT_EQ(read_file("backup/" + files[0]), png_before);
  make_read_only(false);
  EXPECT_EQ(run_kelvor("-r").out, shown(files[0]) + shown(files[1]));
  EXPECT_EQ(read_file(files[0]), png_before);
  EXPECT_EQ(read_file(files[1]), bmp_before);
}

// A file in a directory that the fixed tree lacks gets the directories of
// its backup path when its backup copy is made: it is converted once and
// given back, as any other.
TEST_F(Kelvor, AnEntryInAnotherDirectoryGetsItsBackupDirectories) {
  fs::create_directories("data/sounds/deep/er");
  write_file("data/sounds/a.bmp", make_bmp(4, 1, 8, 3, 2));
  write_png("data/sounds/deep/er/b.png", noise_rgb(9, 7, 1));
  write_file("top.bmp", make_bmp(4, 2, 24, 4));
  const char* names[] = {"data/sounds/a.bmp", "data/sounds/deep/er/b.png", "top.bmp"};
  std::vector<bytes> before;
  for (const char* name : names) before.push_back(read_file(name));
  write_text("kelvor.lst", "data/sounds/a.bmp\ndata\\sounds\\deep/er/b.png\ntop.bmp\n");
  std::string quiet =
      shown("data/sounds/a.bmp") + shown("data\\sounds\\deep/er/b.png") + shown("top.bmp");
  EXPECT_EQ(run_kelvor().out, quiet);
  EXPECT_EQ(run_kelvor().out, quiet);
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(read_file("backup/"s + names[i]), before[i]) << names[i];
  bytes halved = before[0];
  halve_bmp_bytes(halved.data(), halved.size());
  EXPECT_EQ(read_file(names[0]), halved) << "halved once";
  EXPECT_EQ(read_png(names[1]).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  EXPECT_EQ(run_kelvor("-r").out, quiet);
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(read_file(names[i]), before[i]) << names[i];
    EXPECT_FALSE(exists("backup/"s + names[i])) << names[i];
  }
}

// A backup copy listed as an entry (by its own spelling or through "..") is
// never converted: the original it holds would be lost. Nor is it restored.
TEST_F(Kelvor, AnEntryInTheBackupTreeIsNeverConvertedNorRestored) {
  make_two_images();
  const std::string b = "data/models/club/tex/b.bmp";
  const std::string in_backup[] = {"backup/" + b, "data/../backup/" + b,
                                   "./backup/data/./" + b.substr(5), "backup\\" + b};
  for (const std::string& entry : in_backup) {
    fs::remove_all("backup");
    write_file(b, bmp_before);
    write_text("kelvor.lst", b + "\n" + entry + "\n");
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(run_kelvor().out, shown(b) + shown(entry, {no_backup})) << entry;
      EXPECT_EQ(read_file(b), bmp_halved) << entry;
      EXPECT_EQ(read_file("backup/" + b), bmp_before) << entry;
    }
    EXPECT_EQ(run_kelvor("-r").out, shown(b) + shown(entry)) << entry;
    EXPECT_EQ(read_file(b), bmp_before) << entry;
    EXPECT_FALSE(exists("backup/" + b)) << entry;
  }
}

TEST_F(Kelvor, EmptyLinesAndDirectoriesAreSkippedButCannotBeRestored) {
  write_text("kelvor.lst", "\ndata/images\n");
  EXPECT_EQ(run_kelvor().out, shown("") + shown("data/images"));
  EXPECT_EQ(run_kelvor("-r").out, shown("", {no_restore}) + shown("data/images", {no_restore}));
  EXPECT_TRUE(fs::is_directory("backup/data/images"));
}

TEST_F(Kelvor, ADuplicateEntryIsConvertedOnceAndRestoredOnce) {
  make_two_images();
  write_text("kelvor.lst", "data/images/a.png\ndata/images/a.png\n");
  run_kelvor();
  test_image once = read_png("data/images/a.png");
  EXPECT_EQ(once.rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  run_kelvor("-r");
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
}

// A run stopped after a file's backup copy was made but before the file was
// replaced leaves the two the same: the next run converts the file, keeping
// the backup copy, and still leaves converted files alone.
TEST_F(Kelvor, AFileThatIsStillItsBackupCopyIsConvertedNextTime) {
  make_two_images();
  for (const char* name : {"data/images/a.png", "data/models/club/tex/b.bmp"}) {
    fs::create_directories(fs::path("backup/"s + name).parent_path());
    write_file("backup/"s + name, read_file(name));
  }
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
    EXPECT_EQ(read_png("data/images/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
    EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);
    EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
    EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
  }
}

// Hard-linked names are files of their own: each is backed up, converted and
// restored once, a PNG and a bitmap alike (each gets a new file).
TEST_F(Kelvor, HardLinkedNamesAreEachConvertedOnceAndRestored) {
  make_two_images();
  fs::create_hard_link("data/images/a.png", "data/images/h.png");
  fs::create_hard_link("data/models/club/tex/b.bmp", "data/models/club/tex/h.bmp");
  const char* pngs[] = {"data/images/a.png", "data/images/h.png"};
  const char* bmps[] = {"data/models/club/tex/b.bmp", "data/models/club/tex/h.bmp"};
  write_text("kelvor.lst",
             std::string(pngs[0]) + "\n" + pngs[1] + "\n" + bmps[0] + "\n" + bmps[1] + "\n");

  run_kelvor();
  run_kelvor();
  for (std::string name : pngs) {
    EXPECT_EQ(read_png(name).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1) << name;
    EXPECT_EQ(read_file("backup/" + name), png_before) << name;
  }
  for (std::string name : bmps) {
    EXPECT_EQ(read_file(name), bmp_halved) << name;
    EXPECT_EQ(read_file("backup/" + name), bmp_before) << name;
  }
  run_kelvor("-r");
  for (const char* name : pngs) EXPECT_EQ(read_file(name), png_before) << name;
  for (const char* name : bmps) EXPECT_EQ(read_file(name), bmp_before) << name;
}

TEST_F(Kelvor, RestoreRecreatesAMissingFile) {
  make_two_images();
  run_kelvor();
  fs::remove("data/images/a.png");
  EXPECT_EQ(run_kelvor("-r").status, 0);
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
}

TEST_F(Kelvor, ListsFromWindowsReadAlike) {
  make_two_images();
  write_text("kelvor.lst",
             "data\\images\\a.png\r\ndata/models\\club/tex/b.bmp\x1A"
             "junk\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data\\images\\a.png") + shown("data/models\\club/tex/b.bmp"));
  EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
}

TEST_F(Kelvor, LongLinesAreReadIn259BytePieces) {
  std::string name(259, 'n');
  write_text("kelvor.lst", name + "\n" + name + "tail\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown(name, {no_backup}) + shown("") + shown(name, {no_backup}) +
                       shown("tail", {no_backup}));
}

// An image whose data needs no more memory to be compressed whole than the
// images being converted may hold at once (KELVOR_MEMORY, in MiB) is
// compressed whole; one that needs more is converted in little memory, as
// libpng writes it. Either way its pixels are halved.
TEST_F(Kelvor, AnImageIsCompressedWholeWhenItsMemoryFitsTheBudget) {
  struct image_case {
    std::string name;
    uint32_t width;
    bool whole;
    bytes original;
  };
  image_case cases[] = {{"data/images/fits.png", 700, true, {}},
                        {"data/images/too_big.png", 800, false, {}}};
  std::string list, quiet;
  for (image_case& c : cases) {
    // Grey, which halving keeps: only the compression differs.
    write_png(c.name, noise_image(c.width, 700, 0, 1));
    c.original = read_file(c.name);
    ASSERT_EQ(png_whole_need(c.name.c_str()) <= uint64_t{1} << 20, c.whole) << c.name;
    list += c.name + "\n", quiet += shown(c.name);
  }
  write_text("kelvor.lst", list);
  scoped_env memory("KELVOR_MEMORY", "1");
  for (const char* jobs : {"1", "2"}) {
    scoped_env workers("KELVOR_JOBS", jobs);
    fs::remove_all("backup");
    for (const image_case& c : cases) write_file(c.name, c.original);
    EXPECT_EQ(run_kelvor().out, quiet) << jobs;
    for (const image_case& c : cases) {
      write_file("expected.png", c.original);
      ASSERT_EQ(halve_png_file("expected.png", nullptr, c.whole ? png_default_whole_limit : 0), 1);
      EXPECT_EQ(read_file(c.name), read_file("expected.png")) << c.name << ", " << jobs;
    }
  }
}

TEST_F(Kelvor, AnEntryEndsAtANulByte) {
  make_two_images();
  write_text("kelvor.lst", std::string("data/models/club/tex/b.bmp\0junk\n", 32));
  EXPECT_EQ(run_kelvor().out, shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
}

// Entries that climb out of the tree or start at a root outside it have no
// backup copy: restore mode must not take a file that plain concatenation
// would name ("backup/../victim.png" is "victim.png") for one, and convert
// mode leaves such a file alone.
TEST_F(Kelvor, EntriesThatLeaveTheTreeHaveNoBackupCopy) {
  fs::create_directories("sub");
  write_png("../victim.png", noise_rgb(4, 4, 1));
  write_png("victim.png", noise_rgb(4, 4, 2));
  write_png("sub/victim.png", noise_rgb(4, 4, 3));
  std::string absolute = fs::absolute("../victim.png").lexically_normal().string();
  bytes outer = read_file("../victim.png"), inner = read_file("victim.png");
  write_text("kelvor.lst", "../victim.png\nsub/../../victim.png\n" + absolute + "\n");
  EXPECT_EQ(run_kelvor("-r").out,
            shown("../victim.png") + shown("sub/../../victim.png") + shown(absolute));
  EXPECT_EQ(read_file("../victim.png"), outer);
  EXPECT_EQ(read_file("victim.png"), inner);

  bytes sub = read_file("sub/victim.png");
  write_text("kelvor.lst", "../victim.png\nsub/../victim.png\n" + absolute + "\n");
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(run_kelvor().out, shown("../victim.png", {no_backup}) +
                                    shown("sub/../victim.png", {no_backup}) +
                                    shown(absolute, {no_backup}));
  EXPECT_EQ(read_file("../victim.png"), outer);
  EXPECT_EQ(read_file("victim.png"), inner);
  EXPECT_EQ(read_file("sub/victim.png"), sub);
}

// A killed run's temporary files (named as kelvor names them) are removed
// from where the run writes its own: beside the entries' files, and, in a
// convert run, their backup copies. The user's files, whatever their names,
// stay.
TEST_F(Kelvor, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  const char* users[] = {"a.png.kelvor-new",  ".kelvor-new",      ".kelvor-0000abc",
                         ".kelvor-0000abcde", ".kelvor-0000abcg", "kelvor-0000abcd"};
  for (const char* mode : {"", "-r"}) {
    fs::remove_all("backup");
    make_two_images();
    if (*mode) run_kelvor();
    for (const char* dir : {"data/images", "backup/data/images", "backup/data/models/club/tex"}) {
      fs::create_directories(dir);
      write_text(dir + "/.kelvor-0000abcd"s, "half a copy");
      write_text(dir + "/.kelvor-ffff0123"s, "half an image");
      for (const char* name : users) write_text(dir + "/"s + name, name);
    }
    fs::create_directory("data/images/.kelvor-00000000");  // not a file kelvor made
    EXPECT_EQ(run_kelvor(mode).out,
              shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"))
        << mode;
    if (!*mode) {
      EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
    }
    for (const char* dir : {"data/images", "backup/data/images", "backup/data/models/club/tex"}) {
      bool written = !*mode || strncmp(dir, "backup", 6) != 0;
      EXPECT_EQ(exists(dir + "/.kelvor-0000abcd"s), !written) << dir << " " << mode;
      EXPECT_EQ(exists(dir + "/.kelvor-ffff0123"s), !written) << dir << " " << mode;
      for (const char* name : users)
        EXPECT_EQ(read_file(dir + "/"s + name), bytes(name, name + strlen(name)))
            << dir << "/" << name << " " << mode;
    }
    EXPECT_TRUE(fs::is_directory("data/images/.kelvor-00000000"));
    fs::remove_all("data");
    make_data_tree();
  }
}

// A listed file or its backup copy is never taken for a leftover, whatever
// its name, nor is a temporary file that another run is still writing (a run
// in another folder that shares the data tree, say): it stays, and that run
// finishes it.
TEST_F(Kelvor, TheLeftoverScanTakesNoListedFileNorOneBeingWritten) {
  make_two_images();
  const std::string odd = "data/images/.kelvor-0badcafe";
  write_file(odd, make_bmp(4, 2, 24, 5));
  bytes odd_halved = read_file(odd);
  halve_bmp_bytes(odd_halved.data(), odd_halved.size());
  write_text("kelvor.lst", "data/images/a.png\n" + odd + "\n");
  write_text("data/images/other.png", "old contents");
  staged_copy copy("data/images/a.png", "data/images/copy.png");
  replacement image("data/images/other.png");
  ASSERT_TRUE(copy.written());
  ASSERT_NE(image.stream(), nullptr);
  fputs("new contents", image.stream());
  for (const char* jobs : {"1", "2"}) {
    scoped_env workers("KELVOR_JOBS", jobs);
    EXPECT_EQ(run_kelvor().out, shown("data/images/a.png") + shown(odd)) << jobs;
  }
  EXPECT_EQ(read_file(odd), odd_halved);
  EXPECT_EQ(copy.finish(), 1);
  EXPECT_EQ(read_file("data/images/copy.png"), png_before);
  EXPECT_EQ(image.commit(), 1);
  bytes written = read_file("data/images/other.png");
  EXPECT_EQ(std::string(written.begin(), written.end()), "new contents");
}

TEST_F(Kelvor, AListThatIsNoFileCannotBeOpened) {
  fs::create_directory("kelvor.lst");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?" + std::string(newline));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("backup"));
}

// Two runs in one folder (a double click twice): the second waits for the
// first to end and then does its own run, seeing all that the first did. Each
// file is converted once, its backup copy is its original, and both runs
// print what a run alone prints; a convert and a restore leave every file
// either converted with its backup copy or given back.
TEST_F(Kelvor, TwoRunsStartedTogetherTakeTurns) {
  std::vector<std::string> names;
  std::map<std::string, bytes> originals, halved;
  for (int i = 0; i < 8; ++i) {
    std::string png = "data/images/p" + std::to_string(i) + ".png";
    std::string bmp = "data/models/club/tex/b" + std::to_string(i) + ".bmp";
    write_png(png, noise_rgb(300, 200, i));
    write_file(bmp, make_bmp(700, 400, 24, i));
    for (const std::string& name : {png, bmp}) {
      names.push_back(name);
      originals[name] = read_file(name);
    }
  }
  std::string list, quiet;
  for (const std::string& name : names) list += name + "\n", quiet += shown(name);
  write_text("kelvor.lst", list);
  run_kelvor();
  for (const std::string& name : names) halved[name] = read_file(name);

  for (const char* second : {"", "-r"})
    for (int trial = 0; trial < 3; ++trial) {
      std::string what =
          std::string("kelvor and kelvor ") + second + ", trial " + std::to_string(trial);
      fs::remove_all("backup");
      for (const std::string& name : names) write_file(name, originals[name]);
      int first_status, second_status;
      {
        kelvor_process one("", kelvor_exe(), false, "first"),
            two(second, kelvor_exe(), false, "second");
        first_status = one.wait();
        second_status = two.wait();
      }
      EXPECT_EQ(output_of("first", first_status).out, quiet) << what;
      EXPECT_EQ(output_of("second", second_status, second).out, quiet) << what;
      EXPECT_EQ(first_status, 0) << what;
      EXPECT_EQ(second_status, 0) << what;
      bool converted = exists("backup/" + names[0]);
      EXPECT_TRUE(converted || *second) << what;
      for (const std::string& name : names) {
        EXPECT_EQ(exists("backup/" + name), converted) << name << ", " << what;
        EXPECT_TRUE(read_file(name) == (converted ? halved[name] : originals[name]))
            << name << ", " << what;
        if (converted) {
          EXPECT_TRUE(read_file("backup/" + name) == originals[name]) << name << ", " << what;
        }
      }
    }
}

// A run takes its lock before it makes the backup tree: while another holds
// it, the run waits and changes nothing.
TEST_F(Kelvor, ARunWaitsForTheLock) {
  make_two_images();
  FILE* list = open_list("kelvor.lst");
  ASSERT_NE(list, nullptr);
  auto held = std::make_unique<run_lock>(list, "kelvor.lst");
  kelvor_process kelvor("");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists("backup"));
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_before);
  held.reset();
  fclose(list);
  EXPECT_EQ(kelvor.wait(), 0);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
}

}  // namespace
