// The inputs of a run over many files, one at a time, as the walk finds them: only the
// folders being walked are listed, so memory grows with the largest folder, not with the
// number of files.
#pragma once

#include <functional>
#include <string>

struct container_member;

struct walk_entry {
    std::string name;                   // as given, or the folder as given and the path below it
    bool found_in_folder;               // found by walking a folder (-r), not named by the user
    bool in_output_folder = false;      // found below the output folder, which is no input
    container_member* member = nullptr; // a member of a container (-z), read during its visit
};

// Returns false to end the walk.
using walk_visitor = std::function<bool(const walk_entry&)>;
// A folder that could not be read: its name and the system's reason.
using walk_problem = std::function<void(const std::string& folder, const std::string& reason)>;

// Hands out every input in order. A name with * or ? in its last part is expanded here where
// the system's shell doesn't (Windows), the matches handed out as if named; a pattern that
// matches nothing is handed out as it is, so that opening it fails as it would have. With
// recursive, a folder is walked depth first, its files and folders in the bytewise order of
// their names (a folder walked where its name falls: a/b.img before a.b), and every regular
// file in it handed out; links to folders are not followed (no loops), and the files below
// the folder excluded (the output folder) are handed out marked in_output_folder, to be
// looked at, not converted. Matches of a wildcard come in the same order. Without recursive
// a folder is handed out like a file.
void walk_inputs(int count, char* const* inputs, bool recursive, const std::string& excluded,
                 const walk_visitor& visit, const walk_problem& problem);

// Whether a name matches a pattern of * (any run of characters) and ? (one character);
// without regard to case where the system's names have none (Windows).
bool matches_wildcard(const std::string& pattern, const std::string& name);
