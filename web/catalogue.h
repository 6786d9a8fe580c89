// The web server's view of the fileblock: one open fileblock, single-user or
// as a network station, and the reads a page needs. Lists go through the
// tools' consistent walk (catalogue/catalogue_walk.h): in network mode
// under an explicit read lock for each batch of entries, let go before the
// call returns, so that a change by another station shows on the next
// request and the BBS is never kept from writing for longer than one batch
// takes. A page of 50 is one batch; a filter that key order cannot serve
// looks at many entries and lets go of the lock between batches. A page of
// records picked by reference (the newest files, one file) is read again
// through the walk's rereads, the page under one read lock. Records
// are read within the read lock alone, without their record locks: a file
// another station holds locked shows as last written. Lock
// conflicts are waited out for about three seconds (a termination signal
// ends the wait at once), then the call answers busy.
//
// Not thread-safe: the engine is single-threaded, and the server calls this
// from its one polling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "web/query.h"

namespace qelmarn::web {

// One index entry with its record, read under the same lock.
struct Entry {
  isam::RecordRef ref = 0;
  isam::KeyString key;
  std::shared_ptr<catalogue::FileRecord> record;
};

// The outcome of a call: ok, busy (a lock that outlasted the retries; the
// client may try again) or failed (an engine failure, with its IsamError).
enum class Outcome { kOk, kBusy, kFailed };

struct ListResult {
  Outcome outcome = Outcome::kOk;
  int16_t error = 0;
  std::vector<Entry> entries;  // in key order
  bool more_before = false;    // entries before the first one shown
  bool more_after = false;     // entries after the last one shown
  // When the scan budget ran out before the page was full: the position of
  // the last entry looked at, where a following request goes on.
  bool cut_short = false;
  isam::RecordRef cut_ref = 0;
  isam::KeyString cut_key;
};

struct Counts {
  Outcome outcome = Outcome::kOk;
  int16_t error = 0;
  int32_t used = 0;
  int32_t deleted = 0;
};

struct RecordResult {
  Outcome outcome = Outcome::kOk;
  int16_t error = 0;
  bool found = false;  // the slot holds a record in use
  catalogue::FileRecord record;
};

class Catalogue {
 public:
  // Starts the engine and opens the fileblock (base name in the current
  // directory), with the tools' patience for another station's open lock
  // (catalogue::OpenFileBlockPatiently). kFailed with IsamError set when it
  // does not open; kTerminated when a termination signal ended the wait.
  enum class Opened { kOk, kFailed, kTerminated };
  Opened Open(const std::string& base, bool network);
  // Closes the fileblock and stops the engine (locks released).
  void Close();
  ~Catalogue() { Close(); }

  bool network() const { return network_; }

  // A page of the list: up to request.limit entries that pass the filters,
  // after request.after (or from the first entry), or before request.before.
  ListResult List(const ListRequest& request);
  // The newest files by file date (a file without a date is none of them),
  // newest first, files of one date in name order (the export's sort by
  // date, reversed); with older set only those after that position in this
  // order. Walks the whole of key 1, keeping the (date, reference) pairs of
  // the page alone, then reads those records again.
  ListResult Newest(int limit, const std::optional<NewestPosition>& older);
  // The record in slot ref, if it is in use.
  RecordResult Record(isam::RecordRef ref);
  Counts Count();

 private:
  isam::FileBlock* fb_ = nullptr;
  bool network_ = false;
  bool open_ = false;
};

}  // namespace qelmarn::web
