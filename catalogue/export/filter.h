// The filters of the exports: which catalogue records an export (or a web
// page) shows, and the stretch of key 1 or key 2 that holds every record a
// filter can pass, so that a walk need not read the whole index.
//
// A record passes when it passes every filter that is set:
//   area      its area number lies in [areaFirst, areaLast]
//   name      its file name begins with the prefix, both upper-cased as the
//             program's search by name does (a to z and the umlauts)
//   since     its file date is on or after the day; until: on or before it
//             (a record without a file date passes neither)
//   uploader  its uploader's name equals the text, ignoring case and blanks
//             at the end
//   text      every word occurs, ignoring case, in the file name, the
//             uploader or the description
// The record state is not a filter: a walk decides what it does with
// records that are not in use.
//
// Filter texts are held in code page 437; Set* take them as the user typed
// them, in UTF-8, and fail on text that code page 437 cannot hold. Matching
// allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::exporting {

// YYYY-MM-DD, a real Gregorian date (any year 0001..9999): its day number
// counted from 1 January 1900 (negative before it, above 65534 after 5 June
// 2079, so such a date is a valid bound that no record reaches).
bool ParseIsoDate(std::string_view text, int32_t* dayNumber);

class RecordFilter {
 public:
  // "N" or "N-M" with 0 <= N <= M <= 65535.
  bool SetArea(std::string_view text);
  void SetArea(uint16_t first, uint16_t last);
  bool SetNamePrefix(std::string_view utf8);
  bool SetSince(std::string_view isoDate);
  // A file date on or after the day as well as any since already set (a
  // NEWFILES list's first day beside a --since).
  void RequireSince(int32_t dayNumber);
  bool SetUntil(std::string_view isoDate);
  bool SetUploader(std::string_view utf8);
  // Words separated by blanks; empty text sets no filter.
  bool SetText(std::string_view utf8);

  bool HasArea() const { return hasArea_; }
  uint16_t AreaFirst() const { return areaFirst_; }
  uint16_t AreaLast() const { return areaLast_; }
  // Upper-cased, code page 437; empty when not set.
  const std::string& NamePrefix() const { return namePrefix_; }
  bool Empty() const;

  bool Matches(const catalogue::FileRecord& rec) const;

 private:
  bool hasArea_ = false;
  uint16_t areaFirst_ = 0, areaLast_ = 65535;
  std::string namePrefix_;
  bool hasSince_ = false, hasUntil_ = false;
  int32_t since_ = 0, until_ = 0;
  bool hasUploader_ = false;
  std::string uploader_;  // upper-cased, no blanks at the end
  std::vector<std::string> words_;  // upper-cased
};

// The stretch of one key's index that holds every entry whose record can
// pass the filter, for keys 1 and 2 whose layout is known (BuildKey); any
// other key, and a filter that the key cannot serve, give the whole index.
// A walk starts with FindKeyAtLeast(First()) (or at the first entry when
// Whole()) and stops at the first entry for which Contains is false; each
// record it reads must still pass Matches.
class KeyRange {
 public:
  static KeyRange For(const RecordFilter& filter, int keyNr);

  bool Whole() const { return whole_; }
  const isam::KeyString& First() const { return first_; }
  // False once the walk has passed the end of the stretch.
  bool Contains(const isam::KeyString& key) const;
  // The smallest key after the stretch, where a walk backwards from its end
  // starts (LocateKeyEntry with it, RecordRef 0 and direction -1); false
  // when the stretch runs to the end of the index. The stretch is exactly
  // the keys from First() up to, not including, this one.
  bool Past(isam::KeyString* key) const;

 private:
  bool whole_ = true;
  isam::KeyString first_;
  int prefixBits_ = 0;   // the key's first bits that must equal first_'s
  int lastArea_ = -1;    // key 2: the area in the first two bytes at most this
};

}  // namespace qelmarn::exporting
