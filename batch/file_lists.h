// The FILEs of a run taken from a list (--files-from, --files0-from) instead of the command
// line: a name a line, or a name ended by each NUL as find -print0 makes them (the only way
// to list every name a system allows, newlines included). A name from a list is never an
// option, however it begins.
#pragma once

#include <string>
#include <vector>

// Reads the list whole ("-": standard input); fatal, naming it, when it can't be read. An
// empty name (a blank line, two NULs in a row) is said and left out; *empty_names counts them.
std::vector<std::string> read_file_list(const std::string& list, char separator,
                                        size_t* empty_names);
