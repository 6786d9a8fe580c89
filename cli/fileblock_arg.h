// The FILEBLOCK argument of the tools: the host path of a fileblock without
// extension (for example db/allfiles). A tool changes into its directory and
// opens the base name, as the program opens allfiles in its own directory,
// so a path of any length works. An nfs:// FILEBLOCK (a fileblock on an
// NFSv4 server) is not entered: its folder becomes the folder the DOS layer
// starts relative paths from.
#pragma once

#include <string>

namespace qelmarn::cli {

// Changes into the fileblock's directory; *base receives the name to open.
// False (with *error saying why) when the directory cannot be entered or
// the path names no file. A FILEBLOCK that is a directory (or ends in '/')
// is refused with *base empty, as every mistake of usage, and the hint
// "did you mean DIR/allfiles?".
bool EnterFileBlockDirectory(const std::string& fileblock, std::string* base, std::string* error);

// Whether FILEBLOCK names a fileblock on a file server (nfs://), whose
// every read is a round trip.
bool OnFileServer(const std::string& fileblock);

}  // namespace qelmarn::cli
