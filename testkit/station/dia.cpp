// qelmarn-station: the DIA file's state, the other stations' slots, the
// change bits ORed into them, and the clean station area a station's open
// writes.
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

Outcome ReadDiaState(const Station& st, DiaState* state) {
  DiaState d;
  QELMARN_RETURN_IF_ENDED(FileSize(st.dia, st.diaPath, &d.length));
  if (d.length >= 3) {
    uint8_t w[2];
    QELMARN_RETURN_IF_ENDED(ReadExactly(st.dia, w, 2, 1, st.diaPath));
    d.hasWord = true;
    d.word = isam::Get16(w);
  }
  *state = d;
  return {};
}

uint16_t BitMask(const std::vector<int>& bits) {
  uint16_t m = 0;
  for (int b : bits) m = static_cast<uint16_t>(m | (1u << b));
  return m;
}

std::string BitListText(uint16_t mask) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (!(mask & (1u << i))) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out.empty() ? "none" : out;
}

Outcome CheckBitsFit(const Station& st, uint16_t mask, const char* option) {
  if (mask >> (8 * st.B))
    return BadUsage(std::string(option) + ": a slot of this fileblock has " + std::to_string(8 * st.B) +
                    " bits (0.." + std::to_string(8 * st.B - 1) + ")");
  return {};
}

// ORs mask into the slots of the stations from..to (1..250), skipping the own
// one. The DIA file must be clean; the caller holds the locks of those slots.
Outcome OrIntoSlots(const Station& st, int from, int to, uint16_t mask) {
  if (from > to) return {};
  int64_t start = st.SlotOffset(from);
  std::vector<uint8_t> area(static_cast<size_t>(to - from + 1) * st.B);
  QELMARN_RETURN_IF_ENDED(ReadExactly(st.dia, area.data(), area.size(), start, "the station area of " + st.diaPath));
  for (int s = from; s <= to; ++s) {
    if (s == st.S) continue;
    uint8_t* slot = &area[static_cast<size_t>(s - from) * st.B];
    for (int i = 0; i < st.B; ++i) slot[i] = static_cast<uint8_t>(slot[i] | (mask >> (8 * i)));
  }
  // Written around the own slot, which belongs to this station alone.
  auto put = [&](int a, int b) -> Outcome {
    if (a > b) return {};
    return WriteAt(st.dia, &area[static_cast<size_t>(a - from) * st.B], static_cast<size_t>(b - a + 1) * st.B,
                   st.SlotOffset(a), "the station area of " + st.diaPath);
  };
  if (st.S >= from && st.S <= to) {
    QELMARN_RETURN_IF_ENDED(put(from, st.S - 1));
    return put(st.S + 1, to);
  }
  return put(from, to);
}

Outcome RequireClean(const Station& st, const char* what) {
  DiaState d;
  QELMARN_RETURN_IF_ENDED(ReadDiaState(st, &d));
  if (!d.Clean(st)) return Fail(st.diaPath + " is not clean (" + d.Name(st) + "): cannot " + what);
  return {};
}


namespace {

// Writes the word 2000 and a station area in which the own slot is zero and
// every other station's slot all ones, and cuts the file to its clean length.
Outcome WriteStationArea(const Station& st) {
  std::string bytes(static_cast<size_t>(st.CleanLength() - 1), '\xFF');
  isam::Put16(reinterpret_cast<uint8_t*>(bytes.data()), kCleanMark);
  // Slot 0 belongs to nobody; written as zeros.
  std::fill_n(bytes.begin() + 2, st.B, '\0');
  std::fill_n(bytes.begin() + 2 + static_cast<ptrdiff_t>(st.S) * st.B, st.B, '\0');
  QELMARN_RETURN_IF_ENDED(WriteAt(st.dia, bytes.data(), bytes.size(), 1, st.diaPath));
  if (::ftruncate(st.dia, st.CleanLength()) != 0) return Fail(Errno("cannot cut " + st.diaPath));
  return {};
}

}  // namespace

// Runs under the open lock, as a station's open does.
Outcome Prepare(const Station& st) {
  DiaState d;
  QELMARN_RETURN_IF_ENDED(ReadDiaState(st, &d));
  bool clean = d.Clean(st);
  // A file of the wrong length whose word at 1 is the end record holds an
  // empty log: making it clean loses nothing.
  if (!clean && d.length != 1 && !(d.hasWord && d.word == kLogEndWord))
    return Fail(st.diaPath + " holds a save log; open the fileblock with the program to replay it");
  if (!clean) {
    LockResult r = LockResult::kRefused;
    QELMARN_RETURN_IF_ENDED(TryLock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B, &r));
    if (r != LockResult::kGranted) return Refused("another station holds its slot in " + st.diaPath);
    QELMARN_RETURN_IF_ENDED(WriteStationArea(st));
    QELMARN_RETURN_IF_ENDED(Unlock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B));
  }
  return {};
}

Outcome PrintArea(const Station& st) {
  DiaState d;
  QELMARN_RETURN_IF_ENDED(ReadDiaState(st, &d));
  Say("length " + std::to_string(d.length));
  Say(std::string("word ") + (d.hasWord ? std::to_string(d.word) : "-"));
  Say(std::string("state ") + d.Name(st));
  // Without the clean mark the bytes after offset 3 are a save log or of
  // another shape, not a station area.
  if (!d.Clean(st)) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(d.length - 3));
  QELMARN_RETURN_IF_ENDED(ReadExactly(st.dia, bytes.data(), bytes.size(), 3, st.diaPath));
  for (int s = 1; s <= kMaxStations; ++s) {
    size_t at = static_cast<size_t>(s) * st.B;
    if (at + st.B > bytes.size()) break;
    if (std::all_of(&bytes[at], &bytes[at] + st.B, [](uint8_t b) { return b == 0; })) continue;
    std::string line = "slot " + std::to_string(s) + ":";
    char hex[4];
    for (int i = 0; i < st.B; ++i) {
      std::snprintf(hex, sizeof hex, " %02x", bytes[at + static_cast<size_t>(i)]);
      line += hex;
    }
    Say(line);
  }
  return {};
}

}  // namespace qelmarn::station
