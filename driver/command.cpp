// The command line's meaning, the usage text and the version line.
#include "command.h"

#include <cstring>
#include <initializer_list>

// Turns the arguments into one command in two passes: help and version are looked for at every
// position, the other options at the first position only. So "kelvor -r --help" gives help and
// restores nothing, while "kelvor data -r" gives convert. Nothing is printed or changed here; the
// texts below are only returned.
command command_of(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // Within one argument the help spellings are tried before the version, but an earlier argument
    // wins over a later one: "--version --help" gives version.
    for (const char* help : {"--help", "-h", "/?"})
      if (strcmp(argv[i], help) == 0) return command::help;
    if (strcmp(argv[i], "--version") == 0) return command::version;
  }
  // Must come before the comparisons below: with no arguments argv[1] is a null pointer, which
  // strcmp may not be given.
  if (argc < 2) return command::convert;
  if (strcmp(argv[1], "-r") == 0) return command::restore;
  if (strcmp(argv[1], "--make-list") == 0) return command::make_list;
  if (strcmp(argv[1], "--status") == 0) return command::status;
  // A first argument that matches no option ends here too, without an error being reported.
  return command::convert;
}

const char* usage_text() {
  // Adjacent literals join into one string with static storage, so each line carries its own \n
  // and the caller must not free the result.
  return "Usage: kelvor [-r]\n"
         "\n"
         "kelvor halves the red and the green of every pixel (blue is kept) of the PNG\n"
         "and BMP images named in kelvor.lst, the list in the current directory: one\n"
         "path a line, relative to that directory. Run it from the folder that holds\n"
         "the list and the data tree.\n"
         "\n"
         "Before it changes an image, kelvor copies it into the folder backup/ (for\n"
         "data/images/a.png, to backup/data/images/a.png). An image with a backup\n"
         "copy counts as converted and is never converted again.\n"
         "\n"
         "  kelvor             convert every listed image not converted yet\n"
         "  kelvor -r          put every converted image back from its backup copy\n"
         "  kelvor --status    say where each listed image stands; change nothing\n"
         "  kelvor --make-list [FOLDER...]\n"
         "                     write kelvor.lst, listing every PNG and BMP image under\n"
         "                     data (or the folders given), never one under backup/;\n"
         "                     an existing kelvor.lst is never replaced\n"
         "  kelvor --help      show this text (also -h and /?) and do nothing else\n"
         "  kelvor --version   show the version and do nothing else\n"
         "\n"
         "KELVOR_JOBS=N in the environment treats N files at once (by default one for\n"
         "each core; KELVOR_JOBS=1 treats them one after the other).\n"
         "\n"
         "More in the manual page (man kelvor) and the README (README.md with the\n"
         "source; README.txt beside kelvor.exe on Windows).\n";
}

// KELVOR_VERSION has to expand to a string literal, as it is joined to its neighbours at compile
// time.
const char* version_line() { return "kelvor " KELVOR_VERSION "\n"; }
