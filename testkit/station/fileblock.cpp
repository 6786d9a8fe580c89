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

DataHeader ReadDataHeader(int fd, const std::string& path) {
  uint8_t b[kDataHeaderSize];
  ReadExactly(fd, b, sizeof b, 0, "the header of " + path);
  return DecodeDataHeader(b);
}

// The data header read again under the locks of a change. The slot size and
// every lock offset follow from the key count read at the open.
void RereadDataHeader(Station& st) {
  DataHeader h = ReadDataHeader(st.dat, st.datPath);
  if (h.keyCount != st.header.keyCount)
    Fail(st.datPath + " now declares " + std::to_string(h.keyCount) + " keys, not " +
         std::to_string(st.header.keyCount) + " as at the open");
  st.header = h;
}

namespace {

// The station number byte of s, one attempt.
bool ClaimNumber(Station& st, int s) {
  if (TryLock(st.dia, StationNumberByte(s), 1) != LockResult::kGranted)
    return false;
  st.numbers.push_back(static_cast<uint16_t>(s));
  return true;
}

}  // namespace

void ClaimStation(Station& st, const Options& o) {
  if (o.station != 0) {
    if (!ClaimNumber(st, o.station))
      Refused("station number " + std::to_string(o.station) + " is taken");
    st.S = static_cast<uint16_t>(o.station);
    Say("station " + std::to_string(st.S));
    return;
  }
  if (o.allNumbers) {
    for (int s = 1; s <= kMaxStations; ++s) ClaimNumber(st, s);
    if (st.numbers.empty()) Refused("no free station number among 250");
    st.S = st.numbers.front();
    Say("station " + std::to_string(st.S));
    Say("numbers " + std::to_string(st.numbers.size()));
    return;
  }
  // Like a station's open: a random start, then downwards, each number once.
  std::mt19937 rng(static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(::getpid()));
  int s0 = 1 + static_cast<int>(rng() % kMaxStations);
  int s = s0;
  do {
    if (ClaimNumber(st, s)) {
      st.S = static_cast<uint16_t>(s);
      Say("station " + std::to_string(st.S));
      return;
    }
    s = s - 1 == 0 ? kMaxStations : s - 1;
  } while (s != s0);
  Refused("no free station number among 250");
}

}  // namespace qelmarn::station
