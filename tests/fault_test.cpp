// Faults: single system calls of the platform layer and the converters made
// to fail (through kelvor_faulty), and a full file system. Each failure gives
// its message, the run goes on with the next entry, and no file loses data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "../driver/backup.h"
#include "../recolour/recolour.h"
#include "changed_files.h"
#include "fixtures.h"
#include "kill_tree.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const char* faulty_exe() { return KELVOR_FAULTY_EXE; }

struct image_file {
  std::string name;
  bytes original, converted;
  bytes converted_in_little_memory;  // a PNG whose memory need could not be read first
  bool convertible() const { return converted != original; }
  bool is_converted(const bytes& now) const {
    return now == converted || now == converted_in_little_memory;
  }
};

// A PNG and two bitmaps (24-bit and 8-bit), as they are and once converted,
// and a file that no converter takes, so that every run also puts a backup
// copy back after a failed conversion.
std::vector<image_file> make_images() {
  scoped_temp_dir dir;
  make_data_tree();
  std::vector<image_file> images(4);
  const char* names[] = {"data/images/a.png", "data/models/club/tex/b.bmp", "data/images/bad.png",
                         "data/models/objects/tex/c.bmp"};
  for (size_t i = 0; i < images.size(); ++i) images[i].name = names[i];
  write_png(images[0].name, noise_rgb(16, 8, 1));
  write_file(images[1].name, make_bmp(300, 300, 24, 2));  // more than one buffer to read
  write_text(images[2].name, "not a PNG at all");
  write_file(images[3].name, make_bmp(3, 2, 8, 3, 16));
  std::string list;
  for (auto& image : images) {
    image.original = read_file(image.name);
    list += image.name + "\n";
  }
  write_text("kelvor.lst", list);
  run_kelvor();
  for (auto& image : images) {
    image.converted = image.converted_in_little_memory = read_file(image.name);
    write_file("little.png", image.original);
    if (image.name.back() == 'g' && halve_png_file("little.png", nullptr, 0))
      image.converted_in_little_memory = read_file("little.png");
  }
  return images;
}

// Lays out the data tree with the images as they were before any run, or
// (`converted`) as a convert run leaves them: recoloured, with backup copies.
void lay_out(const std::vector<image_file>& images, bool converted) {
  fs::remove_all("data");
  fs::remove_all("backup");
  make_data_tree();
  std::string list;
  for (const auto& image : images) {
    write_file(image.name, converted ? image.converted : image.original);
    if (converted && image.convertible()) {
      fs::create_directories(fs::path("backup/" + image.name).parent_path());
      write_file("backup/" + image.name, image.original);
    }
    list += image.name + "\n";
  }
  write_text("kelvor.lst", list);
}

// The console output of a run, entry by entry: the messages written after
// each name. Any other output fails the test.
std::vector<std::vector<std::string>> messages_of(const std::string& out,
                                                  const std::vector<image_file>& images,
                                                  const std::string& trial) {
  const std::set<std::string> known = {no_backup, no_convert, no_put_back, no_restore};
  std::vector<std::vector<std::string>> messages;
  size_t at = 0;
  for (const auto& image : images) {
    std::vector<std::string> lines;
    if (out.compare(at, image.name.size(), image.name) != 0) break;
    at += image.name.size();
    for (size_t end; at < out.size() && out[at] != '\r'; at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos || !known.count(out.substr(at, end - at))) break;
      lines.push_back(out.substr(at, end - at));
    }
    std::string erase = "\r" + std::string(image.name.size(), ' ') + "\r";
    if (out.compare(at, erase.size(), erase) != 0) break;
    at += erase.size();
    messages.push_back(lines);
  }
  EXPECT_TRUE(messages.size() == images.size() && at == out.size())
      << "unexpected output" << trial << ":\n"
      << out;
  messages.resize(images.size());
  return messages;
}

bool has(const std::vector<std::string>& lines, const char* message) {
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

// What a convert run may leave of each image, whatever failed in it.
void check_convert(const std::vector<image_file>& images, bool converted_before,
                   const std::vector<std::vector<std::string>>& messages,
                   const std::string& trial) {
  for (size_t i = 0; i < images.size(); ++i) {
    const image_file& image = images[i];
    std::string what = image.name + trial;
    bool backed_up = exists("backup/" + image.name);
    if (backed_up) {
      EXPECT_TRUE(read_file("backup/" + image.name) == image.original) << what;
    }
    bytes now = read_file(image.name);
    if (converted_before && image.convertible()) {
      EXPECT_TRUE(backed_up) << what;
      EXPECT_TRUE(image.is_converted(now)) << "converted twice or damaged: " << what;
      continue;
    }
    ASSERT_TRUE(now == image.original || image.is_converted(now)) << "damaged: " << what;
    if (image.convertible()) {
      EXPECT_FALSE(image.is_converted(now) && !backed_up) << "converted without a backup: " << what;
    }
    if (has(messages[i], no_backup)) {
      EXPECT_TRUE(now == image.original) << "changed without a backup: " << what;
      EXPECT_EQ(messages[i].size(), 1u) << "more than could not backup: " << what;
    }
    // Silence means converted, or left alone as when a backup copy exists
    // (which is all kelvor can assume when it cannot look).
    if (messages[i].empty()) {
      EXPECT_TRUE(backed_up ? image.is_converted(now) : now == image.original)
          << "a silent failure: " << what;
    }
  }
}

// What a restore run may leave of each image, whatever failed in it.
void check_restore(const std::vector<image_file>& images,
                   const std::vector<std::vector<std::string>>& messages,
                   const std::string& trial) {
  for (size_t i = 0; i < images.size(); ++i) {
    const image_file& image = images[i];
    std::string what = image.name + trial;
    bool backed_up = exists("backup/" + image.name);
    bytes now = read_file(image.name);
    ASSERT_TRUE(now == image.original || image.is_converted(now)) << "damaged: " << what;
    if (backed_up) {
      EXPECT_TRUE(read_file("backup/" + image.name) == image.original) << what;
    } else {
      EXPECT_TRUE(now == image.original) << "backup copy deleted, file not restored: " << what;
    }
    if (messages[i].empty()) {
      EXPECT_TRUE(now == image.original) << "a silent failure: " << what;
    }
    if (has(messages[i], no_restore)) {
      EXPECT_TRUE(image.is_converted(now)) << "said it could not restore, but did: " << what;
    }
  }
}

// After a convert and a restore with nothing failing, every image is as it
// was, and no temporary file is left: the convert run removes what a failed
// one left beside the backup copies, where a restore writes nothing.
void check_restored(const std::vector<image_file>& images, const std::string& trial) {
  run_kelvor();
  run_kelvor("-r");
  for (const auto& image : images)
    EXPECT_TRUE(read_file(image.name) == image.original)
        << image.name << " lost its original" << trial;
  expect_no_temporary_file(trial);
}

std::map<std::string, long> calls_of_run(const char* args) {
  scoped_env counts("KELVOR_FAULT_COUNTS", fs::absolute("../calls").string());
  run_kelvor(args, faulty_exe());
  std::map<std::string, long> calls;
  std::ifstream in("../calls");
  std::string name;
  long count;
  while (in >> name >> count) calls[name] = count;
  return calls;
}

class InjectedFault : public testing::Test {
 protected:
  InjectedFault() : images(make_images()) {}

  // The n-th call of a kind is the same call in every run only when the
  // entries are treated one after the other.
  scoped_env sequential{"KELVOR_JOBS", "1"};

  // Makes each system call of a run fail in turn, one per run, and checks
  // what every run left.
  void sweep(bool converted_before, const char* args) {
    lay_out(images, converted_before);
    std::map<std::string, long> calls = calls_of_run(args);
    ASSERT_FALSE(calls.empty());
    long total = 0;
    for (const auto& [call, count] : calls) total += count;
    printf("%ld single faults over %zu kinds of call\n", total, calls.size());
    for (const auto& [call, count] : calls)
      for (long n = 1; n <= count; ++n) {
        std::string fault = call + ":" + std::to_string(n);
        std::string trial = std::string(" (kelvor ") + args + " with " + fault + " failing)";
        lay_out(images, converted_before);
        run_result r;
        {
          scoped_env env("KELVOR_FAULT", fault);
          r = run_kelvor(args, faulty_exe());
        }
        if (r.status == 1) {  // only the list itself cannot be opened
          EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?\n") << trial;
          EXPECT_TRUE(fault == "open:1" || fault == "fstat:1" || fault == "fdopen:1") << trial;
          EXPECT_FALSE(exists("backup") && !converted_before) << trial;
          continue;
        }
        EXPECT_EQ(r.status, 0) << trial;
        auto messages = messages_of(r.out, images, trial);
        if (*args)
          check_restore(images, messages, trial);
        else
          check_convert(images, converted_before, messages, trial);
        check_restored(images, trial);
        if (HasFailure()) return;
      }
  }

  scoped_temp_dir dir;
  std::vector<image_file> images;
};

TEST_F(InjectedFault, AnySingleFailureDuringAConvertRunLosesNothing) { sweep(false, ""); }

TEST_F(InjectedFault, AnySingleFailureDuringARunOverConvertedFilesChangesNothing) {
  sweep(true, "");
}

TEST_F(InjectedFault, AnySingleFailureDuringARestoreLosesNothing) { sweep(true, "-r"); }

// Which message each kind of failure gives, and where the file ends up. The
// list is a.png, b.bmp, bad.png (never converts) and c.bmp. The flushes and
// renames of the entries are in flight together, each entry's in its own
// order, so those faults name a path: the first rename onto ".../a.png" is
// a.png's backup copy, the second its new image. The backup tree is there, as after a first run, so
// that the run makes no directory; the first open of a run is the list's, the second the folder's,
// which the run locks. a.png's header is read first, for the memory it needs,
// and b.bmp after a.png's reads.
TEST_F(InjectedFault, EachFailureGivesItsMessage) {
  struct fault_case {
    std::string fault;
    bool restore;
    std::vector<std::string> a_messages, b_messages;
    bool a_converted, b_converted;
  };
  lay_out(images, false);
  write_text("kelvor.lst", images[0].name + "\n");
  const long a_reads = calls_of_run("")["fread"];
  const std::string b_read = "fread:" + std::to_string(a_reads + 1),
                    b_read2 = "fread:" + std::to_string(a_reads + 2);
  const fault_case cases[] = {
      {"write:1", false, {no_backup}, {}, false, true},  // a.png's backup copy
      {"fsync:1:backup/data/images/.kelvor-", false, {no_backup}, {}, false, true},  // flushing it
      {"rename:1:images/a.png", false, {no_backup}, {}, false, true},   // putting it in place
      {"rename:2:images/a.png", false, {no_convert}, {}, false, true},  // a.png's new image
      {"fflush:1:data/images/.kelvor-", false, {no_convert}, {}, false, true},  // written out
      {"fread:2", false, {no_convert}, {}, false, true},   // a.png's first read to convert it
      {b_read, false, {}, {no_convert}, true, false},      // b.bmp's first buffer, read
      {b_read2, false, {}, {no_convert}, true, false},     // its second
      {"fwrite:1", false, {no_convert}, {}, false, true},  // a.png's new image, written
      {"rename:1:images/a.png", true, {no_restore}, {}, true, false},  // a.png's copy back
      {"open:6", true, {no_restore}, {}, true, false},  // the same, opening (after the
                                                        // record, a.png and its copy)
  };
  for (const auto& c : cases) {
    std::string trial = c.fault + (c.restore ? " in a restore" : "");
    lay_out(images, c.restore);
    make_backup_tree({});
    run_result r;
    {
      scoped_env env("KELVOR_FAULT", c.fault);
      r = run_kelvor(c.restore ? "-r" : "", faulty_exe());
    }
    EXPECT_EQ(r.out, shown(images[0].name, c.a_messages) + shown(images[1].name, c.b_messages) +
                         shown(images[2].name, c.restore ? std::vector<std::string>{}
                                                         : std::vector<std::string>{no_convert}) +
                         shown(images[3].name))
        << trial;
    EXPECT_TRUE(read_file(images[0].name) ==
                (c.a_converted ? images[0].converted : images[0].original))
        << trial;
    EXPECT_TRUE(read_file(images[1].name) ==
                (c.b_converted ? images[1].converted : images[1].original))
        << trial;
  }
}

// A directory flush that fails after a copy was renamed into place leaves
// that rename not known to be on disk: no file is replaced after its backup
// copy's directory could not be flushed, and no backup copy is deleted after
// the directory of the file put back from it could not be. The flushes of
// a.png's directories are the second of those whose path holds the
// directory: the first is its temporary file's.
TEST_F(InjectedFault, AFailedDirectoryFlushKeepsEveryOriginal) {
  for (bool restore : {false, true}) {
    std::string fault = restore ? "fsync:2:data/images" : "fsync:2:backup/data/images";
    lay_out(images, restore);
    make_backup_tree({});
    run_result r;
    {
      scoped_env env("KELVOR_FAULT", fault);
      r = run_kelvor(restore ? "-r" : "", faulty_exe());
    }
    std::vector<std::string> a_messages;
    if (!restore) a_messages = {no_backup};
    EXPECT_EQ(r.out.substr(0, shown(images[0].name, a_messages).size()),
              shown(images[0].name, a_messages))
        << fault;
    EXPECT_TRUE(read_file(images[0].name) == images[0].original) << fault;
    if (restore) {
      EXPECT_TRUE(exists("backup/" + images[0].name) &&
                  read_file("backup/" + images[0].name) == images[0].original)
          << fault << ": the copy was deleted";
    }
  }
}

// The same for a directory made for a backup copy: when its parent cannot
// be flushed, the copy made in it may be lost with it, so the file is not
// converted. An entry in a folder outside the fixed backup tree gets its
// directory when it is converted; a folder of the fixed tree missing from it
// is made at the start of the run. Either's is the run's first flush on
// backup/data.
TEST(FaultFlush, AFailedFlushOfANewBackupDirectoryLeavesTheFile) {
  for (const char* name : {"data/extra/x.bmp", "data/images/x.bmp"}) {
    scoped_temp_dir dir;
    const image_case c{name, false, make_bmp(5, 3, 24, 1), {}};
    make_data_tree();
    make_backup_tree({});
    fs::remove("backup/" + c.name.substr(0, c.name.rfind('/')));
    fs::create_directories("data/extra");
    write_file(c.name, c.original);
    write_text("kelvor.lst", c.name + "\n");
    scoped_env env("KELVOR_FAULT", "fsync:1:backup/data");
    EXPECT_EQ(run_kelvor("", faulty_exe()).out, shown(c.name, {no_backup})) << name;
    EXPECT_TRUE(read_file(c.name) == c.original) << name;
  }
}

// What the shim's log (KELVOR_FAULT_LOG) says of a run: its lines in the
// order their calls happened, from whichever thread.
class call_log {
 public:
  explicit call_log(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  // The place of the first line `line`, of the first that starts with it
  // and a space (`prefix`), or -1.
  long find(const std::string& line, bool prefix = false) const {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i] == line || (prefix && lines_[i].rfind(line + " ", 0) == 0))
        return static_cast<long>(i);
    return -1;
  }

  // The file that the first rename onto `to` moved, and where that rename is.
  std::pair<std::string, long> renamed_onto(const std::string& to) const {
    long at = find("rename " + to, true);
    if (at < 0) return {"", -1};
    return {lines_[at].substr(lines_[at].rfind(' ') + 1), at};
  }

  // True when `id` was flushed (and the flush returned) after line `after`
  // and before line `before`.
  bool flushed_between(const std::string& id, long after, long before) const {
    for (long i = after + 1; i < before; ++i)
      if (lines_[i] == "flushed " + id) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

std::string id_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The flushes of many entries are in flight at once, each slow, on threads
// of their own: whatever their order, no file is replaced before its backup
// copy's flush has returned, the copy is renamed into place and its
// directory's flush has returned; no backup copy is deleted before the file
// put back from it is flushed, renamed into place and its directory flushed;
// and nothing is renamed into place before its own flush returned.
TEST(FlushOrder, NoFileIsReplacedBeforeItsBackupCopyIsOnDiskNorACopyDeletedBeforeItsFile) {
  const char* dirs[] = {"data/images", "data/models/club/tex", "data/models/objects/tex"};
  for (const char* jobs : {"1", "4"}) {
    scoped_temp_dir dir;
    make_data_tree();
    std::vector<std::string> names;
    std::string list;
    for (uint32_t i = 0; i < 12; ++i) {
      names.push_back(std::string(dirs[i % 3]) + "/f" + std::to_string(i) +
                      (i % 2 ? ".png" : ".bmp"));
      if (i % 2)
        write_png(names.back(), noise_rgb(16 + i, 8, i));
      else
        write_file(names.back(), make_bmp(5 + i, 3, 24, i));
      list += names.back() + "\n";
    }
    write_text("kelvor.lst", list);
    scoped_env workers("KELVOR_JOBS", jobs), slow("KELVOR_FAULT_FLUSH_MS", "3"),
        logged("KELVOR_FAULT_LOG", fs::absolute("../log").string());
    for (const char* mode : {"", "-r"}) {
      std::string trial =
          std::string(*mode ? " restoring" : " converting") + " with " + jobs + " worker(s)";
      EXPECT_EQ(run_kelvor(mode, faulty_exe()).status, 0) << trial;
      call_log log("../log");
      for (const std::string& name : names) {
        std::string what = name + trial, backup = "backup/" + name;
        auto [file, replaced] = log.renamed_onto(name);
        ASSERT_GE(replaced, 0) << "never replaced: " << what;
        EXPECT_TRUE(log.flushed_between(file, -1, replaced)) << "replaced unflushed: " << what;
        if (!*mode) {
          auto [copy, placed] = log.renamed_onto(backup);
          ASSERT_GE(placed, 0) << "no backup copy: " << what;
          EXPECT_TRUE(log.flushed_between(copy, -1, placed)) << "copy placed unflushed: " << what;
          EXPECT_LT(placed, replaced) << "replaced before its copy was in place: " << what;
          EXPECT_TRUE(log.flushed_between(id_of(dir_of(backup)), placed, replaced))
              << "replaced before its copy's directory was flushed: " << what;
        } else {
          long deleted = log.find("unlink " + backup);
          ASSERT_GT(deleted, replaced) << "copy deleted before its file was put back: " << what;
          EXPECT_TRUE(log.flushed_between(id_of(dir_of(name)), replaced, deleted))
              << "copy deleted before its file's directory was flushed: " << what;
        }
      }
    }
  }
}

// Entries in one new folder of the backup tree, on several workers: the one
// that makes the folder flushes it into its parent, slowly, and no file is
// replaced before that flush has returned: a copy in a folder that a power
// cut may take with it is no copy. Entries reached by a link to a folder
// outside the current directory keep their own spellings in the backup tree:
// "./link/" and "link/" name one backup folder.
TEST(FlushOrder, AFolderAnotherWorkerMadeIsOnDiskBeforeAFileIsReplaced) {
  const struct {
    const char *even, *odd;  // the folder, as entries spell it
    const char* parent;      // that of the new backup folder
  } cases[] = {{"data/extra/", "data/extra/", "backup/data"}, {"./link/", "link/", "backup"}};
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    fs::create_directories("outside");
    fs::create_directories("work");
    fs::current_path("work");
    make_data_tree();
    make_backup_tree({});
    fs::create_directories("data/extra");
    fs::create_directory_symlink("../outside", "link");
    std::vector<std::string> names;
    std::string list;
    for (uint32_t i = 0; i < 8; ++i) {
      names.push_back((i % 2 ? c.odd : c.even) + ("f" + std::to_string(i)) + ".bmp");
      write_file(names.back(), make_bmp(5 + i, 3, 24, i));
      list += names.back() + "\n";
    }
    write_text("kelvor.lst", list);
    const std::string slow_end = std::string("300:") + c.parent;
    scoped_env workers("KELVOR_JOBS", "4"), slow("KELVOR_FAULT_FLUSH_MS", slow_end),
        logged("KELVOR_FAULT_LOG", fs::absolute("../log").string());
    EXPECT_EQ(run_kelvor("", faulty_exe()).status, 0);
    call_log log("../log");
    long flushed = log.find("flushed " + id_of(c.parent));
    ASSERT_GE(flushed, 0) << c.parent << " never flushed";
    for (const std::string& name : names) {
      long replaced = log.renamed_onto(name).second;
      ASSERT_GE(replaced, 0) << "never replaced: " << name;
      EXPECT_GT(replaced, flushed) << "replaced before its copy's folder was on disk: " << name;
    }
  }
}

// A file replaced by a new version while its copy back is being flushed, on a
// slow disk: the copy back never goes over the new version, which stays, and
// the original stays beside it (its backup copy, or one kept as a changed
// file's, when the new version came before the restore looked).
TEST(FlushOrder, AFileReplacedWhileItsCopyBackIsFlushedIsNotOverwritten) {
  scoped_temp_dir dir;
  const image_case c = image_cases()[0];
  lay_out_alone(c);
  ASSERT_EQ(run_kelvor().status, 0);
  write_file(c.name + ".new", c.update);
  {
    scoped_env slow("KELVOR_FAULT_FLUSH_MS", "600");
    kelvor_process run("-r", faulty_exe());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    fs::rename(c.name + ".new", c.name);
    run.wait();
  }
  EXPECT_TRUE(read_file(c.name) == c.update) << "the new version was overwritten";
  EXPECT_EQ(originals_left(c), std::vector<bytes>{c.original});
}

// A file that still is its backup copy (a run stopped before it replaced it)
// and that is written anew in place while its new image is flushed, of the
// same size and with its time set back: the conversion leaves it, and never
// puts the old copy over the new bytes.
TEST(FlushOrder, AFileWrittenInPlaceWhileItsNewImageIsFlushedKeepsItsBytes) {
  scoped_temp_dir dir;
  const image_case c = image_cases()[1];
  lay_out_alone(c);
  make_backup_tree({});
  write_file("backup/" + c.name, c.original);
  bytes edited = c.original;
  edited.back() ^= 0x40;  // a pixel of the last row
  {
    scoped_env slow("KELVOR_FAULT_FLUSH_MS", "600");
    kelvor_process run("", faulty_exe());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto written = fs::last_write_time(c.name);
    {
      std::fstream in_place(c.name, std::ios::in | std::ios::out | std::ios::binary);
      in_place.write(reinterpret_cast<const char*>(edited.data()),
                     static_cast<std::streamsize>(edited.size()));
    }
    fs::last_write_time(c.name, written);
    run.wait();
  }
  EXPECT_TRUE(read_file(c.name) == edited) << "the bytes written in place were lost";
  EXPECT_EQ(originals_left(c), std::vector<bytes>{c.original});
}

}  // namespace

// A small tmpfs mounted over a fresh directory and entered, to be filled up.
class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("fs");
    if (mount("kelvor-test", "fs", "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << "); needs root";
    mounted = true;
    fs::current_path("fs");
    make_data_tree();
  }

  void TearDown() override {
    if (!mounted) return;
    fs::current_path("..");
    umount2("fs", MNT_DETACH);
  }

  // Fills the file system up, then frees `room` bytes of it.
  void fill(off_t room = 0) {
    int fd = open("filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static const char block[4096] = {};
    off_t size = 0;
    for (ssize_t n; (n = write(fd, block, sizeof block)) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, size > room ? size - room : 0), 0);
    close(fd);
  }

  void make_room() { fs::remove("filler"); }

  scoped_temp_dir dir;
  bool mounted = false;
};

TEST_F(FullDisk, EveryEntryGetsItsMessagesAndNoFileIsDamaged) {
  write_png("data/images/a.png", noise_rgb(64, 64, 1));  // more than one buffer to write
  write_file("data/images/b.bmp", make_bmp(5, 3, 24, 2));
  write_file("data/images/d.bmp", make_bmp(3, 2, 8, 3));
  write_text("kelvor.lst", "data/images/a.png\ndata/images/b.bmp\ndata/images/d.bmp\n");
  bytes png = read_file("data/images/a.png"), b = read_file("data/images/b.bmp"),
        d = read_file("data/images/d.bmp");
  fill();
  // No backup copy can be made, so no file is changed; the run goes on.
  for (int run = 0; run < 2; ++run) {
    run_result r = run_kelvor();
    EXPECT_EQ(r.out, shown("data/images/a.png", {no_backup}) +
                         shown("data/images/b.bmp", {no_backup}) +
                         shown("data/images/d.bmp", {no_backup}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file("data/images/a.png") == png);
    EXPECT_TRUE(read_file("data/images/b.bmp") == b);
    EXPECT_TRUE(read_file("data/images/d.bmp") == d);
    expect_no_temporary_file("");
  }
  // Once there is room, each file is converted once, with its backup copy.
  make_room();
  run_kelvor();
  run_kelvor();
  EXPECT_EQ(read_png("data/images/a.png").rows[0], noise_rgb(64, 64, 1).rows[0] >> 1);
  EXPECT_TRUE(read_file("backup/data/images/a.png") == png);
  for (auto [name, original] : {std::pair{"data/images/b.bmp", b}, {"data/images/d.bmp", d}}) {
    bytes halved = original;
    halve_bmp_bytes(halved.data(), halved.size());
    EXPECT_TRUE(read_file(name) == halved) << name;
    EXPECT_TRUE(read_file("backup/"s + name) == original) << name;
  }
  run_kelvor("-r");
  EXPECT_TRUE(read_file("data/images/a.png") == png);
  EXPECT_TRUE(read_file("data/images/b.bmp") == b);
  EXPECT_TRUE(read_file("data/images/d.bmp") == d);
}

// A PNG and a bitmap alike: the new image needs room of its own. Its backup
// copy is put in place only once the new image is written, so a file whose
// new image does not fit is left as it was, with no backup copy, and is
// converted by a later run that has room.
TEST_F(FullDisk, ARewriteThatDoesNotFitLeavesTheFileAsItWas) {
  write_png("data/images/a.png", noise_rgb(16, 8, 1));
  write_file("data/images/b.bmp", make_bmp(16, 8, 24, 1));
  for (const std::string name : {"data/images/a.png", "data/images/b.bmp"}) {
    bytes original = read_file(name);
    write_text("kelvor.lst", name + "\n");
    fill(4096);  // room for the backup copy alone
    EXPECT_EQ(run_kelvor().out, shown(name, {no_convert}));
    EXPECT_TRUE(read_file(name) == original) << name;
    EXPECT_FALSE(exists("backup/" + name)) << name;
    expect_no_temporary_file(name);
    make_room();
    EXPECT_EQ(run_kelvor().out, shown(name));
    EXPECT_TRUE(read_file("backup/" + name) == original) << name;
    EXPECT_FALSE(read_file(name) == original) << name;
    EXPECT_EQ(run_kelvor("-r").out, shown(name));
    EXPECT_TRUE(read_file(name) == original) << name;
    EXPECT_FALSE(exists("backup/" + name)) << name;
  }
}

TEST_F(FullDisk, ARestoreThatDoesNotFitKeepsTheBackupCopies) {
  write_png("data/images/a.png", noise_rgb(16, 8, 1));
  write_file("data/images/b.bmp", make_bmp(5, 3, 24, 2));
  bytes png = read_file("data/images/a.png"), b = read_file("data/images/b.bmp");
  write_text("kelvor.lst", "data/images/a.png\ndata/images/b.bmp\n");
  run_kelvor();
  bytes png_converted = read_file("data/images/a.png"),
        b_converted = read_file("data/images/b.bmp");
  fill();
  EXPECT_EQ(run_kelvor("-r").out,
            shown("data/images/a.png", {no_restore}) + shown("data/images/b.bmp", {no_restore}));
  EXPECT_TRUE(read_file("data/images/a.png") == png_converted);
  EXPECT_TRUE(read_file("data/images/b.bmp") == b_converted);
  make_room();
  EXPECT_EQ(run_kelvor("-r").out, shown("data/images/a.png") + shown("data/images/b.bmp"));
  EXPECT_TRUE(read_file("data/images/a.png") == png);
  EXPECT_TRUE(read_file("data/images/b.bmp") == b);
  expect_no_temporary_file("");
}

// The record is a cache: a full disk that leaves no room for its next line
// changes nothing else. The file is converted, and the next run, without the
// line, knows it by its contents. (The bitmap has a second name, so that
// replacing it frees no room for the line.)
TEST_F(FullDisk, ARecordLineThatDoesNotFitChangesNothingElse) {
  const std::string name = "data/images/b.bmp";
  bytes original = make_bmp(5, 3, 24, 2);
  write_file(name, original);
  fs::create_hard_link(name, "second-name.bmp");
  write_text("kelvor.lst", name + "\n");
  fs::create_directories("backup/.kelvor");
  write_text("backup/.kelvor/record", std::string(4095, 'x') + "\n");  // one whole page
  fill(2 * 4096);  // the backup copy and the new bitmap, no more
  EXPECT_EQ(run_kelvor().out, shown(name));
  EXPECT_EQ(fs::file_size("backup/.kelvor/record"), 4096u) << "the line was written";
  EXPECT_TRUE(read_file(name) == halved_bmp(original));
  EXPECT_TRUE(read_file("backup/" + name) == original);
  make_room();
  EXPECT_EQ(run_kelvor().out, shown(name));
  EXPECT_TRUE(read_file(name) == halved_bmp(original)) << "converted twice";
  EXPECT_EQ(run_kelvor("-r").out, shown(name));
  EXPECT_TRUE(read_file(name) == original);
}

// A read-only backup/.kelvor: no record can be kept and no copy set aside.
// Files are converted and restored as ever; a changed file is left exactly
// as it is, with its old copy where it was.
TEST_F(FullDisk, AReadOnlyBookkeepingFolderLosesNothing) {
  const std::vector<image_case> images = image_cases();
  std::string list;
  for (const image_case& c : images) {
    write_file(c.name, c.original);
    list += c.name + "\n";
  }
  write_text("kelvor.lst", list);
  fs::create_directories("backup/.kelvor");
  ASSERT_EQ(mount("kelvor-test", "backup/.kelvor", "tmpfs", MS_RDONLY, "size=64k"), 0)
      << strerror(errno);
  std::string quiet;
  for (const image_case& c : images) quiet += shown(c.name);
  EXPECT_EQ(run_kelvor().out, quiet);
  EXPECT_EQ(run_kelvor().out, quiet) << "the second run";
  for (const image_case& c : images) {
    EXPECT_TRUE(is_halved(c, c.name, c.original)) << c.name << " converted twice";
    write_file(c.name, c.update);
  }
  std::string refused_convert, refused_restore;
  for (const image_case& c : images) {
    refused_convert += shown(c.name, {no_backup});
    refused_restore += shown(c.name, {no_restore});
  }
  EXPECT_EQ(run_kelvor().out, refused_convert);
  EXPECT_EQ(run_kelvor("-r").out, refused_restore);
  for (const image_case& c : images) {
    EXPECT_TRUE(read_file(c.name) == c.update) << c.name;
    EXPECT_TRUE(read_file("backup/" + c.name) == c.original) << c.name;
  }
  umount2("backup/.kelvor", MNT_DETACH);
}
