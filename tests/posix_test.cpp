// What only POSIX systems have: a rewritten image keeps its permission bits, a
// bitmap truncated while it is read ends nothing, a listed symbolic link stays
// a link, links name the file they lead to; lists with POSIX paths that try
// to reach outside the data and backup trees, and absolute paths in the
// current directory; FIFOs, names as long as the system allows, and the
// memory of many workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "../driver/batch.h"
#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

TEST(Rewrite, KeepsThePermissionBits) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  write_file("b.bmp", make_bmp(4, 4, 24, 1));
  for (mode_t mode : {0640, 0604, 0755}) {
    chmod("a.png", mode);
    chmod("b.bmp", mode);
    ASSERT_EQ(halve_png_file("a.png"), 1);
    ASSERT_EQ(halve_bmp_file("b.bmp"), 1);
    struct stat st;
    ASSERT_EQ(stat("a.png", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    ASSERT_EQ(stat("b.bmp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// Another program that truncates a bitmap (and makes it long again) while
// kelvor reads it makes kelvor read less, or zeros: it never ends kelvor, and
// the rest of the list is treated. The file is short a fifth of the time, so
// that several runs surely read it while it shrinks.
TEST(BmpFile, ABitmapTruncatedWhileItIsReadEndsNothing) {
  scoped_temp_dir dir;
  make_data_tree();
  const off_t size = static_cast<off_t>(make_bmp(2048, 2048, 24, 1).size());
  write_text("kelvor.lst", "data/images/big.bmp\ndata/images/small.bmp\n");
  for (int run = 0; run < 4; ++run) {
    fs::remove_all("backup");
    write_file("data/images/big.bmp", make_bmp(2048, 2048, 24, 1));
    write_file("data/images/small.bmp", make_bmp(5, 3, 24, 2));
    bytes small_halved = read_file("data/images/small.bmp");
    halve_bmp_bytes(small_halved.data(), small_halved.size());
    std::atomic<bool> done{false};
    std::thread truncator([&done, size] {
      int fd = open("data/images/big.bmp", O_WRONLY);
      while (!done) {
        if (ftruncate(fd, 4096) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (ftruncate(fd, size) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(800));
      }
      close(fd);
    });
    run_result r = run_kelvor();
    done = true;
    truncator.join();
    ASSERT_EQ(r.status, 0) << "run " << run << r.err;
    EXPECT_EQ(read_file("data/images/small.bmp"), small_halved);
  }
}

TEST(PngRewrite, ALinkStaysALinkAndItsFileIsRecoloured) {
  scoped_temp_dir dir;
  fs::create_directory("real");
  write_png("real/a.png", noise_rgb(4, 4, 1));
  test_image in = read_png("real/a.png");
  fs::create_symlink("real/a.png", "link.png");
  ASSERT_EQ(halve_png_file("link.png"), 1);
  EXPECT_TRUE(fs::is_symlink("link.png"));
  EXPECT_EQ(read_png("real/a.png").rows[0], in.rows[0] >> 1);
  EXPECT_EQ(names_in("real"), std::vector<std::string>{"a.png"}) << "no temporary file left";
}

// A write that fails halfway (here at the file size limit) leaves the file as
// it was, and no temporary file.
TEST(PngRewrite, AFailedWriteLeavesTheFileAsItWas) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(64, 64, 1));
  bytes before = read_file("a.png");
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1000;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string errors;
  int result = halve_png_file("a.png", &errors);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(errors, "libpng error: Write Error\n");
  EXPECT_EQ(read_file("a.png"), before);
  EXPECT_EQ(names_in("."), std::vector<std::string>{"a.png"});
}

// A file d/f with a link to it (soft), a link to its directory (dlink) and a
// link to nothing (dangling).
void make_links() {
  fs::create_directory("d");
  write_text("d/f", "x");
  fs::create_symlink("d/f", "soft");
  fs::create_directory_symlink("d", "dlink");
  fs::create_symlink("d/nothing", "dangling");
}

TEST(FileKey, FollowsSymbolicLinks) {
  scoped_temp_dir dir;
  make_links();
  EXPECT_EQ(file_key("soft"), file_key("d/f"));
  EXPECT_EQ(file_key("dlink/f"), file_key("d/f"));
  EXPECT_EQ(file_key("dlink/missing"), file_key("d/missing"));
  std::map<std::string, std::string> known;
  EXPECT_EQ(file_key("dlink/missing", &known), file_key("d/missing", &known));
  EXPECT_EQ(file_key("dlink/missing", &known), file_key("d/missing"));
  EXPECT_EQ(file_key("dangling"), "") << "what a link to nowhere names may yet be made";
}

// A staged copy (a backup copy) is a new file at its own path: a symbolic
// link there, to a file or to nothing, is replaced, never written through.
// copy_file_whole (a restore) follows it, as replacing a file does.
TEST(StagedCopy, ReplacesALinkAtItsPlaceAndNeverWritesThroughIt) {
  scoped_temp_dir dir;
  make_links();
  write_text("from", "copied");
  for (const char* link : {"soft", "dangling"}) {
    staged_copy copy("from", link);
    ASSERT_TRUE(copy.written()) << link;
    EXPECT_EQ(copy.finish(), 1) << link;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << link;
    EXPECT_EQ(read_file(link), read_file("from")) << link;
  }
  EXPECT_EQ(read_file("d/f"), bytes{'x'});
  EXPECT_EQ(names_in("d"), std::vector<std::string>{"f"}) << "nothing made where a link led";
  fs::create_symlink("d/f", "again");
  EXPECT_EQ(copy_file_whole("from", "again"), 1);
  EXPECT_TRUE(fs::is_symlink("again"));
  EXPECT_EQ(read_file("d/f"), read_file("from"));
}

TEST(RealPath, FollowsSymbolicLinks) {
  scoped_temp_dir dir;
  make_links();
  std::map<std::string, std::string> known;
  for (const char* path : {"soft", "dlink/f", "dlink/./f", "dlink//f"}) {
    EXPECT_EQ(real_path(path), real_path("d/f")) << path;
    EXPECT_EQ(real_path(path, &known), real_path("d/f")) << path;
  }
  EXPECT_EQ(real_path("dlink", &known), real_path("d"));
  EXPECT_EQ(real_path("dangling", &known), "");
}

// A listed symbolic link is treated as opening it would treat it: the file it
// points to is backed up (at the backup path of that file's own name),
// converted and restored, and the link stays a link, also when its file is
// gone by the time of the restore.
TEST(Links, AListedLinkStaysALinkWhileItsFileIsConvertedAndRestored) {
  scoped_temp_dir dir;
  make_data_tree();
  fs::create_directories("data/shared");
  write_png("data/shared/a.png", noise_rgb(9, 7, 1));
  write_file("data/shared/b.bmp", make_bmp(5, 3, 24, 2));
  bytes png = read_file("data/shared/a.png"), bmp = read_file("data/shared/b.bmp");
  fs::create_symlink("../shared/a.png", "data/images/a.png");
  fs::create_symlink(fs::absolute("data/shared/b.bmp"), "data/models/club/tex/b.bmp");
  write_text("kelvor.lst", "data/images/a.png\ndata/models/club/tex/b.bmp\n");
  auto links_intact = [] {
    return fs::read_symlink("data/images/a.png") == "../shared/a.png" &&
           fs::read_symlink("data/models/club/tex/b.bmp") == fs::absolute("data/shared/b.bmp");
  };

  EXPECT_EQ(run_kelvor().out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("backup/data/shared/a.png")));
  EXPECT_EQ(read_file("backup/data/shared/a.png"), png);
  EXPECT_EQ(read_file("backup/data/shared/b.bmp"), bmp);
  EXPECT_FALSE(exists("backup/data/images/a.png"));
  EXPECT_EQ(read_png("data/shared/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  bytes halved = bmp;
  halve_bmp_bytes(halved.data(), halved.size());
  EXPECT_EQ(read_file("data/shared/b.bmp"), halved);

  EXPECT_EQ(run_kelvor("-r").out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_EQ(read_file("data/shared/a.png"), png);
  EXPECT_EQ(read_file("data/shared/b.bmp"), bmp);
  EXPECT_FALSE(exists("backup/data/shared/a.png"));

  run_kelvor();
  fs::remove("data/shared/a.png");
  fs::remove("data/shared/b.bmp");
  EXPECT_EQ(run_kelvor("-r").out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_EQ(read_file("data/shared/a.png"), png);
  EXPECT_EQ(read_file("data/shared/b.bmp"), bmp);
}

// A file listed under two names (a symbolic link, an absolute path) has one
// backup copy, at the backup path of its own name: it is converted once
// however often kelvor runs and whatever the order of its names, and -r
// gives back the original, not a once-halved copy of it.
TEST(Links, AFileListedUnderTwoNamesIsConvertedOnceAndRestored) {
  scoped_temp_dir dir;
  const std::string here = fs::current_path().string() + "/";
  const std::string png = "data/images/", bmp = "data/models/club/tex/";
  const std::vector<std::string> lists[] = {
      {png + "a.png", png + "l.png", bmp + "b.bmp", bmp + "l.bmp"},
      {png + "l.png", png + "a.png", bmp + "l.bmp", bmp + "b.bmp"},
      {here + png + "a.png", png + "l.png", here + bmp + "b.bmp", bmp + "b.bmp"},
  };
  for (const auto& entries : lists)
    for (const char* jobs : {"1", "3"}) {
      fs::remove_all("data");
      fs::remove_all("backup");
      make_data_tree();
      write_png(png + "a.png", noise_rgb(9, 7, 1));
      write_file(bmp + "b.bmp", make_bmp(5, 3, 24, 2));
      fs::create_symlink("a.png", png + "l.png");
      fs::create_symlink("b.bmp", bmp + "l.bmp");
      bytes original_png = read_file(png + "a.png"), original_bmp = read_file(bmp + "b.bmp");
      bytes halved_bmp = original_bmp;
      halve_bmp_bytes(halved_bmp.data(), halved_bmp.size());
      std::string list, quiet;
      for (const std::string& e : entries) list += e + "\n", quiet += shown(e);
      write_text("kelvor.lst", list);
      scoped_env workers("KELVOR_JOBS", jobs);
      const std::string what = entries[1] + ", " + jobs + " workers";

      for (int run = 0; run < 2; ++run) EXPECT_EQ(run_kelvor().out, quiet) << what;
      for (const std::string& e : entries) {
        if (e.back() == 'g')
          EXPECT_EQ(read_png(e).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1) << e << ", " << what;
        else
          EXPECT_EQ(read_file(e), halved_bmp) << e << ", " << what;
      }
      std::vector<std::string> backups;
      for (const auto& e : fs::recursive_directory_iterator("backup"))
        if (e.is_regular_file() && !is_bookkeeping_path(e.path().string()))
          backups.push_back(e.path().string());
      std::sort(backups.begin(), backups.end());
      EXPECT_EQ(backups,
                (std::vector<std::string>{"backup/" + png + "a.png", "backup/" + bmp + "b.bmp"}))
          << what;

      EXPECT_EQ(run_kelvor("-r").out, quiet) << what;
      for (const std::string& e : entries)
        EXPECT_EQ(read_file(e), e.back() == 'g' ? original_png : original_bmp) << e << ", " << what;
      EXPECT_TRUE(fs::is_symlink(png + "l.png"));
    }
}

// Every file, directory and link under `root` with its kind, permission bits
// and contents, leaving out the data and backup trees of `work` and the
// files where run_kelvor keeps kelvor's output.
std::map<std::string, std::string> snapshot_outside(const fs::path& root, const fs::path& work) {
  std::map<std::string, std::string> snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p == work / "data" || p == work / "backup") {
      it.disable_recursion_pending();
      continue;
    }
    if (p.filename() == "kelvor.out" || p.filename() == "kelvor.err") continue;
    fs::file_status st = it->symlink_status();
    std::string& v = snapshot[fs::relative(p, root).string()];
    v = std::to_string(static_cast<int>(st.type())) + " " +
        std::to_string(static_cast<int>(st.permissions())) + " ";
    if (fs::is_symlink(st)) v += fs::read_symlink(p).string();
    if (fs::is_regular_file(st)) {
      bytes b = read_file(p.string());
      v.append(b.begin(), b.end());
    }
  }
  return snapshot;
}

// Lists that climb out, start at a root, run past 259 bytes, hide a path
// behind a NUL byte or name directories: whatever they say, in either mode,
// nothing outside the data tree and the backup tree is created, changed or
// deleted. (An image outside has no backup copy, so it is never converted.)
TEST(HostileLists, TouchNothingOutsideTheDataAndBackupTrees) {
  scoped_temp_dir dir;
  fs::path work = fs::current_path(), root = work.parent_path(), outside = root / "outside";
  fs::create_directories(outside / "sub");
  write_text((outside / "victim.txt").string(), "not an image");
  write_png((outside / "victim.png").string(), noise_rgb(4, 4, 1));
  write_file((outside / "victim.bmp").string(), make_bmp(4, 4, 24, 1));
  // Restore mode with plain concatenation would take decoy.png for the
  // backup copy of ../decoy.png, copy it there and delete it.
  write_png("decoy.png", noise_rgb(4, 4, 2));
  write_png("../decoy.png", noise_rgb(4, 4, 3));
  std::string txt = (outside / "victim.txt").string();
  struct hostile_list {
    const char* what;
    std::string text;
  };
  const hostile_list lists[] = {
      {"climbing out",
       "../outside/victim.txt\n..\\outside\\victim.txt\ndata/../../outside/victim.txt\n"
       "data/images/../../../outside/sub/../victim.txt\n"},
      {"absolute paths", txt + "\n\\" + txt.substr(1) + "\n/\n" + outside.string() + "\n"},
      {"directories", "..\n.\n\nbackup\nbackup/..\ndata\ndata/images/\n../outside\n"},
      {"a long line and a NUL byte", std::string(259, 'a') + "../outside/victim.txt\n" +
                                         "data/images/a.png\0../../outside/victim.png\n"s +
                                         std::string(300, '/') + "\n"},
      {"images outside, by every road",
       "../outside/victim.png\n../outside/victim.bmp\n" + (outside / "victim.png").string() +
           "\n../decoy.png\ndata/../../decoy.png\n../work/decoy.png\n"
           "backup/../../outside/victim.png\n"},
  };
  for (const auto& list : lists)
    for (const char* mode : {"", "-r"}) {
      fs::remove_all("data");
      fs::remove_all("backup");
      make_data_tree();
      write_png("data/images/a.png", noise_rgb(9, 7, 1));
      write_text("kelvor.lst", "data/images/a.png\n");
      run_kelvor();  // a backup copy for restore mode to find
      write_text("kelvor.lst", list.text);
      auto before = snapshot_outside(root, work);
      EXPECT_EQ(run_kelvor(mode).status, 0) << list.what << " " << mode;
      EXPECT_EQ(run_kelvor(mode).status, 0) << list.what << " " << mode;
      EXPECT_TRUE(snapshot_outside(root, work) == before) << list.what << " " << mode;
    }
}

// A backup copy reached through a symbolic link is never converted either:
// its real path is in the backup tree.
TEST(Links, ALinkIntoTheBackupTreeIsNeverConvertedNorRestored) {
  scoped_temp_dir dir;
  make_data_tree();
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 2));
  bytes before = read_file("data/images/a.bmp"), halved = before;
  halve_bmp_bytes(halved.data(), halved.size());
  fs::create_symlink("../../backup/data/images/a.bmp", "data/models/club/tex/l.bmp");
  fs::create_directory_symlink("../backup/data", "data/mirror");
  const std::string list[] = {"data/images/a.bmp", "data/models/club/tex/l.bmp",
                              "data/mirror/images/a.bmp"};
  write_text("kelvor.lst", list[0] + "\n" + list[1] + "\n" + list[2] + "\n");
  std::string out = shown(list[0]) + shown(list[1], {no_backup}) + shown(list[2], {no_backup});
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, out);
    EXPECT_EQ(read_file("data/images/a.bmp"), halved);
    EXPECT_EQ(read_file("backup/data/images/a.bmp"), before);
  }
  EXPECT_EQ(run_kelvor("-r").out, shown(list[0]) + shown(list[1]) + shown(list[2]));
  EXPECT_EQ(read_file("data/images/a.bmp"), before);
  EXPECT_TRUE(fs::is_symlink("data/models/club/tex/l.bmp"));
}

// Runs kelvor, which must not wait on the FIFOs in `fifos`: should it wait
// longer than a few seconds, they are opened so that it goes on, and the test
// fails.
run_result run_kelvor_beside_fifos(const std::string& args, const std::vector<std::string>& fifos) {
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!done) {
      ADD_FAILURE() << "kelvor " << args << " waits on a FIFO";
      for (const std::string& f : fifos) {
        int fd = open(f.c_str(), O_RDWR | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fd >= 0) close(fd);
      }
    }
  });
  run_result r = run_kelvor(args);
  done = true;
  unblock.join();
  return r;
}

// A FIFO listed as an entry, lying at a backup path or standing for the list
// is never opened in a way that waits for a writer: it is no file that can be
// backed up, converted or restored.
TEST(Fifos, NeverMakeARunWait) {
  scoped_temp_dir dir;
  make_data_tree();
  write_png("data/images/a.png", noise_rgb(9, 7, 1));
  bytes png = read_file("data/images/a.png");
  ASSERT_EQ(mkfifo("data/images/f.png", 0644), 0);
  ASSERT_EQ(mkfifo("data/images/f.bmp", 0644), 0);
  fs::create_directories("backup/data/images");
  ASSERT_EQ(mkfifo("backup/data/images/a.png", 0644), 0);
  std::vector<std::string> fifos = {"data/images/f.png", "data/images/f.bmp",
                                    "backup/data/images/a.png"};
  write_text("kelvor.lst", "data/images/f.png\ndata/images/f.bmp\ndata/images/a.png\n");

  EXPECT_EQ(run_kelvor_beside_fifos("", fifos).out, shown("data/images/f.png", {no_backup}) +
                                                        shown("data/images/f.bmp", {no_backup}) +
                                                        shown("data/images/a.png"));
  EXPECT_EQ(read_file("data/images/a.png"), png) << "something at the backup path: converted";
  EXPECT_EQ(run_kelvor_beside_fifos("-r", fifos).out, shown("data/images/f.png") +
                                                          shown("data/images/f.bmp") +
                                                          shown("data/images/a.png", {no_restore}));
  EXPECT_EQ(read_file("data/images/a.png"), png);
  for (const std::string& f : fifos) EXPECT_TRUE(fs::is_fifo(f)) << f;

  fs::remove("kelvor.lst");
  ASSERT_EQ(mkfifo("kelvor.lst", 0644), 0);
  run_result r = run_kelvor_beside_fifos("", {"kelvor.lst"});
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?\n");
  EXPECT_EQ(r.status, 1);
}

// A name as long as the system allows (255 bytes here) is backed up,
// converted and restored like any other: the temporary files' names are
// short.
TEST(LongNames, AreConvertedAndRestored) {
  scoped_temp_dir dir;
  make_data_tree();
  fs::create_directories("d");
  const std::string png = "d/" + std::string(251, 'p') + ".png",
                    bmp = "d/" + std::string(251, 'b') + ".bmp";
  write_png(png, noise_rgb(9, 7, 1));
  write_file(bmp, make_bmp(5, 3, 24, 2));
  bytes png_before = read_file(png), bmp_before = read_file(bmp), halved = bmp_before;
  halve_bmp_bytes(halved.data(), halved.size());
  write_text("kelvor.lst", png + "\n" + bmp + "\n");
  EXPECT_EQ(run_kelvor().out, shown(png) + shown(bmp));
  EXPECT_EQ(read_png(png).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  EXPECT_EQ(read_file(bmp), halved);
  EXPECT_EQ(read_file("backup/" + png), png_before);
  EXPECT_EQ(read_file("backup/" + bmp), bmp_before);
  EXPECT_EQ(run_kelvor("-r").out, shown(png) + shown(bmp));
  EXPECT_EQ(read_file(png), png_before);
  EXPECT_EQ(read_file(bmp), bmp_before);
  EXPECT_EQ(names_in("d").size(), 2u) << "no temporary file left";
}

// The largest resident size of the processes this test has waited for.
long peak_of_children_kb() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// KELVOR_JOBS far beyond the cores starts no more workers than the most
// kelvor ever starts (four for each core), each with little memory of its own:
// the run takes what a run with that many takes, not the gigabytes that
// thousands of threads once took.
TEST(Workers, ManyAskedForTakeNoMoreMemoryThanTheMost) {
  scoped_temp_dir dir;
  make_data_tree();
  std::string list, out;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "data/images/gone" + std::to_string(i) + ".png";
    list += name + "\n";
    out += shown(name, {no_backup});
  }
  write_text("kelvor.lst", list);
  unsigned most = 4 * std::max(1u, processors());
  {
    scoped_env jobs("KELVOR_JOBS", std::to_string(most));
    EXPECT_EQ(run_kelvor().out, out);
  }
  long with_most = peak_of_children_kb();
  scoped_env jobs("KELVOR_JOBS", "30000");
  run_result r = run_kelvor();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_LT(peak_of_children_kb(), with_most + with_most / 4 + 4096)
      << most << " workers: " << with_most << " KiB";
}

}  // namespace

namespace {

// The directories under `root`, links not followed.
std::set<std::string> directories_under(const std::string& root) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) found.insert(e.path().string());
  return found;
}

// However the backup tree leads back to the listed files (a link from one of
// its directories into the data tree, a link or a hard link at a backup
// copy's place), what is there is never taken for a backup copy: the file is
// neither converted nor restored, and no directory of the backup tree is made
// among the listed files. A backup tree linked to a place that holds no
// listed file works as ever.
TEST(Links, ABackupPathThatLeadsToAListedFileIsNeverUsed) {
  const std::string a = "data/images/a.png", b = "data/images/b.png";
  struct layout {
    const char* what;
    std::function<void()> make;
  };
  const layout cases[] = {
      {"backup/data links to the data tree",
       [] {
         fs::create_directory("backup");
         fs::create_directory_symlink("../data", "backup/data");
       }},
      {"backup links to the current directory",
       [] { fs::create_directory_symlink(".", "backup"); }},
      {"backup links to the data tree", [] { fs::create_directory_symlink("data/..", "backup"); }},
      {"the backup copy's place links to the file",
       [] {
         fs::create_directories("backup/data/images");
         fs::create_symlink("../../../data/images/a.png", "backup/data/images/a.png");
       }},
      {"the backup copy's place links to another listed file",
       [] {
         fs::create_directories("backup/data/images");
         fs::create_symlink("../../../data/images/b.png", "backup/data/images/a.png");
       }},
      {"the backup copy's place is a hard link of the file",
       [] {
         fs::create_directories("backup/data/images");
         fs::create_hard_link("data/images/a.png", "backup/data/images/a.png");
       }},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    make_data_tree();
    write_png(a, noise_rgb(9, 7, 1));
    write_png(b, noise_rgb(9, 7, 2));
    bytes original = read_file(a);
    write_text("kelvor.lst", a + "\n" + b + "\n");
    c.make();
    std::set<std::string> data_dirs = directories_under("data");
    for (int run = 0; run < 2; ++run) {
      run_result r = run_kelvor();
      EXPECT_EQ(r.out.substr(0, r.out.find('\r')), a + no_backup + newline) << c.what;
      EXPECT_EQ(read_file(a), original) << c.what;
    }
    EXPECT_EQ(directories_under("data"), data_dirs) << c.what;
    run_result r = run_kelvor("-r");
    EXPECT_EQ(r.out.substr(0, r.out.find('\r')), a + no_restore + newline) << c.what;
    EXPECT_EQ(read_file(a), original) << c.what;
  }

  scoped_temp_dir dir;
  fs::create_directory("../elsewhere");
  make_data_tree();
  write_png(a, noise_rgb(9, 7, 1));
  bytes original = read_file(a);
  write_text("kelvor.lst", a + "\n");
  fs::create_directory_symlink("../elsewhere", "backup");
  for (int run = 0; run < 2; ++run) EXPECT_EQ(run_kelvor().out, shown(a)) << "backup elsewhere";
  EXPECT_EQ(read_png(a).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  EXPECT_EQ(read_file("../elsewhere/" + a), original);
  EXPECT_EQ(run_kelvor("-r").out, shown(a));
  EXPECT_EQ(read_file(a), original);
  fs::remove_all("../elsewhere");
}

// While the backup path of a listed file leads to another listed file (a
// hard link or a symbolic link planted there), neither is converted or
// restored, nor is anything written there: converting the other would leave
// its original at the first one's backup path, taken for that one's. A link
// at a backup path, to nothing or to a file that is not listed, is never
// written through either, so no file is made where it leads. Once the link
// is gone, both are converted and restored as ever.
TEST(Links, NeitherFileIsTouchedWhileABackupPathLeadsToTheOther) {
  const std::string a = "data/images/a.png", b = "data/images/b.png", c = "data/images/c.png";
  const std::string at = "backup/" + a;
  using messages = std::vector<std::string>;
  struct layout {
    const char* what;
    std::function<void()> plant;
    messages b_convert, b_restore;  // what b gets in a convert run and in a restore
  };
  const layout cases[] = {
      {"a hard link to b", [&] { fs::create_hard_link(b, at); }, {no_backup}, {no_restore}},
      {"a symbolic link to b",
       [&] { fs::create_symlink("../../../" + b, at); },
       {no_backup},
       {no_restore}},
      {"a symbolic link to b, which is not there",
       [&] {
         fs::remove(b);
         fs::create_symlink("../../../" + b, at);
       },
       {no_backup},
       {}},
      {"a symbolic link to a file that is not listed",
       [&] {
         write_png(c, noise_rgb(5, 5, 3));
         fs::create_symlink("../../../" + c, at);
       },
       {},
       {}},
      {"a symbolic link to where no file is",
       [&] { fs::create_symlink("../../../" + c, at); },
       {},
       {}},
  };
  for (const auto& l : cases)
    for (const char* jobs : {"1", "3"}) {
      scoped_temp_dir dir;
      make_data_tree();
      write_png(a, noise_rgb(9, 7, 1));
      write_png(b, noise_rgb(9, 7, 2));
      const bytes a_before = read_file(a), b_before = read_file(b);
      write_text("kelvor.lst", a + "\n" + b + "\n");
      fs::create_directories("backup/data/images");
      l.plant();
      const std::string what = std::string(l.what) + ", " + jobs + " workers";
      const bool b_there = exists(b), c_there = exists(c);
      const bytes c_before = c_there ? read_file(c) : bytes{};
      const fs::file_type planted = fs::symlink_status(at).type();
      scoped_env workers("KELVOR_JOBS", jobs);
      for (const char* mode : {"", "", "-r"}) {
        EXPECT_EQ(run_kelvor(mode).out, *mode ? shown(a, {no_restore}) + shown(b, l.b_restore)
                                              : shown(a, {no_backup}) + shown(b, l.b_convert))
            << what << " " << mode;
        EXPECT_EQ(read_file(a), a_before) << what;
        EXPECT_EQ(exists(b), b_there) << what << ": made through the link";
        EXPECT_EQ(exists(c), c_there) << what << ": made through the link";
        if (c_there) {
          EXPECT_EQ(read_file(c), c_before) << what;
        }
        EXPECT_EQ(fs::symlink_status(at).type(), planted) << what;
      }
      if (b_there) {
        EXPECT_EQ(read_file(b), b_before) << what;
      }
      fs::remove(at);
      if (!b_there) write_file(b, b_before);
      EXPECT_EQ(run_kelvor().out, shown(a) + shown(b)) << what;
      EXPECT_EQ(read_file(at), a_before) << what;
      EXPECT_EQ(read_file("backup/" + b), b_before) << what;
      EXPECT_EQ(run_kelvor("-r").out, shown(a) + shown(b)) << what;
      EXPECT_EQ(read_file(a), a_before) << what;
      EXPECT_EQ(read_file(b), b_before) << what;
    }
}

// A folder bind-mounted at another while kelvor runs in its scope: by this
// process where it may mount (as root), else by each run in a mount
// namespace of its own (unshare -rm, as any user where the system allows).
// `why_not` says why neither can be had.
class bind_mount {
 public:
  bind_mount(const std::string& what, const std::string& where) : what_(what), where_(where) {
    if (mount(what.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
      return;
    }
    why_not = "cannot mount here ("s + strerror(errno) + ")";
    write_text("../bind", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"\n");
    if (run_kelvor("-rm sh ../bind " + what + " " + where + " /bin/true", unshare).status == 0)
      why_not.clear();
    else
      why_not += ", nor in a namespace of its own (unshare -rm)";
  }
  ~bind_mount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }

  run_result run(const std::string& args = "") {
    if (mounted_) return run_kelvor(args);
    return run_kelvor("-rm sh ../bind " + what_ + " " + where_ + " " + kelvor_exe() + " " + args,
                      unshare);
  }

  std::string why_not;

 private:
  static constexpr const char* unshare = "/usr/bin/unshare";
  std::string what_, where_;
  bool mounted_ = false;
};

// A folder of the backup tree that is, by a bind mount, a folder that holds
// listed files is no place for backup copies, however it is named: no
// directory of the backup tree is made in it, and the files it would hold
// backup copies of are neither converted nor restored. The rest of the tree
// works as ever.
TEST(BackupTree, AFolderThatIsADataFolderHoldsNoBackupCopy) {
  const std::string a = "data/images/a.png", b = "data/models/club/tex/b.bmp";
  struct layout {
    const char* what;
    std::string folder, at;  // `folder` is mounted at `at`
    bool a_refused;
  };
  const layout cases[] = {
      {"the data tree at backup/data", "data", "backup/data", true},
      {"data/models at backup/data/models", "data/models", "backup/data/models", false},
  };
  for (const auto& l : cases) {
    scoped_temp_dir dir;
    fs::create_directories("data/images");
    fs::create_directories("data/models/club/tex");
    write_png(a, noise_rgb(9, 7, 1));
    write_file(b, make_bmp(5, 3, 24, 2));
    const bytes a_before = read_file(a), b_before = read_file(b);
    write_text("kelvor.lst", a + "\n" + b + "\n");
    fs::create_directories(l.at);
    const std::set<std::string> data_dirs = directories_under("data");
    bind_mount bound(l.folder, l.at);
    if (!bound.why_not.empty()) GTEST_SKIP() << bound.why_not;
    const std::vector<std::string> refused = {no_backup}, not_restored = {no_restore};
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(bound.run().out,
                shown(a, l.a_refused ? refused : std::vector<std::string>{}) + shown(b, refused))
          << l.what;
      EXPECT_EQ(directories_under("data"), data_dirs) << l.what;
      EXPECT_EQ(read_file(b), b_before) << l.what;
      EXPECT_EQ(read_file(a) == a_before, l.a_refused) << l.what;
    }
    EXPECT_EQ(
        bound.run("-r").out,
        shown(a, l.a_refused ? not_restored : std::vector<std::string>{}) + shown(b, not_restored))
        << l.what;
    EXPECT_EQ(read_file(a), a_before) << l.what;
    EXPECT_EQ(read_file(b), b_before) << l.what;
    EXPECT_EQ(directories_under("data"), data_dirs) << l.what;
  }
}

// The regular files under backup/: the backup copies there are.
std::vector<std::string> copies_in_backup() {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator("backup"))
    if (e.is_regular_file() && !is_bookkeeping_path(e.path().string()))
      found.push_back(e.path().string());
  return found;
}

// A file under names that the system knows for one (a bind mount of its
// folder or of the data tree, a symbolic link to it and one to its folder) is
// converted once, with one backup copy, whatever the order and whichever runs
// list which names; -r under any of them gives the original back and leaves
// no copy.
TEST(OneFile, IsConvertedOnceUnderAnyOfItsNames) {
  struct layout {
    const char* what;
    std::string folder, at;          // `folder` is bind-mounted at `at`, or none
    std::vector<std::string> names;  // the file's names, its own first
  };
  const layout layouts[] = {
      {"its folder bind-mounted",
       "data/images",
       "data/img2",
       {"data/images/a.png", "data/img2/a.png"}},
      {"the data tree bind-mounted",
       "data",
       "mirror",
       {"data/images/a.png", "mirror/images/a.png"}},
      {"a link to it and one to its folder",
       "",
       "",
       {"data/images/a.png", "data/images/l.png", "data/dl/a.png"}},
  };
  struct runs {
    const char* what;
    std::vector<std::vector<size_t>> lists;  // each run's list, as indices of names
    std::vector<size_t> restore;             // the list of the run with -r
  };
  const runs cases[] = {
      {"all names in one run, its own first", {{0, 1, 2}}, {0, 1, 2}},
      {"all names in one run, its own last", {{2, 1, 0}}, {2, 1, 0}},
      {"a name each run", {{0}, {1}, {2}}, {1}},
      {"another name first, then its own", {{1}, {0}}, {0}},
      {"converted under its own name, restored under another", {{0}}, {1}},
  };
  for (const layout& l : layouts)
    for (const runs& c : cases) {
      const std::string what = l.what + ", "s + c.what;
      scoped_temp_dir dir;
      make_data_tree();
      const std::string a = l.names[0];
      write_png(a, noise_rgb(9, 7, 1));
      const bytes before = read_file(a);
      if (!l.at.empty()) fs::create_directories(l.at);
      if (l.at.empty()) {
        fs::create_symlink("a.png", "data/images/l.png");
        fs::create_directory_symlink("images", "data/dl");
      }
      std::unique_ptr<bind_mount> bound;
      if (!l.at.empty()) {
        bound = std::make_unique<bind_mount>(l.folder, l.at);
        if (!bound->why_not.empty()) GTEST_SKIP() << bound->why_not;
      }
      auto run = [&](const std::vector<size_t>& names, const std::string& args) {
        std::string list;
        for (size_t n : names)
          if (n < l.names.size()) list += l.names[n] + "\n";
        write_text("kelvor.lst", list);
        return bound ? bound->run(args) : run_kelvor(args);
      };
      for (const auto& names : c.lists) {
        run_result r = run(names, "");
        EXPECT_EQ(r.out.find(": could not"), std::string::npos) << what << ": " << r.out;
      }
      bytes halved = noise_rgb(9, 7, 1).rows;
      for (size_t i = 0; i < halved.size(); ++i)
        if (i % 3 != 2) halved[i] >>= 1;
      EXPECT_EQ(read_png(a).rows, halved) << what;
      std::vector<std::string> copies = copies_in_backup();
      EXPECT_EQ(copies.size(), 1u) << what;
      for (const std::string& copy : copies) EXPECT_EQ(read_file(copy), before) << what;
      run_result r = run(c.restore, "-r");
      EXPECT_EQ(r.out.find(": could not"), std::string::npos) << what << ": " << r.out;
      EXPECT_EQ(read_file(a), before) << what;
      EXPECT_TRUE(copies_in_backup().empty()) << what;
    }
}

// A file listed under a symbolic link and its own name is converted once,
// whatever the lists of later runs say of it: the names swapped, either
// dropped, the link deleted. -r then gives back the original.
TEST(Links, AFileIsConvertedOnceWhateverLaterListsSay) {
  const std::string a = "data/images/a.png", l = "data/images/l.png";
  struct later {
    const char* what;
    std::string list;
    bool link_deleted;
  };
  const later cases[] = {
      {"the names swapped", l + "\n" + a + "\n", false},
      {"the link's line dropped", a + "\n", false},
      {"the file's own line dropped", l + "\n", false},
      {"the link deleted", l + "\n" + a + "\n", true},
      {"the link deleted and its line dropped", a + "\n", true},
  };
  for (const auto& c : cases)
    for (const char* first : {"link first", "file first"}) {
      scoped_temp_dir dir;
      make_data_tree();
      write_png(a, noise_rgb(9, 7, 1));
      bytes original = read_file(a);
      fs::create_symlink("a.png", l);
      write_text("kelvor.lst", *first == 'l' ? l + "\n" + a + "\n" : a + "\n" + l + "\n");
      run_kelvor();
      write_text("kelvor.lst", c.list);
      if (c.link_deleted) fs::remove(l);
      for (int run = 0; run < 2; ++run) run_kelvor();
      std::string what = std::string(c.what) + ", " + first;
      EXPECT_EQ(read_png(a).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1) << what;
      run_kelvor("-r");
      EXPECT_EQ(read_file(a), original) << what;
    }
}

// A backup copy that kelvor 1.0.0 made at the first listed name of a file
// listed under several counts as the file's, whatever the list says now.
TEST(Links, ACopyAtTheFirstListedNameCounts) {
  const std::string a = "data/images/a.png", l = "data/images/l.png";
  for (const std::string& list : {l + "\n" + a + "\n", a + "\n" + l + "\n"}) {
    scoped_temp_dir dir;
    make_data_tree();
    write_png(a, noise_rgb(9, 7, 1));
    bytes original = read_file(a);
    fs::create_symlink("a.png", l);
    fs::create_directories("backup/data/images");
    write_file("backup/" + l, original);
    ASSERT_EQ(halve_png_file(a.c_str()), 1);
    bytes converted = read_file(a);
    write_text("kelvor.lst", list);
    run_kelvor();
    EXPECT_EQ(read_file(a), converted) << list;
    EXPECT_FALSE(exists("backup/" + a)) << list;
    run_kelvor("-r");
    EXPECT_EQ(read_file(a), original) << list;
    EXPECT_FALSE(exists("backup/" + l)) << list;
  }
}

}  // namespace

namespace {

// An editor that saves kelvor.lst by writing a new file and renaming it over
// the old one (vim, sed -i) replaces the list under a run: a second run still
// waits for the first to end, and then reads the list as it was saved.
TEST(RunLock, HoldsWhenTheListIsSavedAnew) {
  scoped_temp_dir dir;
  make_data_tree();
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 1));
  write_file("data/images/b.bmp", make_bmp(5, 3, 24, 2));
  bytes a = read_file("data/images/a.bmp"), b = read_file("data/images/b.bmp");
  write_text("kelvor.lst", "data/images/a.bmp\n");
  FILE* list = open_list("kelvor.lst");
  ASSERT_NE(list, nullptr);
  auto held = std::make_unique<run_lock>(list, "kelvor.lst");
  write_text("kelvor.lst.new", "data/images/a.bmp\ndata/images/b.bmp\n");
  ASSERT_EQ(rename("kelvor.lst.new", "kelvor.lst"), 0);
  kelvor_process kelvor("");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists("backup")) << "the second run did not wait";
  held.reset();
  fclose(list);
  EXPECT_EQ(kelvor.wait(), 0);
  EXPECT_EQ(read_file("backup/data/images/a.bmp"), a);
  EXPECT_EQ(read_file("backup/data/images/b.bmp"), b) << "the list as saved is read";
}

// The same with two real runs: a list saved anew while the first runs lets
// no file be converted twice, and neither run reports a failure.
TEST(RunLock, TwoRunsTakeTurnsWhenTheListIsSavedAnewBetween) {
  scoped_temp_dir dir;
  make_data_tree();
  std::string list, quiet;
  std::map<std::string, bytes> halved;
  for (int i = 0; i < 300; ++i) {
    std::string name = "data/images/b" + std::to_string(i) + ".bmp";
    write_file(name, make_bmp(64, 64, 24, i));
    halved[name] = read_file(name);
    halve_bmp_bytes(halved[name].data(), halved[name].size());
    list += name + "\n", quiet += shown(name);
  }
  write_text("kelvor.lst", list);
  kelvor_process first("", kelvor_exe(), false, "first");
  while (!exists("backup/data/images/b0.bmp"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_text("kelvor.lst.new", list);
  ASSERT_EQ(rename("kelvor.lst.new", "kelvor.lst"), 0);
  kelvor_process second("", kelvor_exe(), false, "second");
  int first_status = first.wait(), second_status = second.wait();
  EXPECT_EQ(output_of("first", first_status).out, quiet);
  EXPECT_EQ(output_of("second", second_status).out, quiet);
  for (const auto& [name, once] : halved) EXPECT_TRUE(read_file(name) == once) << name;
}

// Memory that runs out while a file is converted (here under a limit on the
// address space) fails that file alone, which is left as it was, or has it
// take the way that needs little: the run goes on and ends well.
TEST(Memory, RunningOutFailsOneFileAndTheRunGoesOn) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit leaves";
#endif
  scoped_temp_dir dir;
  make_data_tree();
  test_image wide = noise_image(1000000, 2, 6, 1);
  wide.interlace = 1;
  write_png("data/images/wide.png", wide);
  write_file("data/images/small.bmp", make_bmp(5, 3, 24, 2));
  bytes original = read_file("data/images/wide.png"), small = read_file("data/images/small.bmp");
  halve_bmp_bytes(small.data(), small.size());
  write_text("kelvor.lst", "data/images/wide.png\ndata/images/small.bmp\n");
  scoped_env one("KELVOR_JOBS", "1");
  run_result r = run_kelvor("--as=20480000 "s + kelvor_exe(), "/usr/bin/prlimit");
  EXPECT_EQ(r.status, 0) << r.err;
  bool failed =
      r.out == shown("data/images/wide.png", {no_convert}) + shown("data/images/small.bmp");
  if (failed) {
    EXPECT_EQ(read_file("data/images/wide.png"), original);
    EXPECT_FALSE(exists("backup/data/images/wide.png"));
  } else {
    EXPECT_EQ(r.out, shown("data/images/wide.png") + shown("data/images/small.bmp"));
    EXPECT_EQ(read_png("data/images/wide.png").rows[0], wide.rows[0] >> 1);
  }
  EXPECT_EQ(read_file("data/images/small.bmp"), small);
}

// A PNG of a few kilobytes whose text chunk claims two gigabytes fails
// before any memory is taken for that chunk.
TEST(Memory, AChunkThatClaimsMoreThanTheFileTakesNone) {
  scoped_temp_dir dir;
  make_data_tree();
  write_png("data/images/a.png", noise_rgb(8, 8, 1));
  bytes b = read_file("data/images/a.png");
  b.resize(8 + 25);  // the signature and the header
  const bytes claim = {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'};
  b.insert(b.end(), claim.begin(), claim.end());
  b.resize(b.size() + 4096, 'x');
  write_file("data/images/a.png", b);
  write_text("kelvor.lst", "data/images/a.png\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/a.png", {no_convert}));
  EXPECT_EQ(r.err, "libpng error: Read Error\n");
  EXPECT_EQ(read_file("data/images/a.png"), b);
  EXPECT_LT(peak_of_children_kb(), 64 * 1024);
}

// A chunk that finds no memory to be kept in (here a text of 15 MiB under a
// limit on the address space that leaves room for all else) fails its file, which is left as it
// was: it is never converted without the chunk. The file is written and looked at a piece at a
// time: the memory this process holds when it starts kelvor would count as the child's.
TEST(Memory, AChunkThatFindsNoRoomFailsItsFile) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit leaves";
#endif
  scoped_temp_dir dir;
  make_data_tree();
  write_png("a.png", noise_rgb(8, 8, 1));
  const bytes image = read_file("a.png"), head = {0, 0xF0, 0, 2, 't', 'E', 'X', 't', 'k', 0};
  const bytes piece(1 << 16, 't');  // the text, 240 pieces of it
  uLong crc = crc32(0, head.data() + 4, static_cast<uInt>(head.size() - 4));
  FILE* f = fopen("data/images/a.png", "wb");
  fwrite(image.data(), 1, 8 + 25, f);  // the signature and the header
  fwrite(head.data(), 1, head.size(), f);
  for (int i = 0; i < 240; ++i) {
    fwrite(piece.data(), 1, piece.size(), f);
    crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
  }
  const unsigned char check[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  fwrite(check, 1, 4, f);
  fwrite(image.data() + 8 + 25, 1, image.size() - 8 - 25, f);
  fclose(f);
  const uint64_t size = fs::file_size("data/images/a.png");
  const auto written = fs::last_write_time("data/images/a.png");
  write_text("kelvor.lst", "data/images/a.png\n");
  scoped_env one("KELVOR_JOBS", "1");
  run_result r = run_kelvor("--as=28000000 "s + kelvor_exe(), "/usr/bin/prlimit");
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out == shown("data/images/a.png", {no_convert})) {
    EXPECT_EQ(r.err, "libpng error: tEXt: chunk could not be kept\n");
    EXPECT_EQ(fs::last_write_time("data/images/a.png"), written) << "left as it was";
    EXPECT_FALSE(exists("backup/data/images/a.png"));
    return;
  }
  // Converted: the text is there whole, with its CRC, right after the header.
  EXPECT_EQ(r.out, shown("data/images/a.png"));
  f = fopen("data/images/a.png", "rb");
  unsigned char found[10], found_check[4];
  fseek(f, 8 + 25, SEEK_SET);
  EXPECT_EQ(fread(found, 1, 10, f), 10u);
  fseek(f, 8 + 25 + 10 + 240 * (1 << 16), SEEK_SET);
  EXPECT_EQ(fread(found_check, 1, 4, f), 4u);
  fclose(f);
  EXPECT_EQ(bytes(found, found + 10), head) << "converted without its text";
  EXPECT_EQ(bytes(found_check, found_check + 4), bytes(check, check + 4));
  EXPECT_GE(fs::file_size("data/images/a.png"), size - 1000);
}

// The leftover scan looks only where the run writes temporary files of its
// own, beside regular files: an entry that leads to a directory outside the
// tree has none, and no file is removed beside that directory.
TEST(Leftovers, AreLookedForOnlyWhereTheRunWrites) {
  scoped_temp_dir dir;
  make_data_tree();
  fs::create_directories("../outside/dir");
  write_text("../outside/.kelvor-33333333", "not kelvor's");
  fs::create_directory_symlink("../../../outside/dir", "data/images/dir.png");
  write_text("kelvor.lst", "data/images/dir.png\n");
  for (const char* mode : {"", "-r"}) run_kelvor(mode);
  EXPECT_TRUE(exists("../outside/.kelvor-33333333"));
  fs::remove_all("../outside");
}

// Images that would hold more memory together than the images being
// converted may hold at once (KELVOR_MEMORY) are not converted at once: the
// second waits, while a smaller one that fits passes it, and the run never
// holds the memory of both.
TEST(Memory, AnImageWaitsForRoomWhileASmallerOnePassesIt) {
  scoped_temp_dir dir;
  make_data_tree();
  const test_image big = noise_image(2000, 1500, 6, 1);  // compressed, as large
  write_png("data/images/big1.png", big);
  write_png("data/images/big2.png", big);
  write_png("data/images/small.png", noise_rgb(40, 40, 1));
  const uint64_t need = png_whole_need("data/images/big1.png");
  const std::string names[] = {"data/images/big1.png", "data/images/big2.png",
                               "data/images/small.png"};
  std::string list, quiet;
  for (const std::string& name : names) list += name + "\n", quiet += shown(name);
  write_text("kelvor.lst", list);
  scoped_env workers("KELVOR_JOBS", "2");
  scoped_env memory("KELVOR_MEMORY", std::to_string(need * 5 / 4 >> 20));
  EXPECT_EQ(run_kelvor().out, quiet);
  // Which of the two large ones goes first is the workers' race.
  auto second = std::max(fs::last_write_time(names[0]), fs::last_write_time(names[1]));
  EXPECT_LT(fs::last_write_time(names[2]), second) << "the small image passes the waiting one";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_of_children_kb(), static_cast<long>(need * 3 / 2 / 1024))
      << "two at once would hold twice " << need / 1024 << " KiB";
#endif
  for (int i : {0, 1}) EXPECT_EQ(read_png(names[i]).rows[0], big.rows[0] >> 1) << names[i];
}

}  // namespace

namespace {

// An absolute entry in the current directory spells its real path, its
// directory as $PWD names it, and then the rest, "/" or "\" between names.
// Under an affinity mask (taskset), kelvor starts one worker for each
// processor it may run on, not one for each of the machine's.
TEST(Workers, AreOneForEachProcessorOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) usable.push_back(cpu);
  EXPECT_EQ(usable_processors(), usable.size());
  if (usable.size() < 3) GTEST_SKIP() << "needs three processors to leave one out";
  for (size_t keep : {size_t{1}, usable.size() - 1}) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < keep; ++i) CPU_SET(usable[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(worker_count(nullptr, 1000), keep);
    EXPECT_EQ(worker_count("1000", 1000), 4 * keep) << "at most four for each processor";
    EXPECT_EQ(worker_count("2", 1000), 2u) << "KELVOR_JOBS still says how many";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(PathBelow, ComparesNamesByteForByte) {
  struct below_case {
    const char* path;
    const char* dir;
    const char* below;
  };
  const below_case cases[] = {
      {"/home/u/game/data/a.png", "/home/u/game", "data/a.png"},
      {"/home/u/game//data/a.png", "/home/u/game", "data/a.png"},
      {"/home/u/game\\data\\a.png", "/home/u/game", "data\\a.png"},
      {"/home/u/game/../x.png", "/home/u/game", "../x.png"},
      {"/data/a.png", "/", "data/a.png"},
      {"/home/u/gamer/a.png", "/home/u/game", ""},
      {"/home/u/game", "/home/u/game", ""},
      {"/home/u/game/", "/home/u/game", ""},
      {"/HOME/u/game/a.png", "/home/u/game", ""},
      {"home/u/game/a.png", "/home/u/game", ""},
  };
  for (const below_case& c : cases) EXPECT_EQ(path_below(c.path, c.dir), c.below) << c.path;
}

// `find "$PWD"` writes the current directory as the shell reached it,
// through a link: kelvor takes that spelling for the current directory too,
// when $PWD names it, and no other link's.
TEST(AbsoluteEntries, SpeltAsPwdSpellsTheDirectoryAreItsOwn) {
  scoped_temp_dir dir;
  make_data_tree();
  const fs::path work = fs::current_path(), parent = work.parent_path();
  fs::create_directory_symlink(work, parent / "shown");
  fs::create_directory_symlink(work, parent / "other");
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 1));
  bytes before = read_file("data/images/a.bmp"), halved = before;
  halve_bmp_bytes(halved.data(), halved.size());
  const std::string by_pwd = (parent / "shown/data/images/a.bmp").string(),
                    by_other = (parent / "other/data/images/a.bmp").string();
  write_text("kelvor.lst", by_pwd + "\n" + by_other + "\n");
  scoped_env pwd("PWD", (parent / "shown").string());
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, shown(by_pwd) + shown(by_other)) << run;
    EXPECT_EQ(read_file("data/images/a.bmp"), halved) << run;
    EXPECT_EQ(read_file("backup/data/images/a.bmp"), before) << run;
  }
  write_text("kelvor.lst", by_other + "\n");
  EXPECT_EQ(run_kelvor().out, shown(by_other, {no_backup})) << "another link's spelling is outside";
  EXPECT_EQ(read_file("data/images/a.bmp"), halved);
  write_text("kelvor.lst", by_pwd + "\n");
  EXPECT_EQ(run_kelvor("-r").out, shown(by_pwd));
  EXPECT_EQ(read_file("data/images/a.bmp"), before);
}

// --make-list lists a name as its bytes, UTF-8 or not, and a link to an
// image as the link; it enters no link to a folder (the backup tree's, a
// loop, one out of the tree), lists no FIFO, and leaves out a name with a
// line break or a Ctrl-Z in it, which no line of the list can hold.
TEST(MakeListPosix, NamesAreTheirBytesAndNoLinkToAFolderIsEntered) {
  scoped_temp_dir dir;
  make_data_tree();
  const std::string latin1 = "data/images/caf\xE9.png", link = "data/images/link.bmp";
  write_file(latin1, {});
  write_file("data/images/real.bmp", {});
  fs::create_symlink("real.bmp", link);
  fs::create_directories("backup/data/images");
  write_file("backup/data/images/old.png", {});
  fs::create_directory_symlink("../../backup", "data/images/to-backup");
  fs::create_directory_symlink("..", "data/images/loop");
  fs::create_directory_symlink("/usr/share", "data/images/outside");
  ASSERT_EQ(mkfifo("data/images/fifo.png", 0600), 0);
  write_file("data/images/line\nbreak.png", {});
  write_file("data/images/ctrl\x1Az.png", {});
  run_result r = run_kelvor("--make-list");
  EXPECT_EQ(r.status, 0);
  const std::string list = latin1 + "\n" + link + "\ndata/images/real.bmp\n";
  EXPECT_EQ(read_file("kelvor.lst"), bytes(list.begin(), list.end()));
  for (const char* left_out : {"line\\x0Abreak.png", "ctrl\\x1Az.png"})
    EXPECT_NE(r.err.find(left_out), std::string::npos) << r.err;
}

}  // namespace
