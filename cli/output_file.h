// An output file that is either written whole or not at all: the bytes go
// to a temporary file in the same directory, which is renamed over the
// file's name only when everything was written and forced to disk. Until
// then a failure, an exit of the process or a termination signal that the
// tool turns into an exit removes the temporary file, so a failed export
// never leaves half a file, and an earlier file of the same name stays as it
// was.
#pragma once

#include <string>

namespace qelmarn::cli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the temporary file beside path (relative paths are taken from the
  // current directory now, so a later chdir does not move the output).
  // The finished file gets the mode a newly created file would get.
  bool Create(const std::string& path, std::string* error);
  int fd() const { return fd_; }
  const std::string& TemporaryPath() const { return temp_; }
  const std::string& Path() const { return path_; }

  // Forces the temporary file to disk, closes it and renames it to the
  // file's name. On failure the temporary file is removed.
  bool Commit(std::string* error);
  // Closes and removes the temporary file (nothing once committed).
  void Abandon();

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

}  // namespace qelmarn::cli
