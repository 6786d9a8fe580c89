#include "web/catalogue.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include "isam/lockwait.h"
#include "catalogue/catalogue_walk.h"
#include "catalogue/export/format.h"
#include "catalogue/export/sort.h"
#include "web/lock_gaps.h"
#include "web/words.h"

namespace qelmarn::web {

namespace {

// Entries one request may look at before it answers with what it found and
// a cursor to go on from: a filter that matches rarely must not stall the
// server for every other client.
constexpr int kScanBudget = 20000;

using exporting::KeyRange;

// Whether a key lies in the stretch of the index a filter confines the walk
// to, on either side: a walk backwards meets the keys before First().
bool InStretch(const KeyRange& range, const isam::KeyString& key) {
  return range.Whole() || (isam::CompareKeys(key, range.First()) >= 0 && range.Contains(key));
}

// The part of a record buffer that the pages, filters and searches read:
// the walks copy no more of each record than this.
std::span<uint8_t> Shown(catalogue::FileRecord& buffer) {
  return std::span<uint8_t>(buffer.bytes, catalogue::kFileRecordFieldsEnd);
}

// The catalogue whose AtOnce runs on this thread (null: none), and whether
// something gave that answer up.
thread_local const Catalogue* tAtOnce = nullptr;
thread_local bool tGivenUp = false;

// The read-lock pacer of the station: outside AtOnce it sleeps through the
// lead and the gap left for the BBS; within AtOnce it refuses an attempt
// there, which gives the answer up.
bool PaceThisThreadsReadLock() {
  if (!tAtOnce) {
    PaceReadLock();
    return true;
  }
  if (!InLockGap()) return true;
  tGivenUp = true;
  return false;
}

}  // namespace

Catalogue::Opened Catalogue::Open(const std::string& base, bool network) {
  network_ = network;
  isam::InitIsam(network ? isam::kNetMsNet : isam::kNetSingleUser);
  if (!isam::IsamSuccess) return Opened::kFailed;
  // As a station beside the BBS: read locks only outside the gaps left for
  // its writes.
  if (network) isam::SetReadLockPacer(PaceThisThreadsReadLock);
  const catalogue::WalkResult r = catalogue::OpenFileBlockPatiently(fb_, base, network);
  if (r != catalogue::WalkResult::kEnd) {
    isam::IsamStatusGuard keep;  // the open's failure is the one reported
    isam::ExitIsam();
    return r == catalogue::WalkResult::kTerminated ? Opened::kTerminated : Opened::kFailed;
  }
  open_ = true;
  return Opened::kOk;
}

Catalogue::Hold::Hold(Catalogue& c) {
  if (tAtOnce == &c) return;  // AtOnce holds the engine for this thread
  ++c.waiting_;
  lock_ = std::unique_lock<std::mutex>(c.engine_);
  --c.waiting_;
}

Catalogue::Hold::~Hold() = default;

bool Catalogue::AtOnce(const std::function<void()>& answer) {
  if (network_ && InLockGap()) return false;
  std::unique_lock<std::mutex> engine(engine_, std::try_to_lock);
  if (!engine.owns_lock()) return false;
  struct Within {
    explicit Within(const Catalogue* c) {
      tAtOnce = c;
      tGivenUp = false;
    }
    ~Within() { tAtOnce = nullptr; }  // also when answer throws
  } within(this);
  answer();
  return !tGivenUp;
}

bool Catalogue::GiveUpAtOnce() const {
  if (tAtOnce != this) return false;
  tGivenUp = true;
  return true;
}

int32_t Catalogue::Patience() const { return tAtOnce == this ? 0 : isam::kLongestLockWaitMs; }

void Catalogue::Close() {
  if (indexer_.joinable()) {
    {
      std::lock_guard<std::mutex> l(stopMutex_);
      stopIndexing_ = true;
    }
    stopSignal_.notify_all();
    indexer_.join();
  }
  Hold hold(*this);
  if (!open_) return;
  open_ = false;
  isam::UnlockAllFileBlocks();
  isam::CloseFileBlock(fb_);
  isam::ExitIsam();
}

namespace {

// What a walk or a wait that ended early says: busy for a lock conflict
// that outlasted the patience (or a termination request), failed otherwise.
// Within AtOnce it gives the answer up.
Outcome OutcomeOf(catalogue::WalkResult r) {
  if (tAtOnce) tGivenUp = true;
  return r == catalogue::WalkResult::kTerminated || isam::ClassifyIsamError() == isam::IsamClass::kLocked ? Outcome::kBusy
                                                                                        : Outcome::kFailed;
}

ListResult Unfinished(catalogue::WalkResult r) {
  ListResult out;
  out.outcome = OutcomeOf(r);
  out.error = isam::IsamError;
  return out;
}

bool Finished(catalogue::WalkResult r) { return r == catalogue::WalkResult::kEnd || r == catalogue::WalkResult::kStopped; }

// A call that did not begin within AtOnce.
ListResult NotBegun() {
  ListResult out;
  out.outcome = Outcome::kBusy;
  return out;
}

}  // namespace

ListResult Catalogue::List(const ListRequest& rq) {
  Hold hold(*this);
  return ListLocked(rq);
}

ListResult Catalogue::ListLocked(const ListRequest& rq) {
  // A filter may look at many entries before the page is full.
  if ((!rq.filters.Empty() || !rq.words.empty()) && GiveUpAtOnce()) return NotBegun();
  ListResult out;
  const int k = KeyOf(rq.order);
  const KeyRange range = KeyRange::For(rq.filters, k);
  const bool backward = rq.before.has_value();
  const Cursor* from = backward ? &*rq.before : (rq.after ? &*rq.after : nullptr);
  catalogue::FileRecord buffer;
  auto passes = [&] { return rq.filters.Matches(buffer) && (rq.words.empty() || RecordMatchesWords(buffer, rq.words)); };

  // Places a walk at the request's cursor (or the stretch's edge), facing
  // the page (toPage) or the other way.
  auto place = [&](catalogue::CatalogueWalk& w, bool forward, const Cursor* at) {
    if (at && !at->end) {
      if (forward) w.SeekAfter(at->key, at->ref);
      else w.SeekBefore(at->key, at->ref);
    } else if (forward) {
      if (range.Whole()) w.SeekStart();
      else w.SeekBefore(range.First());
    } else if (isam::KeyString past; range.Past(&past)) {
      w.SeekBefore(past);
    } else {
      w.SeekEnd();
    }
  };

  // The page itself, and one passing entry more to learn whether there are
  // more; the walk stops at the stretch's edge and after the scan budget.
  // Where every entry of the stretch passes and the page goes on from a
  // cursor, the walk starts with the cursor's own entry: when that is still
  // there, it is the entry on the page's other side, read under the same
  // hold of the read lock, and no second walk looks for one. (The walk's
  // first entry is then found as the cursor was: with the cursor's key and
  // reference, it is the cursor's entry; with its key and another reference
  // it may be either, so that the page is walked again from beyond the
  // cursor; with another key it is the page's first.)
  const bool everyPasses = rq.filters.Empty() && rq.words.empty();
  bool cursorEntry = false;  // the walk began with the cursor's own entry
  bool unsure = false;       // the walk's first entry may have been the cursor's
  auto walkPage = [&](bool withCursorEntry) {
    out = ListResult{};
    out.entries.reserve(static_cast<size_t>(rq.limit));
    catalogue::CatalogueWalk walk(fb_, k, Shown(buffer));
    walk.SetPatience(Patience());
    walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
    walk.SetReadLocks(catalogue::ReadLocks::kOnce);
    // Where every entry of the stretch passes, the page and the one entry
    // after it (and the cursor's before it) are all the walk needs to read
    // (a file server then sends no records beyond them).
    if (everyPasses) walk.SetBatchSize(rq.limit + (withCursorEntry ? 2 : 1));
    if (withCursorEntry) {
      if (backward) walk.SeekAfter(from->key, from->ref);
      else walk.SeekBefore(from->key, from->ref);
    } else {
      place(walk, !backward, from);
    }
    bool first = withCursorEntry;
    int lookedAt = 0;
    bool more = false;
    auto visit = [&](const catalogue::WalkEntry& e) {
      if (first) {
        first = false;
        if (isam::CompareKeys(e.key, from->key) == 0) {
          if (e.ref != from->ref) {
            unsure = true;
            return false;
          }
          cursorEntry = true;
          return true;
        }
      }
      if (!InStretch(range, e.key)) return false;
      ++lookedAt;
      if (passes()) {
        if (static_cast<int>(out.entries.size()) == rq.limit) {
          more = true;
          return false;
        }
        out.entries.push_back(Entry{e.ref, e.key, catalogue::FileFields(e.record)});
      }
      if (lookedAt >= kScanBudget) {
        out.cut_short = true;
        out.cut_ref = e.ref;
        out.cut_key = e.key;
        return false;
      }
      return true;
    };
    const catalogue::WalkResult done = backward ? walk.Backward(0, visit) : walk.Forward(0, visit);
    if (backward) std::reverse(out.entries.begin(), out.entries.end());
    (backward ? out.more_before : out.more_after) = more || out.cut_short;
    return done;
  };
  catalogue::WalkResult r = walkPage(everyPasses && from && !from->end);
  if (Finished(r) && unsure) {
    cursorEntry = false;
    r = walkPage(false);
  }
  if (!Finished(r)) return Unfinished(r);

  // Whether anything passes on the other side: beyond the page's first entry
  // (or beyond the cursor when the page is empty). A batch of entries that
  // pass no filter counts as something, for a following request to look at.
  bool other = cursorEntry && !out.entries.empty();
  if (from && !from->end && !other) {
    Cursor edge = *from;
    if (!out.entries.empty()) {
      const Entry& first = backward ? out.entries.back() : out.entries.front();
      edge.ref = first.ref;
      edge.key = first.key;
    }
    catalogue::CatalogueWalk back(fb_, k, Shown(buffer));
    back.SetPatience(Patience());
    back.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
    back.SetReadLocks(catalogue::ReadLocks::kOnce);
    // Where every entry passes, the first entry on that side answers: its
    // record is the only one read.
    if (rq.filters.Empty() && rq.words.empty()) back.SetBatchSize(1);
    if (backward) back.SeekAfter(edge.key, edge.ref);
    else back.SeekBefore(edge.key, edge.ref);
    int looked = 0;
    auto peek = [&](const catalogue::WalkEntry& e) {
      if (!InStretch(range, e.key)) return false;
      other = passes() || ++looked >= catalogue::CatalogueWalk::kDefaultBatch;
      return !other;
    };
    r = backward ? back.Forward(0, peek) : back.Backward(0, peek);
    if (!Finished(r)) return Unfinished(r);
  }
  (backward ? out.more_after : out.more_before) = other;
  return out;
}

ListResult Catalogue::Newest(int limit, const std::optional<NewestPosition>& older) {
  if (GiveUpAtOnce()) return NotBegun();  // a walk of the whole catalogue
  Hold hold(*this);
  ListResult out;
  // The walk's order is key 1's; the sort keeps it among equal dates.
  auto afterCursor = [&](catalogue::DayNumber d, const isam::KeyString& key, isam::RecordRef ref) {
    if (!older) return true;
    if (d != older->date) return d < older->date;
    int c = isam::CompareKeys(key, older->key);
    return c > 0 || (c == 0 && ref > older->ref);
  };
  exporting::RecordSorter sorter(exporting::SortField::kDate, /*reverse=*/true, static_cast<uint32_t>(limit) + 1);
  catalogue::FileRecord buffer;
  catalogue::CatalogueWalk walk(fb_, 1, Shown(buffer));
  walk.SetPatience(Patience());
  walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  walk.SetReadLocks(catalogue::ReadLocks::kOnce);
  catalogue::WalkResult r = walk.Forward(0, [&](const catalogue::WalkEntry& e) {
    catalogue::DayNumber d = buffer.FileDate();
    if (buffer.State() == 0 && d != catalogue::kNoDate && afterCursor(d, e.key, e.ref)) sorter.Add(buffer, e.ref);
    return true;
  });
  if (!Finished(r)) return Unfinished(r);
  // The page's records, read again under one read lock: one gone meanwhile
  // is left out.
  const std::vector<exporting::SortEntry>& best = sorter.Sorted();
  catalogue::RecordRereads rereads(fb_, &buffer, catalogue::kFileRecordFieldsEnd);
  rereads.SetPatience(Patience());
  rereads.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  rereads.SetReadLocks(catalogue::ReadLocks::kOnce);
  rereads.SetOnlyListed(true);
  r = rereads.Read(
      best.size(), [&](size_t i) { return best[i].ref; },
      [&](size_t, isam::RecordRef ref) {
        out.entries.push_back(Entry{ref, catalogue::BuildKey(buffer, 1), catalogue::FileFields(buffer)});
        return true;
      });
  if (!Finished(r)) return Unfinished(r);
  if (best.size() > static_cast<size_t>(limit)) {
    if (static_cast<int>(out.entries.size()) > limit) out.entries.pop_back();
    out.more_after = true;
  }
  out.more_before = older.has_value();
  return out;
}

RecordResult Catalogue::Record(isam::RecordRef ref) {
  Hold hold(*this);
  return RecordLocked(ref);
}

RecordResult Catalogue::RecordLocked(isam::RecordRef ref) {
  RecordResult out;
  catalogue::RecordRereads rereads(fb_, &out.record, sizeof out.record.bytes);
  rereads.SetPatience(Patience());
  rereads.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  rereads.SetReadLocks(catalogue::ReadLocks::kOnce);
  rereads.SetOnlyListed(true);
  const catalogue::WalkResult r = rereads.Read(
      1, [&](size_t) { return ref; },
      [&](size_t, isam::RecordRef) {
        out.found = true;
        return true;
      });
  if (Finished(r)) return out;
  out.found = false;
  out.outcome = OutcomeOf(r);
  out.error = isam::IsamError;
  return out;
}

Counts Catalogue::Count() {
  Hold hold(*this);
  Counts out;
  const catalogue::WalkResult r = catalogue::Patiently(
      [&] {
        // Under a read lock of one attempt, as the walks take it, rather
        // than the engine's own for each count.
        if (network_) isam::ReadLockFileBlockOnce(fb_);
        if (!isam::IsamSuccess) return;
        out.used = isam::UsedRecords(fb_);
        if (isam::IsamSuccess) out.deleted = isam::DeletedRecords(fb_);
        isam::IsamStatusGuard keep;
        if (isam::IsamSuccess) keep.Dismiss();
        if (network_) isam::UnlockFileBlock(fb_);
      },
      Patience());
  if (r == catalogue::WalkResult::kEnd) return out;
  out.outcome = OutcomeOf(r);
  out.error = isam::IsamError;
  return out;
}


// ---- search -----------------------------------------------------------------

namespace {

// Candidates whose records one hold of the read lock looks at.
constexpr size_t kSearchBatch = 256;
// How often the index maker looks whether another station changed the
// catalogue.
constexpr auto kChangeLook = std::chrono::milliseconds(1000);
// How often a worker that does not make the index looks for a new one.
constexpr auto kFollowLook = std::chrono::milliseconds(100);
// Entries of key 1 the index maker reads under one hold of the engine.
constexpr size_t kIndexStep = 1024;
// Entries of a download walked under one hold of the engine.
constexpr size_t kExportStep = 512;

}  // namespace

std::shared_ptr<const SearchIndex> Catalogue::Index() {
  // What is answered from the index reads much of it, or of the catalogue.
  if (GiveUpAtOnce()) return nullptr;
  std::lock_guard<std::mutex> l(indexMutex_);
  // A worker that has not taken up an index yet takes up the one published
  // now, so that once one worker answers from the index every worker does.
  if (!index_ && following_ && share_->Published() != 0) {
    std::string error;
    uint64_t n = 0;
    if ((index_ = share_->Map(&n, &error))) {
      taken_ = n;
      ++indexesMade_;
    }
  }
  return index_;
}

bool Catalogue::MatchesNow(const SearchIndex& index, uint32_t p, const ListRequest& rq, const KeyRange& range,
                           catalogue::FileRecord& rec, const uint8_t* readAhead) {
  const isam::KeyString key = index.KeyAt(p);
  // The area as the index saw it; a file moved since is found again once
  // the index is made anew.
  if (rq.filters.HasArea() && (index.AreaAt(p) < rq.filters.AreaFirst() || index.AreaAt(p) > rq.filters.AreaLast())) {
    return false;
  }
  if (!InStretch(range, key)) return false;
  const isam::RecordRef ref = index.RefAt(p);
  if (readAhead) {
    std::memcpy(rec.bytes, readAhead, catalogue::kFileRecordFieldsEnd);
  } else {
    std::memset(rec.bytes, 0, catalogue::kFileRecordFieldsEnd);
    isam::GetRecordInWalk(fb_, ref, rec.bytes, catalogue::kFileRecordFieldsEnd);
    if (!isam::IsamSuccess) return false;
  }
  if (rec.State() != 0 || !(catalogue::BuildKey(rec, 1) == key)) return false;
  if (!rq.filters.Matches(rec) || (!rq.words.empty() && !RecordMatchesWords(rec, rq.words))) return false;
  // Still listed: the record of a deleted file keeps its text.
  isam::RecordRef r = ref;
  isam::KeyString k = key;
  isam::LocateKeyEntry(fb_, 1, r, k, 0);
  if (!isam::IsamSuccess) {
    if (isam::IsamError == isam::kEntryNotFound) isam::ClearIsamStatus();
    return false;
  }
  return true;
}

long Catalogue::Collect(const SearchIndex& index, std::span<const uint32_t> seq, size_t i, bool forward,
                        size_t want, size_t budget, const ListRequest& rq, std::optional<SearchIndex::Rank> rank,
                        std::vector<Entry>* found, ListResult* out) {
  const KeyRange range = KeyRange::For(rq.filters, 1);
  size_t looked = 0;
  catalogue::FileRecord rec;
  auto left = [&] { return forward ? i + looked < seq.size() : looked < i; };
  while (found->size() < want && looked < budget && left()) {
    const size_t batchStart = looked;
    std::vector<Entry> batchFound;
    const catalogue::WalkResult done = catalogue::Patiently(
        [&] {
          looked = batchStart;
          batchFound.clear();
          // One attempt: a refusal is waited out by Patiently's short
          // pauses, not by the engine's attempts 64 ms apart.
          if (network_) isam::ReadLockFileBlockOnce(fb_);
          else isam::ClearIsamStatus();
          if (!isam::IsamSuccess) return;
          // The records of the positions the page may still need, read
          // together (a file server sends them in a round trip or two);
          // one not read that way is read alone when it is matched.
          std::vector<uint8_t> ahead;
          std::vector<isam::RecordRef> aheadRefs;
          bool aheadRead[kSearchBatch] = {};
          size_t aheadFrom = 0, aheadCount = 0;
          while (found->size() + batchFound.size() < want && looked < budget && looked - batchStart < kSearchBatch &&
                 left()) {
            if (looked >= aheadFrom + aheadCount) {
              const size_t positionsLeft = forward ? seq.size() - (i + looked) : i - looked;
              aheadFrom = looked;
              aheadCount = std::min({want - found->size() - batchFound.size(), budget - looked,
                                     kSearchBatch - (looked - batchStart), positionsLeft});
              aheadRefs.clear();
              for (size_t k = 0; k < aheadCount; ++k)
                aheadRefs.push_back(index.RefAt(seq[forward ? i + looked + k : i - 1 - looked - k]));
              ahead.assign(aheadCount * catalogue::kFileRecordFieldsEnd, 0);
              isam::GetRecordsInWalk(fb_, aheadRefs.data(), aheadCount, ahead.data(), catalogue::kFileRecordFieldsEnd,
                                     aheadRead);
              isam::ClearIsamStatus();  // a record not read is read alone below, which tells why
            }
            const size_t k = looked - aheadFrom;
            const uint32_t p = seq[forward ? i + looked : i - 1 - looked];
            ++looked;
            if (MatchesNow(index, p, rq, range, rec,
                           aheadRead[k] ? ahead.data() + k * catalogue::kFileRecordFieldsEnd : nullptr)) {
              Entry e{index.RefAt(p), index.KeyAt(p), catalogue::FileFields(rec)};
              if (rank) e.rank = index.RankValue(*rank, p);
              batchFound.push_back(std::move(e));
            }
            if (!isam::IsamSuccess) break;
            // The gap left for the BBS begins: the rest after it.
            if (network_ && InLockGap()) break;
          }
          isam::IsamStatusGuard keep;
          if (isam::IsamSuccess) keep.Dismiss();
          if (network_) isam::UnlockFileBlock(fb_);
        },
        Patience());
    if (done != catalogue::WalkResult::kEnd) {
      out->outcome = OutcomeOf(done);
      out->error = isam::IsamError;
      return -1;
    }
    for (Entry& e : batchFound) found->push_back(std::move(e));
  }
  return static_cast<long>(looked);
}

ListResult Catalogue::Search(const ListRequest& rq) {
  std::shared_ptr<const SearchIndex> index = Index();
  Hold hold(*this);
  if (!index) return ListLocked(rq);

  ListResult out;
  const std::vector<uint32_t> candidates = index->Candidates(rq.words);
  const bool backward = rq.before.has_value();
  // The candidates on the page's side of the cursor: [0, edge) backward,
  // [edge, end) forward.
  size_t edge = 0;
  if (backward) {
    const Cursor& b = *rq.before;
    size_t p = b.end ? index->FileCount() : index->PositionAfter(b.key, b.ref - 1);
    edge = std::lower_bound(candidates.begin(), candidates.end(), p) - candidates.begin();
  } else if (rq.after) {
    size_t p = index->PositionAfter(rq.after->key, rq.after->ref);
    edge = std::lower_bound(candidates.begin(), candidates.end(), p) - candidates.begin();
  }

  std::vector<Entry> page;
  const long looked = Collect(*index, candidates, edge, !backward, static_cast<size_t>(rq.limit) + 1, kScanBudget, rq,
                              std::nullopt, &page, &out);
  if (looked < 0) return out;
  const bool more = page.size() > static_cast<size_t>(rq.limit);
  if (more) page.pop_back();
  const size_t pageEnd = backward ? edge - looked : edge + looked;  // the first candidate not looked at
  const bool candidatesLeft = backward ? pageEnd > 0 : pageEnd < candidates.size();
  if (!more && candidatesLeft) {
    // The budget ran out: the next request goes on after the last one
    // looked at.
    uint32_t last = candidates[backward ? pageEnd : pageEnd - 1];
    out.cut_short = true;
    out.cut_ref = index->RefAt(last);
    out.cut_key = index->KeyAt(last);
  }
  (backward ? out.more_before : out.more_after) = more || out.cut_short;

  // Whether a file matches on the other side of the page: one batch of
  // candidates is looked at; beyond it, a candidate counts as one.
  if (rq.after || (backward && !rq.before->end)) {
    std::vector<Entry> other;
    size_t from = edge;
    if (!page.empty()) {
      // The page's first file looked at (the one nearest the cursor): the
      // other side begins just past it, away from the walk.
      const Entry& near = page.front();
      size_t p = backward ? index->PositionAfter(near.key, near.ref) : index->PositionAfter(near.key, near.ref - 1);
      from = std::lower_bound(candidates.begin(), candidates.end(), p) - candidates.begin();
    }
    const long seen = Collect(*index, candidates, from, backward, 1, kSearchBatch, rq, std::nullopt, &other, &out);
    if (seen < 0) return out;
    const bool beyond = backward ? from + seen < candidates.size() : static_cast<size_t>(seen) < from;
    (backward ? out.more_after : out.more_before) = !other.empty() || beyond;
  }
  if (backward) std::reverse(page.begin(), page.end());
  out.entries = std::move(page);
  return out;
}

ListResult Catalogue::Ranked(const ListRequest& rq, SearchIndex::Rank rank, const std::optional<RankPosition>& after) {
  std::shared_ptr<const SearchIndex> index = Index();
  ListResult out;
  if (!index) {
    out.outcome = Outcome::kNotReady;
    return out;
  }
  Hold hold(*this);
  const std::span<const uint32_t> seq = index->Ranked(rank);
  const size_t from = after ? index->RankedAfter(rank, after->value, after->key, after->ref) : 0;
  std::vector<Entry> page;
  const long looked =
      Collect(*index, seq, from, true, static_cast<size_t>(rq.limit) + 1, kScanBudget, rq, rank, &page, &out);
  if (looked < 0) return out;
  const bool more = page.size() > static_cast<size_t>(rq.limit);
  if (more) page.pop_back();
  const size_t pageEnd = from + looked;
  if (!more && pageEnd < seq.size()) {
    const uint32_t last = seq[pageEnd - 1];
    out.cut_short = true;
    out.cut_ref = index->RefAt(last);
    out.cut_key = index->KeyAt(last);
    out.cut_rank = index->RankValue(rank, last);
  }
  out.more_after = more || out.cut_short;
  out.more_before = after.has_value();
  out.entries = std::move(page);
  return out;
}

std::function<StreamStep(std::string*)> Catalogue::Export(const ListRequest& rq, ExportFormat format,
                                                          const exporting::FileListOptions* list, std::string preamble) {
  struct State {
    ListRequest rq;
    ExportFormat format;
    KeyRange range;
    catalogue::FileRecord buffer;
    std::unique_ptr<catalogue::CatalogueWalk> walk;
    std::optional<exporting::FileListBody> body;
    std::string preamble;
    bool started = false, done = false;
  };
  auto st = std::make_shared<State>();
  st->rq = rq;
  st->format = format;
  if (format == ExportFormat::kFileList) {
    st->rq.order = Order::kArea;  // the list goes area by area
    st->body.emplace(*list);
    st->preamble = std::move(preamble);
  }
  st->range = KeyRange::For(st->rq.filters, KeyOf(st->rq.order));
  return [this, st](std::string* part) {
    if (st->done) return StreamStep::kEnd;
    if (GiveUpAtOnce()) return StreamStep::kFailed;
    Hold hold(*this);
    if (!st->started) {
      st->started = true;
      if (st->format == ExportFormat::kCsv) exporting::AppendCsvHeader(*part);
      if (st->format == ExportFormat::kFileList) *part += st->preamble;
      st->walk = std::make_unique<catalogue::CatalogueWalk>(
          fb_, KeyOf(st->rq.order), Shown(st->buffer));
      st->walk->SetPatience(Patience());
      st->walk->SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
      if (st->range.Whole()) st->walk->SeekStart();
      else st->walk->SeekBefore(st->range.First());
    }
    bool past = false;
    const catalogue::WalkResult r = st->walk->Forward(kExportStep, [&](const catalogue::WalkEntry& e) {
      if (!InStretch(st->range, e.key)) {
        past = true;
        return false;
      }
      const catalogue::FileRecord& rec = st->buffer;
      if (!st->rq.filters.Matches(rec)) return true;
      if (!st->rq.words.empty() && !RecordMatchesWords(rec, st->rq.words)) return true;
      if (st->format == ExportFormat::kCsv) {
        exporting::AppendCsvLine(*part, e.ref, rec, exporting::CsvCells::kSpreadsheetSafe);
      } else if (st->format == ExportFormat::kFileList) {
        st->body->Add(*part, rec);
      } else {
        exporting::AppendJsonObject(*part, e.ref, rec);
        *part += '\n';
      }
      return true;
    });
    if (r == catalogue::WalkResult::kEnd || past) {
      st->done = true;
      if (st->body) st->body->Finish(*part);
      return part->empty() ? StreamStep::kEnd : StreamStep::kMore;
    }
    if (r == catalogue::WalkResult::kStopped) return StreamStep::kMore;
    isam::ClearIsamStatus();
    st->done = true;
    return StreamStep::kFailed;
  };
}

void Catalogue::StartIndexing(IndexShare* share, bool maker) {
  if (indexer_.joinable() || !open_) return;
  stopIndexing_ = false;
  share_ = share;
  following_ = share && !maker;
  if (following_) indexer_ = std::thread([this] { FollowLoop(); });
  else indexer_ = std::thread([this] { IndexLoop(); });
}

void Catalogue::FollowLoop() {
  bool told = false;
  for (;;) {
    const uint64_t published = share_->Published();
    if (published != 0 && published != taken_.load()) {
      std::string error;
      uint64_t n = 0;
      std::shared_ptr<const SearchIndex> mapped = share_->Map(&n, &error);
      if (mapped) {
        std::lock_guard<std::mutex> l(indexMutex_);
        if (taken_.load() != n) {  // not taken up by a request meanwhile
          index_ = std::move(mapped);
          taken_ = n;
          ++indexesMade_;
        }
        told = false;
      } else if (!told && share_->Published() == published) {
        // Not merely replaced meanwhile: say so once, go on with the index in use.
        std::fprintf(stderr, "qelmarn-web: %s\n", error.c_str());
        told = true;
      }
    }
    std::unique_lock<std::mutex> l(stopMutex_);
    if (stopSignal_.wait_for(l, kFollowLook, [this] { return stopIndexing_; })) return;
  }
}

void Catalogue::IndexLoop() {
  bool stale = true;
  for (;;) {
    if (stale && MakeIndex()) stale = false;
    std::unique_lock<std::mutex> l(stopMutex_);
    if (stopSignal_.wait_for(l, kChangeLook, [this] { return stopIndexing_; })) return;
    l.unlock();
    if (!stale && network_) {
      Hold hold(*this);
      const uint64_t generation = isam::ChangeGeneration(fb_);
      isam::ClearIsamStatus();
      stale = generation != indexGeneration_;
    }
  }
}

bool Catalogue::MakeIndex() {
  catalogue::FileRecord buffer;
  catalogue::CatalogueWalk walk(fb_, 1, Shown(buffer));
  walk.SetPatience(Patience());
  walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  // A refusal (the BBS writing) costs the requests waiting for the engine
  // the walk's short pauses, not the engine's attempts 64 ms apart.
  walk.SetReadLocks(catalogue::ReadLocks::kOnce);
  SearchIndex::Builder builder;
  uint64_t generation = 0;
  {
    // Changes waiting in the bitmap are taken in before the walk begins,
    // so that only changes made during the walk count as new.
    Hold hold(*this);
    if (network_) {
      isam::ReadLockFileBlockOnce(fb_);
      if (isam::IsamSuccess) isam::UnlockFileBlock(fb_);
    }
    generation = isam::ChangeGeneration(fb_);
    isam::ClearIsamStatus();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> l(stopMutex_);
      if (stopIndexing_) return false;
    }
    catalogue::WalkResult r;
    {
      Hold hold(*this);
      r = walk.Forward(kIndexStep, [&](const catalogue::WalkEntry& e) {
        builder.Add(e.ref, e.key, buffer);
        return true;
      });
      if (r != catalogue::WalkResult::kEnd && r != catalogue::WalkResult::kStopped) isam::ClearIsamStatus();
    }
    if (r == catalogue::WalkResult::kEnd) break;
    if (r != catalogue::WalkResult::kStopped) return false;  // tried again at the next look
    // A request waiting for the engine goes first.
    for (int i = 0; i < 100 && waiting_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::shared_ptr<const SearchIndex> made = builder.Finish();
  if (share_) {
    std::string error;
    if (std::shared_ptr<const SearchIndex> published = share_->Publish(*made, &error)) {
      made = std::move(published);  // this worker too reads the shared image
    } else {
      // The other workers go on with the index before (or their scans).
      std::fprintf(stderr, "qelmarn-web: %s\n", error.c_str());
    }
  }
  {
    std::lock_guard<std::mutex> l(indexMutex_);
    index_ = std::move(made);
    indexGeneration_ = generation;
  }
  // The builder's tables and the index given up go back to the system, so
  // that the server's memory is the index's own.
  malloc_trim(0);
  ++indexesMade_;
  return true;
}

}  // namespace qelmarn::web
