// The catalogue as an SQLite database, all written in one transaction:
//
//   files      the export columns (catalogue/export/format.h), ref the
//              integer primary key; indexes on name (COLLATE NOCASE, so that
//              name LIKE 'ABC%' uses it), area, file date and uploader
//   files_fts  full text over name, uploader and description (FTS5,
//              tokenize 'unicode61 remove_diacritics 2': MATCH 'naive'
//              finds "naïve"), its rowid the file's ref; it reads its text
//              from files, and triggers keep it in step when files changes
//   meta       key, value: source, exported_at (ISO 8601 UTC), mode,
//              files (rows), used, deleted (the fileblock's record counts),
//              version
//
// Dates are YYYY-MM-DD text or NULL, the three flags 0 or 1, text UTF-8. A
// reference met twice (another station moved a record during a network
// walk) keeps the record as last read.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelmarn::exporting {

// What the meta table says about the export.
struct SqliteExportFacts {
  std::string source;      // the fileblock as the user named it
  std::string exportedAt;  // IsoUtcTime
  std::string mode;        // "single-user" or "network"
  int64_t used = -1, deleted = -1;  // the fileblock's counts (-1: not known)
  std::string version;     // the exporting program's
};

// "YYYY-MM-DDTHH:MM:SSZ".
std::string IsoUtcTime(std::time_t t);

class SqliteCatalogueWriter {
 public:
  SqliteCatalogueWriter() = default;
  ~SqliteCatalogueWriter();
  SqliteCatalogueWriter(const SqliteCatalogueWriter&) = delete;
  SqliteCatalogueWriter& operator=(const SqliteCatalogueWriter&) = delete;

  // Opens path (an empty or missing file), makes the table and begins the
  // transaction.
  bool Open(const std::string& path, std::string* error);
  bool Add(isam::RecordRef ref, const catalogue::FileRecord& rec, std::string* error);
  // Makes the indexes, the full-text table and the meta table, commits and
  // closes the database.
  bool Finish(const SqliteExportFacts& facts, std::string* error);

 private:
  bool Exec(const char* sql, std::string* error);
  bool Fail(std::string* error);
  void Close();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  // Bound to the statement until its step; reused from row to row.
  std::string name_, uploader_, description_, fileDate_, lastAccess_;
};

}  // namespace qelmarn::exporting
