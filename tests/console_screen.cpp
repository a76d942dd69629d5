// Runs a program on this process's console, with the console as its
// standard input, output and error, and then writes what the console's
// screen holds to a file: for the tests of what kelvor shows on a Windows
// console. Each row of the screen down to the cursor's is a line, in UTF-8,
// its trailing blanks left out.
//   console_screen OUT PROGRAM [ARGUMENT]
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HANDLE inheritable(const char* name) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
}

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
  HANDLE in = inheritable("CONIN$"), out = inheritable("CONOUT$");
  std::string command =
      "\"" + std::string(argv[2]) + "\"" + (argc == 4 ? " " + std::string(argv[3]) : "");
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = startup.hStdError = out;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return 3;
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
