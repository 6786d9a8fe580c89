#include "web/catalogue.h"

#include <algorithm>

#include "isam/lockwait.h"
#include "catalogue/catalogue_walk.h"
#include "catalogue/export/sort.h"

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

}  // namespace

Catalogue::Opened Catalogue::Open(const std::string& base, bool network) {
  network_ = network;
  isam::InitIsam(network ? isam::kNetMsNet : isam::kNetSingleUser);
  if (!isam::IsamSuccess) return Opened::kFailed;
  const catalogue::WalkResult r = catalogue::OpenFileBlockPatiently(fb_, base, network);
  if (r != catalogue::WalkResult::kEnd) {
    isam::IsamStatusGuard keep;  // the open's failure is the one reported
    isam::ExitIsam();
    return r == catalogue::WalkResult::kTerminated ? Opened::kTerminated : Opened::kFailed;
  }
  open_ = true;
  return Opened::kOk;
}

void Catalogue::Close() {
  if (!open_) return;
  open_ = false;
  isam::UnlockAllFileBlocks();
  isam::CloseFileBlock(fb_);
  isam::ExitIsam();
}

namespace {

// What a walk or a wait that ended early says: busy for a lock conflict
// that outlasted the patience (or a termination request), failed otherwise.
Outcome OutcomeOf(catalogue::WalkResult r) {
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

}  // namespace

ListResult Catalogue::List(const ListRequest& rq) {
  ListResult out;
  const int k = KeyOf(rq.order);
  const KeyRange range = KeyRange::For(rq.filters, k);
  const bool backward = rq.before.has_value();
  const Cursor* from = backward ? &*rq.before : (rq.after ? &*rq.after : nullptr);
  catalogue::FileRecord buffer;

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
  catalogue::CatalogueWalk walk(fb_, k, buffer.bytes);
  walk.SetPatience(isam::kLongestLockWaitMs);
  walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  place(walk, !backward, from);
  bool more = false;
  int lookedAt = 0;
  auto visit = [&](const catalogue::WalkEntry& e) {
    if (!InStretch(range, e.key)) return false;
    ++lookedAt;
    if (rq.filters.Matches(buffer)) {
      if (static_cast<int>(out.entries.size()) == rq.limit) {
        more = true;
        return false;
      }
      out.entries.push_back(Entry{e.ref, e.key, std::make_shared<catalogue::FileRecord>(buffer)});
    }
    if (lookedAt >= kScanBudget) {
      out.cut_short = true;
      out.cut_ref = e.ref;
      out.cut_key = e.key;
      return false;
    }
    return true;
  };
  catalogue::WalkResult r = backward ? walk.Backward(0, visit) : walk.Forward(0, visit);
  if (!Finished(r)) return Unfinished(r);
  if (backward) std::reverse(out.entries.begin(), out.entries.end());
  (backward ? out.more_before : out.more_after) = more || out.cut_short;

  // Whether anything passes on the other side: beyond the page's first entry
  // (or beyond the cursor when the page is empty). A batch of entries that
  // pass no filter counts as something, for a following request to look at.
  bool other = false;
  if (from && !from->end) {
    Cursor edge = *from;
    if (!out.entries.empty()) {
      const Entry& first = backward ? out.entries.back() : out.entries.front();
      edge.ref = first.ref;
      edge.key = first.key;
    }
    catalogue::CatalogueWalk back(fb_, k, buffer.bytes);
    back.SetPatience(isam::kLongestLockWaitMs);
    back.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
    if (backward) back.SeekAfter(edge.key, edge.ref);
    else back.SeekBefore(edge.key, edge.ref);
    int looked = 0;
    auto peek = [&](const catalogue::WalkEntry& e) {
      if (!InStretch(range, e.key)) return false;
      other = rq.filters.Matches(buffer) || ++looked >= catalogue::CatalogueWalk::kDefaultBatch;
      return !other;
    };
    r = backward ? back.Forward(0, peek) : back.Backward(0, peek);
    if (!Finished(r)) return Unfinished(r);
  }
  (backward ? out.more_after : out.more_before) = other;
  return out;
}

ListResult Catalogue::Newest(int limit, const std::optional<NewestPosition>& older) {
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
  catalogue::CatalogueWalk walk(fb_, 1, buffer.bytes);
  walk.SetPatience(isam::kLongestLockWaitMs);
  walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  catalogue::WalkResult r = walk.Forward(0, [&](const catalogue::WalkEntry& e) {
    catalogue::DayNumber d = buffer.FileDate();
    if (buffer.State() == 0 && d != catalogue::kNoDate && afterCursor(d, e.key, e.ref)) sorter.Add(buffer, e.ref);
    return true;
  });
  if (!Finished(r)) return Unfinished(r);
  // The page's records, read again under one read lock: one gone meanwhile
  // is left out.
  const std::vector<exporting::SortEntry>& best = sorter.Sorted();
  catalogue::RecordRereads rereads(fb_, &buffer, sizeof buffer.bytes);
  rereads.SetPatience(isam::kLongestLockWaitMs);
  rereads.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
  rereads.SetOnlyListed(true);
  r = rereads.Read(
      best.size(), [&](size_t i) { return best[i].ref; },
      [&](size_t, isam::RecordRef ref) {
        out.entries.push_back(Entry{ref, catalogue::BuildKey(buffer, 1), std::make_shared<catalogue::FileRecord>(buffer)});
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
  RecordResult out;
  catalogue::RecordRereads rereads(fb_, &out.record, sizeof out.record.bytes);
  rereads.SetPatience(isam::kLongestLockWaitMs);
  rereads.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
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
  Counts out;
  const catalogue::WalkResult r = catalogue::Patiently(
      [&] {
        out.used = isam::UsedRecords(fb_);
        if (isam::IsamSuccess) out.deleted = isam::DeletedRecords(fb_);
      },
      isam::kLongestLockWaitMs);
  if (r == catalogue::WalkResult::kEnd) return out;
  out.outcome = OutcomeOf(r);
  out.error = isam::IsamError;
  return out;
}

}  // namespace qelmarn::web
