// The word index of the web catalogue: for every folded word (web/words.h)
// of the files' names, uploaders and descriptions, the files that hold it,
// made by one walk of key 1 and kept in memory, compact:
//
//   files     in key 1 order: RecordRef, the key's 9 bytes, area, file date
//   words     sorted, their bytes one after the other with offsets
//   postings  per word the positions (in the files' order) of the files
//             holding it, ascending, as varint-coded gaps
//
// A query word stands for the stretch of sorted words it begins; the files
// holding any of them are its files. The index answers which files may
// match, in name order from a position; whether one does is decided by its
// record as it is now (the caller reads it under the read lock), since the
// catalogue goes on changing after the walk. An index, once made, is never
// changed: the web catalogue makes a new one and swaps it in, so readers
// share it without a lock.
//
// An index lives in one flat image (Image()): a header with the place and
// length of every table, the tables one after the other at 8-byte
// boundaries. The builder makes the image; one server worker writes it to
// a file that every worker maps read-only (web/catalogue.h). Open takes an
// image from anywhere and checks it before use: every table within the
// image and of the length the header's counts give, the offsets ascending
// and ending at their table's end, the words sorted, every position below
// the file count. A posting that points past the files is passed over.
//
// The same walk keeps what the pages over the whole catalogue show: the
// files ranked newest, largest and most downloaded first (equal values in
// key 1 order; a file without a date is not among the newest), the files
// and bytes of every area and the files of every year of their file date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::web {

class SearchIndex {
 public:
  // Collects the files in key 1 order, then makes the index.
  class Builder {
   public:
    Builder();
    ~Builder();
    // The next entry of key 1 (entries must come in key order).
    void Add(isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec);
    std::shared_ptr<const SearchIndex> Finish();

   private:
    struct Tables;
    std::unique_ptr<Tables> t_;
    struct Word {
      std::vector<uint8_t> postings;
      uint32_t last = 0;
      uint32_t count = 0;
    };
    std::unordered_map<std::string, Word> words_;
    std::vector<std::string> scratch_;
  };

  // The index in the image bytes, which owner keeps in place for as long
  // as the index lives; null (with the reason in *error) when the image is
  // not a whole, sound index.
  static std::shared_ptr<const SearchIndex> Open(std::shared_ptr<const void> owner, std::span<const uint8_t> image,
                                                 std::string* error);
  // The image the index reads from.
  std::span<const uint8_t> Image() const { return image_; }

  size_t FileCount() const { return refs_.size(); }
  isam::RecordRef RefAt(size_t i) const { return refs_[i]; }
  isam::KeyString KeyAt(size_t i) const;
  uint16_t AreaAt(size_t i) const { return areas_[i]; }
  catalogue::DayNumber DateAt(size_t i) const { return dates_[i]; }
  int32_t SizeAt(size_t i) const { return sizes_[i]; }
  uint16_t DownloadsAt(size_t i) const { return downloads_[i]; }
  size_t WordCount() const { return wordStart_.empty() ? 0 : wordStart_.size() - 1; }
  // Bytes the index holds (its arrays), for the benchmarks' account.
  size_t MemoryBytes() const;

  // The first position whose entry comes after (key, ref) in key 1 order
  // (FileCount() when none).
  size_t PositionAfter(const isam::KeyString& key, isam::RecordRef ref) const;

  // The positions of the files that hold a word beginning with each of the
  // query words, ascending. Words whose files are many compared to those
  // already found are not looked up (the records decide them); a query word
  // that begins no word gives none.
  std::vector<uint32_t> Candidates(const std::vector<std::string>& queryWords) const;

  enum class Rank { kDate, kSize, kDownloads };
  // The positions in the rank's order, best first.
  std::span<const uint32_t> Ranked(Rank r) const;
  // The value the rank orders by at position i.
  int64_t RankValue(Rank r, size_t i) const;
  // How many of Ranked(r) come before or at the file (value, key, ref).
  size_t RankedAfter(Rank r, int64_t value, const isam::KeyString& key, isam::RecordRef ref) const;

  struct AreaCount {
    uint16_t area = 0;
    uint64_t files = 0;
    int64_t bytes = 0;
  };
  // Every area that holds a file, ascending.
  const std::vector<AreaCount>& Areas() const { return areaCounts_; }
  // Files by the year of their file date, ascending; files without a date
  // are not counted.
  const std::vector<std::pair<int, uint64_t>>& Years() const { return yearCounts_; }

 private:
  SearchIndex() = default;
  std::string_view WordAt(size_t w) const;
  // The stretch [first, last) of sorted words that begin with prefix.
  void WordsBeginning(std::string_view prefix, size_t* first, size_t* last) const;
  template <typename Visit>
  void ForEachPosting(size_t w, Visit&& visit) const;

  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> image_;
  std::span<const uint32_t> refs_;
  std::span<const uint8_t> keys_;  // kNameKeyLength bytes a file
  std::span<const uint16_t> areas_;
  std::span<const catalogue::DayNumber> dates_;
  std::span<const int32_t> sizes_;
  std::span<const uint16_t> downloads_;
  std::span<const uint32_t> byDate_, bySize_, byDownloads_;
  std::vector<AreaCount> areaCounts_;
  std::vector<std::pair<int, uint64_t>> yearCounts_;
  std::string_view wordBytes_;
  std::span<const uint32_t> wordStart_;      // WordCount() + 1 offsets into wordBytes_
  std::span<const uint64_t> postingStart_;   // WordCount() + 1 offsets into postings_
  std::span<const uint64_t> postingsBefore_;  // WordCount() + 1: postings of the words before
  std::span<const uint8_t> postings_;
};

}  // namespace qelmarn::web
