// The list of files as the browser shows it: the text of one list row built
// from a FileRecord, the painting of a row with its column heading, the row
// cache that keeps unchanged rows from being painted again, and the detail
// window of one file (Enter and F1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/filerecord.h"
#include "browser/page.h"

namespace qelmarn::app {

// The 83-character column heading; its words start in text columns 1, 7, 23,
// 34, 47, 58 and 66, over the fields of ListRowText.
extern const std::string_view kListColumnHeading;
// The text of a row whose record another station holds locked.
std::string PlaceholderRowText();
// The 90-character row text of a record: area, name, size, file date,
// last-accessed date, downloads and uploader in fixed columns.
std::string ListRowText(const catalogue::FileRecord& rec);

// A record's bytes as the FileRecord they hold.
catalogue::FileRecord RecordFromBuffer(const void* buffer);

// Every row of the row cache forgets what it showed, so that each is painted
// at the next call of ShowListRow.
void ResetRowCache();

// The browser's row builder: the placeholder for a locked record (ref -1),
// else the ListRowText of the record in the buffer. The key number is not
// used.
void BuildRowText(browse::BrowseRow& row, int keyNr, void* recordBuffer);

// The browser's row painter: clamps shift to 17, and unless the row cache
// says this row index already shows the same record with the same shift and
// highlight, paints 78 characters of the row text from text column shift + 1
// on screen row firstRow + rowIndex - 1, columns 2 to 79. Painting row 1
// paints the column heading on row 3 with the same shift.
void ShowListRow(browse::BrowseRow& row, int keyNr, int rowIndex, int firstRow, bool highlighted,
                 uint16_t& shift);

// The painter's work on plain values (the row's reference and text).
void PaintListRow(isam::RecordRef ref, std::string_view text, int rowIndex, int firstRow,
                  bool highlighted, uint16_t& shift);

// The detail window of a record, with App.CurrentRef as its record number;
// waits for a key. The password is shown: the operator looks after it.
void ShowDetail(const catalogue::FileRecord& rec);

}  // namespace qelmarn::app
