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

bool Catalogue::Open(const std::string& base, bool network) {
  network_ = network;
  isam::InitIsam(network ? isam::kNetMsNet : isam::kNetSingleUser);
  if (!isam::IsamSuccess) return false;
  isam::OpenFileBlock(fb_, base, network);
  if (!isam::IsamSuccess) {
    isam::IsamStatusGuard keep;  // the open's failure is the one reported
    isam::ExitIsam();
    return false;
  }
  open_ = true;
  return true;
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
  // The page's records, read again: one gone meanwhile is left out.
  const std::vector<exporting::SortEntry>& best = sorter.Sorted();
  for (const exporting::SortEntry& s : best) {
    RecordResult rec = Record(s.ref);
    if (rec.outcome != Outcome::kOk) {
      out.outcome = rec.outcome;
      out.error = rec.error;
      out.entries.clear();
      return out;
    }
    if (!rec.found) continue;
    out.entries.push_back(Entry{s.ref, catalogue::BuildKey(rec.record, 1), std::make_shared<catalogue::FileRecord>(rec.record)});
  }
  if (best.size() > static_cast<size_t>(limit)) {
    if (static_cast<int>(out.entries.size()) > limit) out.entries.pop_back();
    out.more_after = true;
  }
  out.more_before = older.has_value();
  return out;
}

RecordResult Catalogue::Record(isam::RecordRef ref) {
  RecordResult out;
  bool inside = false;
  const catalogue::WalkResult done = catalogue::Patiently(
      [&] {
        if (network_) isam::ReadLockFileBlock(fb_);
        else isam::ClearIsamStatus();  // no outcome of an earlier call counts here
        if (!isam::IsamSuccess) return;
        // Slots 1 to the slot count hold records; slot 0 is the data header.
        int32_t used = isam::UsedRecords(fb_);
        int32_t deleted = isam::IsamSuccess ? isam::DeletedRecords(fb_) : 0;
        inside = isam::IsamSuccess && ref >= 1 && ref - deleted <= used;
        if (inside) isam::GetRecordInWalk(fb_, ref, out.record.bytes, sizeof out.record.bytes);
        // A record in use is listed in key 1 under the key its name makes;
        // the state alone does not tell, since the last record of the
        // deleted chain carries 0 there as well.
        if (inside && isam::IsamSuccess && out.record.State() == 0) {
          isam::RecordRef r = ref;
          isam::KeyString k = catalogue::BuildKey(out.record, 1);
          isam::LocateKeyEntry(fb_, 1, r, k, 0);
          if (!isam::IsamSuccess && isam::IsamError == isam::kEntryNotFound) {
            inside = false;
            isam::ClearIsamStatus();
          }
        }
        // A failed read's code stands; after a good read the unlock's
        // outcome is the one that counts.
        isam::IsamStatusGuard keep;
        if (isam::IsamSuccess) keep.Dismiss();
        if (network_) isam::UnlockFileBlock(fb_);
      },
      isam::kLongestLockWaitMs);
  if (done == catalogue::WalkResult::kEnd) {
    out.found = inside && out.record.State() == 0;
    return out;
  }
  out.outcome = OutcomeOf(done);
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
