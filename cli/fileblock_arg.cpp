// The FILEBLOCK argument of the tools.
#include "cli/fileblock_arg.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files/dos.h"
#include "platform/files/fileserver.h"

namespace qelmarn::cli {

// On success *base is the bare name and the directory is the current one, for the whole process
// with a local path; relative paths used later resolve from there. *base can change on failure
// too.
bool EnterFileBlockDirectory(const std::string& fileblock, std::string* base, std::string* error) {
  *base = fileblock;
  if (platform::IsFileServerPath(fileblock)) {
    std::string server, path;
    int port = 0;
    if (!platform::ParseFileServerUrl(fileblock, &server, &port, &path) || path == "/") {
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
  // A folder is what a sysop names first: the fileblock's files lie in it.
  struct stat st;
  bool trailingSlash = !fileblock.empty() && fileblock.back() == '/';
  // A trailing slash is refused even when nothing exists there. A failed stat is no error, since
  // the name comes without its extension.
  if (trailingSlash || (stat(fileblock.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    std::string dir = fileblock;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    *base = "";
    *error = fileblock + ": a directory; did you mean " + (dir == "/" ? "" : dir) + "/allfiles?";
    return false;
  }
  if (size_t slash = fileblock.rfind('/'); slash != std::string::npos) {
    // For "/allfiles" the part before the slash is empty, so the root is named outright.
    std::string dir = slash == 0 ? "/" : fileblock.substr(0, slash);
    *base = fileblock.substr(slash + 1);
    if (chdir(dir.c_str()) != 0) {
      *error = dir + ": " + std::strerror(errno);
      return false;
    }
  }
  // Names ending in a slash were refused above, so just an empty argument gets here.
  if (base->empty()) {
    *error = fileblock + ": no fileblock name";
    return false;
  }
  return true;
}

bool OnFileServer(const std::string& fileblock) { return platform::IsFileServerPath(fileblock); }

}  // namespace qelmarn::cli
