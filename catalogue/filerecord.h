// FileRecord: the BBS's record of one downloadable file, as it lies in a slot
// of the allfiles data file, with the two keys the index lists it under, the
// day numbers of its dates and the way a date is shown.
//
// The record's layout and its keys: docs/FORMAT.md, "The allfiles record"
// (FileRecordField below names the offsets). Strings are a length byte
// followed by code page 437 characters. A length byte above its field's
// maximum is read as the maximum, so a damaged length never reaches into the
// next field.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "isam/keystring.h"

namespace qelmarn::catalogue {

// The application's record buffers hold this many bytes; a longer record is
// read cut to it.
constexpr int kRecordBufferSize = 2339;
// The record bytes this layout gives a meaning to.
constexpr int kFileRecordFieldsEnd = 145;

// Days since 1 January 1900 (Gregorian); 65535 = no date.
using DayNumber = uint16_t;
constexpr DayNumber kNoDate = 65535;

enum FileFlag : uint8_t {
  kFlagPasswordRequired = 8,
  kFlagOnCdRom = 32,
  kFlagOffline = 64,
};

// Byte offsets and maximum lengths of the record's fields.
struct FileRecordField {
  static constexpr int kState = 0;
  static constexpr int kSize = 4;
  static constexpr int kName = 8;
  static constexpr int kNameMax = 12;
  static constexpr int kPassword = 21;
  static constexpr int kPasswordMax = 14;
  static constexpr int kFileDate = 36;
  static constexpr int kLastAccessed = 42;
  static constexpr int kUploader = 48;
  static constexpr int kUploaderMax = 25;
  static constexpr int kDescription = 74;
  static constexpr int kDescriptionMax = 62;
  static constexpr int kFlags = 137;
  static constexpr int kDownloads = 139;
  static constexpr int kArea = 143;
};

// One record in a buffer of the application's size. Zero-filled when made, so
// a record read shorter than the buffer has zero bytes after its end.
struct FileRecord {
  uint8_t bytes[kRecordBufferSize] = {};

  int32_t State() const;
  int32_t Size() const;
  std::string Name() const;
  std::string Password() const;
  DayNumber FileDate() const;
  DayNumber LastAccessed() const;
  std::string Uploader() const;
  std::string Description() const;
  uint8_t Flags() const;
  // True when every bit of flag is set in the flags byte.
  bool HasFlag(FileFlag flag) const;
  uint16_t Downloads() const;
  uint16_t Area() const;

  // Setters for the tools that write records. Text longer than the field's
  // maximum is cut to it.
  void SetState(int32_t v);
  void SetSize(int32_t v);
  void SetName(std::string_view s);
  void SetPassword(std::string_view s);
  void SetFileDate(DayNumber d);
  void SetLastAccessed(DayNumber d);
  void SetUploader(std::string_view s);
  void SetDescription(std::string_view s);
  void SetFlags(uint8_t v);
  void SetDownloads(uint16_t v);
  void SetArea(uint16_t v);
};

// The fields of a record that a reader is ever shown: every field but the
// password, decoded once from the record's bytes into 120 bytes of its own
// (a list page keeps one per file shown, not the whole record buffer). The
// texts are the record's code page 437 bytes, a length above the field's
// maximum read as the maximum, as FileRecord reads them.
class FileFields {
 public:
  FileFields() = default;  // the fields of a record of zero bytes
  // From the first kFileRecordFieldsEnd bytes of record (bytes past a
  // shorter span read as zero).
  explicit FileFields(std::span<const uint8_t> record);
  explicit FileFields(const FileRecord& rec) : FileFields(std::span<const uint8_t>(rec.bytes)) {}

  int32_t State() const { return state_; }
  int32_t Size() const { return size_; }
  std::string_view Name() const { return {name_, nameLength_}; }
  DayNumber FileDate() const { return fileDate_; }
  DayNumber LastAccessed() const { return lastAccessed_; }
  std::string_view Uploader() const { return {uploader_, uploaderLength_}; }
  std::string_view Description() const { return {description_, descriptionLength_}; }
  uint8_t Flags() const { return flags_; }
  bool HasFlag(FileFlag flag) const { return (flags_ & flag) == flag; }
  uint16_t Downloads() const { return downloads_; }
  uint16_t Area() const { return area_; }

 private:
  int32_t state_ = 0;
  int32_t size_ = 0;
  DayNumber fileDate_ = 0;
  DayNumber lastAccessed_ = 0;
  uint16_t downloads_ = 0;
  uint16_t area_ = 0;
  uint8_t flags_ = 0;
  uint8_t nameLength_ = 0;
  uint8_t uploaderLength_ = 0;
  uint8_t descriptionLength_ = 0;
  char name_[FileRecordField::kNameMax] = {};
  char uploader_[FileRecordField::kUploaderMax] = {};
  char description_[FileRecordField::kDescriptionMax] = {};
};

// Packs text into exactly n bytes of 6-bit codes, most significant bit first:
// 0x21..0x5F give c - 0x20, a..z give the codes of A..Z, everything else
// (the blank too) gives 0. Unused bits and bytes are 0; text that does not
// fit is dropped, the last character possibly cut in the middle.
std::string PackText6(std::string_view text, int n);

// The 16-bit number high byte first.
std::array<uint8_t, 2> BigEndianWord(uint16_t v);

// Length of key 1 (by file name) and key 2 (by area).
constexpr int kNameKeyLength = 9;
constexpr int kAreaKeyLength = 11;

// Key 1: PackText6 of the file name cut to 12 characters, 9 bytes.
// Key 2: the area number high byte first, then key 1, 11 bytes.
// Any other key number gives the empty key.
isam::KeyString BuildKey(const FileRecord& rec, int keyNr);

struct CalendarDate {
  int day = 0;
  int month = 0;
  int year = 0;
};

// The Gregorian date of a day number; all 0 for 65535.
CalendarDate DayNumberToDate(DayNumber n);
// The day number of a Gregorian date; -1 for no such date and for dates
// outside 1 January 1900 to 5 June 2079.
int32_t DateToDayNumber(int year, int month, int day);

// Fills a picture of at most 20 characters: the first run of m, d and y
// (a run is a sequence of the letter in either case; the run around the first
// lower-case letter is taken, else the one around the first upper-case) takes the month, day and year right-aligned,
// digits that do not fit on the left dropped; left-over positions become "0"
// under a lower-case letter and a blank under an upper-case one. With 65535
// every m, d and y of the picture becomes a blank. "/" is the date separator.
std::string FormatDate(std::string_view picture, DayNumber n);

}  // namespace qelmarn::catalogue
