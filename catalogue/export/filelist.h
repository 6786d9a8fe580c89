// The BBS's file lists (ALLFILES, NEWFILES): the catalogue area by area, each
// file on a line with its whole description wrapped onto continuation lines,
// per-area and grand totals, under a title and a generation line.
//
//   TITLE
//   Generated YYYY-MM-DD: N files, B bytes in A areas[, new in the last D days]
//
//   Area NUMBER[: NAME]
//   ==================
//   Name                Size Date      Description
//   NAME.EXT       SIZE mm-dd-yy  description words ...
//                                     more description words
//
//   Area total: N files, B bytes
//
//   Total: N files, B bytes in A areas
//
// Lines end with CR LF. A file's line: the name left-aligned in 12 columns,
// a blank, the size (signed, never cut) right-aligned in 11, a blank, the
// file date mm-dd-yy (8 blanks for none), two blanks and the description
// from column 36. The description's blank runs count as one, its leading
// and trailing blanks go; words that do not fit in W columns go on
// continuation lines (35 blanks, then text), a word longer than W - 35 is
// cut at W - 35 characters and goes on in the next line. Record text is
// written as the code page 437 bytes it is, or as UTF-8; a byte below 32 is
// a blank either way.
//
// The generation line needs the totals before the first area: a caller
// either knows them (the web catalogue's area counts) or spools the body:
//
//   FileListBody body(options);
//   for each record in key 2's order: body.Add(out, rec);   // flush out as it grows
//   body.Finish(out);
//   AppendFileListPreamble(head, options, body.Totals());   // written before the body
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/export/areas.h"
#include "catalogue/export/format.h"
#include "catalogue/filerecord.h"

namespace qelmarn::exporting {

struct TextTable;

constexpr int kFileListMinWidth = 60;
constexpr int kFileListMaxWidth = 200;
constexpr int kFileListDefaultWidth = 79;
// Where a file's description and its continuation lines begin (0-based).
constexpr int kFileListDescriptionColumn = 35;

struct FileListOptions {
  std::string title = "Files";  // UTF-8
  int width = kFileListDefaultWidth;
  ListingEncoding encoding = ListingEncoding::kUtf8;
  const AreaNames* areaNames = nullptr;  // may be null: no names
  int days = 0;                          // > 0: a NEWFILES list of that many days
  catalogue::DayNumber generated = catalogue::kNoDate;  // the day the list is made
};

struct FileListTotals {
  int64_t files = 0;
  int64_t bytes = 0;  // the sum of the sizes, signed
  int64_t areas = 0;
};

// False with *error when the options cannot make a list: a width outside
// 60..200, or (for code page 437 output) a title or area name holding a
// character code page 437 lacks.
bool CheckFileListOptions(const FileListOptions& options, std::string* error);

// The title, the generation line and the empty line after it.
void AppendFileListPreamble(std::string& out, const FileListOptions& options, const FileListTotals& totals);

// The areas and their files, from records given in key 2's order (area
// ascending); an area begins with the first of its records.
class FileListBody {
 public:
  explicit FileListBody(const FileListOptions& options);

  void Add(std::string& out, const catalogue::FileRecord& rec);
  // The last area's total and the grand total. Ends adding.
  void Finish(std::string& out);
  const FileListTotals& Totals() const { return totals_; }

 private:
  void BeginArea(std::string& out, uint16_t area);
  void EndArea(std::string& out);
  // Record text (code page 437) in the output's encoding, a byte below 32 as a blank.
  void PutText(std::string& out, std::string_view cp437) const;

  FileListOptions options_;
  const TextTable& table_;
  FileListTotals totals_;
  bool inArea_ = false;
  uint16_t area_ = 0;
  int64_t areaFiles_ = 0, areaBytes_ = 0;
};

}  // namespace qelmarn::exporting
