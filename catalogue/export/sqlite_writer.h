// The catalogue as an SQLite database: one table, files, with the export
// columns (catalogue/export/format.h) and ref as its integer primary key, and
// indexes on name, area, file date and uploader, all written in one
// transaction. Dates are YYYY-MM-DD text or NULL, the three flags 0 or 1,
// text UTF-8. A reference met twice (another station moved a record during
// a network walk) keeps the record as last read.
#pragma once

#include <string>

#include "catalogue/filerecord.h"
#include "isam/keystring.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelmarn::tools {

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
  // Makes the indexes, commits and closes the database.
  bool Finish(std::string* error);

 private:
  bool Exec(const char* sql, std::string* error);
  bool Fail(std::string* error);
  void Close();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  // Bound to the statement until its step; reused from row to row.
  std::string name_, uploader_, description_, fileDate_, lastAccess_;
};

}  // namespace qelmarn::tools
