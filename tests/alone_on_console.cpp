// Runs a program on this process's console as a double-click leaves it
// there: the only process on the console, with the console as its standard
// input, output and error. It starts the program held, leaves the console,
// and lets it go; then waits for it and ends with its exit status. For the
// tests of what kelvor does in a window of its own.
//   alone_on_console PROGRAM
#include "console_child.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  PROCESS_INFORMATION process;
  if (!start_on_this_console("\"" + std::string(argv[1]) + "\"", CREATE_SUSPENDED, process))
    return 3;
  FreeConsole();
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 4;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
