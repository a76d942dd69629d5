// kelvor --status as a user runs it: where each listed file stands, said
// without touching anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "../platform/platform.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Every file and folder under the current one: its bytes (none for a
// folder) and the time it was last written.
struct kept {
  bytes contents;
  fs::file_time_type written;
  bool operator==(const kept& other) const {
    return contents == other.contents && written == other.written;
  }
};

std::map<std::string, kept> tree_here() {
  std::map<std::string, kept> tree;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    std::string name = e.path().generic_u8string();
    tree[name] = {e.is_directory() ? bytes{} : read_file(name), e.last_write_time()};
  }
  return tree;
}

// Lines as kelvor writes them to a file: "\n" as the runtime writes it.
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const std::string& line : each) out += line + newline;
  return out;
}

// A tree with a listed file in each standing: converted by an earlier run;
// not converted, or still its backup copy (a run stopped between the two);
// missing, with a backup copy and without; listed in the backup tree or out
// of the current folder (no place in it); and a blank line.
class Status : public testing::Test {
 protected:
  Status() {
    make_data_tree();
    write_png("data/images/a.png", noise_rgb(9, 7, 1));
    write_file("data/images/gone.bmp", make_bmp(5, 3, 24, 1));
    write_text("kelvor.lst", "data/images/a.png\ndata/images/gone.bmp\n");
    run_kelvor();
    fs::remove("data/images/gone.bmp");
    write_file("data/models/club/tex/b.bmp", make_bmp(5, 3, 24, 2));
    write_file("data/models/club/tex/c.bmp", make_bmp(5, 3, 24, 3));
    fs::copy_file("data/models/club/tex/c.bmp", "backup/data/models/club/tex/c.bmp");
    write_text("kelvor.lst",
               "data/images/a.png\r\n"
               "data/models/club/tex/b.bmp\r\n"
               "data/models/club/tex/c.bmp\r\n"
               "data/images/gone.bmp\r\n"
               "data/images/never.png\r\n"
               "\r\n"
               "backup/data/images/a.png\r\n"
               "../elsewhere.bmp\r\n");
  }
  scoped_temp_dir dir;
};

// Into a file, one "state<TAB>name" line for each listed file that is not
// converted, in list order, and the counts on standard error.
TEST_F(Status, SaysWhereEachListedFileStands) {
  run_result r = run_kelvor("--status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines({"to-convert\tdata/models/club/tex/b.bmp",
                          "to-convert\tdata/models/club/tex/c.bmp", "missing\tdata/images/gone.bmp",
                          "missing\tdata/images/never.png", "refused\tbackup/data/images/a.png",
                          "refused\t../elsewhere.bmp"}));
  EXPECT_EQ(r.err, lines({"kelvor: 1 converted, 2 to convert, 0 changed since converted, "
                          "2 missing, 2 refused."}));
  // What a run then does agrees: it converts the two and leaves the missing
  // ones as they are; -r puts back the three it converted, and makes the
  // missing one with a backup copy again.
  run_kelvor();
  EXPECT_EQ(run_kelvor("--status").err,
            lines({"kelvor: 3 converted, 0 to convert, 0 changed since converted, "
                   "2 missing, 2 refused."}));
  run_kelvor("-r");
  EXPECT_EQ(run_kelvor("--status").err,
            lines({"kelvor: 0 converted, 4 to convert, 0 changed since converted, "
                   "1 missing, 2 refused."}));
}

// A converted file that something else wrote since is changed since it was
// converted: neither kelvor's own file nor its backup copy.
TEST_F(Status, SaysWhichConvertedFileChangedSince) {
  write_text("kelvor.lst", "data/images/a.png\n");
  write_png("data/images/a.png", noise_rgb(9, 7, 5));
  run_result r = run_kelvor("--status");
  EXPECT_EQ(r.out, lines({"changed\tdata/images/a.png"}));
  EXPECT_EQ(r.err, lines({"kelvor: 0 converted, 0 to convert, 1 changed since converted, "
                          "0 missing, 0 refused."}));
}

// A backup copy cut short since it was made is not the one kelvor made, with
// the record and without it (a PNG whose copy no longer reads), and is told
// apart from a changed file: -r would not put it back.
TEST_F(Status, SaysWhichBackupCopyIsDamaged) {
  write_text("kelvor.lst", "data/images/a.png\n");
  bytes copy = read_file("backup/data/images/a.png");
  copy.resize(copy.size() / 2);
  write_file("backup/data/images/a.png", copy);
  for (bool with_record : {true, false}) {
    if (!with_record) fs::remove("backup/.kelvor/record");
    run_result r = run_kelvor("--status");
    EXPECT_EQ(r.out, lines({"copy-damaged\tdata/images/a.png"})) << with_record;
    EXPECT_EQ(r.err, lines({"kelvor: 0 converted, 0 to convert, 0 changed since converted, "
                            "1 with a damaged backup copy, 0 missing, 0 refused."}))
        << with_record;
  }
}

// Byte for byte and time for time, the tree is as it was: no backup tree
// made where there is none, no leftover of a stopped run removed, and the
// list not locked (a status does not wait for a run that holds it).
TEST_F(Status, TouchesNothing) {
  write_text("data/images/.kelvor-0000abcd", "half a copy");
  for (bool with_backup : {true, false}) {
    if (!with_backup) fs::remove_all("backup");
    std::map<std::string, kept> before = tree_here();
    FILE* list = open_list("kelvor.lst");
    auto held = std::make_unique<run_lock>(list, "kelvor.lst");
    std::promise<void> done;
    std::thread unlock([&held, list, asked = done.get_future()] {
      asked.wait_for(std::chrono::minutes(1));
      held.reset();
      fclose(list);
    });
    auto start = std::chrono::steady_clock::now();
    run_result r = run_kelvor("--status");
    auto took = std::chrono::steady_clock::now() - start;
    done.set_value();
    unlock.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60)
        << "the status waited for the lock";
    EXPECT_TRUE(tree_here() == before) << (with_backup ? "with" : "without") << " a backup tree";
    EXPECT_EQ(exists("backup"), with_backup);
  }
}

// Without a list, as a run: the "Oops!" line, exit status 1, nothing made.
TEST_F(Status, WithoutAListSaysSo) {
  fs::remove("kelvor.lst");
  std::map<std::string, kept> before = tree_here();
  run_result r = run_kelvor("--status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, lines({"Oops! What have you done with \"kelvor.lst\"?"}));
  EXPECT_TRUE(tree_here() == before);
}

}  // namespace
