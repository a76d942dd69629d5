// What the command line asks for: a run that converts or restores, or only
// the usage text or the version, which touch nothing.
#pragma once

enum class command { convert, restore, help, version };

/// --help, -h or /? anywhere asks for the usage text, --version for the
/// version (the first of them counts); otherwise a first argument of exactly
/// -r restores, and anything else, or nothing, converts.
command command_of(int argc, const char* const* argv);

/// The usage text that --help prints, lines ending in "\n".
const char* usage_text();

/// "kelvor " and the version, then "\n".
const char* version_line();
