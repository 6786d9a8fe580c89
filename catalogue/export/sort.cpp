/*
 * Orders records by packing the chosen field into a fixed byte string that memcmp can compare,
 * with the walk position as tie-breaker. Add() builds one entry per record, and with a limit keeps
 * the best ones in a heap. Sorted() orders what is left once and returns the same list on later
 * calls, so all adding must come before it.
 */
#include "catalogue/export/sort.h"

#include <algorithm>
#include <cstring>

#include "catalogue/textcase.h"
#include "catalogue/export/format.h"

namespace qelmarn::exporting {

namespace {

void PutName(uint8_t* p, const catalogue::FileRecord& rec) {
  std::string upper = catalogue::UpperCaseText(NameField(rec));
  // The zero fill makes a shorter name sort before a longer one that begins with it: "AB" before
  // "ABC".
  std::memset(p, 0, catalogue::FileRecordField::kNameMax);
  std::memcpy(p, upper.data(), upper.size());
}

// High byte first, so byte order equals number order: 256 is 01 00 and sorts after 255, 00 FF.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

bool ParseSortField(std::string_view name, SortField* out) {
  static constexpr std::pair<std::string_view, SortField> kNames[] = {
      {"key", SortField::kKey},   {"name", SortField::kName},           {"area", SortField::kArea},
      {"date", SortField::kDate}, {"downloads", SortField::kDownloads}, {"size", SortField::kSize},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      *out = f;
      return true;
    }
  }
  return false;
}

RecordSorter::RecordSorter(SortField field, bool reverse, uint32_t limit)
    : field_(field), reverse_(reverse), limit_(limit) {}

bool RecordSorter::Before(const SortEntry& a, const SortEntry& b) const {
  int c = std::memcmp(a.value, b.value, sizeof a.value);
  if (reverse_) c = -c;
  if (c != 0) return c < 0;
  // A key sort leaves all values zero, so only seq can reverse it.
  if (reverse_ && field_ == SortField::kKey) return a.seq > b.seq;
  return a.seq < b.seq;
}

void RecordSorter::Add(const catalogue::FileRecord& rec, isam::RecordRef ref) {
  // Zeroed so that bytes a field does not fill compare equal.
  SortEntry e{};
  e.ref = ref;
  e.seq = seq_++;
  switch (field_) {
    case SortField::kKey: break;
    case SortField::kName: PutName(e.value, rec); break;
    case SortField::kArea:
      Put16(e.value, rec.Area());
      PutName(e.value + 2, rec);
      break;
    case SortField::kDate: {
      catalogue::DayNumber d = rec.FileDate();
      // Shifting by one frees 0 for records without a date: day 0 becomes 1 and day 65534 becomes
      // 65535, which still fits.
      Put16(e.value, d == catalogue::kNoDate ? 0 : static_cast<uint16_t>(d + 1));
      break;
    }
    case SortField::kDownloads: Put16(e.value, rec.Downloads()); break;
    case SortField::kSize: {
      // Flipping the sign bit puts negative sizes below positive ones as unsigned bytes: -1
      // becomes 7FFFFFFF and 0 becomes 80000000.
      uint32_t v = static_cast<uint32_t>(rec.Size()) ^ 0x80000000u;
      Put16(e.value, static_cast<uint16_t>(v >> 16));
      Put16(e.value + 2, static_cast<uint16_t>(v));
      break;
    }
  }
  auto before = [this](const SortEntry& a, const SortEntry& b) { return Before(a, b); };
  entries_.push_back(e);
  if (limit_ > 0) {
    std::push_heap(entries_.begin(), entries_.end(), before);
    // The newcomer is already in the heap, so the entry popped is the worst of limit_ + 1,
    // possibly the newcomer itself.
    if (entries_.size() > limit_) {
      std::pop_heap(entries_.begin(), entries_.end(), before);
      entries_.pop_back();
    }
  }
}

const std::vector<SortEntry>& RecordSorter::Sorted() {
  if (!sorted_) {
    auto before = [this](const SortEntry& a, const SortEntry& b) { return Before(a, b); };
    if (limit_ > 0) {
      std::sort_heap(entries_.begin(), entries_.end(), before);
    } else {
      std::sort(entries_.begin(), entries_.end(), before);
    }
    sorted_ = true;
  }
  return entries_;
}

}  // namespace qelmarn::exporting
