/*
 * Writes catalogue records into a SQLite database inside a single transaction. Open() creates the
 * table and prepares one insert statement, Add() binds and runs it for each record, and Finish()
 * builds the indexes, the full-text table and the meta table before it commits and closes. An
 * SQLite error goes through Fail(), which reports the message and closes the database, so after a
 * failure the caller has to begin again with Open().
 */
#include "catalogue/export/sqlite_writer.h"

#include <sqlite3.h>

#include <ctime>

#include "catalogue/export/format.h"

namespace qelmarn::exporting {

namespace {

// As INTEGER PRIMARY KEY, ref is the table's rowid, which the full-text table relies on through
// content_rowid. The column order must match the parameter numbers bound in Add().
constexpr const char* kSchema =
    "CREATE TABLE files ("
    "ref INTEGER PRIMARY KEY, state INTEGER NOT NULL, area INTEGER NOT NULL, name TEXT NOT NULL, "
    "size INTEGER NOT NULL, file_date TEXT, last_access TEXT, downloads INTEGER NOT NULL, "
    "flags INTEGER NOT NULL, password_required INTEGER NOT NULL, on_cdrom INTEGER NOT NULL, "
    "offline INTEGER NOT NULL, uploader TEXT NOT NULL, description TEXT NOT NULL)";

// Run after the rows are loaded, so each index is built in one pass instead of being updated by
// every insert. NOCASE folds only the ASCII letters.
constexpr const char* kIndexes =
    "CREATE INDEX files_name ON files(name COLLATE NOCASE);"
    "CREATE INDEX files_area ON files(area);"
    "CREATE INDEX files_file_date ON files(file_date);"
    "CREATE INDEX files_uploader ON files(uploader)";

// The full-text table reads its text from files (content=files), so the
// text is stored once; its index is built from files in one go, and the
// triggers keep it in step with later changes to files.
constexpr const char* kFullText =
    "CREATE VIRTUAL TABLE files_fts USING fts5(name, uploader, description, content='files', "
    "content_rowid='ref', tokenize='unicode61 remove_diacritics 2');"
    "INSERT INTO files_fts(files_fts) VALUES('rebuild');"
    "CREATE TRIGGER files_fts_insert AFTER INSERT ON files BEGIN "
    "INSERT INTO files_fts(rowid, name, uploader, description) VALUES (new.ref, new.name, new.uploader, new.description); "
    "END;"
    "CREATE TRIGGER files_fts_delete AFTER DELETE ON files BEGIN "
    "INSERT INTO files_fts(files_fts, rowid, name, uploader, description) "
    "VALUES ('delete', old.ref, old.name, old.uploader, old.description); "
    "END;"
    "CREATE TRIGGER files_fts_update AFTER UPDATE ON files BEGIN "
    "INSERT INTO files_fts(files_fts, rowid, name, uploader, description) "
    "VALUES ('delete', old.ref, old.name, old.uploader, old.description); "
    "INSERT INTO files_fts(rowid, name, uploader, description) VALUES (new.ref, new.name, new.uploader, new.description); "
    "END";

constexpr const char* kMeta = "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)";

// No columns are named, so ?1 to ?14 follow the order in kSchema. A ref that comes again replaces
// its earlier row, and the last one added stays.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO files VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

}  // namespace

// Time 0 gives 1970-01-01T00:00:00Z. gmtime_r fills the local tm, so no static buffer is shared
// between threads.
std::string IsoUtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

SqliteCatalogueWriter::~SqliteCatalogueWriter() { Close(); }

// The statement goes first, because sqlite3_close refuses to close a connection that still has
// unfinalized statements. Clearing both pointers makes a second call, such as the destructor's
// after Finish(), do nothing.
void SqliteCatalogueWriter::Close() {
  if (insert_) sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// The result is always false, so callers can return it directly. db_ is null after a failed open
// only when SQLite could not allocate the connection, hence the fixed text for that case.
bool SqliteCatalogueWriter::Fail(std::string* error) {
  *error = std::string("sqlite: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  // The message belongs to the connection, so it has to be copied into *error before this call.
  Close();
  return false;
}

// One string may hold several statements separated by semicolons. On failure db_ is already
// closed, so callers must stop there, as the && chains do.
bool SqliteCatalogueWriter::Exec(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(error);
  return true;
}

bool SqliteCatalogueWriter::Open(const std::string& path, std::string* error) {
  // Drops whatever an earlier Open() left, so the object can be used again.
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return Fail(error);
  // The file is a temporary one that is thrown away on any failure: no
  // journal, no syncs of SQLite's own (the whole file is forced to disk
  // before it is renamed). SQLite's own page cache and sort memory: a
  // larger cache and sorts held in memory made the index builds grow
  // faster than the catalogue.
  return Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE", error) &&
         Exec("BEGIN", error) && Exec(kSchema, error) &&
         (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) == SQLITE_OK || Fail(error));
}

// Needs a successful Open(). All 14 parameters are bound on each call, since sqlite3_reset keeps
// old bindings and a skipped one would carry over the previous record's value.
bool SqliteCatalogueWriter::Add(isam::RecordRef ref, const catalogue::FileRecord& rec, std::string* error) {
  using namespace exporting;
  auto text = [&](int col, std::string& buf, std::string_view cp437) {
    buf.clear();
    AppendUtf8(buf, cp437);
    // SQLITE_STATIC means SQLite reads the buffer without copying it, so the buffer must stay
    // unchanged until the step. That is why each text column has a string of its own. An empty
    // field still has a non-null data(), so it is stored as empty text and satisfies NOT NULL.
    sqlite3_bind_text(insert_, col, buf.data(), static_cast<int>(buf.size()), SQLITE_STATIC);
  };
  auto date = [&](int col, std::string& buf, catalogue::DayNumber d) {
    if (d == catalogue::kNoDate) {
      sqlite3_bind_null(insert_, col);
      return;
    }
    buf.clear();
    AppendIsoDate(buf, d);
    sqlite3_bind_text(insert_, col, buf.data(), static_cast<int>(buf.size()), SQLITE_STATIC);
  };
  sqlite3_bind_int64(insert_, 1, ref);
  sqlite3_bind_int64(insert_, 2, rec.State());
  sqlite3_bind_int64(insert_, 3, rec.Area());
  text(4, name_, NameField(rec));
  sqlite3_bind_int64(insert_, 5, rec.Size());
  date(6, fileDate_, rec.FileDate());
  date(7, lastAccess_, rec.LastAccessed());
  sqlite3_bind_int64(insert_, 8, rec.Downloads());
  sqlite3_bind_int64(insert_, 9, rec.Flags());
  sqlite3_bind_int(insert_, 10, rec.HasFlag(catalogue::kFlagPasswordRequired));
  sqlite3_bind_int(insert_, 11, rec.HasFlag(catalogue::kFlagOnCdRom));
  sqlite3_bind_int(insert_, 12, rec.HasFlag(catalogue::kFlagOffline));
  text(13, uploader_, UploaderField(rec));
  text(14, description_, DescriptionField(rec));
  int rc = sqlite3_step(insert_);
  // Makes the statement ready for the next record. The step's own result was saved first and
  // decides success.
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) return Fail(error);
  return true;
}

bool SqliteCatalogueWriter::Finish(const SqliteExportFacts& facts, std::string* error) {
  if (!db_) {
    *error = "sqlite: no database";
    return false;
  }
  // No more rows come after this, and the final sqlite3_close would fail with the statement still
  // open.
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (!Exec(kIndexes, error) || !Exec(kFullText, error) || !Exec(kMeta, error)) return false;
  sqlite3_stmt* meta = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO meta VALUES (?1, ?2)", -1, &meta, nullptr) != SQLITE_OK) return Fail(error);
  auto put = [&](const char* key, const std::string& value) {
    sqlite3_bind_text(meta, 1, key, -1, SQLITE_STATIC);
    // The binding outlives this call, as reset does not clear it, so SQLite takes its own copy of
    // the value.
    sqlite3_bind_text(meta, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(meta);
    sqlite3_reset(meta);
    return rc == SQLITE_DONE;
  };
  // A negative count is written as empty text, while 0 is written as "0".
  auto count = [](int64_t n) { return n < 0 ? std::string() : std::to_string(n); };
  // Rows, not rows added: a reference met twice is one row.
  int64_t rows = -1;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM files", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    rows = sqlite3_column_int64(q, 0);
  // Finalizing a null statement is a no-op, so this also covers a failed prepare. rows is then
  // still -1, which the next test treats as the error.
  sqlite3_finalize(q);
  if (rows < 0) {
    sqlite3_finalize(meta);
    return Fail(error);
  }
  // The chain stops at the first row that fails, and meta is finalized either way before the error
  // is reported.
  const bool ok = put("source", facts.source) && put("exported_at", facts.exportedAt) && put("mode", facts.mode) &&
                  put("files", std::to_string(rows)) &&
                  put("used", count(facts.used)) && put("deleted", count(facts.deleted)) &&
                  put("version", facts.version);
  sqlite3_finalize(meta);
  if (!ok) return Fail(error);
  if (!Exec("COMMIT", error)) return false;
  // db_ is cleared only after a successful close, so that Fail() can still read the message from
  // the connection.
  if (sqlite3_close(db_) != SQLITE_OK) return Fail(error);
  db_ = nullptr;
  return true;
}

}  // namespace qelmarn::exporting
