// kelvor --make-list as a user runs it: the images it lists and the ones it
// leaves out, the folders it is given, and a list that is there already.
#include <gtest/gtest.h>

#include <filesystem>

#include "../platform/platform.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// `path` with "/" between its names as this system's lists write it.
std::string spelt(std::string path) {
  for (char& c : path)
    if (c == '/') c = separator();
  return path;
}

std::string text_of(const std::string& path) {
  bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

// What --make-list says when it listed `n` images under `where`.
std::string listed_line(size_t n, const std::string& where) {
  return "kelvor: listed " + std::to_string(n) + " images under " + where + " in " +
         spellings_of_here()[0] + separator() + "kelvor.lst." + newline;
}

class MakeList : public testing::Test {
 protected:
  MakeList() { make_data_tree(); }
  scoped_temp_dir dir;
};

// Every PNG and BMP below data, in any case, with names in any script, in
// folders the backup tree mirrors and in others, sorted by name within each
// folder; nothing else: no other kind of file, no folder named like an
// image, nothing in the backup tree. The list is UTF-8 without a byte order
// mark, and kelvor converts every file it names.
TEST_F(MakeList, ListsEveryImageBelowDataSortedAndNothingElse) {
  const char* images[] = {"data/images/a.png",
                          "data/images/B.PNG",
                          "data/images/c.Bmp",
                          "data/images/a-b.bmp",
                          "data/images/sub/z.png",
                          u8"data/日本/ü.bmp",
                          u8"data/models/club/tex/Ωμέγα.png",
                          u8"data/models/club/tex/кошка.BMP",
                          u8"data/models/club/tex/قطة.png",
                          u8"data/données/é.png"};
  // The fixtures write to names in ASCII: each image is renamed in place.
  for (const char* image : images) {
    fs::create_directories(fs::u8path(image).parent_path());
    std::string name = image;
    if (name.find(".png") != std::string::npos || name.find(".PNG") != std::string::npos)
      write_png("new", noise_rgb(3, 2, 1));
    else
      write_file("new", make_bmp(3, 2, 24, 1));
    fs::rename("new", fs::u8path(image));
  }
  fs::create_directories("backup/data/images");
  for (const char* other :
       {"data/images/notes.txt", "data/images/a.png.bak", "data/images/png",
        "backup/data/images/old.png", "backup/data/images/old.bmp", "stray.png"})
    write_text(other, "not listed");
  fs::create_directories("data/images/folder.png");
  run_result r = run_kelvor("--make-list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, listed_line(10, "data"));
  // Bytes, a separator before any other character: "a-b" after "a.png"
  // (the names of a folder in byte order), "sub" among the files.
  std::string expected;
  for (const char* image :
       {"data/données/é.png", "data/images/B.PNG", "data/images/a-b.bmp", "data/images/a.png",
        "data/images/c.Bmp", "data/images/sub/z.png", "data/models/club/tex/Ωμέγα.png",
        "data/models/club/tex/кошка.BMP", "data/models/club/tex/قطة.png", "data/日本/ü.bmp"})
    expected += spelt(image) + "\n";
  EXPECT_EQ(text_of("kelvor.lst"), expected);
  r = run_kelvor();
  EXPECT_EQ(r.status, 0);
  for (const char* image : images) EXPECT_TRUE(exists("backup/" + std::string(image))) << image;
}

// A list that is there is never replaced, whatever it holds, and nothing
// else is made; a list made by --make-list is refused the next time as well.
TEST_F(MakeList, NeverReplacesAListThatIsThere) {
  write_png("data/images/a.png", noise_rgb(3, 2, 1));
  for (const std::string& list : {std::string("data/images/mine.png\r\n"), std::string()}) {
    write_text("kelvor.lst", list);
    auto made = fs::last_write_time("kelvor.lst");
    run_result r = run_kelvor("--make-list");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kelvor.lst is there already"), std::string::npos) << r.err;
    EXPECT_EQ(text_of("kelvor.lst"), list);
    EXPECT_EQ(fs::last_write_time("kelvor.lst"), made);
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"data", "kelvor.lst"}));
  }
  fs::remove("kelvor.lst");
  EXPECT_EQ(run_kelvor("--make-list").status, 0);
  EXPECT_EQ(run_kelvor("--make-list").status, 1);
  EXPECT_EQ(text_of("kelvor.lst"), spelt("data/images/a.png") + "\n");
}

// The folders after --make-list are listed in place of data, relative to the
// current folder or absolute inside it; one outside it, one that is not
// there, the backup tree and a tree without images make no list.
TEST_F(MakeList, ListsTheFoldersItIsGiven) {
  for (const char* image :
       {"data/images/a.png", "mods/b.png", "mods/deep/c.bmp", "backup/data/images/a.png"}) {
    fs::create_directories(fs::path(image).parent_path());
    write_file(image, {});
  }
  struct folders_case {
    std::string args;
    std::string list;  // "" for none made
  };
  std::string here = spellings_of_here()[0];
  const folders_case cases[] = {
      {"mods", "mods/b.png\nmods/deep/c.bmp\n"},
      {"./mods/ data/images", "data/images/a.png\nmods/b.png\nmods/deep/c.bmp\n"},
      {here + separator() + "mods", "mods/b.png\nmods/deep/c.bmp\n"},
      {".", "data/images/a.png\nmods/b.png\nmods/deep/c.bmp\n"},
      {"mods mods/deep", "mods/b.png\nmods/deep/c.bmp\n"},
      {"../x", ""},
      {"nowhere", ""},
      {"backup", ""},
      {"data/models", ""},
  };
  for (const folders_case& c : cases) {
    fs::remove("kelvor.lst");
    run_result r = run_kelvor("--make-list " + c.args);
    EXPECT_EQ(r.status, c.list.empty() ? 1 : 0) << c.args;
    EXPECT_EQ(exists("kelvor.lst"), !c.list.empty()) << c.args;
    if (c.list.empty())
      EXPECT_NE(r.err, "") << c.args;
    else
      EXPECT_EQ(text_of("kelvor.lst"), spelt(c.list)) << c.args;
  }
}

// A name that a line of the list cannot hold as it is (longer than its 258
// bytes) is left out, and kelvor says so; the others are listed.
TEST_F(MakeList, LeavesOutANameNoLineCanHold) {
  std::string long_name = "data/images/" + std::string(242, 'l') + ".png";  // 258 bytes
  std::string too_long = "data/images/" + std::string(243, 'm') + ".png";
  write_file(long_name, {});
  write_file(too_long, {});
  run_result r = run_kelvor("--make-list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(text_of("kelvor.lst"), spelt(long_name) + "\n");
  EXPECT_NE(r.err.find("not listed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(spelt(too_long)), std::string::npos) << r.err;
}

}  // namespace
