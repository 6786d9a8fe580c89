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
// another station holds locked shows as last written. The read lock is
// tried once each time (catalogue::ReadLocks::kOnce), so a BBS that takes
// every slot for a moment costs a page a pause of 8 ms rather than the
// engine's 64; lock conflicts are waited out for about three seconds (a
// termination signal ends the wait at once), then the call answers busy.
// The walks copy only the bytes of a record its fields use, and a page
// keeps of each file it shows only the fields it shows
// (catalogue::FileFields), decoded from those bytes under the read lock.
//
// The engine is single-threaded: every call here holds the catalogue's own
// mutex for the engine calls it makes, so a server worker's engine thread
// and the thread that makes the word index take turns (each worker process
// has an engine, and a view, of its own); the index maker gives way
// after every few hundred entries to a request that waits. AtOnce lets a
// thread that must not wait (the server's connection thread) answer a
// request that reads little only when the engine is free at that moment.
//
// Search goes by the word index (web/search_index.h), made after the
// server listens by one walk of key 1 in a thread of its own, and made
// again whenever another station changed the catalogue (the station's
// change generation moved; looked at every second). The workers of one
// server share one index (web/index_share.h): one of them makes it and
// publishes its image, the others map that image when it is published. The index only says
// which files may match: every file shown is read under the read lock and
// matched as it is now. Until the first index is ready, a search scans key
// 1 as a filter does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/export/filelist.h"
#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "web/index_share.h"
#include "web/query.h"
#include "web/search_index.h"

namespace qelmarn::web {

// One index entry with the fields of its record that a page shows, decoded
// from the record's bytes read under the same lock.
struct Entry {
  isam::RecordRef ref = 0;
  isam::KeyString key;
  catalogue::FileFields file;
  int64_t rank = 0;  // in a ranked list: the value it is ranked by, as the index holds it
};

// The outcome of a call: ok, busy (a lock that outlasted the retries; the
// client may try again) or failed (an engine failure, with its IsamError).
// kNotReady: the word index, which the call needs, is still being made.
enum class Outcome { kOk, kBusy, kFailed, kNotReady };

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
  int64_t cut_rank = 0;  // in a ranked list
};

// A step of a body made while it is sent.
enum class StreamStep { kMore, kEnd, kFailed };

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

  // Runs answer with the engine, if no one else (the engine thread, the
  // index maker) holds it now and, in network mode, a read lock may begin
  // now (outside the gaps left for the BBS). The calls answer makes on
  // this catalogue then wait for nothing: a read lock is tried once, a
  // lock conflict or a read lock the gaps would delay is not waited out,
  // and a call that may read much (a filtered list, a search, a ranked or
  // newest list, the word index's lists and counts, a download's parts)
  // does not begin. Any of these, and any call that does not succeed,
  // gives the answer up. True when answer ran and nothing gave it up;
  // false when the engine was not free (answer did not run) or the answer
  // was given up: what it made must be thrown away and the request
  // answered by a caller that may wait. Nothing of the fileblock changes
  // either way.
  bool AtOnce(const std::function<void()>& answer);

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

  // The files that match every word of request.words and the filters, in
  // name order, paged by the cursors of the name order (request.order is
  // kName). By the word index when it is ready, else as List does.
  ListResult Search(const ListRequest& request);

  // A page of a ranked list (newest, largest, most downloaded first) of the
  // files that pass the filters, after a position of that list; from the
  // kept ranks of the index (kNotReady until it is made), each file read
  // and matched as it is now.
  struct RankPosition {
    int64_t value = 0;
    isam::RecordRef ref = 0;
    isam::KeyString key;
  };
  ListResult Ranked(const ListRequest& request, SearchIndex::Rank rank, const std::optional<RankPosition>& after);

  // The list as filtered (and matching the search words), in the request's
  // key order, as CSV (with its header) or JSON Lines: a function that
  // appends the next part at each call, walking a batch of entries under
  // each hold of the read lock. The catalogue must outlive it.
  // kCsv is spreadsheet-safe (its text cells cannot start a formula);
  // kFileList is the BBS's file list (ALLFILES, NEWFILES) in key 2's order,
  // under the preamble given (made from the kept counts, which the list's
  // own area and grand totals follow as walked).
  enum class ExportFormat { kCsv, kJsonl, kFileList };
  std::function<StreamStep(std::string*)> Export(const ListRequest& request, ExportFormat format,
                                                 const exporting::FileListOptions* list = nullptr,
                                                 std::string preamble = "");

  // Starts the thread that makes the word index, and makes it again after
  // changes by other stations. With a share, the maker publishes each
  // index it makes there and a worker that is not the maker makes none:
  // it takes up each index the maker publishes. Stopped by Close.
  void StartIndexing(IndexShare* share = nullptr, bool maker = true);
  // The index searches use now; null before the first is made.
  std::shared_ptr<const SearchIndex> Index();
  // Indexes made (or taken up) so far (a test waits for the next one after
  // a change).
  uint64_t IndexesMade() const { return indexesMade_.load(); }

 private:
  // The engine, for one caller at a time (within AtOnce, held already).
  class Hold {
   public:
    explicit Hold(Catalogue& c);
    ~Hold();

   private:
    std::unique_lock<std::mutex> lock_;
  };

  // Within AtOnce on this thread: the call that may read much gives the
  // answer up (true) instead of beginning.
  bool GiveUpAtOnce() const;
  // The patience of a call's lock waits: none within AtOnce.
  int32_t Patience() const;

  ListResult ListLocked(const ListRequest& request);
  // Whether the file at position p of the index passes the request as its
  // record is now (read into rec, under the caller's read lock).
  // readAhead: its record as read already (the caller's batch), or null.
  bool MatchesNow(const SearchIndex& index, uint32_t p, const ListRequest& rq, const exporting::KeyRange& range,
                  catalogue::FileRecord& rec, const uint8_t* readAhead = nullptr);
  // Looks at seq[i..] forward (or seq[..i) backward) a batch under each
  // hold of the read lock, until found holds want files or budget
  // positions were looked at: the positions looked at, or -1 when the
  // catalogue could not be read (out's outcome set).
  long Collect(const SearchIndex& index, std::span<const uint32_t> seq, size_t i, bool forward, size_t want,
               size_t budget, const ListRequest& rq, std::optional<SearchIndex::Rank> rank, std::vector<Entry>* found,
               ListResult* out);
  RecordResult RecordLocked(isam::RecordRef ref);
  void IndexLoop();
  // A worker that is not the maker: takes up each published index.
  void FollowLoop();
  // One walk of key 1 into a new index; false when it did not get through.
  bool MakeIndex();

  isam::FileBlock* fb_ = nullptr;
  bool network_ = false;
  bool open_ = false;

  std::mutex engine_;
  std::atomic<int> waiting_{0};  // callers waiting for the engine

  mutable std::mutex indexMutex_;
  std::shared_ptr<const SearchIndex> index_;
  uint64_t indexGeneration_ = 0;  // the change generation the index began at
  std::atomic<uint64_t> indexesMade_{0};
  std::thread indexer_;
  IndexShare* share_ = nullptr;
  bool following_ = false;        // takes up the indexes another worker makes
  std::atomic<uint64_t> taken_{0};  // the number of the published index in use
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopIndexing_ = false;
};

}  // namespace qelmarn::web
