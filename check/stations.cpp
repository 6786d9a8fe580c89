// The station survey: lock tests, halved down to the ranges that are held.
#include "check/stations.h"

#include <cstring>
#include <functional>

#include "isam/bytes.h"
#include "isam/diafile.h"
#include "isam/engine.h"
#include "isam/stations.h"
#include "platform/files/dos.h"

namespace qelmarn::check {

namespace {

// Calls held(i) for every unit i in [first, first + count) whose bytes
// (test(first unit, units) tells for a run) another open holds a lock on. A
// run that nobody holds costs one test, so a quiet fileblock takes a few.
bool FindHeld(int64_t first, int64_t count, const std::function<int(int64_t, int64_t, bool*)>& test,
              const std::function<void(int64_t)>& held) {
  // An empty run needs no test; a data file with no slots ends here.
  if (count <= 0) return true;
  bool any = false;
  if (test(first, count, &any) != platform::kDosOk) return false;
  if (!any) return true;
  if (count == 1) {
    held(first);
    return true;
  }
  // An odd run splits unevenly, 5 into 2 and 3, and both halves are non-empty because count is at
  // least 2 here.
  const int64_t half = count / 2;
  // The lower half goes first, so held is called in ascending order. With unit 2 of 0..3 held, the
  // tests are 0-3, 0-1, 2-3, 2 and 3. A failed test stops the search, but calls already made to
  // held stand.
  return FindHeld(first, half, test, held) && FindHeld(first + half, count - half, test, held);
}

std::string DosText(int code) { return "DOS error " + std::to_string(code); }

}  // namespace

// *out is cleared first and filled along the way, so after a failed lock test it can hold part of
// a survey; use it when the result is true.
bool SurveyStations(std::string_view name, StationSurvey* out, std::string* error) {
  *out = StationSurvey{};
  const std::string base(name);
  platform::DosHandle dia = platform::kNoHandle, dat = platform::kNoHandle;
  if (int e = platform::DosOpen(base + ".DIA", platform::DosAccess::kReadOnly, &dia); e != platform::kDosOk) {
    *error = base + ".DIA: cannot be opened (" + DosText(e) + ")";
    return false;
  }
  // Closes the handles on every return below. It refers to the variable rather than copying it, so
  // closeDat, made before the data file is opened, still sees the handle that DosOpen stores.
  struct Closer {
    platform::DosHandle& h;
    ~Closer() {
      if (h != platform::kNoHandle) platform::DosClose(h);
    }
  } closeDia{dia}, closeDat{dat};
  if (int e = platform::DosOpen(base + ".DAT", platform::DosAccess::kReadOnly, &dat); e != platform::kDosOk) {
    *error = base + ".DAT: cannot be opened (" + DosText(e) + ")";
    return false;
  }
  uint8_t header[21] = {};
  uint32_t got = 0;
  if (platform::DosSeek(dat, 0) != platform::kDosOk ||
      platform::DosRead(dat, header, sizeof header, &got) != platform::kDosOk || got != sizeof header) {
    *error = base + ".DAT: its header cannot be read";
    return false;
  }
  // The fields used are the slot count at byte 8, the record length at 12 and the key count at 16.
  const int32_t slots = isam::Get32(header + 8);
  const int32_t recLen = isam::Get32(header + 12);
  // Read as signed, so a byte of 128 or more turns negative and is refused below with the counts
  // above 10.
  const int keyCount = static_cast<int8_t>(header[16]);
  if (recLen <= 0 || slots < 0 || keyCount < 0 || keyCount > 10) {
    *error = base + ".DAT: its header is damaged (record length, slot count or key count)";
    return false;
  }
  out->slots = slots;
  // The size of one station's DIA slot depends on the key count, so the header has to be read
  // before the read locks can be tested.
  const uint16_t b = isam::DiaSlotSize(keyCount);
  const int stations = isam::kMsNetStations;
  auto testOn = [](platform::DosHandle h) {
    return [h](int64_t start, int64_t length, bool* held) { return platform::DosTestLock(h, start, length, held); };
  };
  int failed = platform::kDosOk;
  // Keeps the first error code for the message and passes each code through, so it can wrap a test
  // in place.
  auto remember = [&](int e) {
    if (failed == platform::kDosOk) failed = e;
    return e;
  };
  auto diaTest = testOn(dia);
  auto datTest = testOn(dat);

  bool held = false;
  if (remember(platform::DosTestLock(dia, isam::kOpenLockByte, 1, &held)) == platform::kDosOk)
    out->openLockHeld = held;
  // Indexed by station number, so element 0 stays unused.
  std::vector<StationSurvey::Station> seen(static_cast<size_t>(stations) + 1);
  for (int s = 1; s <= stations; ++s) seen[static_cast<size_t>(s)].number = s;
  // Station number bytes: 2147483647 - s, so the run of s = 1..250 starts at
  // the byte of 250.
  const int64_t firstNumberByte = isam::StationNumberByte(static_cast<uint16_t>(stations));
  // Unit i is station 250 - i, because the number bytes run downwards: unit 0 is station 250 and
  // unit 249 is station 1.
  bool ok = FindHeld(
      0, stations,
      [&](int64_t first, int64_t count, bool* h) { return remember(diaTest(firstNumberByte + first, count, h)); },
      [&](int64_t i) { seen[static_cast<size_t>(stations - i)].claimed = true; });
  // The search stands before "&& ok", so it runs even when the one before it failed, and the
  // earlier failure is still kept.
  ok = FindHeld(
           1, stations,
           [&](int64_t first, int64_t count, bool* h) {
             // Slots lie one after another, b bytes each, so a run of count stations is one range
             // of count * b bytes.
             return remember(diaTest(isam::StationSlotOffset(b, static_cast<uint16_t>(first)), count * b, h));
           },
           [&](int64_t s) { seen[static_cast<size_t>(s)].readLockHeld = true; }) &&
       ok;
  // With records of 100 bytes, the run of records 3 and 4 tests 104 bytes from 300, which takes in
  // 300-303 and 400-403. It also covers the bytes between, but a record is reported only after a
  // test of its own 4 bytes.
  ok = FindHeld(
           1, slots,
           [&](int64_t first, int64_t count, bool* h) {
             // The records' 4-byte locks: from record first's to the end of
             // record first + count - 1's.
             return remember(datTest(first * recLen, (count - 1) * recLen + 4, h));
           },
           [&](int64_t r) { out->lockedRecords.push_back(static_cast<int32_t>(r)); }) &&
       ok;
  if (!ok) {
    *error = base + ": a lock test failed (" + DosText(failed) + ")";
    return false;
  }
  // Gathered by number, so the two searches merge into one entry per station, in ascending order.
  for (int s = 1; s <= stations; ++s)
    if (seen[static_cast<size_t>(s)].claimed || seen[static_cast<size_t>(s)].readLockHeld)
      out->stations.push_back(seen[static_cast<size_t>(s)]);
  return true;
}

// The last line counts claimed numbers alone: a station with just its read lock held has its own
// line but is not in that total.
std::string FormatStationSurvey(const StationSurvey& survey) {
  std::string s;
  s += survey.openLockHeld ? "open lock: held (a station is opening the fileblock)\n" : "open lock: free\n";
  for (const StationSurvey::Station& st : survey.stations) {
    s += "station ";
    s += std::to_string(st.number);
    s += ": ";
    s += st.claimed ? "in use" : "number not claimed";
    s += st.readLockHeld ? ", read lock held\n" : ", read lock free\n";
  }
  s += "record locks held:";
  if (survey.lockedRecords.empty()) s += " none";
  for (int32_t r : survey.lockedRecords) {
    s += ' ';
    s += std::to_string(r);
  }
  s += "\n";
  int inUse = 0;
  for (const StationSurvey::Station& st : survey.stations) inUse += st.claimed ? 1 : 0;
  s += std::to_string(inUse);
  s += inUse == 1 ? " station\n" : " stations\n";
  return s;
}

}  // namespace qelmarn::check
