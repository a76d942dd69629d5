// The list as people make it: its encodings (UTF-8 with and without a byte
// order mark, UTF-16 either way round, the ANSI and OEM code pages of
// Windows), its line ends, names in any script, absolute paths in the
// current directory and out of it; decoded, and whole runs over one tree.
#include "../driver/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The bytes of `text` after it went through a file and open_list.
std::string through_a_file(const std::string& text) {
  scoped_temp_dir dir;
  write_text("kelvor.lst", text);
  FILE* list = open_list("kelvor.lst");
  std::string bytes;
  for (int c; (c = getc(list)) != EOF;) bytes += static_cast<char>(c);
  fclose(list);
  return bytes;
}

TEST(ListReader, ReadsAsTextModeFgetsWithA260ByteBuffer) {
  struct list_case {
    const char* what;
    std::string text;
    std::vector<std::string> pieces;
  };
  std::string long259(259, 'a'), long300(300, 'b');
  const list_case cases[] = {
      {"empty", "", {}},
      {"plain lines", "a\nb\n", {"a\n", "b\n"}},
      {"last line without newline", "a\nb", {"a\n", "b"}},
      {"CR LF is one newline", "a\r\nb\r\n", {"a\n", "b\n"}},
      {"lone CR stays", "a\rb\n\r", {"a\rb\n", "\r"}},
      {"CR CR LF", "a\r\r\n", {"a\r\n"}},
      {"Ctrl-Z ends the file",
       "a\nb\x1A"
       "c\nd\n",
       {"a\n", "b"}},
      {"Ctrl-Z after CR", "a\r\x1A\n", {"a\r"}},
      {"259 characters then newline", long259 + "\n", {long259, "\n"}},
      {"longer line is split",
       long300 + "\n",
       {std::string(259, 'b'), std::string(41, 'b') + "\n"}},
      {"CR LF counts once toward 259",
       std::string(258, 'c') + "\r\nd",
       {std::string(258, 'c') + "\n", "d"}},
      {"NUL bytes are read", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(through_a_file(c.text)), c.pieces) << c.what;
}

std::string le(const std::u16string& text) { return utf16_bytes(text, false); }

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  while (times--) out += text;
  return out;
}

TEST(ListDecoding, TellsTheEncodingFromTheFirstBytes) {
  struct entry {
    std::string name, text;
    bool operator==(const entry& o) const { return name == o.name && text == o.text; }
  };
  struct decode_case {
    const char* what;
    std::string bytes;
    std::vector<entry> entries;
    bool other_8bit = false;
  };
  const std::string e_acute = "\xC3\xA9", nihon = "\xE6\x97\xA5\xE6\x9C\xAC";
  const std::string mark = "\xEF\xBB\xBF", latin = "donn\351es";
  const std::u16string names16 = u"data\\donn\u00e9es\\\u00e9.png\r\n\u65e5\u672c.bmp\n";
  const std::string name = "data\\donn" + e_acute + "es\\" + e_acute + ".png";
  const std::vector<entry> names = {{name, name}, {nihon + ".bmp", nihon + ".bmp"}};
  const decode_case cases[] = {
      {"ASCII as it is", "a\r\nb\n", {{"a", "a"}, {"b", "b"}}},
      {"a UTF-8 byte order mark is left out", mark + "a\n", {{"a", "a"}}},
      {"a mark further on is part of a name",
       "a\n" + mark + "b",
       {{"a", "a"}, {mark + "b", mark + "b"}}},
      {"UTF-8 names as they are",
       "x" + e_acute + "\n" + nihon,
       {{"x" + e_acute, "x" + e_acute}, {nihon, nihon}}},
      {"Latin-1 is other 8-bit text", latin + "\n", {{latin, latin}}, true},
      {"an overlong form is not UTF-8", "\xC0\xAF", {{"\xC0\xAF", "\xC0\xAF"}}, true},
      {"a surrogate is not UTF-8", "\xED\xA0\x80", {{"\xED\xA0\x80", "\xED\xA0\x80"}}, true},
      {"a sequence cut short is not UTF-8", "a\xC3", {{"a\xC3", "a\xC3"}}, true},
      {"what follows a Ctrl-Z does not count", e_acute + "\x1A\xFF", {{e_acute, e_acute}}},
      {"UTF-16, little-endian", le(names16), names},
      {"UTF-16, big-endian", utf16_bytes(names16, true), names},
      {"UTF-16: a unit that holds a Ctrl-Z byte is a character",
       le(u"\u4e1a\u1a00\n"),
       {{"\xE4\xB8\x9A\xE1\xA8\x80", "\xE4\xB8\x9A\xE1\xA8\x80"}}},
      {"UTF-16: U+001A ends the list", le(u"a\nb\u001ac\n"), {{"a", "a"}, {"b", "b"}}},
      {"UTF-16: a NUL ends the entry", le(std::u16string(u"a\0b\nc", 5)), {{"a", "a"}, {"c", "c"}}},
      {"UTF-16: blank lines and lone CRs", le(u"\r\n\ra\r\r\n"), {{"", ""}, {"\ra\r", "\ra\r"}}},
      {"UTF-16: 259 units a piece",
       le(std::u16string(300, u'\u00e9') + u"\n"),
       {{repeated(e_acute, 259), repeated(e_acute, 259)},
        {repeated(e_acute, 41), repeated(e_acute, 41)}}},
      {"UTF-16: CR LF counts once toward 259",
       le(std::u16string(258, u'x') + u"\r\nd"),
       {{std::string(258, 'x'), std::string(258, 'x')}, {"d", "d"}}},
      {"UTF-16: a pair of surrogates is one character",
       le(u"\U0001F600"),
       {{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}},
      {"UTF-16: a lone surrogate is kept in the name, U+FFFD shown",
       le(std::u16string(1, char16_t(0xD800)) + u"x"),
       {{"\xED\xA0\x80x", "\xEF\xBF\xBDx"}}},
      {"UTF-16: an odd last byte is left out", le(u"ab") + "c", {{"ab", "ab"}}},
      {"UTF-16: a second mark is a character", le(u"\ufeffa"), {{mark + "a", mark + "a"}}},
      {"UTF-16: the mark alone", "\xFF\xFE", {}},
  };
  for (const decode_case& c : cases) {
    list_text text = decode_list(c.bytes);
    std::vector<entry> got;
    for (const shown_name& e : text.entries) got.push_back({e.name, e.text});
    EXPECT_TRUE(got == c.entries) << c.what;
    EXPECT_EQ(text.other_8bit, c.other_8bit) << c.what;
  }
}

// The list as each kind of list holds it.
struct list_kind {
  const char* what;
  enum { ascii, utf8, utf8_marked, utf16_le, utf16_be, ansi, oem } encoding;
  const char* line_end;
};

const list_kind kinds[] = {
    {"ASCII, LF", list_kind::ascii, "\n"},
    {"ASCII, CR LF", list_kind::ascii, "\r\n"},
    {"UTF-8, LF", list_kind::utf8, "\n"},
    {"UTF-8, CR LF", list_kind::utf8, "\r\n"},
    {"UTF-8 with a byte order mark, LF", list_kind::utf8_marked, "\n"},
    {"UTF-8 with a byte order mark, CR LF", list_kind::utf8_marked, "\r\n"},
    {"UTF-16 LE, LF", list_kind::utf16_le, "\n"},
    {"UTF-16 LE, CR LF", list_kind::utf16_le, "\r\n"},
    {"UTF-16 BE, LF", list_kind::utf16_be, "\n"},
    {"UTF-16 BE, CR LF", list_kind::utf16_be, "\r\n"},
    {"ANSI code page, LF", list_kind::ansi, "\n"},
    {"ANSI code page, CR LF", list_kind::ansi, "\r\n"},
    {"OEM code page, LF", list_kind::oem, "\n"},
    {"OEM code page, CR LF", list_kind::oem, "\r\n"},
};

// `text` (UTF-8) as the list of `kind` holds it, in `out`; false where that
// kind cannot hold it (a code page without its characters, or none here).
bool encoded(const list_kind& kind, const std::string& text, std::string& out) {
  switch (kind.encoding) {
    case list_kind::ascii:
    case list_kind::utf8:
      out = text;
      return true;
    case list_kind::utf8_marked:
      out = "\xEF\xBB\xBF" + text;
      return true;
    case list_kind::utf16_le:
    case list_kind::utf16_be:
      out = utf16_bytes(utf16_of(text), kind.encoding == list_kind::utf16_be);
      return true;
    case list_kind::ansi:
    case list_kind::oem:
      return in_code_page(text, kind.encoding == list_kind::oem, out);
  }
  return false;
}

// The bytes a file or a pipe gets for an entry of the list of `kind`: the
// list's own, or UTF-8 for UTF-16.
std::string shown_text(const list_kind& kind, const std::string& entry) {
  std::string out = entry;
  if (kind.encoding == list_kind::ansi || kind.encoding == list_kind::oem)
    in_code_page(entry, kind.encoding == list_kind::oem, out);
  return out;
}

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// The tree of the runs below: a PNG and two bitmaps whose names hold é, ü
// and 日本, a plain PNG, and a bitmap outside the current directory.
class MadeLists : public testing::Test {
 protected:
  struct image {
    std::string name;  // relative, "/" between names
    bytes original, converted;
  };

  MadeLists() {
    make_data_tree();
    fs::create_directories(fs::u8path(u8"data/données"));
    fs::create_directories(fs::u8path(u8"data/日本"));
    add_png("data/images/a.png", 1);
    add_png(u8"data/données/é.png", 2);
    add_bmp(u8"data/models/club/tex/ü.bmp", make_bmp(5, 3, 24, 3));
    add_bmp(u8"data/日本/日本.bmp", make_bmp(4, 2, 8, 4, 16));
    write_file("../outside.bmp", make_bmp(4, 4, 24, 5));
    outside_before = read_file("../outside.bmp");
  }

  // PNGs are written and converted under a plain name, then renamed.
  void add_png(const std::string& name, uint32_t seed) {
    write_png("plain.png", noise_rgb(9, 7, seed));
    bytes original = read_file("plain.png");
    ASSERT_EQ(halve_png_file("plain.png"), 1);
    images.push_back({name, original, read_file("plain.png")});
    fs::remove("plain.png");
    write_file(name, original);
  }

  void add_bmp(const std::string& name, const bytes& original) {
    bytes converted = original;
    halve_bmp_bytes(converted.data(), converted.size());
    images.push_back({name, original, converted});
    write_file(name, original);
  }

  // Every file under backup/, relative to it, "/" between names.
  std::vector<std::string> backup_copies() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator("backup"))
      if (e.is_regular_file() && !is_bookkeeping_path(e.path().generic_string()))
        found.push_back(fs::relative(e.path(), "backup").generic_u8string());
    std::sort(found.begin(), found.end());
    return found;
  }

  // Each image listed is converted, with its backup copy (or, `converted`
  // false, as it was, with none); the others and the file outside as they were.
  void expect_tree(const std::vector<std::string>& listed, bool converted,
                   const std::string& what) {
    std::vector<std::string> copies;
    for (const image& i : images) {
      bool is_listed = std::count(listed.begin(), listed.end(), i.name) > 0;
      EXPECT_TRUE(read_file(i.name) == (is_listed && converted ? i.converted : i.original))
          << i.name << ", " << what;
      if (is_listed && converted) {
        copies.push_back(i.name);
        EXPECT_TRUE(read_file("backup/" + i.name) == i.original) << i.name << ", " << what;
      }
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(backup_copies(), copies) << what;
    EXPECT_TRUE(read_file("../outside.bmp") == outside_before) << what;
  }

  scoped_temp_dir dir;
  std::vector<image> images;
  bytes outside_before;
};

// `path` spelt with "\" between names.
std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// Each kind of list over the same tree, with names in any script, and
// absolute paths in the current directory (Windows: "C:\...", and "C:/..."
// in another case) and out of it: a convert run, a second one that skips
// every converted file, and -r. An absolute entry in the current directory
// is its relative path, shown as listed; one out of it is left alone. Two
// spellings of one file are one file.
TEST_F(MadeLists, ConvertSkipAndRestoreWhateverTheEncoding) {
  const std::string here = fs::current_path().u8string();
  const std::string outside = fs::absolute("../outside.bmp").lexically_normal().u8string();
  const std::string a = "data/images/a.png", e = u8"data/données/é.png",
                    u = u8"data/models/club/tex/ü.bmp", j = u8"data/日本/日本.bmp";
  // Windows spells an absolute path its own way, and compares it without case.
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  auto absolute = [&](const std::string& name, bool other_form) {
    if (!windows) return here + "/" + name;
    return other_form ? upper_ascii(here) + "/" + name : backslashed(here + "/" + name);
  };
  struct listed {
    std::string entry, file;  // file: "" for one outside
  };
  const std::vector<listed> all = {
      {a, a},        {absolute(a, false), a}, {backslashed(e), e},
      {u, u},        {absolute(u, true), u},  {absolute(j, false), j},
      {outside, ""},
  };
  int ran = 0;
  for (const list_kind& kind : kinds) {
    std::string ignored;
    if (!encoded(kind, "ascii", ignored)) continue;  // no such code page here
    ++ran;
    std::string text, list, quiet, quiet_restore;
    std::vector<std::string> files;
    for (const listed& l : all) {
      // An entry that the kind of list cannot hold is left out of it.
      if ((kind.encoding == list_kind::ascii && !is_ascii(l.entry)) ||
          !encoded(kind, l.entry, ignored))
        continue;
      text += l.entry + kind.line_end;
      std::string as_shown = shown_text(kind, l.entry);
      quiet += shown(as_shown, l.file.empty() ? std::vector<std::string>{no_backup}
                                              : std::vector<std::string>{});
      quiet_restore += shown(as_shown);
      if (!l.file.empty()) files.push_back(l.file);
    }
    encoded(kind, text, list);
    fs::remove_all("backup");
    for (const image& i : images) write_file(i.name, i.original);
    write_file("kelvor.lst", bytes(list.begin(), list.end()));
    for (int run = 0; run < 2; ++run) {
      std::string what = kind.what + " run "s + std::to_string(run + 1);
      run_result r = run_kelvor();
      EXPECT_EQ(r.out, quiet) << what;
      EXPECT_EQ(r.err, "") << what;
      expect_tree(files, true, what);
    }
    run_result r = run_kelvor("-r");
    EXPECT_EQ(r.out, quiet_restore) << kind.what << " -r";
    expect_tree(files, false, kind.what + " -r"s);
  }
  EXPECT_EQ(ran, windows ? 14 : 10) << "each kind of list this system has ran";
}

}  // namespace
