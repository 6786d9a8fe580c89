// The FILEBLOCK argument of the tools: the host path of a fileblock without
// extension (for example db/allfiles). A tool changes into its directory and
// opens the base name, as the program opens allfiles in its own directory,
// so a path of any length works. An nfs:// FILEBLOCK (a fileblock on an
// NFSv4 server) is not entered: its folder becomes the folder the DOS layer
// starts relative paths from.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/nfsfs.h"

namespace qelmarn::tools {

// Changes into the fileblock's directory; *base receives the name to open.
// False (with *error saying why) when the directory cannot be entered or
// the path names no file.
inline bool EnterFileBlockDirectory(const std::string& fileblock, std::string* base, std::string* error) {
  *base = fileblock;
  if (platform::nfsfs::IsNfsPath(fileblock)) {
    std::string server, path;
    int port = 0;
    if (!platform::nfsfs::ParseUrl(fileblock, &server, &port, &path) || path == "/") {
      *error = fileblock + ": not an nfs://SERVER[:PORT]/EXPORT/PATH of a fileblock";
      return false;
    }
    size_t slash = fileblock.rfind('/');
    *base = fileblock.substr(slash + 1);
    if (base->empty()) {
      *error = fileblock + ": no fileblock name";
      return false;
    }
    platform::SetDosCurrentDirectory(fileblock.substr(0, slash));
    return true;
  }
  if (size_t slash = fileblock.rfind('/'); slash != std::string::npos) {
    std::string dir = slash == 0 ? "/" : fileblock.substr(0, slash);
    *base = fileblock.substr(slash + 1);
    if (chdir(dir.c_str()) != 0) {
      *error = dir + ": " + std::strerror(errno);
      return false;
    }
  }
  if (base->empty()) {
    *error = fileblock + ": no fileblock name";
    return false;
  }
  return true;
}

}  // namespace qelmarn::tools
