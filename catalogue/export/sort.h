// The sorts of the exports. A walk in key order hands every record that
// passed its filters to a RecordSorter, which keeps only a sort value and the
// record's reference (24 bytes a record, or a record of the --limit best when
// a limit is given), never the record; the caller then reads the records
// again by reference in the sorted order.
//
// Orders: key (the walk's own), name (upper-cased file name), area (area,
// then name), date (file date, a record without one before every date),
// downloads, size. Records of equal value stay in the walk's order, also in
// a reversed sort; a reversed key sort is the walk's order backwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::exporting {

enum class SortField { kKey, kName, kArea, kDate, kDownloads, kSize };
// "key", "name", "area", "date", "downloads", "size".
bool ParseSortField(std::string_view name, SortField* out);

struct SortEntry {
  uint8_t value[14];  // compared as bytes, most significant first
  isam::RecordRef ref;
  uint32_t seq;  // position in the walk
};

class RecordSorter {
 public:
  // limit 0: keep every record.
  RecordSorter(SortField field, bool reverse, uint32_t limit = 0);

  void Add(const catalogue::FileRecord& rec, isam::RecordRef ref);
  // The kept entries, best first. Ends adding.
  const std::vector<SortEntry>& Sorted();

  // Whether a sorts before b in this order.
  bool Before(const SortEntry& a, const SortEntry& b) const;

 private:
  SortField field_;
  bool reverse_;
  uint32_t limit_;
  uint32_t seq_ = 0;
  bool sorted_ = false;
  std::vector<SortEntry> entries_;  // a heap (worst on top) while a limit applies
};

}  // namespace qelmarn::exporting
