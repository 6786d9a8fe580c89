#include "web/index_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qelmarn::web {

IndexShare* IndexShare::Create(std::string* error) {
  void* page = mmap(nullptr, sizeof(IndexShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *error = std::string("cannot share the word index between the workers: ") + std::strerror(errno);
    return nullptr;
  }
  auto* share = new (page) IndexShare;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelmarn-web-XXXXXX";
  if (pattern.size() >= sizeof share->dir_ || !mkdtemp(pattern.data())) {
    *error = "cannot make a directory for the word index in " + std::string(tmp && *tmp ? tmp : "/tmp") + ": " +
             std::strerror(errno);
    munmap(page, sizeof(IndexShare));
    return nullptr;
  }
  std::memcpy(share->dir_, pattern.c_str(), pattern.size() + 1);
  return share;
}

void IndexShare::Remove() {
  if (DIR* d = opendir(dir_)) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "index-", 6) == 0) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  rmdir(dir_);
}

std::string IndexShare::Path(uint64_t n) const { return std::string(dir_) + "/index-" + std::to_string(n); }

std::shared_ptr<const SearchIndex> IndexShare::Publish(const SearchIndex& index, std::string* error) {
  const uint64_t n = published_.load(std::memory_order_acquire) + 1;
  const std::string path = Path(n), part = path + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write the word index to " + part + ": " + std::strerror(errno);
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
  const int writeErrno = errno;
  close(fd);
  if (done != image.size() || rename(part.c_str(), path.c_str()) != 0) {
    *error = "cannot write the word index to " + part + ": " + std::strerror(done != image.size() ? writeErrno : errno);
    unlink(part.c_str());
    return nullptr;
  }
  std::shared_ptr<const SearchIndex> mapped = Map(n, error);
  if (!mapped) {
    unlink(path.c_str());
    return nullptr;
  }
  published_.store(n, std::memory_order_release);
  if (n > 1) unlink(Path(n - 1).c_str());  // the workers that map it keep it until they let go
  return mapped;
}

std::shared_ptr<const SearchIndex> IndexShare::Map(uint64_t n, std::string* error) const {
  const std::string path = Path(n);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the word index " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    *error = "the word index " + path + " is empty";
    close(fd);
    return nullptr;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (at == MAP_FAILED) {
    *error = "cannot map the word index " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::shared_ptr<const void> owner(at, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  std::shared_ptr<const SearchIndex> index =
      SearchIndex::Open(owner, std::span<const uint8_t>(static_cast<const uint8_t*>(at), size), error);
  if (!index) *error = path + ": " + *error;
  return index;
}

}  // namespace qelmarn::web
