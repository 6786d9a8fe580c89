// DIA files as the BBS leaves them beside a fileblock: fresh (the marker
// byte alone), clean for a number of keys and station slots, or carrying a
// save log. SaveLogBuilder lets a test append log records one by one, sound
// or damaged, and take the bytes or write the file. The bytes they are made
// of: docs/FORMAT.md, "The DIA file" and "The save log".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/mkdb/writer.h"

namespace qelmarn::mkdb {

constexpr int kMsNetStations = 250;
constexpr uint16_t kLogHeaderWord = 1000;
constexpr uint16_t kLogEndWord = 2000;
constexpr int32_t kNoFreeLink = -2;

// Slot size B of a fileblock with n keys: enough bytes for n + 2 bits.
constexpr int DiaSlotSize(int keyCount) { return (keyCount + 1) / 8 + 1; }
// The largest slot: n = 10 keys need 12 bits.
constexpr int kMaxSlotSize = 2;

// The places of the station area as every station uses them, stated here
// apart from the engine's own: the station tool and the tests take them from
// here, so that a wrong place in the engine shows instead of being agreed
// with.
// The word at offset 1 of a DIA file that carries no save log.
constexpr uint16_t kCleanMark = 2000;
// The open lock: held while a station opens the fileblock.
constexpr int64_t kOpenLockByte = 3;
// Station s's slot (s = 0..MaxStations; slot 0 belongs to no station), held
// locked by station s while it reads the fileblock.
constexpr int64_t StationSlotOffset(int slotSize, int s) { return 3 + int64_t{s} * slotSize; }
// The byte whose lock is station s's claim on its number, far beyond the
// file's end.
constexpr int64_t StationNumberByte(int s) { return int64_t{2147483647} - s; }
// Length of a clean DIA file: 3 + (MaxStations + 1) * B.
constexpr int64_t CleanDiaLength(int keyCount, int maxStations) {
  return 3 + int64_t{maxStations + 1} * DiaSlotSize(keyCount);
}

std::string FreshDiaBytes(uint8_t marker = 0);
// Marker, 2000, and every station slot filled with slotFill.
std::string CleanDiaBytes(int keyCount, int maxStations = kMsNetStations, uint8_t marker = 0,
                          uint8_t slotFill = 0);

// The 26-byte image a header record carries for the data file (d = 0): the
// first four 32-bit header fields, then the low byte of the key count.
std::array<uint8_t, kKeyHeaderSize> DataHeaderLogImage(const DataHeaderImage& h);

class SaveLogBuilder {
 public:
  explicit SaveLogBuilder(uint8_t marker = 0);

  // A page record for key keyNr of length keyLength; the record word is the
  // number of items. Nothing is checked: a bad key number or an item count
  // outside 1..62 is written as given.
  SaveLogBuilder& AddPage(int keyNr, int keyLength, isam::PageRef page, isam::PageRef leftChild,
                          const std::vector<PageItem>& items);
  // A page record with a record word and packed item bytes of the caller's
  // choice.
  SaveLogBuilder& AddRawPage(uint16_t recordWord, uint16_t keyNr, std::string_view packedItems,
                             isam::PageRef page, isam::PageRef leftChild);
  // A page record for every page of every key in the layout, each with the
  // image it has in index (the index file's bytes): a log whose replay
  // leaves the index as it is.
  SaveLogBuilder& AddEveryPage(const IndexLayout& layout, std::string_view index);
  SaveLogBuilder& AddKeyHeader(int keyNr, const KeyHeaderImage& h, int32_t freeLink = kNoFreeLink);
  SaveLogBuilder& AddDataHeader(const DataHeaderImage& h, int32_t freeLink = kNoFreeLink);
  SaveLogBuilder& AddRawHeader(uint16_t descriptor, const std::array<uint8_t, kKeyHeaderSize>& image,
                               int32_t freeLink);
  SaveLogBuilder& AddEnd();
  // A lone record word, e.g. an unknown one (0, 63, 999).
  SaveLogBuilder& AddWord(uint16_t word);
  SaveLogBuilder& AddBytes(std::string_view bytes);
  // Drops the last n bytes (a cut-off last record).
  SaveLogBuilder& CutLast(size_t n);

  // Offsets in the file at which each record (or lone word) starts.
  const std::vector<size_t>& RecordStarts() const { return starts_; }
  // The whole DIA file: marker byte, then the records.
  const std::string& Bytes() const { return bytes_; }
  bool WriteTo(const std::string& path, std::string* error) const;

 private:
  std::string bytes_;
  std::vector<size_t> starts_;
};

}  // namespace qelmarn::mkdb
