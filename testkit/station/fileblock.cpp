// qelmarn-station: the data file header and the claim of a station number.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/station/station.h"

namespace qelmarn::station {

DataHeader DecodeDataHeader(const uint8_t* b) {
  DataHeader h;
  h.firstDeleted = isam::Get32(b);
  h.deletedCount = isam::Get32(b + 4);
  h.slotCount = isam::Get32(b + 8);
  h.recLen = isam::Get32(b + 12);
  h.keyCount = static_cast<int8_t>(b[16]);
  h.indexState = b[20];
  return h;
}

Outcome ReadDataHeader(int fd, const std::string& path, DataHeader* header) {
  uint8_t b[kDataHeaderSize];
  QELMARN_RETURN_IF_ENDED(ReadExactly(fd, b, sizeof b, 0, "the header of " + path));
  *header = DecodeDataHeader(b);
  return {};
}

// The data header read again under the locks of a change. The slot size and
// every lock offset follow from the key count read at the open.
Outcome RereadDataHeader(Station& st) {
  DataHeader h;
  QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &h));
  if (h.keyCount != st.header.keyCount)
    return Fail(st.datPath + " now declares " + std::to_string(h.keyCount) + " keys, not " +
                std::to_string(st.header.keyCount) + " as at the open");
  st.header = h;
  return {};
}

namespace {

// The station number byte of s, one attempt; *claimed tells whether it was had.
Outcome ClaimNumber(Station& st, int s, bool* claimed) {
  LockResult r = LockResult::kRefused;
  QELMARN_RETURN_IF_ENDED(TryLock(st.dia, StationNumberByte(s), 1, &r));
  *claimed = r == LockResult::kGranted;
  if (*claimed) st.numbers.push_back(static_cast<uint16_t>(s));
  return {};
}

}  // namespace

Outcome ClaimStation(Station& st, const Options& o) {
  bool claimed = false;
  if (o.station != 0) {
    QELMARN_RETURN_IF_ENDED(ClaimNumber(st, o.station, &claimed));
    if (!claimed) return Refused("station number " + std::to_string(o.station) + " is taken");
    st.S = static_cast<uint16_t>(o.station);
    Say("station " + std::to_string(st.S));
    return {};
  }
  if (o.allNumbers) {
    for (int s = 1; s <= kMaxStations; ++s) QELMARN_RETURN_IF_ENDED(ClaimNumber(st, s, &claimed));
    if (st.numbers.empty()) return Refused("no free station number among 250");
    st.S = st.numbers.front();
    Say("station " + std::to_string(st.S));
    Say("numbers " + std::to_string(st.numbers.size()));
    return {};
  }
  // Like a station's open: a random start, then downwards, each number once.
  std::mt19937 rng(static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(::getpid()));
  int s0 = 1 + static_cast<int>(rng() % kMaxStations);
  int s = s0;
  do {
    QELMARN_RETURN_IF_ENDED(ClaimNumber(st, s, &claimed));
    if (claimed) {
      st.S = static_cast<uint16_t>(s);
      Say("station " + std::to_string(st.S));
      return {};
    }
    s = s - 1 == 0 ? kMaxStations : s - 1;
  } while (s != s0);
  return Refused("no free station number among 250");
}

}  // namespace qelmarn::station
