#include "web/index_share.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace qelmarn::web {

namespace {

constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::string Failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The image of the memory file fd, mapped and checked.
std::shared_ptr<const SearchIndex> MapImage(int fd, std::string* error) {
  // Only a file sealed against every change: no other process can cut it
  // short under a mapping or change what was checked.
  if ((fcntl(fd, F_GET_SEALS) & kSeals) != kSeals) {
    *error = "the word index is not a sealed image";
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    *error = "the word index is empty";
    return nullptr;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    *error = Failure("cannot map the word index");
    return nullptr;
  }
  std::shared_ptr<const void> owner(at, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  return SearchIndex::Open(owner, std::span<const uint8_t>(static_cast<const uint8_t*>(at), size), error);
}

}  // namespace

IndexShare* IndexShare::Create(std::string* error) {
  void* page = mmap(nullptr, sizeof(IndexShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *error = Failure("cannot share the word index between the workers");
    return nullptr;
  }
  return new (page) IndexShare;
}

std::shared_ptr<const SearchIndex> IndexShare::Publish(const SearchIndex& index, std::string* error) {
  int fd = memfd_create("qelmarn-web-index", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = Failure("cannot make the word index's image");
    return nullptr;
  }
  const std::span<const uint8_t> image = index.Image();
  size_t done = 0;
  while (done < image.size()) {
    ssize_t w = write(fd, image.data() + done, image.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done != image.size() || fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    *error = Failure("cannot write the word index's image");
    close(fd);
    return nullptr;
  }
  std::shared_ptr<const SearchIndex> mapped = MapImage(fd, error);
  if (!mapped) {
    close(fd);
    return nullptr;
  }
  // The process and descriptor first, the number last: a worker that sees
  // the number unchanged after it opened the descriptor opened this image
  // or a later one.
  const int before = makerPid_.load() == getpid() ? makerFd_.load() : -1;
  makerPid_.store(getpid(), std::memory_order_release);
  makerFd_.store(fd, std::memory_order_release);
  published_.fetch_add(1, std::memory_order_acq_rel);
  if (before >= 0) close(before);  // the workers that map it keep it until they let go
  return mapped;
}

std::shared_ptr<const SearchIndex> IndexShare::Map(uint64_t* n, std::string* error) const {
  const uint64_t number = published_.load(std::memory_order_acquire);
  if (number == 0) {
    *error = "no word index is published yet";
    return nullptr;
  }
  const int pid = makerPid_.load(std::memory_order_acquire), fd = makerFd_.load(std::memory_order_acquire);
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    *error = Failure(("cannot open the word index " + path).c_str());
    return nullptr;
  }
  if (published_.load(std::memory_order_acquire) != number) {
    close(own);
    *error = "the word index was replaced while it was opened";
    return nullptr;
  }
  std::shared_ptr<const SearchIndex> index = MapImage(own, error);
  close(own);
  if (index) *n = number;
  return index;
}

}  // namespace qelmarn::web
