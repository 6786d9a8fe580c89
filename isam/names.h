// The names of a fileblock's files. A fileblock is named "DATA" or
// "DATA;INDEX" (blanks ignored); each file's name gets its extension forced
// (.DAT, .IX, .DIA; the program also looks for a .SAV) and is cut to the
// 64 characters a DOS path holds. Part of the engine's public interface.
#pragma once

#include <string>
#include <string_view>

namespace qelmarn::isam {

// Removes every blank.
void RemoveBlanks(std::string& s);
// Of the first 192 characters of s, without blanks: first := those before
// the first ';', rest := those after it; without a ';' both are all of them.
void SplitAtSemicolon(std::string_view s, std::string& first, std::string& rest);
// Whether the last path component has an extension; dot is its 1-based
// position, 0 when there is none.
bool HasExtension(std::string_view name, size_t& dot);
// name with its extension replaced by ext (or ext added), cut to 64
// characters.
std::string ForceExtension(std::string_view name, std::string_view ext);
// The paths of a fileblock's three files as the open forms them from its
// name: DATA.DAT, INDEX.IX (DATA.IX for a name without ';') and DATA.DIA.
struct FileBlockPaths {
  std::string data, index, dia;
};
FileBlockPaths FileBlockPathsOf(std::string_view name);

// Whether a file of this name (cut to 64 characters) exists. A critical
// error of the look leaves its code in the status and gives false.
bool DosFileExists(std::string_view name);

}  // namespace qelmarn::isam
