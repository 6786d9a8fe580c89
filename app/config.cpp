// Vazizare.dat as this program reads it:
//
//   offset 0     95 bytes          not used
//   offset 95    length byte + up to 255 characters: the directory of the
//                file database; only its first 67 characters are used
//   after it     up to offset 5367 not used
//
// At most the first 5368 bytes (44 blocks of 122) are read into a buffer
// that is zero before the read, so bytes the file does not supply read as 0.
#include "app/config.h"

#include <cstdint>
#include <cstring>

#include "platform/files/dos.h"

namespace qelmarn::app {

namespace {

constexpr uint32_t kConfigBytes = 5368;
constexpr size_t kDirectoryOffset = 95;
constexpr size_t kMaxDirectory = 67;

int gShareModeKind = 2;

}  // namespace

void SetShareMode(int kind) { gShareModeKind = kind; }

std::string ReadVazizareConfig() {
  static uint8_t buffer[kConfigBytes];
  std::memset(buffer, 0, sizeof buffer);
  SetShareMode(3);
  platform::DosHandle h = platform::kNoHandle;
  int e = platform::DosOpen("vazizare.DAT",
                            gShareModeKind == 3 ? platform::DosAccess::kReadOnly : platform::DosAccess::kReadWrite, &h);
  SetShareMode(2);
  if (e == platform::kDosOk) {
    uint32_t total = 0;
    // A read may stop short of the whole request; what it gave stands.
    while (total < kConfigBytes) {
      uint32_t done = 0;
      if (platform::DosRead(h, buffer + total, kConfigBytes - total, &done) != platform::kDosOk || done == 0) break;
      total += done;
    }
    platform::DosClose(h);
  }
  size_t len = buffer[kDirectoryOffset];
  if (len > kMaxDirectory) len = kMaxDirectory;
  return std::string(reinterpret_cast<const char*>(buffer + kDirectoryOffset + 1), len);
}

}  // namespace qelmarn::app
