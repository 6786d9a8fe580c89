// The record formats of the exports: one catalogue record as a line of the
// fixed TSV dump, a CSV line, a JSON object, or a line of the printed
// listing, appended to a caller's buffer. Nothing here writes to a stream or
// allocates per field: a caller keeps one std::string, appends records to it
// and writes it out when it is large enough, so the same code serves the
// dump, the report and the web server.
//
// Columns of csv, jsonl and sqlite, in this order (kColumns): ref, state,
// area, name, size, file_date, last_access, downloads, flags,
// password_required, on_cdrom, offline, uploader, description. Dates are
// YYYY-MM-DD, a record without a date gives an empty CSV field or JSON null;
// the three flags are 0/1 in CSV and booleans in JSON. Text is the record's
// code page 437 as UTF-8; the bytes 09, 0A and 0D are the tab, line feed and
// carriage return they stand for (the TSV escapes them, CSV quotes the field,
// JSON escapes them), every other byte becomes its code page 437 character.
// The password is never written.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::exporting {

enum class Format { kTsv, kCsv, kJsonl, kListing, kSqlite, kFilelist };
// "tsv", "csv", "jsonl", "listing", "sqlite", "filelist".
bool ParseFormat(std::string_view name, Format* out);

inline constexpr std::array<std::string_view, 14> kColumns = {
    "ref",       "state",           "area",     "name",    "size",     "file_date", "last_access",
    "downloads", "flags", "password_required", "on_cdrom", "offline", "uploader",  "description"};

// The record's text fields as they lie in the buffer (a length above the
// field's maximum read as the maximum), without copying.
std::string_view NameField(const catalogue::FileRecord& rec);
std::string_view UploaderField(const catalogue::FileRecord& rec);
std::string_view DescriptionField(const catalogue::FileRecord& rec);

// Text of code page 437 as UTF-8, no escapes.
void AppendUtf8(std::string& out, std::string_view cp437);
// A number in decimal.
void AppendNumber(std::string& out, long long v);
// YYYY-MM-DD; nothing for the day number 65535 (no date).
void AppendIsoDate(std::string& out, catalogue::DayNumber d);
// The same written at p (room for 10 bytes): the end of what it wrote.
char* PutIsoDate(char* p, catalogue::DayNumber d);
// mm/dd/yy with leading zeros, as the program shows a date; two blanks, "/",
// two blanks, "/", two blanks for no date.
void AppendShortDate(std::string& out, catalogue::DayNumber d);

// The fixed TSV line of an index entry, with its line feed: RecordRef, the
// key bytes in lowercase hex, state, area, name, size, file date, last
// access, downloads, flags, uploader, description; in the text fields tab,
// CR, LF and backslash become \t, \r, \n and \\.
void AppendTsvLine(std::string& out, isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec);

// The CSV header line and one record's line (RFC 4180, CR LF line ends): a
// field holding a comma, a double quote, CR or LF is quoted, with its double
// quotes doubled.
//
// Spreadsheet-safe: a text cell (name, uploader, description) that starts
// with "=", "+", "-", "@", a tab or CR gets a leading "'", so that a
// spreadsheet opening the file shows the uploader's text instead of running
// it as a formula. Other tools that read the CSV want it exact (the
// default).
enum class CsvCells { kExact, kSpreadsheetSafe };
void AppendCsvHeader(std::string& out);
void AppendCsvLine(std::string& out, isam::RecordRef ref, const catalogue::FileRecord& rec,
                   CsvCells cells = CsvCells::kExact);

// A JSON string of code page 437 text, with its quotes.
void AppendJsonStringCp437(std::string& out, std::string_view cp437);
// The record as one JSON object with the columns as keys, in their order,
// without a line end. A jsonl line is this object and "\n". Written from
// the record's decoded fields: the same bytes from either.
void AppendJsonObject(std::string& out, isam::RecordRef ref, const catalogue::FileFields& file);
void AppendJsonObject(std::string& out, isam::RecordRef ref, const catalogue::FileRecord& rec);

// The printed listing's layout: the three heading lines and the 80-character
// line of a file (area, name, size, file date, the first 40 characters of
// the description), each ended by CR LF, in UTF-8 or as the raw code page 437
// bytes, as the printer writes them.
enum class ListingEncoding { kUtf8, kCp437 };
bool ParseListingEncoding(std::string_view name, ListingEncoding* out);  // "utf-8", "cp437"
void AppendListingHeading(std::string& out, ListingEncoding enc);
void AppendListingLine(std::string& out, const catalogue::FileRecord& rec, ListingEncoding enc);

}  // namespace qelmarn::exporting
