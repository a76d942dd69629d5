// What the command line asks for: a run that converts or restores, a list
// to be made, where the listed files stand, or only the usage text or the
// version, which touch nothing.
#pragma once

enum class command { convert, restore, make_list, status, help, version };

/// --help, -h or /? anywhere asks for the usage text, --version for the
/// version (the first of them counts); otherwise a first argument of exactly
/// -r restores, --make-list makes the list (of the folders after it),
/// --status says where the listed files stand, and anything else, or
/// nothing, converts.
command command_of(int argc, const char* const* argv);

/// The usage text that --help prints, lines ending in "\n".
const char* usage_text();

/// "kelvor " and the version, then "\n".
const char* version_line();
