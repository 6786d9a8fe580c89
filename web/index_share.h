// Where the worker processes of one server meet to share one word index
// (web/search_index.h): a page of shared memory, made by the server's own
// process before the workers start, and a private directory (mode 0700)
// that holds the image of the index now in use.
//
// One worker, the index maker, walks the catalogue and writes each index
// it makes as the file index-N (N counts the indexes made), whole before
// it is renamed into place; then it raises the published number to N and
// removes the image before. The other workers look at the published number
// between requests' turns and map the new image read-only, checked as
// SearchIndex::Open checks any image; a worker still reading the image
// before keeps its mapping until its last search ends. So the catalogue is
// walked once per change, not once per worker, and the index's pages are
// in memory once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "web/search_index.h"

namespace qelmarn::web {

class IndexShare {
 public:
  // Makes the shared page and the directory (under TMPDIR, else /tmp);
  // null with the reason in *error.
  static IndexShare* Create(std::string* error);
  // Removes the directory and what it holds (by the process that made it).
  void Remove();

  std::string Directory() const { return dir_; }
  // The number of the image now published; 0 before the first.
  uint64_t Published() const { return published_.load(std::memory_order_acquire); }

  // The maker's part: writes the index's image as the next number and
  // publishes it; the index read back from the file, or null (the reason
  // in *error) when it could not be written.
  std::shared_ptr<const SearchIndex> Publish(const SearchIndex& index, std::string* error);
  // The image published as number n, mapped read-only and checked; null
  // (the reason in *error) when it is gone already or not sound.
  std::shared_ptr<const SearchIndex> Map(uint64_t n, std::string* error) const;

 private:
  IndexShare() = default;
  std::string Path(uint64_t n) const;

  std::atomic<uint64_t> published_{0};
  char dir_[240] = {};
};

}  // namespace qelmarn::web
