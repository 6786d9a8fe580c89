// The sysop's statistics of a catalogue, gathered in one walk of key 1:
// totals, one line per area, the most downloaded files and the duplicate
// names, as an aligned text or one JSON document.
//
// Only records in use (state 0) count; an index entry of a record not in use
// is counted apart. Memory grows with the number of areas and the length of
// the top list, not with the records, except for the duplicates found:
// equal names (ignoring case) have equal keys in key 1, so a name's records
// are neighbours in the walk and only the current run of equal keys is held.
//
// JSON document (keys in this order):
//   records_used, records_deleted    the data file's counts
//   files                            records in use listed by key 1
//   entries_not_in_use               key 1 entries whose record is not in use
//   bytes, downloads                 sums over the files
//   offline, on_cdrom, password_required   files with that flag
//   areas: [{area, files, bytes, downloads, newest_file_date (YYYY-MM-DD or
//            null), never_downloaded}]       ascending by area
//   top_downloads: [file objects as the jsonl export writes them]
//            most downloads first, equal counts in name order
//   duplicate_names: [{name, records: [ref...], same_size: [{size,
//            records: [ref...]}]}]           in name order; same_size lists
//            the sizes that two or more of the name's records share
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::exporting {

class CatalogueReport {
 public:
  explicit CatalogueReport(uint32_t top = 10);

  void SetRecordCounts(int32_t used, int32_t deleted);
  // Every entry of key 1, in key order.
  void Add(isam::RecordRef ref, const isam::KeyString& key1, const catalogue::FileRecord& rec);
  // After the last entry.
  void Finish();

  void AppendText(std::string& out, const std::string& title) const;
  void AppendJson(std::string& out) const;

  struct AreaStats {
    int64_t files = 0, bytes = 0, downloads = 0, neverDownloaded = 0;
    int32_t newest = -1;  // day number, -1 none
  };
  struct Duplicate {
    std::string name;  // as in the first record, code page 437
    std::vector<isam::RecordRef> refs;
    std::vector<std::pair<int32_t, std::vector<isam::RecordRef>>> sameSize;
  };
  struct TopEntry {
    uint16_t downloads;
    uint32_t seq;
    isam::RecordRef ref;
    catalogue::FileRecord rec;
  };

  int64_t Files() const { return files_; }
  const std::map<uint16_t, AreaStats>& Areas() const { return areas_; }
  const std::vector<Duplicate>& Duplicates() const { return duplicates_; }
  const std::vector<TopEntry>& Top() const { return top_; }

 private:
  void EndRun();

  uint32_t topN_;
  int32_t used_ = 0, deleted_ = 0;
  int64_t files_ = 0, notInUse_ = 0, bytes_ = 0, downloads_ = 0;
  int64_t offline_ = 0, onCdRom_ = 0, password_ = 0;
  std::map<uint16_t, AreaStats> areas_;
  std::vector<TopEntry> top_;  // a heap while adding, sorted after Finish
  uint32_t seq_ = 0;
  std::vector<Duplicate> duplicates_;
  // The current run of equal keys: upper-cased name, name, size, ref.
  struct RunEntry {
    std::string upper, name;
    int32_t size;
    isam::RecordRef ref;
  };
  isam::KeyString runKey_;
  std::vector<RunEntry> run_;
};

}  // namespace qelmarn::exporting
