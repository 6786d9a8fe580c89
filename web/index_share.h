// Where the worker processes of one server meet to share one word index
// (web/search_index.h): a page of shared memory, made by the server's own
// process before the workers start, naming the image of the index in use.
//
// One worker, the index maker, walks the catalogue and writes each index
// it makes into an anonymous memory file, sealed against every change once
// whole; then it names it in the page (its process and descriptor) with
// the next number and closes the one before. The other workers look at the
// number and map the new image read-only through the maker's descriptor,
// checked as SearchIndex::Open checks any image; a worker still reading
// the image before keeps its mapping until its last search ends. So the
// catalogue is walked once per change, not once per worker, the index's
// pages are in memory once, and nothing is left behind when the server
// ends, however it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "web/search_index.h"

namespace qelmarn::web {

class IndexShare {
 public:
  // Makes the shared page; null with the reason in *error.
  static IndexShare* Create(std::string* error);

  // The number of the image now published; 0 before the first.
  uint64_t Published() const { return published_.load(std::memory_order_acquire); }

  // The maker's part: writes the index's image as the next number and
  // publishes it; the index read back from the file, or null (the reason
  // in *error) when it could not be written.
  std::shared_ptr<const SearchIndex> Publish(const SearchIndex& index, std::string* error);
  // The image published now, mapped read-only and checked, with its
  // number in *n; null (the reason in *error) when there is none, it was
  // replaced while it was being opened, or it is not sound.
  std::shared_ptr<const SearchIndex> Map(uint64_t* n, std::string* error) const;

 private:
  IndexShare() = default;

  std::atomic<uint64_t> published_{0};
  std::atomic<int> makerPid_{0};
  std::atomic<int> makerFd_{-1};
};

}  // namespace qelmarn::web
