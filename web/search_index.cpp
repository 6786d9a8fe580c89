/*
 * Builds a word index over the catalogue's files and answers searches from it, all held in one
 * block of memory, the image, whose tables are found by offsets from its start. Builder::Add
 * gathers each file's values and the postings of its words, Finish sorts them and lays out the
 * image, and Open checks an image and points its views into it. A file is known throughout by its
 * position, the order in which Add took it, so files must be added in ascending order of key and
 * then record reference. Candidates turns query words into positions, while the Ranked methods and
 * PositionAfter serve sorted lists and resuming within them.
 */
#include "web/search_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "web/words.h"

namespace qelmarn::web {

namespace {

constexpr int kKeyBytes = catalogue::kNameKeyLength;

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02. Small numbers take one byte, which is why postings are stored as distances.
// ForEachPosting is the reader and must change together with this.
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
  // Rounds up to whole 64-bit words, so 65 files take two. Set and Has check no bounds: a position
  // must be below n, which ForEachPosting ensures for what it passes on.
  explicit PositionBits(size_t n) : bits_((n + 63) / 64) {}
  void Set(uint32_t p) { bits_[p >> 6] |= uint64_t{1} << (p & 63); }
  bool Has(uint32_t p) const { return (bits_[p >> 6] >> (p & 63)) & 1; }
  void And(const PositionBits& o) {
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] &= o.bits_[i];
  }
  std::vector<uint32_t> Positions() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < bits_.size(); ++i) {
      // b &= b - 1 clears the lowest set bit, so the positions come out ascending and without
      // repeats.
      for (uint64_t b = bits_[i]; b; b &= b - 1) out.push_back(static_cast<uint32_t>(i * 64 + __builtin_ctzll(b)));
    }
    return out;
  }

 private:
  std::vector<uint64_t> bits_;
};

// The image: the header, then the tables in the order of Table, each at an
// 8-byte boundary.
enum Table : int {
  // These numbers index the header's table list, parts in Finish and shape in Open. A table added
  // or moved here must be added or moved in both of those too, and changes the image's format.
  kRefs, kKeys, kAreas, kDates, kSizes, kDownloads, kByDate, kBySize, kByDownloads, kAreaCounts, kYearCounts,
  kWordBytes, kWordStart, kPostingStart, kPostingsBefore, kPostings, kTables
};
constexpr uint32_t kImageMagic = 0x58495751;  // "QWIX"
constexpr uint32_t kImageVersion = 1;
struct ImageHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t files;
  uint64_t words;
  // The offset counts from the start of the image; bytes is the length without the padding that
  // follows the table.
  struct {
    uint64_t offset, bytes;
  } table[kTables];
};
// An area's counts and a year's as the image holds them.
struct ImageArea {
  // Every field is 64 bits wide, though an area number needs 16, so the struct has no padding and
  // can be copied into the image and read there as it is.
  uint64_t area, files;
  int64_t bytes;
};
struct ImageYear {
  int64_t year;
  uint64_t files;
};

}  // namespace

// Parallel columns: element i of each belongs to the file at position i, except that keys holds
// kKeyBytes bytes per file. Add must append to all of them or to none.
struct SearchIndex::Builder::Tables {
  std::vector<uint32_t> refs;
  std::vector<uint8_t> keys;
  std::vector<uint16_t> areas;
  std::vector<catalogue::DayNumber> dates;
  std::vector<int32_t> sizes;
  std::vector<uint16_t> downloads;
};

SearchIndex::Builder::Builder() : t_(new Tables) {}
SearchIndex::Builder::~Builder() = default;

void SearchIndex::Builder::Add(isam::RecordRef ref, const isam::KeyString& key, const catalogue::FileRecord& rec) {
  // Only what key 1 of a record in use can look like; a damaged entry
  // cannot be the key its record makes, so no search could show it.
  if (key.len != kKeyBytes || ref < 1 || rec.State() != 0 || t_->refs.size() >= UINT32_MAX) return;
  // A refused entry has returned by now, so positions run without gaps.
  const auto pos = static_cast<uint32_t>(t_->refs.size());
  t_->refs.push_back(static_cast<uint32_t>(ref));
  t_->keys.insert(t_->keys.end(), key.ch, key.ch + kKeyBytes);
  t_->areas.push_back(rec.Area());
  t_->dates.push_back(rec.FileDate());
  t_->sizes.push_back(rec.Size());
  t_->downloads.push_back(rec.Downloads());
  // scratch_ is a member so that its storage can serve file after file; it must be emptied first,
  // or the last file's words would count for this one.
  scratch_.clear();
  FoldedWordsOfRecord(rec, &scratch_);
  for (std::string& w : scratch_) {
    Word& word = words_[w];
    // The count is tested because last means nothing until the word has been seen once. A word
    // found twice in a file gets one posting, so every later distance is at least 1.
    if (word.count > 0 && word.last == pos) continue;  // the same word again in this file
    // The first posting is the position itself, the later ones the distance from the one before:
    // files 3, 10 and 11 are stored as 3, 7, 1.
    PutVarint(word.postings, word.count == 0 ? pos : pos - word.last);
    word.last = pos;
    ++word.count;
  }
}

// Consumes what Add gathered and leaves the builder empty. Returns null if Open refuses the image.
std::shared_ptr<const SearchIndex> SearchIndex::Builder::Finish() {
  Tables& t = *t_;
  // Pointers into words_, to sort without copying the strings; they hold only until words_ is
  // emptied below.
  std::vector<const std::pair<const std::string, Word>*> sorted;
  sorted.reserve(words_.size());
  size_t bytes = 0, postingBytes = 0;
  for (const auto& w : words_) {
    sorted.push_back(&w);
    bytes += w.first.size();
    postingBytes += w.second.postings.size();
  }
  // Plain byte order, the same that Open checks and WordsBeginning searches by.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string wordBytes;
  std::vector<uint8_t> postings;
  std::vector<uint32_t> wordStart;
  std::vector<uint64_t> postingStart, postingsBefore;
  wordBytes.reserve(bytes);
  postings.reserve(postingBytes);
  wordStart.reserve(sorted.size() + 1);
  postingStart.reserve(sorted.size() + 1);
  postingsBefore.reserve(sorted.size() + 1);
  uint64_t before = 0;
  // Word w's letters and postings run from its own start to the next word's. postingsBefore is a
  // running sum of file counts: words in 3 and 2 files give 0, 3, 5, so the postings of any run of
  // words are one subtraction.
  for (auto* w : sorted) {
    wordStart.push_back(static_cast<uint32_t>(wordBytes.size()));
    postingStart.push_back(postings.size());
    postingsBefore.push_back(before);
    wordBytes += w->first;
    postings.insert(postings.end(), w->second.postings.begin(), w->second.postings.end());
    before += w->second.count;
  }
  // One closing entry past the last word, so that w + 1 is valid for the last word too, and an
  // index without words still has one entry.
  wordStart.push_back(static_cast<uint32_t>(wordBytes.size()));
  postingStart.push_back(postings.size());
  postingsBefore.push_back(before);
  decltype(words_)().swap(words_);  // its buckets too
  sorted = {};

  // The ranks; a stable sort keeps key 1 order among equal values.
  const auto n = static_cast<uint32_t>(t.refs.size());
  auto value = [&](Rank r, uint32_t i) -> int64_t {
    return r == Rank::kDate ? t.dates[i] : r == Rank::kSize ? t.sizes[i] : t.downloads[i];
  };
  auto rank = [&](Rank r) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) {
      // Files without a date are left out of the date rank, which can thus be shorter than the
      // other two.
      if (r != Rank::kDate || t.dates[i] != catalogue::kNoDate) v.push_back(i);
    }
    // Largest value first; equal ones stay in ascending position. Sizes 5, 9, 5 rank as 1, 0, 2.
    // RankedAfter's search depends on both halves of this order.
    std::stable_sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) { return value(r, a) > value(r, b); });
    return v;
  };
  std::vector<uint32_t> byDate = rank(Rank::kDate), bySize = rank(Rank::kSize), byDownloads = rank(Rank::kDownloads);
  // One slot for every 16-bit area number, so an area indexes it directly.
  std::vector<ImageArea> areas(65536);
  std::vector<uint64_t> years(2200);
  for (uint32_t i = 0; i < n; ++i) {
    ImageArea& a = areas[t.areas[i]];
    ++a.files;
    a.bytes += t.sizes[i];
    if (t.dates[i] != catalogue::kNoDate) ++years[catalogue::DayNumberToDate(t.dates[i]).year];
  }
  std::vector<ImageArea> areaCounts;
  // Areas without files are dropped; walking the slots upwards gives the rising order Open
  // demands.
  for (size_t a = 0; a < areas.size(); ++a) {
    if (areas[a].files == 0) continue;
    areas[a].area = a;
    areaCounts.push_back(areas[a]);
  }
  std::vector<ImageYear> yearCounts;
  for (size_t y = 0; y < years.size(); ++y) {
    if (years[y]) yearCounts.push_back({static_cast<int64_t>(y), years[y]});
  }

  // The image, in one block of 8-byte words.
  ImageHeader h{};
  h.magic = kImageMagic;
  h.version = kImageVersion;
  h.files = n;
  h.words = wordStart.size() - 1;
  // In the order of Table. The pointers lead into the vectors above and into t, so none of those
  // may change before the copying is done.
  const std::pair<const void*, size_t> parts[kTables] = {
      {t.refs.data(), t.refs.size() * 4},       {t.keys.data(), t.keys.size()},
      {t.areas.data(), t.areas.size() * 2},     {t.dates.data(), t.dates.size() * sizeof(catalogue::DayNumber)},
      {t.sizes.data(), t.sizes.size() * 4},     {t.downloads.data(), t.downloads.size() * 2},
      {byDate.data(), byDate.size() * 4},       {bySize.data(), bySize.size() * 4},
      {byDownloads.data(), byDownloads.size() * 4}, {areaCounts.data(), areaCounts.size() * sizeof(ImageArea)},
      {yearCounts.data(), yearCounts.size() * sizeof(ImageYear)}, {wordBytes.data(), wordBytes.size()},
      {wordStart.data(), wordStart.size() * 4}, {postingStart.data(), postingStart.size() * 8},
      {postingsBefore.data(), postingsBefore.size() * 8}, {postings.data(), postings.size()}};
  // Rounds up to a multiple of 8, here and after each table: a table of 13 bytes moves the next
  // one on by 16.
  uint64_t at = (sizeof h + 7) / 8 * 8;
  for (int i = 0; i < kTables; ++i) {
    h.table[i].offset = at;
    h.table[i].bytes = parts[i].second;
    at += (parts[i].second + 7) / 8 * 8;
  }
  // A vector of 64-bit words gives the alignment Open asks for, and zeroes the padding between
  // tables.
  auto image = std::make_shared<std::vector<uint64_t>>(at / 8, 0);
  auto* base = reinterpret_cast<uint8_t*>(image->data());
  std::memcpy(base, &h, sizeof h);
  for (int i = 0; i < kTables; ++i) {
    // An empty vector may give a null pointer, which memcpy must not be handed even for no bytes.
    if (parts[i].second) std::memcpy(base + h.table[i].offset, parts[i].first, parts[i].second);
  }
  // The image has its own copy now, so the columns' memory is given back before Open runs. t and
  // the pointers in parts are dead from here on.
  t_.reset(new Tables);
  std::string error;
  std::span<const uint8_t> bytesOf(base, at);
  // The owner shares the vector's reference count, so the image lives as long as the index that
  // views it.
  return Open(std::shared_ptr<const void>(image, image.get()), bytesOf, &error);
}

// Takes an image from Finish or from elsewhere and copies none of its large tables: the views
// point into it. On any failure it sets *error and returns null; on success *error is left alone.
std::shared_ptr<const SearchIndex> SearchIndex::Open(std::shared_ptr<const void> owner,
                                                     std::span<const uint8_t> image, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return std::shared_ptr<const SearchIndex>();
  };
  ImageHeader h;
  if (image.size() < sizeof h) return fail("the index image is shorter than its header");
  // The tables are read in place as 64-, 32- and 16-bit numbers, so the start must be aligned as
  // well as the offsets.
  if (reinterpret_cast<uintptr_t>(image.data()) % 8 != 0) return fail("the index image is not aligned");
  std::memcpy(&h, image.data(), sizeof h);
  if (h.magic != kImageMagic || h.version != kImageVersion) return fail("not an index image of this version");
  // Positions are 32 bits wide; the limit also keeps the products and the + 1 below from
  // overflowing.
  if (h.files >= UINT32_MAX || h.words >= UINT32_MAX) return fail("the index image counts too many files or words");
  const uint64_t n = h.files, w1 = h.words + 1;
  // The element size of every table and its element count (0: any).
  const std::pair<uint64_t, uint64_t> shape[kTables] = {
      {4, n}, {1, n * kKeyBytes}, {2, n}, {sizeof(catalogue::DayNumber), n}, {4, n}, {2, n}, {4, 0}, {4, n}, {4, n},
      {sizeof(ImageArea), 0}, {sizeof(ImageYear), 0}, {1, 0}, {4, w1}, {8, w1}, {8, w1}, {1, 0}};
  for (int i = 0; i < kTables; ++i) {
    const uint64_t off = h.table[i].offset, len = h.table[i].bytes;
    // The offset is compared first, so the subtraction cannot wrap; adding offset and length
    // instead could overflow and let a bad table through.
    if (off % 8 != 0 || off < sizeof h || off > image.size() || len > image.size() - off)
      return fail("an index table lies outside the image");
    if (len % shape[i].first != 0 || (shape[i].second != 0 && len / shape[i].first != shape[i].second))
      return fail("an index table is not of the length its counts give");
  }
  auto at = [&](int i) { return image.data() + h.table[i].offset; };
  auto count = [&](int i) { return h.table[i].bytes / shape[i].first; };
  std::shared_ptr<SearchIndex> x(new SearchIndex);
  x->refs_ = {reinterpret_cast<const uint32_t*>(at(kRefs)), count(kRefs)};
  x->keys_ = {at(kKeys), count(kKeys)};
  x->areas_ = {reinterpret_cast<const uint16_t*>(at(kAreas)), count(kAreas)};
  x->dates_ = {reinterpret_cast<const catalogue::DayNumber*>(at(kDates)), count(kDates)};
  x->sizes_ = {reinterpret_cast<const int32_t*>(at(kSizes)), count(kSizes)};
  x->downloads_ = {reinterpret_cast<const uint16_t*>(at(kDownloads)), count(kDownloads)};
  x->byDate_ = {reinterpret_cast<const uint32_t*>(at(kByDate)), count(kByDate)};
  x->bySize_ = {reinterpret_cast<const uint32_t*>(at(kBySize)), count(kBySize)};
  x->byDownloads_ = {reinterpret_cast<const uint32_t*>(at(kByDownloads)), count(kByDownloads)};
  x->wordBytes_ = {reinterpret_cast<const char*>(at(kWordBytes)), count(kWordBytes)};
  x->wordStart_ = {reinterpret_cast<const uint32_t*>(at(kWordStart)), count(kWordStart)};
  x->postingStart_ = {reinterpret_cast<const uint64_t*>(at(kPostingStart)), count(kPostingStart)};
  x->postingsBefore_ = {reinterpret_cast<const uint64_t*>(at(kPostingsBefore)), count(kPostingsBefore)};
  x->postings_ = {at(kPostings), count(kPostings)};
  // The date rank has no fixed length in shape because of undated files, so its upper bound is
  // checked here.
  if (x->byDate_.size() > n) return fail("the index ranks more files than it holds");
  for (auto ranked : {x->byDate_, x->bySize_, x->byDownloads_}) {
    for (uint32_t p : ranked) {
      // RankValue indexes the columns with these positions unchecked.
      if (p >= n) return fail("an index rank names a file it does not hold");
    }
  }
  // Starting at 0, ending at the table's length and not falling between, every offset lies inside
  // its table and no slice has a negative length. front and back are valid because shape demands
  // at least one entry.
  auto ascending = [](auto offsets, uint64_t end) {
    if (offsets.front() != 0 || offsets.back() != end) return false;
    for (size_t i = 1; i < offsets.size(); ++i) {
      if (offsets[i] < offsets[i - 1]) return false;
    }
    return true;
  };
  if (!ascending(x->wordStart_, x->wordBytes_.size()) || !ascending(x->postingStart_, x->postings_.size()) ||
      x->postingsBefore_.front() != 0 || !std::is_sorted(x->postingsBefore_.begin(), x->postingsBefore_.end()))
    return fail("the index's word or posting offsets are out of order");
  // Must follow the offset check, since WordAt slices by those offsets. Strictly rising order also
  // rules out the same word twice.
  for (size_t i = 1; i < h.words; ++i) {
    if (!(x->WordAt(i - 1) < x->WordAt(i))) return fail("the index's words are not sorted");
  }
  const auto* areas = reinterpret_cast<const ImageArea*>(at(kAreaCounts));
  for (size_t i = 0; i < count(kAreaCounts); ++i) {
    // The range check makes the narrowing to 16 bits below lossless.
    if (areas[i].area > 65535 || (i > 0 && areas[i].area <= areas[i - 1].area))
      return fail("the index's area counts are out of order");
    x->areaCounts_.push_back({static_cast<uint16_t>(areas[i].area), areas[i].files, areas[i].bytes});
  }
  const auto* years = reinterpret_cast<const ImageYear*>(at(kYearCounts));
  for (size_t i = 0; i < count(kYearCounts); ++i) {
    if (years[i].year < 0 || years[i].year > 9999 || (i > 0 && years[i].year <= years[i - 1].year))
      return fail("the index's year counts are out of order");
    x->yearCounts_.emplace_back(static_cast<int>(years[i].year), years[i].files);
  }
  // Keeps the memory behind the views alive for the life of the index.
  x->owner_ = std::move(owner);
  x->image_ = image;
  return x;
}

isam::KeyString SearchIndex::KeyAt(size_t i) const {
  isam::KeyString k;
  k.len = kKeyBytes;
  std::memcpy(k.ch, &keys_[i * kKeyBytes], kKeyBytes);
  return k;
}

std::span<const uint32_t> SearchIndex::Ranked(Rank r) const {
  return r == Rank::kDate ? byDate_ : r == Rank::kSize ? bySize_ : byDownloads_;
}

int64_t SearchIndex::RankValue(Rank r, size_t i) const {
  return r == Rank::kDate ? dates_[i] : r == Rank::kSize ? sizes_[i] : downloads_[i];
}

// The place in rank r just after the entry with this value, key and reference, for going on with a
// list from there. p counts the files up to that key and reference, so among equal values e < p
// means already passed. With values 9, 5, 5, 2 at positions 1, 0, 2, 3, going on after position 0
// gives place 2. The file itself need not be in the index.
size_t SearchIndex::RankedAfter(Rank r, int64_t value, const isam::KeyString& key, isam::RecordRef ref) const {
  const size_t p = PositionAfter(key, ref);
  const std::span<const uint32_t> v = Ranked(r);
  return std::partition_point(v.begin(), v.end(), [&](uint32_t e) {
           int64_t ev = RankValue(r, e);
           return ev > value || (ev == value && e < p);
         }) - v.begin();
}

size_t SearchIndex::MemoryBytes() const {
  return image_.size() + areaCounts_.capacity() * sizeof(AreaCount) +
         yearCounts_.capacity() * sizeof(std::pair<int, uint64_t>);
}

// Binary search for the first file beyond (key, ref), the reference deciding between equal keys.
// Gives 0 if all files lie beyond it and the number of files if none does.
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
  return wordBytes_.substr(wordStart_[w], wordStart_[w + 1] - wordStart_[w]);
}

// Sets the half-open range [*first, *last) of words that begin with prefix; both are equal if none
// does. In byte order such words stand together: among car, card, cat, dog the prefix car gives 0
// and 2. An empty prefix gives every word.
void SearchIndex::WordsBeginning(std::string_view prefix, size_t* first, size_t* last) const {
  size_t lo = 0, hi = WordCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (WordAt(mid) < prefix) lo = mid + 1;
    else hi = mid;
  }
  *first = lo;
  // lo stays at the first match, so from there on the words with the prefix come first and the
  // others after, as this second search needs.
  hi = WordCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (WordAt(mid).starts_with(prefix)) lo = mid + 1;
    else hi = mid;
  }
  *last = lo;
}

// Calls visit with the position of each file holding word w, in ascending order, undoing the
// distances Add stored.
template <typename Visit>
void SearchIndex::ForEachPosting(size_t w, Visit&& visit) const {
  const uint8_t* p = postings_.data() + postingStart_[w];
  const uint8_t* end = postings_.data() + postingStart_[w + 1];
  const size_t n = refs_.size();
  uint32_t pos = 0;
  bool first = true;
  while (p < end) {
    uint32_t v = 0;
    int shift = 0;
    while (p < end && (*p & 0x80)) {
      // Shifting a 32-bit number by 32 or more is undefined, so the surplus bytes of an overlong
      // number are read past without effect.
      if (shift < 32) v |= static_cast<uint32_t>(*p & 0x7F) << shift;
      ++p;
      shift += 7;
    }
    if (p < end && shift < 32) v |= static_cast<uint32_t>(*p) << shift;
    // A number cut off by the end of the word's postings has no last byte to step over.
    if (p < end) ++p;
    pos = first ? v : pos + v;
    first = false;
    if (pos < n) visit(pos);  // a damaged image names no file past the last
  }
}

// Positions, ascending, of files that may match all the query words, each word matching as a
// prefix. The result can include files that lack one of the commoner words, so the caller still
// has to check the records. Empty without query words or when one of them matches nothing.
std::vector<uint32_t> SearchIndex::Candidates(const std::vector<std::string>& queryWords) const {
  struct Stretch {
    size_t first, last;
    uint64_t postings;
  };
  std::vector<Stretch> stretches;
  for (const std::string& q : queryWords) {
    Stretch s{};
    WordsBeginning(q, &s.first, &s.last);
    // An upper bound on the files: one that holds both car and card counts twice for the prefix
    // car.
    s.postings = postingsBefore_[s.last] - postingsBefore_[s.first];
    if (s.postings == 0) return {};
    stretches.push_back(s);
  }
  if (stretches.empty()) return {};
  // Rarest first, so that the starting set is small and the loop below can stop at the first word
  // that is too common.
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.postings < b.postings; });
  const size_t n = refs_.size();
  // The rarest word's files; then, while the others' files are few enough
  // to be worth it, only those that hold them too.
  std::vector<uint32_t> found;
  const Stretch& rare = stretches.front();
  // With 160000 files, up to 9999 postings are gathered as a list; from 10000 on a bitmap is used,
  // which drops repeats and yields sorted positions without a sort.
  if (rare.postings * 16 < n) {
    found.reserve(rare.postings);
    for (size_t w = rare.first; w < rare.last; ++w) ForEachPosting(w, [&](uint32_t p) { found.push_back(p); });
    // One word's postings are already in order, but those of several words interleave and may
    // repeat a file. unique drops only neighbours, so the sort comes first.
    if (rare.last - rare.first > 1 || !std::is_sorted(found.begin(), found.end())) {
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
    // With 100 files found, a word of more than 10496 postings is not worth decoding. Leaving the
    // loop is right, not just skipping the word: the later ones have at least as many postings,
    // and found does not grow.
    if (s.postings > 64 * found.size() + 4096) break;  // the records decide the rest
    PositionBits bits(n);
    for (size_t w = s.first; w < s.last; ++w) ForEachPosting(w, [&](uint32_t p) { bits.Set(p); });
    // Keeps the order of what remains, so the result is still ascending.
    found.erase(std::remove_if(found.begin(), found.end(), [&](uint32_t p) { return !bits.Has(p); }), found.end());
  }
  return found;
}

}  // namespace qelmarn::web
