// What only Windows has: file attributes kept by every replacement, read-only
// files, entries that start at a drive or a share, names that differ only
// in case, paths beyond MAX_PATH, the runtime's text mode, and the console.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define NTDDI_VERSION 0x0A000006  // the pseudo console
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "../driver/backup.h"
#include "../driver/list.h"
#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

DWORD attributes_of(const char* path) { return GetFileAttributesA(path); }

TEST(PngRewrite, KeepsTheFileAttributes) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesA("a.png", kept));
  ASSERT_EQ(halve_png_file("a.png"), 1);
  EXPECT_EQ(read_png("a.png").rows[0], noise_rgb(4, 4, 1).rows[0] >> 1);
  EXPECT_EQ(attributes_of("a.png") & ~FILE_ATTRIBUTE_ARCHIVE, kept);
}

// A read-only file (as a game installed from a CD has) may not be replaced:
// the rewrite fails and leaves it as it was.
TEST(PngRewrite, LeavesAReadOnlyFileAsItWas) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  bytes before = read_file("a.png");
  ASSERT_TRUE(SetFileAttributesA("a.png", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(halve_png_file("a.png"), 0);
  EXPECT_EQ(read_file("a.png"), before);
  EXPECT_TRUE(attributes_of("a.png") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(names_in("."), std::vector<std::string>{"a.png"}) << "no temporary file left";
}

// A copy of a read-only file (a failed conversion of one leaves such a
// backup copy) must stay writable, so that restore mode can put it back and
// delete it once the user has cleared the mark; a read-only destination is
// never replaced.
TEST(CopyFileWhole, MakesWritableCopiesAndKeepsReadOnlyFiles) {
  scoped_temp_dir dir;
  write_text("from", "original");
  write_text("kept", "kept as it is");
  bytes kept = read_file("kept");
  for (const char* f : {"from", "kept"})
    ASSERT_TRUE(SetFileAttributesA(f, FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(copy_file_whole("from", "to"), 1);
  EXPECT_EQ(read_file("to"), read_file("from"));
  EXPECT_FALSE(attributes_of("to") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(delete_file("to"), 1);
  EXPECT_EQ(copy_file_whole("from", "kept"), 0);
  EXPECT_EQ(read_file("kept"), kept);
  EXPECT_EQ(names_in("."), (std::vector<std::string>{"from", "kept"})) << "no temporary file left";
}

TEST(BmpFile, FailsOnAReadOnlyFile) {
  scoped_temp_dir dir;
  bytes before = make_bmp(3, 3, 24, 11);
  write_file("a.bmp", before);
  ASSERT_TRUE(SetFileAttributesA("a.bmp", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(halve_bmp_file("a.bmp"), 0);
  EXPECT_EQ(read_file("a.bmp"), before);
}

// Drive letters and shares start outside the data tree, so such entries have
// no backup copy, like absolute paths and ".." anywhere.
TEST(BackupPath, NoneForEntriesThatStartAtADriveOrAShare) {
  for (const char* entry :
       {"C:\\game\\data\\images\\a.png", "c:/game/a.png", "C:a.png", "\\\\server\\share\\a.png",
        "//server/share/a.png", "\\a.png", "/a.png", "\\\\?\\C:\\a.png"})
    EXPECT_EQ(backup_path(entry), "") << entry;
  EXPECT_EQ(backup_path("data\\images\\a.png"), "backup\\data\\images\\a.png");
}

// A listed path's "/" are "\" in the paths kelvor opens, so that an entry's
// backup path is one string however it was listed, the same as that of its
// name on disk; a "\\?\" path is taken as it is spelt.
TEST(NativePath, SpellsEverySeparatorAsABackslash) {
  EXPECT_EQ(native_path("data/images\\a.png"), "data\\images\\a.png");
  EXPECT_EQ(backup_path("data/images/a.png"), "backup\\data\\images\\a.png");
  EXPECT_EQ(native_path("\\\\?\\C:\\game/a.png"), "\\\\?\\C:\\game/a.png");
}

// An entry that names a backup copy in another case or with other slashes
// names the backup copy all the same: it is never converted nor restored.
TEST(BackupTree, AnEntryInItInAnyCaseIsNeverConverted) {
  scoped_temp_dir dir;
  make_data_tree();
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 2));
  bytes before = read_file("data/images/a.bmp"), halved = before;
  halve_bmp_bytes(halved.data(), halved.size());
  write_text("kelvor.lst", "data/images/a.bmp\nBACKUP\\Data\\IMAGES\\A.BMP\n");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out,
              shown("data/images/a.bmp") + shown("BACKUP\\Data\\IMAGES\\A.BMP", {no_backup}));
    EXPECT_EQ(read_file("data/images/a.bmp"), halved);
    EXPECT_EQ(read_file("backup/data/images/a.bmp"), before);
  }
  run_kelvor("-r");
  EXPECT_EQ(read_file("data/images/a.bmp"), before);
}

// A device name (CON, NUL, COM1.png) is no file in any directory: it is
// never backed up, converted or restored, and says so alike in both modes,
// though its backup path names the device too, which seems to be there.
TEST(Devices, AreRefusedInBothModes) {
  scoped_temp_dir dir;
  make_data_tree();
  const std::vector<std::string> devices = {"CON", "NUL", "data/images/NUL", "data/images/nul.bmp",
                                            "data\\images\\COM1.png"};
  std::string list, refused;
  for (const std::string& d : devices) {
    list += d + "\n";
    refused += shown(d, {no_backup});
  }
  write_text("kelvor.lst", list);
  for (const char* mode : {"", "-r", ""}) {
    run_result r = run_kelvor(mode);
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.out, refused) << mode;
    EXPECT_TRUE(names_in("backup/data/images").empty()) << mode;
  }
}

// The 8.3 name the system gives `path`, "" where it gives none.
std::string short_name_of(const std::string& path) {
  wchar_t name[MAX_PATH];
  DWORD length = GetShortPathNameW(fs::u8path(path).wstring().c_str(), name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "";
  std::string shown = fs::path(std::wstring(name, length)).u8string();
  return shown == path ? "" : shown;
}

// A file under the names Windows gives it (its short name, another case, its
// "\\?\" path, its name with trailing dots or spaces) is converted once by
// the PNG converter, with one backup copy under its own long name in its
// stored case, whatever the order and whichever runs list which names; -r
// under any of them gives the original back and leaves no copy.
TEST(OneFile, IsConvertedOnceUnderAnyOfItsWindowsNames) {
  const std::string own = "data\\images\\Title_Screen_Long.png";
  // The names, its own first, as found in the current folder.
  auto names_here = [&] {
    std::vector<std::string> names = {
        own,
        "DATA\\IMAGES\\TITLE_SCREEN_LONG.PNG",
        "\\\\?\\" + fs::absolute(fs::u8path(own)).u8string(),
        own + ".",
        own + " ",
        own + ". .",
    };
    std::string short_name = short_name_of(own);
    if (!short_name.empty()) names.push_back(short_name);
    return names;
  };
  struct runs {
    const char* what;
    std::vector<std::vector<size_t>> lists;  // each run's list: indices of names, `other` for -1
    std::vector<size_t> restore;             // the list of the run with -r
  };
  const size_t other = SIZE_MAX, all = SIZE_MAX - 1, all_reversed = SIZE_MAX - 2;
  const runs cases[] = {
      {"all names in one run, another first", {{other, 0}, {all}}, {other}},
      {"another name, then all in one run from the last", {{other}, {all_reversed}}, {0}},
      {"the own name, then another, restored under that", {{0}, {other}}, {other}},
  };
  bytes halved = noise_rgb(9, 7, 1).rows;
  for (size_t i = 0; i < halved.size(); ++i)
    if (i % 3 != 2) halved[i] >>= 1;
  for (size_t k = 1;; ++k)
    for (const runs& c : cases) {
      scoped_temp_dir dir;
      make_data_tree();
      write_png(own, noise_rgb(9, 7, 1));
      const bytes before = read_file(own);
      const std::vector<std::string> names = names_here();
      if (k >= names.size()) return;
      const std::string what = c.what + ", "s + names[k];
      auto write_list = [&](const std::vector<size_t>& list) {
        std::string text;
        for (size_t n : list)
          if (n == all || n == all_reversed) {
            for (size_t i = 0; i < names.size(); ++i)
              text += names[n == all ? i : names.size() - 1 - i] + "\n";
          } else {
            text += names[n == other ? k : n] + "\n";
          }
        write_text("kelvor.lst", text);
      };
      for (const auto& list : c.lists) {
        write_list(list);
        run_result r = run_kelvor();
        EXPECT_EQ(r.out.find(": could not"), std::string::npos) << what << ": " << r.out;
      }
      EXPECT_EQ(read_png(own).rows, halved) << what;
      EXPECT_EQ(names_in("backup/data/images"), std::vector<std::string>{"Title_Screen_Long.png"})
          << what;
      EXPECT_EQ(read_file("backup/data/images/Title_Screen_Long.png"), before) << what;
      write_list(c.restore);
      run_result r = run_kelvor("-r");
      EXPECT_EQ(r.out.find(": could not"), std::string::npos) << what << ": " << r.out;
      EXPECT_EQ(read_file(own), before) << what;
      EXPECT_TRUE(names_in("backup/data/images").empty()) << what;
    }
}

// The runtime's _isatty takes the NUL device for a terminal; is_terminal
// asks for a console, which NUL is not.
TEST(Terminal, TheNulDeviceIsNone) {
  FILE* null = fopen("NUL", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_FALSE(is_terminal(null));
  fclose(null);
}

TEST(FileKey, IgnoresCaseAndTheKindOfSlash) {
  scoped_temp_dir dir;
  CreateDirectoryA("d", nullptr);
  write_text("d/f", "x");
  EXPECT_EQ(file_key("D\\F"), file_key("d/f"));
  EXPECT_EQ(file_key("D\\MISSING"), file_key("d/missing"));
  EXPECT_NE(file_key("d/missing"), file_key("d/f"));
}

// An absolute entry in the current directory is found in any case, with
// "/" or "\" between names, on a drive or a share; nothing else is.
TEST(PathBelow, ComparesAsWindowsComparesNames) {
  struct below_case {
    const char* path;
    const char* dir;
    const char* below;
  };
  const below_case cases[] = {
      {"C:\\Games\\Game\\data\\a.png", "C:\\Games\\Game", "data\\a.png"},
      {"c:/games/GAME/data/a.png", "C:\\Games\\Game", "data/a.png"},
      {"C:\\Games\\Game\\\\data\\a.png", "C:\\Games\\Game", "data\\a.png"},
      {u8"C:\\Jeux\\DONNÉES\\é.png", u8"C:\\Jeux\\données", u8"é.png"},
      {"\\\\server\\share\\game\\a.png", "\\\\server\\share\\game", "a.png"},
      {"//SERVER/share/game/a.png", "\\\\server\\share\\game", "a.png"},
      {"C:\\data\\a.png", "C:\\", "data\\a.png"},
      {"C:\\Games\\Gamer\\a.png", "C:\\Games\\Game", ""},
      {"C:\\Games\\Game", "C:\\Games\\Game", ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game", ""},
      {"D:\\Games\\Game\\a.png", "C:\\Games\\Game", ""},
      {"C:Games\\Game\\a.png", "C:\\Games\\Game", ""},
      {"\\\\?\\C:\\Games\\Game\\data\\a.png", "C:\\Games\\Game", "data\\a.png"},
      {"\\\\?\\UNC\\server\\share\\game\\a.png", "\\\\server\\share\\game", "a.png"},
      // What the "\\?\" form takes as it is spelt names another file.
      {"\\\\?\\C:\\Games\\Game\\a.png.", "C:\\Games\\Game", ""},
      {"\\\\?\\C:\\Games\\Game\\data/a.png", "C:\\Games\\Game", ""},
      {"\\\\?\\C:\\Games\\Game\\data\\..\\a.png", "C:\\Games\\Game", ""},
  };
  for (const below_case& c : cases) EXPECT_EQ(path_below(c.path, c.dir), c.below) << c.path;
}

// Random lists of the bytes that matter to text mode: whatever they hold,
// kelvor reads the pieces that the runtime's text-mode fgets with a 260-byte
// buffer reads, as kelvor once did through it.
TEST(ListReader, ReadsWhatTheRuntimesTextModeReads) {
  scoped_temp_dir dir;
  std::mt19937 random(24);
  const char bytes[] = {'a', '\r', '\n', '\x1A', '\0', '\xE9'};
  for (int trial = 0; trial < 300; ++trial) {
    std::string text;
    size_t length = random() % 700;
    for (size_t i = 0; i < length; ++i) text += random() % 4 ? 'a' : bytes[random() % sizeof bytes];
    write_text("list", text);
    FILE* list = fopen("list", "r");
    std::vector<std::string> runtime;
    char buffer[260];
    for (;;) {
      std::memset(buffer, '\n', sizeof buffer);
      if (!fgets(buffer, sizeof buffer, list)) break;
      // fgets tells no length: the piece ends at the newline that its NUL
      // follows, or just before the fill after the NUL, or at the end.
      const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', sizeof buffer));
      size_t at = newline ? static_cast<size_t>(newline - buffer) : sizeof buffer;
      if (at == sizeof buffer)
        runtime.emplace_back(buffer, sizeof buffer - 1);
      else if (at + 1 < sizeof buffer && buffer[at + 1] == '\0')
        runtime.emplace_back(buffer, at + 1);
      else
        runtime.emplace_back(buffer, at - 1);
    }
    fclose(list);
    ASSERT_EQ(pieces_of(text), runtime) << "trial " << trial;
  }
}

// A backup path, and a file's own path, far beyond MAX_PATH (260) where the
// entry fits the list's 259 characters: converted, skipped, restored.
TEST(LongPaths, BeyondMaxPathAreConvertedAndRestored) {
  scoped_temp_dir dir;
  make_data_tree();
  std::string deep = "data/images";
  for (int i = 0; i < 7; ++i) deep += "/" + std::string(32, static_cast<char>('a' + i));
  fs::create_directories(fs::u8path(deep));
  const std::string name = deep + u8"/日本.bmp";
  ASSERT_LT(name.size(), 259u);
  ASSERT_GT(fs::absolute(fs::u8path(name)).wstring().size(), 280u);
  bytes before = make_bmp(5, 3, 24, 2), halved = before;
  halve_bmp_bytes(halved.data(), halved.size());
  write_file(name, before);
  write_text("kelvor.lst", name + "\n");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, shown(name)) << run;
    EXPECT_EQ(read_file(name), halved) << run;
    EXPECT_EQ(read_file("backup/" + name), before) << run;
  }
  EXPECT_EQ(run_kelvor("-r").out, shown(name));
  EXPECT_EQ(read_file(name), before);
  EXPECT_FALSE(exists("backup/" + name));
  // The runtime's directory calls stop at MAX_PATH; the system's own do not.
  std::wstring all = L"\\\\?\\" + fs::absolute(fs::u8path(deep)).wstring() + L"\\*";
  std::replace(all.begin(), all.end(), L'/', L'\\');
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(all.c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do names.push_back(found.cFileName);
  while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(names.size(), 3u) << "., .. and the file: no temporary file left";
}

// Opens a pseudo console of `size`, as a terminal program does: `in` is
// where its keys are written, `out` where what it sends to its terminal is
// read. False when none can be made.
bool open_pseudo_console(COORD size, HPCON& console, HANDLE& in, HANDLE& out) {
  HANDLE in_read, out_write;
  if (!CreatePipe(&in_read, &in, nullptr, 0)) return false;
  if (!CreatePipe(&out, &out_write, nullptr, 0)) {
    CloseHandle(in_read);
    CloseHandle(in);
    return false;
  }
  const bool made = SUCCEEDED(CreatePseudoConsole(size, in_read, out_write, 0, &console));
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (!made) {
    CloseHandle(in);
    CloseHandle(out);
  }
  return made;
}

// Starts `command` in the folder `dir` (null for this one) on the pseudo
// console `console`. False when it cannot be started.
bool start_on(HPCON console, std::string command, const char* dir, PROCESS_INFORMATION& process) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> space(size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(space.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                            sizeof console, nullptr, nullptr);
  STARTUPINFOEXA startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  bool started =
      CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, dir, &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(attributes);
  return started;
}

// The rows of a console's screen once kelvor has run on it with `args`: a
// pseudo console of 80 columns, as a terminal program opens one, in which
// console_screen runs kelvor and then reads the screen.
std::vector<std::string> screen_after(const std::string& args) {
  HANDLE in_write, out_read;
  HPCON console;
  if (!open_pseudo_console(COORD{80, 25}, console, in_write, out_read))
    return {"no pseudo console"};
  // What the console sends to its terminal is read and dropped.
  std::thread drain([out_read] {
    char buffer[4096];
    DWORD n;
    while (ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n) {
    }
  });
  PROCESS_INFORMATION process;
  bool started = start_on(
      console,
      "\"" CONSOLE_SCREEN_EXE "\" ..\\screen.txt \"" + std::string(kelvor_exe()) + "\" " + args,
      nullptr, process);
  DWORD status = 1;
  if (started) {
    WaitForSingleObject(process.hProcess, 60000);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  ClosePseudoConsole(console);
  drain.join();
  CloseHandle(out_read);
  CloseHandle(in_write);
  if (!started || status != 0) return {"console_screen failed: " + std::to_string(status)};
  bytes screen = read_file("../screen.txt");
  std::vector<std::string> rows;
  std::string all(screen.begin(), screen.end());
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(all.substr(at, end - at));
  return rows;
}

// On a console, names show in any script, each after its place in the list;
// the name of a file that went well is erased cell by cell, also where it
// took two rows, and the next takes its place; a failed one stays with its
// message. Whatever the list's encoding and the number of workers.
TEST(Console, ShowsNamesAsWrittenAndErasesExactlyThem) {
  scoped_temp_dir dir;
  make_data_tree();
  fs::create_directories(fs::u8path(u8"data/日本"));
  const std::string ok = u8"data/日本/é.bmp", gone = u8"data\\日本\\gone.bmp",
                    long_name = "data/images/" + std::string(90, 'l') + ".bmp",
                    last = "data/images/b.bmp";
  const std::string list = ok + "\r\n" + gone + "\r\n" + long_name + "\r\n" + last + "\r\n";
  std::u16string list16 = utf16_of(list);
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : list16) utf16 += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  struct console_case {
    const char* what;
    std::string list;
    const char* jobs;
  };
  const console_case cases[] = {{"UTF-8, one worker", list, "1"},
                                {"UTF-16, three workers", utf16, "3"}};
  for (const console_case& c : cases) {
    fs::remove_all("backup");
    for (const std::string& name : {ok, long_name, last}) write_file(name, make_bmp(5, 3, 24, 1));
    write_text("kelvor.lst", c.list);
    scoped_env jobs("KELVOR_JOBS", c.jobs);
    std::vector<std::string> expected = {
        u8"[2/4] data\\日本\\gone.bmp: could not backup!",
        "kelvor: 3 converted, 1 failed; 'kelvor -r' puts them back.",
        "",  // where the long name's second row was
    };
    EXPECT_EQ(screen_after(""), expected) << c.what;
    EXPECT_TRUE(exists("backup/" + ok)) << c.what;
  }
}

// What kelvor wrote in a double-clicked session, and how it ended.
struct session {
  std::string shown;  // the text of what the console showed
  DWORD status = 1;
};

// The text of what a console sends its terminal, as a person reads it: the
// escape sequences left out, but for a move to the right (which a pseudo
// console sends for a blank), and each line ending in "\n".
std::string text_of(const std::string& sent) {
  std::string text;
  for (size_t at = 0; at < sent.size(); ++at) {
    if (sent[at] == '\r') continue;
    if (sent[at] != '\x1b') {
      text += sent[at];
      continue;
    }
    size_t end = sent.find_first_of("ABCDEFGHJKSTfhlmn", at + 1);
    if (end == std::string::npos) break;
    if (sent[end] == 'C') {
      std::string count = sent.substr(at + 2, end - at - 2);
      text.append(count.empty() ? 1 : std::stoul(count), ' ');
    }
    at = end;
  }
  return text;
}

size_t times_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// kelvor as a double-click starts it in the folder `dir`: alone on a
// console of its own (a pseudo console, as a terminal program opens one),
// the only process there. Each time it asks (its question ends in "[y/N]"),
// the next of `answers` is typed; a null answer closes the console's input.
// At the wait for Enter, Enter. Wine's console may take seconds to pass on
// the first key, and to close.
session double_clicked(const std::string& dir, const std::vector<const char*>& answers) {
  session s;
  HANDLE in_write, out_read;
  HPCON console;
  if (!open_pseudo_console(COORD{200, 50}, console, in_write, out_read))
    return {"no pseudo console"};
  std::mutex lock;
  std::condition_variable more;
  std::string sent;
  std::thread reader([&] {
    char buffer[4096];
    DWORD n;
    while (ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n) {
      std::lock_guard<std::mutex> held(lock);
      sent.append(buffer, n);
      s.shown = text_of(sent);
      more.notify_all();
    }
  });
  // Waits until `part` has been shown `times` times; false after a minute.
  auto shown = [&](const char* part, size_t times) {
    std::unique_lock<std::mutex> held(lock);
    return more.wait_for(held, std::chrono::minutes(1),
                         [&] { return times_in(s.shown, part) >= times; });
  };
  PROCESS_INFORMATION process;
  if (start_on(console, "\"" ALONE_ON_CONSOLE_EXE "\" \"" + std::string(kelvor_exe()) + "\"",
               dir.c_str(), process)) {
    size_t asked = 0;
    for (const char* answer : answers) {
      if (!shown("[y/N]", ++asked)) break;
      if (!answer) {
        CloseHandle(in_write);
        in_write = nullptr;
        break;
      }
      DWORD put;
      WriteFile(in_write, answer, static_cast<DWORD>(strlen(answer)), &put, nullptr);
    }
    DWORD put;
    if (in_write && shown("Press Enter", 1)) WriteFile(in_write, "\r", 1, &put, nullptr);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
      TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &s.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  ClosePseudoConsole(console);
  reader.join();
  CloseHandle(out_read);
  if (in_write) CloseHandle(in_write);
  return s;
}

// Double-clicked in a folder with images under data and no list, kelvor
// says "Oops!", then offers to make the list (how many images) and then to
// convert them; each question takes one key: y in either case for yes, any
// other key and Enter for no. Where the input ends (the console closes with
// it, and kelvor with the console), nothing more is done. With no image
// under data, or no data, it says so and offers nothing. Each session in a
// folder of its own, all at once.
TEST(DoubleClick, WithoutAListOffersToMakeItAndThenToConvert) {
  struct click_case {
    std::vector<const char*> answers;
    bool listed, converted;
    DWORD status;                 // where the input does not end
    const char* images = "data";  // where the two images are
    const char* says = "Make kelvor.lst, the list of the 2 images under data\\? [y/N]";
  };
  const char* no_images = "There is no PNG or BMP image under data\\ to list.";
  const char* no_data = "There is no folder data\\ here.";
  const click_case cases[] = {
      {{"y", "y"}, true, true, 0},        {{"Y", "Y"}, true, true, 0},
      {{"y", "n"}, true, false, 0},       {{"y", "\r"}, true, false, 0},
      {{"y", nullptr}, true, false, 0},   {{"n"}, false, false, 1},
      {{"\r"}, false, false, 1},          {{"x"}, false, false, 1},
      {{nullptr}, false, false, 1},       {{}, false, false, 1, "data/images/none", no_images},
      {{}, false, false, 1, "", no_data},
  };
  scoped_temp_dir dir;
  const std::string list = "data\\images\\a.png\ndata\\models\\club\\tex\\b.bmp\n";
  std::vector<std::future<session>> sessions;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string at = "click" + std::to_string(i), data = at + "/" + cases[i].images;
    fs::create_directories(data + "/images");
    fs::create_directories(data + "/models/club/tex");
    if (!strcmp(cases[i].images, "data")) {
      write_png(data + "/images/a.png", noise_rgb(9, 7, 1));
      write_file(data + "/models/club/tex/b.bmp", make_bmp(5, 3, 24, 2));
    }
  }
  const bytes png = read_file("click0/data/images/a.png");
  // Only once every file is written and closed: a console that Wine starts
  // for a session inherits what this process holds open then.
  for (size_t i = 0; i < std::size(cases); ++i)
    sessions.push_back(std::async(std::launch::async, double_clicked,
                                  fs::absolute("click" + std::to_string(i)).string(),
                                  cases[i].answers));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const click_case& c = cases[i];
    std::string at = "click" + std::to_string(i) + "/";
    std::string what = "case " + std::to_string(i);
    session s = sessions[i].get();
    bool input_ends = !c.answers.empty() && !c.answers.back();
    if (!input_ends) {
      EXPECT_EQ(s.status, c.status) << what << "\n" << s.shown;
      EXPECT_NE(s.shown.find("Press Enter to close this window."), std::string::npos) << what;
    }
    EXPECT_NE(s.shown.find("Oops! What have you done with \"kelvor.lst\"?"), std::string::npos)
        << what;
    EXPECT_NE(s.shown.find(c.says), std::string::npos) << what << "\n" << s.shown;
    EXPECT_EQ(exists(at + "kelvor.lst"), c.listed) << what;
    if (c.listed) {
      EXPECT_EQ(read_file(at + "kelvor.lst"), bytes(list.begin(), list.end())) << what;
    }
    EXPECT_EQ(exists(at + "backup"), c.converted) << what;
    if (!strcmp(c.images, "data")) {
      EXPECT_EQ(read_file(at + "data/images/a.png") == png, !c.converted) << what;
    }
    if (c.converted) {
      EXPECT_NE(s.shown.find("kelvor: 2 converted"), std::string::npos) << what << s.shown;
    }
  }
}

// Not alone on its console (started from one), with its input or output
// redirected (a script, a pipe), kelvor without a list says "Oops!" and ends
// at once, as ever: it asks nothing, makes nothing, and waits for no key.
TEST(DoubleClick, FromAConsoleOrAPipeAsksNothing) {
  scoped_temp_dir dir;
  make_data_tree();
  write_png("data/images/a.png", noise_rgb(9, 7, 1));
  EXPECT_EQ(screen_after(""),
            (std::vector<std::string>{"Oops! What have you done with \"kelvor.lst\"?", ""}));
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("kelvor.lst"));
  EXPECT_FALSE(exists("backup"));
}

// A name's control characters show escaped on a console, so that none moves
// the cursor or clears the screen, and the erase still blanks exactly the
// name of a file that went well (here one whose name holds a DEL and C1's
// CSI).
TEST(Console, ShowsTheControlCharactersOfANameEscaped) {
  scoped_temp_dir dir;
  make_data_tree();
  const std::string gone = "data\\\x1B[2J\x1B[Hgone\x07\x08.bmp",
                    odd = "data/images/\x7F\xC2\x9B.bmp";
  write_file(odd, make_bmp(5, 3, 24, 1));
  write_text("kelvor.lst", gone + "\r\n" + odd + "\r\n");
  const std::vector<std::string> expected = {
      "[1/2] data\\\\x1B[2J\\x1B[Hgone\\x07\\x08.bmp: could not backup!",
      "kelvor: 1 converted, 1 failed; 'kelvor -r' puts it back.",
      "",
  };
  EXPECT_EQ(screen_after(""), expected);
  EXPECT_TRUE(exists("backup/" + odd));
}

}  // namespace
