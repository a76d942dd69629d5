// Runs a program on this process's console, with the console as its
// standard input, output and error, and then writes what the console's
// screen holds to a file: for the tests of what kelvor shows on a Windows
// console. Each row of the screen down to the cursor's is a line, in UTF-8,
// its trailing blanks left out.
//   console_screen OUT PROGRAM [ARGUMENT]
#include <cstdio>

#include "console_child.h"

namespace {

std::string utf8_of(const std::wstring& text) {
  std::string out(4 * text.size(), '\0');
  out.resize(static_cast<size_t>(
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0],
                          static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return 2;
  std::string command =
      "\"" + std::string(argv[2]) + "\"" + (argc == 4 ? " " + std::string(argv[3]) : "");
  PROCESS_INFORMATION process;
  if (!start_on_this_console(command, 0, process)) return 3;
  HANDLE out = inheritable("CONOUT$");
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 4;
  FILE* screen = fopen(argv[1], "wb");
  if (!screen) return 5;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, &row[0], static_cast<DWORD>(row.size()), COORD{0, y}, &read);
    row.resize(read);
    row.erase(row.find_last_not_of(L' ') + 1);
    fprintf(screen, "%s\n", utf8_of(row).c_str());
  }
  return fclose(screen) == 0 ? 0 : 6;
}
