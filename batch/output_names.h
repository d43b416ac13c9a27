// Where each input's output goes in a run over many inputs. Names only: nothing here touches
// the file system.
#pragma once

#include <string>

// Whether c stands between the parts of a path: / everywhere, \ on Windows too.
bool is_path_separator(char c);

// FOLDER/NAME, with no second separator when FOLDER ends in one; NAME alone for no folder.
std::string path_below(const std::string& folder, const std::string& name);

// Where the last part of a path starts: after its last separator, or after a Windows drive
// ("C:*.img").
size_t last_part_start(const std::string& path);

// A file name without its last extension: "fig.img" -> "fig", "a.b.c" -> "a.b"; a name
// whose only dot leads it (".profile") or that has none stays as it is.
std::string without_extension(const std::string& name);

// The output's path without its extension, or empty with *problem set when the input can't
// have one:
//   flat:   FOLDER/NAME, NAME the input's file name without its last extension;
//   mirror: FOLDER/PATH, PATH the input's path as given without its last extension, a
//           leading ./ dropped, an absolute path placed under FOLDER the same way. A path
//           with a .. part is refused: its output could land outside FOLDER.
// With keep_extension the last extension stays ("fig.img" -> "fig.img"): no two inputs of
// one folder then share an output.
std::string flat_output_base(const std::string& folder, const std::string& input,
                             std::string* problem, bool keep_extension = false);
std::string mirror_output_base(const std::string& folder, const std::string& input,
                               std::string* problem, bool keep_extension = false);

// Whether a path has a ".." part, which a mirror can't place below its folder.
bool has_parent_part(const std::string& path);

// The names an output takes: complete, or from an input that ended early; the extension
// "pnm" or "png".
inline std::string complete_output_name(const std::string& base, const char* extension) {
    return base + "." + extension;
}
inline std::string truncated_output_name(const std::string& base, const char* extension) {
    return base + ".truncated." + extension;
}
