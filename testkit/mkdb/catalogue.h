// The BBS's file catalogue as qelmarn-mkdb writes it: the `allfiles`
// fileblock with its four keys, records from a tab-separated file or from a
// seeded random generator, and the BBS configuration file Vazizare.dat that
// names the catalogue's directory.
//
// Keys of allfiles (all four allow duplicates: two files of one name in two
// areas share key 1, and dates and uploaders repeat):
//   1  by file name  9 bytes   PackText6 of the name (BuildKey)
//   2  by area      11 bytes   area high byte first, then key 1 (BuildKey)
//   3  by file date 11 bytes   file date high byte first, then key 1
//   4  by uploader  15 bytes   PackText6 of the uploader's first 20 characters
//
// Catalogue file (UTF-8 text, one record a line, 10 tab-separated columns;
// empty lines and lines starting with "#" are skipped, a CR before the LF is
// dropped):
//   1 area (0..65535)          6 uploader (at most 25 characters)
//   2 file name (at most 12)   7 downloads (0..65535)
//   3 size in bytes (32-bit)   8 flags byte, decimal (8 password required,
//   4 file date mm/dd/yyyy,      32 on CD-ROM, 64 offline)
//     empty for none           9 password (at most 14 characters)
//   5 last-accessed date, ditto 10 description (at most 62 characters)
// Text is converted to code page 437; a character without a code page 437
// form is an error. Inside a text field \t \r \n \\ and \xHH (a raw byte)
// stand for those bytes. Dates run from 01/01/1900 to 06/05/2079.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::mkdb {

// One catalogue entry; text is code page 437.
struct CatalogueEntry {
  uint16_t area = 1;
  std::string name;
  int32_t size = 0;
  catalogue::DayNumber fileDate = catalogue::kNoDate;
  catalogue::DayNumber lastAccessed = catalogue::kNoDate;
  std::string uploader;
  uint16_t downloads = 0;
  uint8_t flags = 0;
  std::string password;
  std::string description;
};

constexpr int kAllfilesKeyCount = 4;
constexpr int kDateKeyLength = 11;
constexpr int kUploaderKeyLength = 15;

catalogue::FileRecord MakeFileRecord(const CatalogueEntry& e);
// Key keyNr (1..4) of a record; the empty key for other numbers.
isam::KeyString AllfilesKey(const catalogue::FileRecord& rec, int keyNr);
// The index shape of key keyNr (1..4).
KeyShape AllfilesKeyShape(int keyNr, int itemsPerPage = kMaxItemsPerPage);

// The day number of a Gregorian date (catalogue/filerecord.h).
using qelmarn::catalogue::DateToDayNumber;
// "mm/dd/yyyy" (one-digit month and day allowed) or "" for no date.
bool ParseCatalogueDate(std::string_view text, catalogue::DayNumber* out);
// A day number as mm/dd/yyyy, "" for no date.
std::string CatalogueDateText(catalogue::DayNumber n);

// UTF-8 to code page 437 with the catalogue's escapes; false (and a message)
// on bad UTF-8, a bad escape or a character code page 437 lacks.
bool CatalogueTextToCp437(std::string_view utf8, std::string* out, std::string* error);

// One line of a catalogue file (without its line end).
bool ParseCatalogueLine(std::string_view line, CatalogueEntry* out, std::string* error);
// A whole catalogue file; errors name the line.
bool ReadCatalogueFile(const std::string& path, std::vector<CatalogueEntry>* out,
                       std::string* error);

// Entries of realistic shape, the same sequence for the same seed on every
// machine: names like ZIPTOOL3.ZIP, areas 1..30, uploaders (a few with
// accented names), descriptions, sizes, dates (a few missing), downloads and
// now and then a flag.
class RandomCatalogue {
 public:
  explicit RandomCatalogue(uint64_t seed);
  CatalogueEntry Next();

 private:
  uint64_t NextBits();
  uint32_t Below(uint32_t n);
  uint64_t state_;
};

struct AllfilesOptions {
  int32_t recordLength = catalogue::kRecordBufferSize;  // the BBS's record length
  int keyCount = kAllfilesKeyCount;          // 0..4: the first keys of the four
  int itemsPerPage = kMaxItemsPerPage;
  int freePagesPerKey = 0;
  int32_t deleted = 0;  // deleted slots spread among the records
  uint64_t seed = 1;    // former content of the deleted slots
};

// Streams the allfiles fileblock: records in the order added, deleted slots
// spread among them (their former content is a random record), the index
// built in memory and written at Finish.
class AllfilesWriter {
 public:
  // recordCount: how many Add calls will follow (to spread the deleted slots).
  bool Open(const std::string& basePath, const AllfilesOptions& options, int64_t recordCount,
            std::string* error);
  void Add(const CatalogueEntry& e);
  bool Finish(FileBlockLayout* layout, std::string* error);

 private:
  void AppendDeletedUpTo(int32_t slot);

  AllfilesOptions options_;
  std::string base_;
  DataFileWriter data_;
  IndexFileWriter index_;
  std::vector<int32_t> deletedSlots_;
  size_t nextDeleted_ = 0;
  RandomCatalogue former_{0};
  bool ok_ = false;
};

bool WriteAllfiles(const std::string& basePath, const AllfilesOptions& options,
                   const std::vector<CatalogueEntry>& entries, FileBlockLayout* layout,
                   std::string* error);

// Vazizare.dat: 5368 bytes, zero but for the database directory as a
// length-prefixed string at offset 95 (code page 437, at most 255 bytes).
constexpr size_t kVazizareSize = 5368;
constexpr size_t kVazizareDirectoryOffset = 95;
std::string VazizareBytes(std::string_view directory);
bool WriteVazizareConfig(const std::string& path, std::string_view directory,
                         std::string* error);

}  // namespace qelmarn::mkdb
