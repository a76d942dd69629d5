// The platform layer: opening the list, whole-file copies and the temporary
// files they are written to, UTF-8 to and from UTF-16.
#include "../platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

TEST(ListReader, MissingListCannotBeOpened) {
  scoped_temp_dir dir;
  EXPECT_EQ(open_list("kelvor.lst"), nullptr);
}

TEST(ListReader, AListThatIsADirectoryCannotBeOpened) {
  scoped_temp_dir dir;
  // On Linux fopen opens a directory for reading and only the reads fail, so a plain null check on
  // its result would let this case through.
  fs::create_directory("kelvor.lst");
  EXPECT_EQ(open_list("kelvor.lst"), nullptr);
}

TEST(TempNames, AreShortOfOneFormAndNewAtEachCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string name = next_temp_name();
    EXPECT_TRUE(is_temp_name(name)) << name;
    // Eight characters of ".kelvor-" and eight hexadecimal digits.
    EXPECT_EQ(name.size(), 16u) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Each of these breaks the form in one way or another: no digits, seven or nine of them,
  // capitals, a digit past f, no leading dot, something in front. The last has the right length of
  // 16 but ends in a space.
  for (const char* not_ours : {"a.png.kelvor-new", ".kelvor-new", ".kelvor-0000abc",
                               ".kelvor-0000abcde", ".kelvor-0000ABCD", ".kelvor-0000abcg",
                               "kelvor-0000abcd", "x.kelvor-0000abcd", ".kelvor-0000abc "})
    EXPECT_FALSE(is_temp_name(not_ours)) << not_ours;
}

// The name after `name` in next_temp_name's sequence.
std::string temp_name_after(const std::string& name) {
  char next[32];
  // substr(8) skips ".kelvor-" and the rest is read as hexadecimal: 000000ff gives 00000100. The
  // mask wraps ffffffff to 00000000 where unsigned long has 64 bits, which keeps the name at eight
  // digits.
  snprintf(next, sizeof next, ".kelvor-%08lx",
           (std::stoul(name.substr(8), nullptr, 16) + 1) & 0xFFFFFFFFul);
  return next;
}

// A file at the name a temporary file would take (another run's, say) is
// neither overwritten nor removed: the copy takes the next name.
TEST(CopyFileWhole, NeverTakesAFileThatIsThereForItsTemporaryFile) {
  scoped_temp_dir dir;
  write_text("from", "new contents");
  // This call uses up one name, so the copy below would try the one after it first. Another call
  // of next_temp_name before the copy would move the sequence past the taken name, and the test
  // would no longer meet the clash.
  std::string taken = temp_name_after(next_temp_name());
  write_text(taken, "someone else's");
  ASSERT_EQ(copy_file_whole("from", "to"), 1);
  EXPECT_EQ(read_file("to"), read_file("from"));
  bytes left = read_file(taken);
  EXPECT_EQ(std::string(left.begin(), left.end()), "someone else's");
  EXPECT_EQ(names_in(".").size(), 3u) << "from, to and the file that was there";
}

TEST(RemoveLeftovers, RemovesKelvorsTemporaryFilesAndNothingElse) {
  scoped_temp_dir dir;
  fs::create_directory("d");
  for (const char* name : {".kelvor-0123abcd", ".kelvor-ffffffff", "a.png", "a.png.kelvor-new",
                           ".kelvor-0123abc", "kelvor-0123abcd"})
    write_text("d/"s + name, name);
  // A directory whose name has the temporary form must stay: the name alone is not enough for
  // removal.
  fs::create_directory("d/.kelvor-00000000");
  remove_leftovers(temp_dir_of("d/a.png"), {});
  EXPECT_EQ(names_in("d"), (std::vector<std::string>{".kelvor-00000000", ".kelvor-0123abc", "a.png",
                                                     "a.png.kelvor-new", "kelvor-0123abcd"}));
}

TEST(CopyFileWhole, ReplacesTheDestinationAndLeavesNoTemporaryFile) {
  scoped_temp_dir dir;
  write_text("from", "new contents");
  write_text("to", "old contents that are longer");
  ASSERT_EQ(copy_file_whole("from", "to"), 1);
  EXPECT_EQ(read_file("to"), read_file("from"));
  // directory_iterator skips "." and "..", so the distance counts real entries only.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2)
      << "only from and to";
}

// Each failed copy is followed by a check that nothing was left or changed at the destination: no
// file, no directory made on the way, and no directory replaced.
TEST(CopyFileWhole, Fails) {
  scoped_temp_dir dir;
  write_text("from", "x");
  fs::create_directory("d");
  EXPECT_EQ(copy_file_whole("missing", "to"), 0);
  EXPECT_FALSE(exists("to"));
  EXPECT_EQ(copy_file_whole("from", "no/such/dir/to"), 0) << "creates no directories";
  EXPECT_FALSE(exists("no"));
  EXPECT_EQ(copy_file_whole("d", "to"), 0) << "a directory is not copied";
  EXPECT_FALSE(exists("to"));
  EXPECT_EQ(copy_file_whole("from", "d"), 0) << "a directory is not replaced";
  EXPECT_TRUE(fs::is_directory("d"));
}

// Two files of the same bytes, d/f and d/g, in a folder with a folder d/e,
// and "hard", another name of d/f.
void make_two_files_and_a_hard_link() {
  fs::create_directories("d/e");
  write_text("d/f", "x");
  write_text("d/g", "x");
  fs::create_hard_link("d/f", "hard");
}

TEST(FileKey, IsTheSameForEveryNameOfAFileAndOnlyForThose) {
  scoped_temp_dir dir;
  make_two_files_and_a_hard_link();
  struct key_case {
    std::string a, b;
    bool same;
  };
  const key_case cases[] = {
      {"d/f", "./d/f", true},
      {"d/f", "d/e/../f", true},
      {"d/f", "hard", true},
      {"d/f", (fs::current_path() / "d/f").string(), true},
      {"d/f", "d/g", false},
      {"d/f", "d", false},
      {"d/missing", "./d//missing", true},
      {"d/missing", "d/e/../missing", true},
      {"d/missing", "d/other", false},
      {"d/missing", "d/f", false},
      {"missing", "./missing", true},
      {"d/missing", (fs::current_path() / "d/missing").string(), true},
      {"nodir/missing", "nodir/./missing", true},
      {"d/f/missing", "d/f/other", false},
  };
  std::map<std::string, std::string> known;  // kept across all the cases
  for (const auto& c : cases) {
    std::string a = file_key(c.a.c_str()), b = file_key(c.b.c_str());
    EXPECT_NE(a, "") << c.a;
    EXPECT_EQ(a == b, c.same) << c.a << " and " << c.b;
    EXPECT_EQ(file_key(c.a.c_str(), &known), a) << c.a << ": what was kept gives the same key";
    EXPECT_EQ(file_key(c.b.c_str(), &known), b) << c.b << ": what was kept gives the same key";
  }
}

// A rough key comes only where the file is none of the given ones, and then
// is the rough key of its own file_key: every name of a file has the same
// key, and only a given file has its exact one.
TEST(FileKey, ARoughOneStandsInOnlyForAFileThatIsNoneOfTheGivenOnes) {
  scoped_temp_dir dir;
  make_two_files_and_a_hard_link();
  const std::string given = file_key("d/g");
  const std::unordered_set<std::string> rough = {rough_key_of(given)};
  std::map<std::string, std::string> keys;
  for (const char* path : {"d/f", "hard", "d/g", "d/missing", "d"}) {
    bool link;
    std::string key = file_key_and_link(path, link, nullptr, &rough), exact = file_key(path);
    EXPECT_FALSE(link) << path;
    EXPECT_TRUE(key == exact || key == rough_key_of(exact)) << path << ": " << key;
    EXPECT_EQ(key == given, std::string(path) == "d/g") << path;
    keys[path] = key;
  }
  EXPECT_EQ(keys["d/f"], keys["hard"]);
  EXPECT_NE(keys["d/f"], keys["d/g"]);
  const std::unordered_set<std::string> rough_f = {rough_key_of(file_key("d/f"))};
  bool link;
  EXPECT_EQ(file_key_and_link("hard", link, nullptr, &rough_f), file_key("d/f"))
      << "a file that may be a given one gets its exact key";
}

// Files to be looked at by many names: d/f (also by its hard link "hard"),
// top, and the folders d and d/e.
void lay_out_names() {
  fs::create_directories("d/e");
  write_text("d/f", "x");
  write_text("top", "x");
  fs::create_hard_link("d/f", "hard");
}

// What is kept of directories changes no answer, and a file that is there has
// its real path for its final path.
TEST(RealPath, IsTheSameWithDirectoriesKept) {
  scoped_temp_dir dir;
  lay_out_names();
  const std::string full = (fs::current_path() / "d/f").string();
  const char* const paths[] = {"d/f",       "./d/f",   "d/e/../f", "d//f",      "d",    "d/",
                               "d/.",       "d/e/..",  "top",      "./top",     "hard", "missing",
                               "d/missing", "nodir/f", "d/f/x",    full.c_str()};
  std::map<std::string, std::string> known;  // kept across all the paths
  for (const char* path : paths) {
    std::string real = real_path(path);
    EXPECT_EQ(real_path(path, &known), real) << path;
    if (!real.empty()) {
      EXPECT_EQ(real, final_path(path)) << path;
    }
  }
  EXPECT_NE(real_path("d/f"), "");
  EXPECT_EQ(real_path("d/e/../f", &known), real_path("d/f"));
  EXPECT_EQ(real_path(full.c_str(), &known), real_path("d/f"));
  EXPECT_NE(real_path("hard", &known), real_path("d/f")) << "a hard link keeps a path of its own";
  EXPECT_EQ(real_path("missing", &known), "");
}

// The looks that find keys give a file's state as state_of does, so that a
// later look can be spared; where they give none, state_of is asked.
TEST(StateOf, TheLooksThatFindKeysTellItToo) {
  scoped_temp_dir dir;
  lay_out_names();
  const struct {
    const char* path;
    bool file;  // a regular file: the looks tell its state
  } cases[] = {{"d/f", true}, {"./top", true},    {"hard", true},
               {"d", false},  {"missing", false}, {"d/missing", false}};
  std::map<std::string, std::string> known;
  for (const auto& c : cases) {
    file_state by_real, by_key;
    real_path(c.path, &known, nullptr, nullptr, nullptr, &by_real);
    bool link;
    file_key_and_link(c.path, link, &known, nullptr, &by_key);
    const file_state now = state_of(c.path);
    EXPECT_EQ(!now.key.empty(), c.file) << c.path;
    EXPECT_EQ(by_real, now) << c.path;
    EXPECT_EQ(by_key, now) << c.path;
  }
}

TEST(FileSize, IsTheSizeOfAFileAndZeroOtherwise) {
  scoped_temp_dir dir;
  write_text("f", "12345");
  fs::create_directory("d");
  EXPECT_EQ(file_size("f"), 5u);
  // A directory and a missing file both give 0, so the size cannot tell them from an empty file.
  EXPECT_EQ(file_size("d"), 0u);
  EXPECT_EQ(file_size("missing"), 0u);
}

TEST(PathExists, CountsDirectories) {
  scoped_temp_dir dir;
  fs::create_directory("d");
  write_text("f", "");
  EXPECT_TRUE(path_exists("d"));
  EXPECT_TRUE(path_exists("f"));
  EXPECT_FALSE(path_exists("g"));
}

TEST(Unicode, ConvertsBetweenUtf8AndUtf16) {
  struct unicode_case {
    std::u16string units;
    std::string kept, shown;  // utf8_of with and without keep_lone
  };
  // A lone surrogate kept is written as three bytes like any other unit of its range: 0xD800 is
  // 1101 100000 000000 in bits, which gives ED A0 80. Not kept, it becomes U+FFFD, EF BF BD. In
  // the last case the halves stand in the wrong order, so they count as two lone units and not as
  // a pair.
  const unicode_case cases[] = {
      {u"a\u00e9\u65e5\U0001F600", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {std::u16string{char16_t(0xD800)}, "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xDFFF), u'a'},
       "\xED\xBF\xBF"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const unicode_case& c : cases) {
    EXPECT_EQ(utf8_of(c.units, true), c.kept) << c.kept;
    EXPECT_EQ(utf8_of(c.units, false), c.shown) << c.shown;
    EXPECT_EQ(utf16_of(c.kept), c.units) << c.kept;
  }
  // Every unit alone comes back, and so does every pair.
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    // The counter is wider than char16_t, so it can pass 0xFFFF and end the loop.
    std::u16string one(1, static_cast<char16_t>(u));
    ASSERT_EQ(utf16_of(utf8_of(one, true)), one) << u;
  }
  // A step of 1023 lowers the low ten bits by one each time while the high ten move on: 0x10000
  // gives D800 DC00, 0x103FF gives D800 DFFF, 0x107FE gives D801 DFFE. The 1026 values end exactly
  // at 0x10FFFF and use each high and each low surrogate at least once.
  for (char32_t c = 0x10000; c <= 0x10FFFF; c += 0x3FF) {
    std::u16string pair{static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                        static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    ASSERT_EQ(utf16_of(utf8_of(pair, true)), pair) << c;
    ASSERT_EQ(utf8_of(pair, true).size(), 4u) << c;
  }
  // Only the kind of unit is checked, not how many replacement characters a bad sequence yields.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_EQ(utf16_of(bad).find_first_not_of(u'\ufffd'), std::u16string::npos) << bad;
}

TEST(Unicode, TellsUtf8ByItsRules) {
  // The last two are edges: U+10FFFF, the highest code point, and U+FFFF, a noncharacter that is
  // still valid UTF-8.
  for (const char* good : {"", "ascii", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                           "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"})
    EXPECT_TRUE(is_utf8(good)) << good;
  // Cut short, overlong (C0 AF would be a slash), surrogates, past U+10FFFF, a five-byte form, a
  // stray continuation byte, and Latin-1 text. The surrogates ED A0 80 and ED BF BF are refused
  // here although utf16_of above turns them back into units.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF",
                          "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\x80", "\xE9t\xE9"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

}  // namespace
