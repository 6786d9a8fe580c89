#include "web/search_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "web/words.h"

namespace qelmarn::web {

namespace {

constexpr int kKeyBytes = catalogue::kNameKeyLength;

void PutVarint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A set of positions: a bitmap over every file.
class PositionBits {
 public:
  explicit PositionBits(size_t n) : bits_((n + 63) / 64) {}
  void Set(uint32_t p) { bits_[p >> 6] |= uint64_t{1} << (p & 63); }
  bool Has(uint32_t p) const { return (bits_[p >> 6] >> (p & 63)) & 1; }
  void And(const PositionBits& o) {
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] &= o.bits_[i];
  }
  std::vector<uint32_t> Positions() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < bits_.size(); ++i) {
      for (uint64_t b = bits_[i]; b; b &= b - 1) out.push_back(static_cast<uint32_t>(i * 64 + __builtin_ctzll(b)));
    }
    return out;
  }

 private:
  std::vector<uint64_t> bits_;
};

}  // namespace

SearchIndex::Builder::Builder() : index_(new SearchIndex) {}
SearchIndex::Builder::~Builder() = default;

void SearchIndex::Builder::Add(isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
  // Only what key 1 of a record in use can look like; a damaged entry
  // cannot be the key its record makes, so no search could show it.
  if (key.len != kKeyBytes || ref < 1 || rec.State() != 0) return;
  const auto pos = static_cast<uint32_t>(index_->refs_.size());
  index_->refs_.push_back(static_cast<uint32_t>(ref));
  index_->keys_.insert(index_->keys_.end(), key.ch, key.ch + kKeyBytes);
  index_->areas_.push_back(rec.Area());
  index_->dates_.push_back(rec.FileDate());
  index_->sizes_.push_back(rec.Size());
  index_->downloads_.push_back(rec.Downloads());
  scratch_.clear();
  FoldedWordsOfRecord(rec, &scratch_);
  for (std::string& w : scratch_) {
    Word& word = words_[w];
    if (word.count > 0 && word.last == pos) continue;  // the same word again in this file
    PutVarint(word.postings, word.count == 0 ? pos : pos - word.last);
    word.last = pos;
    ++word.count;
  }
}

std::shared_ptr<const SearchIndex> SearchIndex::Builder::Finish() {
  SearchIndex& x = *index_;
  std::vector<const std::pair<const std::string, Word>*> sorted;
  sorted.reserve(words_.size());
  size_t bytes = 0, postings = 0;
  for (const auto& w : words_) {
    sorted.push_back(&w);
    bytes += w.first.size();
    postings += w.second.postings.size();
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  x.wordBytes_.reserve(bytes);
  x.postings_.reserve(postings);
  x.wordStart_.reserve(sorted.size() + 1);
  x.postingStart_.reserve(sorted.size() + 1);
  x.postingsBefore_.reserve(sorted.size() + 1);
  uint64_t before = 0;
  for (auto* w : sorted) {
    x.wordStart_.push_back(static_cast<uint32_t>(x.wordBytes_.size()));
    x.postingStart_.push_back(x.postings_.size());
    x.postingsBefore_.push_back(before);
    x.wordBytes_ += w->first;
    x.postings_.insert(x.postings_.end(), w->second.postings.begin(), w->second.postings.end());
    before += w->second.count;
  }
  x.wordStart_.push_back(static_cast<uint32_t>(x.wordBytes_.size()));
  x.postingStart_.push_back(x.postings_.size());
  x.postingsBefore_.push_back(before);
  decltype(words_)().swap(words_);  // its buckets too
  sorted = {};

  // The ranks; a stable sort keeps key 1 order among equal values.
  const auto n = static_cast<uint32_t>(x.refs_.size());
  auto rank = [&](std::vector<uint32_t>& v, Rank r) {
    v.clear();
    for (uint32_t i = 0; i < n; ++i) {
      if (r != Rank::kDate || x.dates_[i] != catalogue::kNoDate) v.push_back(i);
    }
    std::stable_sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) { return x.RankValue(r, a) > x.RankValue(r, b); });
    v.shrink_to_fit();
  };
  rank(x.byDate_, Rank::kDate);
  rank(x.bySize_, Rank::kSize);
  rank(x.byDownloads_, Rank::kDownloads);
  std::vector<AreaCount> areas(65536);
  std::vector<uint64_t> years(2200);
  for (uint32_t i = 0; i < n; ++i) {
    AreaCount& a = areas[x.areas_[i]];
    ++a.files;
    a.bytes += x.sizes_[i];
    if (x.dates_[i] != catalogue::kNoDate) ++years[catalogue::DayNumberToDate(x.dates_[i]).year];
  }
  for (size_t a = 0; a < areas.size(); ++a) {
    if (areas[a].files == 0) continue;
    areas[a].area = static_cast<uint16_t>(a);
    x.areaCounts_.push_back(areas[a]);
  }
  for (size_t y = 0; y < years.size(); ++y) {
    if (years[y]) x.yearCounts_.emplace_back(static_cast<int>(y), years[y]);
  }
  x.refs_.shrink_to_fit();
  x.keys_.shrink_to_fit();
  x.areas_.shrink_to_fit();
  x.dates_.shrink_to_fit();
  return std::shared_ptr<const SearchIndex>(index_.release());
}

isam::KeyString SearchIndex::KeyAt(size_t i) const {
  isam::KeyString k;
  k.len = kKeyBytes;
  std::memcpy(k.ch, &keys_[i * kKeyBytes], kKeyBytes);
  return k;
}

const std::vector<uint32_t>& SearchIndex::Ranked(Rank r) const {
  return r == Rank::kDate ? byDate_ : r == Rank::kSize ? bySize_ : byDownloads_;
}

int64_t SearchIndex::RankValue(Rank r, size_t i) const {
  return r == Rank::kDate ? dates_[i] : r == Rank::kSize ? sizes_[i] : downloads_[i];
}

size_t SearchIndex::RankedAfter(Rank r, int64_t value, const isam::KeyString& key, isam::RecordRef ref) const {
  const size_t p = PositionAfter(key, ref);
  const std::vector<uint32_t>& v = Ranked(r);
  return std::partition_point(v.begin(), v.end(), [&](uint32_t e) {
           int64_t ev = RankValue(r, e);
           return ev > value || (ev == value && e < p);
         }) - v.begin();
}

size_t SearchIndex::MemoryBytes() const {
  return sizes_.capacity() * 4 + downloads_.capacity() * 2 +
         (byDate_.capacity() + bySize_.capacity() + byDownloads_.capacity()) * 4 + refs_.capacity() * 4 + keys_.capacity() + areas_.capacity() * 2 + dates_.capacity() * 2 +
         wordBytes_.capacity() + wordStart_.capacity() * 4 + postingStart_.capacity() * 8 +
         postingsBefore_.capacity() * 8 + postings_.capacity();
}

size_t SearchIndex::PositionAfter(const isam::KeyString& key, isam::RecordRef ref) const {
  size_t lo = 0, hi = refs_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = isam::CompareKeys(KeyAt(mid), key);
    if (c < 0 || (c == 0 && static_cast<isam::RecordRef>(refs_[mid]) <= ref)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::string_view SearchIndex::WordAt(size_t w) const {
  return std::string_view(wordBytes_).substr(wordStart_[w], wordStart_[w + 1] - wordStart_[w]);
}

void SearchIndex::WordsBeginning(std::string_view prefix, size_t* first, size_t* last) const {
  size_t lo = 0, hi = WordCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (WordAt(mid) < prefix) lo = mid + 1;
    else hi = mid;
  }
  *first = lo;
  hi = WordCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (WordAt(mid).starts_with(prefix)) lo = mid + 1;
    else hi = mid;
  }
  *last = lo;
}

template <typename Visit>
void SearchIndex::ForEachPosting(size_t w, Visit&& visit) const {
  const uint8_t* p = postings_.data() + postingStart_[w];
  const uint8_t* end = postings_.data() + postingStart_[w + 1];
  uint32_t pos = 0;
  bool first = true;
  while (p < end) {
    uint32_t v = 0;
    int shift = 0;
    while (p < end && (*p & 0x80)) {
      v |= static_cast<uint32_t>(*p++ & 0x7F) << shift;
      shift += 7;
    }
    if (p < end) v |= static_cast<uint32_t>(*p++) << shift;
    pos = first ? v : pos + v;
    first = false;
    visit(pos);
  }
}

std::vector<uint32_t> SearchIndex::Candidates(const std::vector<std::string>& queryWords) const {
  struct Stretch {
    size_t first, last;
    uint64_t postings;
  };
  std::vector<Stretch> stretches;
  for (const std::string& q : queryWords) {
    Stretch s{};
    WordsBeginning(q, &s.first, &s.last);
    s.postings = postingsBefore_[s.last] - postingsBefore_[s.first];
    if (s.postings == 0) return {};
    stretches.push_back(s);
  }
  if (stretches.empty()) return {};
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.postings < b.postings; });
  const size_t n = refs_.size();
  // The rarest word's files; then, while the others' files are few enough
  // to be worth it, only those that hold them too.
  std::vector<uint32_t> found;
  const Stretch& rare = stretches.front();
  if (rare.postings * 16 < n) {
    found.reserve(rare.postings);
    for (size_t w = rare.first; w < rare.last; ++w) ForEachPosting(w, [&](uint32_t p) { found.push_back(p); });
    if (rare.last - rare.first > 1) {
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
    }
  } else {
    PositionBits bits(n);
    for (size_t w = rare.first; w < rare.last; ++w) ForEachPosting(w, [&](uint32_t p) { bits.Set(p); });
    found = bits.Positions();
  }
  for (size_t i = 1; i < stretches.size() && !found.empty(); ++i) {
    const Stretch& s = stretches[i];
    if (s.postings > 64 * found.size() + 4096) break;  // the records decide the rest
    PositionBits bits(n);
    for (size_t w = s.first; w < s.last; ++w) ForEachPosting(w, [&](uint32_t p) { bits.Set(p); });
    found.erase(std::remove_if(found.begin(), found.end(), [&](uint32_t p) { return !bits.Has(p); }), found.end());
  }
  return found;
}

}  // namespace qelmarn::web
