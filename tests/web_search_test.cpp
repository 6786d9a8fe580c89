// The web catalogue's search: the words of a query and of the catalogue's
// texts, folded without case and accents; the answers of /api/search, paged
// both ways and combined with the list filters, against a computation of
// their own over qelmarn-dump's lines (the folding done by the Unicode
// library, not by the server's tables), by the scan before the word index
// is made and by the index after; and, as a network station, a file
// another station added, changed or deleted found or no longer found.
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/cp437.h"
#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "testkit/mkdb/catalogue.h"
#include "web/catalogue.h"
#include "web/query.h"
#include "web/routes.h"
#include "web/search_index.h"
#include "web/words.h"

namespace qelmarn {
namespace {

using nlohmann::json;
using testing::DumpLines;
using testing::SplitFields;
using testing::TempDir;

// ---- the reference: words as the Unicode library folds them ----------------

std::string IcuFold(const icu::UnicodeString& run) {
  // NFKD takes a letter and its accent apart, so "ï" becomes "i" and U+0308 and loses the mark in
  // the loop below. It also turns "ª" into "a" and "º" into "o". ICU calls do nothing once status
  // holds a failure, so one check at the end is enough.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString d = nfkd->normalize(run, status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // A code point outside the basic plane takes two UTF-16 units, so the step depends on c and
    // not on a count of characters.
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
  }
  // Case goes last, on text already without marks. Full folding can lengthen a word: "STRAßE"
  // becomes "strasse".
  kept.foldCase();
  std::string out;
  kept.toUTF8String(out);
  // The failure text holds a space and parentheses, which no run of letters and digits can equal,
  // so a failed fold shows up as a mismatch.
  return U_SUCCESS(status) ? out : "(fold failed)";
}

// The runs of letters and digits of a UTF-8 text, folded.
std::vector<std::string> IcuWords(const std::string& utf8) {
  std::vector<std::string> words;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8), run;
  // The loop takes one step past the end, where c is a made-up space, so that a run reaching the
  // end of the text is pushed too. For "ab" the steps are a, b and then the space that closes the
  // run.
  for (int32_t i = 0; i <= s.length();) {
    UChar32 c = i < s.length() ? s.char32At(i) : ' ';
    i += i < s.length() ? U16_LENGTH(c) : 1;
    // The text is cut into runs before it is folded. "½" is no letter or digit to u_isalnum and so
    // ends a run, although its decomposed form would contain digits.
    if (u_isalnum(c)) {
      run.append(c);
    } else if (!run.isEmpty()) {
      words.push_back(IcuFold(run));
      run.remove();
    }
  }
  return words;
}

// Each query word must be the beginning of some word of the file, in any order, and one file word
// may serve several query words. An empty query matches every file, because all_of over nothing is
// true.
bool IcuMatches(const std::vector<std::string>& fileWords, const std::vector<std::string>& query) {
  return std::all_of(query.begin(), query.end(), [&](const std::string& q) {
    return std::any_of(fileWords.begin(), fileWords.end(), [&](const std::string& w) { return w.starts_with(q); });
  });
}

// ---- the words on their own -------------------------------------------------

TEST(WebWords, CatalogueTextFoldsAsTheUnicodeLibraryFoldsIt) {
  // Every character of code page 437 alone and inside a word.
  for (int b = 1; b < 256; ++b) {
    // The letters on both sides show whether the byte joins or parts them: byte 0x81, "ü", must
    // give the one word "xuq", while "-" must give "x" and "q". The capital Q checks that the
    // letter after the byte is folded as well.
    std::string cp437 = "x";
    cp437 += static_cast<char>(b);
    cp437 += 'Q';
    std::vector<std::string> ours;
    web::FoldedWordsCp437(cp437, &ours);
    std::string utf8;
    platform::AppendCp437AsUtf8(static_cast<uint8_t>(b), &utf8);
    EXPECT_EQ(ours, IcuWords("x" + utf8 + "Q")) << "byte " << b;
  }
}

// The limit of eight counts words after splitting, not what stands between spaces:
// "a-b-c-d-e-f-g-h-i" is one piece but nine words and is refused. "chess --" is refused although
// it holds a good word, since its second piece holds none.
TEST(WebWords, QueriesFoldAndBadOnesAreRefused) {
  struct Case {
    const char* query;
    std::vector<std::string> words;  // empty: refused
  };
  const Case cases[] = {
      {"naive", {"naive"}},
      {"NaÏve Müller", {"naive", "muller"}},
      {"STRAßE", {"strasse"}},
      {"  chess   prog  ", {"chess", "prog"}},
      {"c++ v2.1", {"c", "v2", "1"}},
      {"ΣΩΔ", {"σωδ"}},
      {"Dvořák São", {"dvorak", "sao"}},
      {"1 2 3 4 5 6 7 8", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"", {}},
      {"   ", {}},
      {"--", {}},
      {"chess --", {}},
      {"½ ≡", {}},
      {"1 2 3 4 5 6 7 8 9", {}},
      {"a-b-c-d-e-f-g-h-i", {}},
      {"\xff\xfe", {}},
      {"ok \xc3", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    bool ok = web::ParseQueryWords(c.query, &words, &error);
    // The empty list doubles as the mark for a refusal, so a case here cannot ask for a query that
    // is accepted with no words.
    EXPECT_EQ(ok, !c.words.empty()) << c.query << ": " << error;
    if (ok) EXPECT_EQ(words, c.words) << c.query;
    else EXPECT_FALSE(error.empty()) << c.query;
  }
}

// ---- /api/search against the reference ---------------------------------------

// A file of the dump as the reference needs it.
// A small index made from records, in key 1 order.
std::shared_ptr<const web::SearchIndex> SmallIndex() {
  // The array's order is the index's order: a file's position counts from 0 while its ref counts
  // from 1, so BRAVO.ARJ is position 1 and ref 2. The tests below expect positions, areas and
  // sizes worked out from this table, so a change here changes their numbers too.
  struct File {
    const char* name;
    uint16_t area;
    int32_t size;
    const char* description;
  };
  const File files[] = {{"ALPHA.ZIP", 3, 100, "Chess openings"},  {"BRAVO.ARJ", 1, 2000, "Chess endgames"},
                        {"CHARLIE.ZIP", 3, 30, "Paint program"}, {"DELTA.LZH", 9, 400, "Chessboard painter"},
                        {"ECHO.ZIP", 1, 5, "Modem tools"}};
  web::SearchIndex::Builder builder;
  isam::RecordRef ref = 1;
  for (const File& f : files) {
    catalogue::FileRecord rec;
    rec.SetState(0);
    rec.SetName(f.name);
    rec.SetArea(f.area);
    rec.SetSize(f.size);
    rec.SetFileDate(catalogue::kNoDate);
    rec.SetUploader("Ann Example");
    rec.SetDescription(f.description);
    isam::KeyString key;
    // The key has a fixed length and is filled with blanks before the name is laid over it. The
    // name's terminating zero is not copied, and a name longer than the key would be cut.
    key.len = catalogue::kNameKeyLength;
    std::memset(key.ch, ' ', catalogue::kNameKeyLength);
    std::memcpy(key.ch, f.name, std::min<size_t>(std::strlen(f.name), catalogue::kNameKeyLength));
    builder.Add(ref++, key, rec);
  }
  return builder.Finish();
}

// The words pass through ParseQueryWords first, so Candidates gets them folded as a real query's
// would be. The result holds positions in the index, not record refs.
std::vector<uint32_t> CandidatesOf(const web::SearchIndex& index, const std::string& query) {
  std::vector<std::string> words;
  std::string error;
  EXPECT_TRUE(web::ParseQueryWords(query, &words, &error)) << error;
  return index.Candidates(words);
}

TEST(WebIndexImage, AnImageOpensAsTheIndexItWasMadeFrom) {
  std::shared_ptr<const web::SearchIndex> made = SmallIndex();
  ASSERT_TRUE(made);
  // A vector of 64-bit words gives the copy an eight-byte boundary, which a byte vector does not
  // promise. The length is rounded up to whole words, 101 bytes to 13 words, but Open gets the
  // image's exact size. The copy stays in scope for as long as the opened index is used.
  std::vector<uint64_t> copy((made->Image().size() + 7) / 8);
  std::memcpy(copy.data(), made->Image().data(), made->Image().size());
  std::string error;
  auto opened = web::SearchIndex::Open(nullptr, {reinterpret_cast<const uint8_t*>(copy.data()), made->Image().size()},
                                       &error);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(opened->FileCount(), 5u);
  // The words cover a match in several files, a match in the uploader that all files share, a word
  // found nowhere, and two words that must both match.
  for (const char* q : {"chess", "paint", "ann", "modem", "zebra", "chess paint"}) {
    EXPECT_EQ(CandidatesOf(*opened, q), CandidatesOf(*made, q)) << q;
  }
  // Positions 0 and 1 hold "Chess" itself, and position 3 is found because "Chessboard" begins
  // with the word.
  EXPECT_EQ(CandidatesOf(*opened, "chess"), (std::vector<uint32_t>{0, 1, 3}));
  ASSERT_EQ(opened->Areas().size(), 3u);
  // Areas come in rising order of number, not in the order of the files, so area 1 is first
  // although ALPHA.ZIP is in area 3. Its bytes are 2000 of BRAVO.ARJ and 5 of ECHO.ZIP, 2005
  // together.
  EXPECT_EQ(opened->Areas()[0].area, 1);
  EXPECT_EQ(opened->Areas()[0].files, 2u);
  EXPECT_EQ(opened->Areas()[0].bytes, 2005);
  std::vector<uint32_t> bySize(opened->Ranked(web::SearchIndex::Rank::kSize).begin(),
                               opened->Ranked(web::SearchIndex::Rank::kSize).end());
  // Largest first: the sizes 2000, 400, 100, 30 and 5 stand at positions 1, 3, 0, 2 and 4.
  EXPECT_EQ(bySize, (std::vector<uint32_t>{1, 3, 0, 2, 4}));
}

// The header: magic, version, files, words, then per table its offset and
// bytes; the tables' order is the image's.
enum ImageTable { kRefs, kKeys, kAreas, kDates, kSizes, kDownloads, kByDate, kBySize, kByDownloads, kAreaCounts,
                  kYearCounts, kWordBytes, kWordStart, kPostingStart, kPostingsBefore, kPostings };
// The table entries begin at byte 24 and take 16 bytes each, the offset first and the byte count
// after it. For kAreas, number 2, the offset is at 24 + 32 = 56 and the count at 64. The reference
// points into the image's own storage, so it must not be kept over a resize.
uint64_t& TableWord(std::vector<uint8_t>& image, int table, bool bytes) {
  return *reinterpret_cast<uint64_t*>(image.data() + 24 + table * 16 + (bytes ? 8 : 0));
}
// T must have the width of the table's elements, since i is multiplied by its size. The offset is
// read from the header on each call, so a changed offset moves later accesses, and i is not
// checked against the table's length.
template <typename T>
T& TableAt(std::vector<uint8_t>& image, int table, size_t i) {
  return *reinterpret_cast<T*>(image.data() + TableWord(image, table, false) + i * sizeof(T));
}

// There are two promises here. Damage to the header, offsets, ranks, words or area counts must
// make Open refuse the image, while damaged posting bytes are taken up but may only give positions
// below FileCount.
TEST(WebIndexImage, ADamagedImageIsRefusedOrNamesNoFilePastTheLast) {
  std::shared_ptr<const web::SearchIndex> made = SmallIndex();
  ASSERT_TRUE(made);
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  // The values sit just past what is allowed or where a sum would overflow. With five files the
  // last position is 4, so a rank of 5 is the first bad one. The length ~0 - 7 is 2^64 - 8, still
  // a multiple of eight, and added to an offset of 8 or more it wraps round to a small number that
  // a plain comparison with the image's size would let through.
  const Damage refused[] = {
      {"shorter than its header", [](auto& im) { im.resize(100); }},
      {"the last table cut short", [](auto& im) { im.resize(im.size() - 8); }},
      {"another magic", [](auto& im) { im[0] ^= 1; }},
      {"one file more than the tables hold", [](auto& im) { ++*reinterpret_cast<uint64_t*>(im.data() + 8); }},
      {"a table far past the end", [](auto& im) { TableWord(im, kKeys, false) = uint64_t{1} << 60; }},
      {"a table longer than the image", [](auto& im) { TableWord(im, kPostings, true) = ~uint64_t{0} - 7; }},
      {"a table off its boundary", [](auto& im) { TableWord(im, kRefs, false) += 4; }},
      {"a rank naming a file past the last", [](auto& im) { TableAt<uint32_t>(im, kBySize, 2) = 5; }},
      {"word offsets going back", [](auto& im) { TableAt<uint32_t>(im, kWordStart, 1) = 1000; }},
      {"posting offsets going back", [](auto& im) { TableAt<uint64_t>(im, kPostingStart, 2) = 0; TableAt<uint64_t>(im, kPostingStart, 1) = 3; }},
      {"words out of order", [](auto& im) { TableAt<char>(im, kWordBytes, 0) = '\x7f'; }},
      {"an area twice", [](auto& im) { TableAt<uint64_t>(im, kAreaCounts, 3) = TableAt<uint64_t>(im, kAreaCounts, 0); }},
  };
  // The caller owns store, so the bytes outlive this call and stay there while the returned index
  // is used. As above, whole 64-bit words give the boundary and the exact size is passed on, also
  // for images cut short.
  auto open = [&](std::vector<uint8_t>& im, std::vector<uint64_t>& store) {
    store.assign((im.size() + 7) / 8, 0);
    std::memcpy(store.data(), im.data(), im.size());
    std::string error;
    auto index = web::SearchIndex::Open(nullptr, {reinterpret_cast<const uint8_t*>(store.data()), im.size()}, &error);
    // A missing index and an error text must come together: a refusal has to give its reason, and
    // a success must leave the text empty.
    EXPECT_EQ(index == nullptr, !error.empty());
    return index;
  };
  for (const Damage& d : refused) {
    // Each damage starts from a fresh copy of the good image, so a refusal can be put down to that
    // one change.
    std::vector<uint8_t> im(made->Image().begin(), made->Image().end());
    d.apply(im);
    std::vector<uint64_t> store;
    EXPECT_FALSE(open(im, store)) << d.what;
  }
  // Postings are not looked at one by one when an image is taken up: any
  // bytes there give positions of files the index holds, nothing more.
  for (uint8_t fill : {0x00, 0x7f, 0x80, 0xff}) {
    std::vector<uint8_t> im(made->Image().begin(), made->Image().end());
    // Only the bytes inside the postings table are overwritten. The offsets that divide it among
    // the words stay as they were, so Open has nothing to object to.
    for (size_t i = 0; i < TableWord(im, kPostings, true); ++i) TableAt<uint8_t>(im, kPostings, i) = fill;
    std::vector<uint64_t> store;
    auto index = open(im, store);
    ASSERT_TRUE(index) << int(fill);
    for (const char* q : {"chess", "c", "a", "modem paint"}) {
      // Which files come back is meaningless with such postings and is not compared. What matters
      // is that a position can be used to look up a file without running past the tables.
      for (uint32_t p : CandidatesOf(*index, q)) EXPECT_LT(p, index->FileCount()) << q << " " << int(fill);
    }
  }
}

// The words of name, uploader and description are pooled in one list, so a query may find one of
// its words in the name and another in the description.
struct DumpFile {
  std::string line;
  long ref;
  int area;
  std::string name, uploader, date;  // date mm/dd/yy as the dump writes it
  std::vector<std::string> words;
};

std::vector<DumpFile> ReadDump(const std::string& base, const std::vector<std::string>& args) {
  std::vector<DumpFile> files;
  for (const std::string& line : DumpLines(base, args)) {
    std::vector<std::string> f = SplitFields(line);
    DumpFile d;
    d.line = line;
    d.ref = std::stol(f[0]);
    d.area = std::stoi(f[3]);
    d.name = testing::DumpFieldAsShown(f[4]);
    d.uploader = testing::DumpFieldAsShown(f[10]);
    d.date = f[6];
    // Field 11, the description, is read only for its words, whereas the name and uploader in 4
    // and 10 are also kept whole for the filters. Folding is applied to the text as shown, after
    // the dump's own way of writing it has been undone.
    for (int i : {4, 10, 11}) {
      for (std::string& w : IcuWords(testing::DumpFieldAsShown(f[i]))) d.words.push_back(std::move(w));
    }
    files.push_back(std::move(d));
  }
  return files;
}

// "mm/dd/yy" as yyyymmdd for comparison (the dump's years are 1900..2079,
// the two digits of the year read as the catalogue's tools read them).
int DumpDateKey(const std::string& d) {
  // A blank date gives -1, which is below every real key. Callers with a lower or an upper bound
  // must test for it, or an undated file would pass an upper bound.
  if (d.size() != 8 || d[0] == ' ') return -1;
  int yy = std::stoi(d.substr(6, 2));
  // "05/17/93" becomes 19930517 and "01/02/79" becomes 20790102, so plain integer comparison puts
  // the dates in order across the century.
  int year = yy >= 80 ? 1900 + yy : 2000 + yy;
  return year * 10000 + std::stoi(d.substr(0, 2)) * 100 + std::stoi(d.substr(3, 2));
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, and the bytes of accented letters are negative where char is signed.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A filter is off while its number is -1 or its string is empty. Params says the case in the
// server's terms and Expected works it out from the dump, so a new filter has to be added to both
// or the two will disagree.
struct SearchCase {
  std::string query;  // UTF-8, as typed
  int areaFirst = -1, areaLast = -1;
  int since = -1, until = -1;  // yyyymmdd
  std::string namePrefix;      // ASCII
  std::string uploader;        // ASCII, compared ignoring case

  std::string Params() const {
    std::string p = "q=" + web::EncodeQueryValue(query);
    // Only areaFirst decides whether the filter is on, so a case that sets it must set areaLast
    // too, even for a single area.
    if (areaFirst >= 0) p += "&area=" + std::to_string(areaFirst) + "-" + std::to_string(areaLast);
    auto iso = [](int d) {
      char b[16];
      // The digits are cut out by division: 19951231 gives 1995, then 199512 % 100 = 12, then 31.
      std::snprintf(b, sizeof b, "%04d-%02d-%02d", d / 10000, d / 100 % 100, d % 100);
      return std::string(b);
    };
    if (since >= 0) p += "&since=" + iso(since);
    if (until >= 0) p += "&until=" + iso(until);
    if (!namePrefix.empty()) p += "&name=" + web::EncodeQueryValue(namePrefix);
    if (!uploader.empty()) p += "&uploader=" + web::EncodeQueryValue(uploader);
    return p;
  }

  // The refs keep the order of the dump, and the tests compare whole vectors, so the order of the
  // server's answers is checked along with their contents.
  std::vector<long> Expected(const std::vector<DumpFile>& dump) const {
    std::vector<std::string> q;
    for (const std::string& w : IcuWords(query)) q.push_back(w);
    std::vector<long> refs;
    for (const DumpFile& f : dump) {
      int date = DumpDateKey(f.date);
      if (areaFirst >= 0 && (f.area < areaFirst || f.area > areaLast)) continue;
      // Either bound shuts out a file without a date. Both ends of the range are included.
      if (since >= 0 && (date < 0 || date < since)) continue;
      if (until >= 0 && (date < 0 || date > until)) continue;
      if (!namePrefix.empty() && !Upper(f.name).starts_with(Upper(namePrefix))) continue;
      if (!uploader.empty() && Upper(f.uploader) != Upper(uploader)) continue;
      if (IcuMatches(f.words, q)) refs.push_back(f.ref);
    }
    return refs;
  }
};

class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("db"));
    base_ = dir_.File("db/allfiles");
    mkdb::RandomCatalogue random(21);
    for (int i = 0; i < 400; ++i) entries_.push_back(random.Next());
    // Texts with accents, umlauts, ß, Greek letters and marks between words.
    auto cp = [](const char* utf8) {
      std::string out;
      EXPECT_TRUE(platform::Utf8ToCp437(utf8, &out)) << utf8;
      return out;
    };
    const char* descriptions[] = {"Naïve painter's toolkit", "Müller-Lüdenscheidt STRAßE maps",
                                  "ΣΣ σigma Ωmega µ-tools", "Ça va? Élan, ÆON, ªb ºc",
                                  "naive, NAIVE; naïveté", "MULLER mull müll"};
    // The texts go to entries 0, 37, 74, 111, 148 and 185, clear of entries 3 and 4 changed below.
    // The station test relies on entry 0 being the painter's file.
    for (size_t i = 0; i < std::size(descriptions); ++i) {
      entries_[i * 37].description = cp(descriptions[i]);
    }
    entries_[3].uploader = cp("Jörg Müller");
    entries_[4].name = cp("ÉCOLE.ZIP");
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 5;
    options.deleted = 11;
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, &layout, &error)) << error;
  }

  // Every page of a search, following next (or prev from before=end).
  std::vector<long> Walk(const std::function<json(const std::string&)>& get, const std::string& params,
                         bool backward, int limit) {
    std::vector<std::vector<long>> chunks;
    std::string target = params + "&limit=" + std::to_string(limit) + (backward ? "&before=end" : "");
    // The bound stops a walk whose cursors go round in a circle. The 400 files at 7 a page need 58
    // pages at most, so a proper walk ends well before it.
    for (int n = 0; n < 500; ++n) {
      json page = get(target);
      if (!page.is_object() || !page["files"].is_array()) {
        // An answer that is not a page ends the walk with a failure of its own, and the refs
        // gathered so far are returned for the caller's comparison.
        ADD_FAILURE() << target << ": " << page.dump();
        break;
      }
      std::vector<long> refs;
      for (const json& f : page["files"]) refs.push_back(f["ref"].get<long>());
      EXPECT_LE(refs.size(), static_cast<size_t>(limit));
      chunks.push_back(refs);
      // A null cursor marks the last page in this direction. Since page is not const, a missing
      // key also reads as null and ends the walk.
      const json& step = page[backward ? "prev" : "next"];
      if (step.is_null()) break;
      // The target is built anew from params for each page, so it carries one cursor and not a
      // growing chain of them.
      target = params + "&limit=" + std::to_string(limit) + (backward ? "&before=" : "&after=") +
               web::EncodeQueryValue(step.get<std::string>());
    }
    // Going backward, the pages arrive last first, but the files inside each page are in list
    // order. So the pages are reversed and not the files: [5,6,7], [2,3,4], [1] becomes 1 to 7.
    if (backward) std::reverse(chunks.begin(), chunks.end());
    std::vector<long> all;
    for (auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

  // The list is built once and shared. Several queries are other spellings of one word, such as
  // "naive" and "NAÏVE". "qqqqxz" is there to find nothing, and ExpectCases counts on exactly one
  // such case.
  const std::vector<SearchCase>& Cases() {
    static const std::vector<SearchCase> cases = [] {
      std::vector<SearchCase> c;
      for (const char* q : {"naive", "NAÏVE", "muller", "müll", "strasse", "σ", "ΣΣ", "ΩMEG", "µ", "ecole", "élan",
                            "æon", "a", "s z", "chess prog", "zip", "1", "menu sys", "qqqqxz", "ça", "b c"}) {
        SearchCase s;
        s.query = q;
        c.push_back(s);
      }
      SearchCase s;
      s.query = "a";
      s.areaFirst = 3;
      s.areaLast = 9;
      c.push_back(s);
      // A fresh SearchCase clears the filters of the case before it, which would otherwise carry
      // over into this one.
      s = SearchCase();
      s.query = "e";
      s.since = 19900101;
      s.until = 19951231;
      c.push_back(s);
      s = SearchCase();
      s.query = "s";
      s.namePrefix = "A";
      c.push_back(s);
      s = SearchCase();
      s.query = "d";
      s.uploader = "dave smith";
      c.push_back(s);
      return c;
    }();
    return cases;
  }

  // Each case's pages, walked forward and backward with two page sizes,
  // against the reference.
  void ExpectCases(const std::function<json(const std::string&)>& get) {
    std::vector<DumpFile> dump = ReadDump(base_, {});
    // This guards against an empty or broken reference, with which empty answers from the server
    // would pass as right.
    ASSERT_GT(dump.size(), 300u);
    size_t nonEmpty = 0;
    for (const SearchCase& c : Cases()) {
      SCOPED_TRACE(c.Params());
      std::vector<long> expected = c.Expected(dump);
      nonEmpty += !expected.empty();
      // A limit of 7 puts many page joints into a walk, where files could be lost or repeated. A
      // limit of 500 is above the 400 files written, so the whole answer fits on one page.
      for (int limit : {7, 500}) {
        for (bool backward : {false, true}) {
          EXPECT_EQ(Walk(get, c.Params(), backward, limit), expected) << (backward ? "backward" : "forward") << limit;
        }
      }
    }
    // Every case finds something but the one that cannot.
    EXPECT_EQ(nonEmpty, Cases().size() - 1);
  }

  TempDir dir_;
  std::string base_;
  std::vector<mkdb::CatalogueEntry> entries_;
};

// This stands in for the server's own parsing of a query string when Route is called directly.
// Repeated names are kept in their order, and a name without "=" gets no value, which differs from
// the empty string that "q=" gives.
web::Params ParamsOf(const std::string& query) {
  web::Params params;
  size_t i = 0;
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
      // The test needs both digits to lie inside the text: for "%41" the second is at index 2 of
      // 3. A shorter tail is copied as it stands. stoi throws on characters that are not hex, so
      // the queries given here must be properly encoded.
      if (s[k] == '%' && k + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(k + 1, 2)), nullptr, 16));
        k += 2;
      } else {
        out += s[k] == '+' ? ' ' : s[k];
      }
    }
    return out;
  };
  // When no "&" is left, amp becomes the length and i ends one past it, which stops the loop after
  // the last part. Empty parts, as in "a&&b", are skipped.
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part = std::string_view(query).substr(i, amp - i);
    size_t eq = part.find('=');
    if (!part.empty()) {
      if (eq == std::string_view::npos) params.emplace_back(decode(part), std::nullopt);
      else params.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
    i = amp + 1;
  }
  return params;
}

// In the test's own process: the scan before the index, then the index.
TEST_F(WebSearchTest, ByTheScanAndByTheIndexTheAnswersAreTheReferences) {
  // The catalogue is opened by its bare name, so the process has to stand in the db directory. The
  // working directory belongs to the whole process, which is why the old one is put back at the
  // end.
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir_.File("db"));
  web::Catalogue cat;
  ASSERT_EQ(cat.Open("allfiles", false), web::Catalogue::Opened::kOk);
  auto get = [&](const std::string& query) {
    web::Reply r = web::Route(cat, "GET", "/api/search", ParamsOf(query));
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value, which Walk reports
    // as a failure along with its target.
    return json::parse(r.body, nullptr, false);
  };
  {
    SCOPED_TRACE("scan");
    // Nothing has asked for an index yet, so these answers can only come from the scan.
    // StartIndexing must stay below this block, or the scan would go untested.
    ASSERT_EQ(cat.Index(), nullptr);
    ExpectCases(get);
  }
  cat.StartIndexing();
  // The index is made in the background, so the test polls for up to 30 seconds, 3000 rounds of 10
  // ms.
  for (int i = 0; i < 3000 && cat.IndexesMade() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(cat.Index(), nullptr);
  // The count is that of the 400 entries written. The 11 given as options.deleted must not appear
  // in it.
  EXPECT_EQ(cat.Index()->FileCount(), entries_.size());
  {
    SCOPED_TRACE("index");
    ExpectCases(get);
  }
  cat.Close();
  std::filesystem::current_path(home);
}

TEST_F(WebSearchTest, BadSearchesAre400AndThePageKeepsTheWords) {
  testing::WebServer server;
  std::string error;
  ASSERT_TRUE(server.Start(base_, {"--mode", "D"}, &error)) << error;
  // Among these are no words at all, a parameter given twice, nine words, a byte that is not
  // UTF-8, and names or cursors the search does not take. The last one asks for the HTML page,
  // which must refuse a query without words just as the API does.
  for (const char* bad : {"/api/search", "/api/search?q=", "/api/search?q=%20%20", "/api/search?q=--",
                          "/api/search?q=a&q=b", "/api/search?q=1+2+3+4+5+6+7+8+9", "/api/search?q=a&order=area",
                          "/api/search?q=a&after=xyz", "/api/search?q=a&limit=0", "/api/search?q=%ff",
                          "/api/search?q=a&colour=red", "/search?q=%2B%2B"}) {
    testing::HttpResponse r = testing::HttpGet(server.port(), bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    // Only the API promises an error in JSON. The page's refusal is checked by its status alone.
    if (std::string_view(bad).starts_with("/api/")) {
      EXPECT_TRUE(json::parse(r.body, nullptr, false)["error"].is_string()) << bad << r.body;
    }
  }
  // The page of a search: the words in its heading and in its form, escaped.
  testing::HttpResponse page = testing::HttpGet(server.port(), "/search?q=na%C3%AFve+%3Cb%3E");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("value=\"naïve &lt;b&gt;\""), std::string::npos) << page.body;
  // The query's "<b>" must not come back as markup. The check covers the whole page, so it would
  // also fail if the page used a plain <b> tag of its own.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  // Every page has the search field.
  for (const char* path : {"/", "/new", "/status", "/files?order=area", "/nothing"}) {
    testing::HttpResponse r = testing::HttpGet(server.port(), path);
    EXPECT_NE(r.body.find("<input name=\"q\" type=\"search\""), std::string::npos) << path;
  }
}

// ---- beside another station --------------------------------------------------

std::string TsvText(std::string_view cp437) {
  std::string out;
  // A tab or line end inside a text would break the line into wrong fields, so control bytes are
  // written as hex: byte 0x09 becomes "\x09". The backslash is doubled so that a text holding
  // those same four characters can be told from an escaped tab.
  for (char ch : cp437) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else if (ch == '\\') {
      out += "\\\\";
    } else {
      platform::AppendCp437AsUtf8(b, &out);
    }
  }
  return out;
}

// The order of the columns is what the station tool reads back, so it must change together with
// the tool. Only the text columns need TsvText, since numbers and dates cannot hold a tab or a
// backslash.
std::string TsvLine(const mkdb::CatalogueEntry& e) {
  return std::to_string(e.area) + "\t" + TsvText(e.name) + "\t" + std::to_string(e.size) + "\t" +
         mkdb::CatalogueDateText(e.fileDate) + "\t" + mkdb::CatalogueDateText(e.lastAccessed) + "\t" +
         TsvText(e.uploader) + "\t" + std::to_string(e.downloads) + "\t" + std::to_string(e.flags) + "\t" +
         TsvText(e.password) + "\t" + TsvText(e.description) + "\n";
}

TEST_F(WebSearchTest, AsANetworkStationChangesByAnotherStationAreFoundAndGone) {
  // One worker: the workers take up a new index a moment apart, so with
  // several a file just added may be found by one and not yet by the next
  // (every worker finding it once all have the new index is tested below).
  testing::WebServer server;
  std::string error;
  ASSERT_TRUE(server.Start(base_, {"--mode", "M", "--workers", "1"}, &error)) << error;
  const int port = server.port();
  // What comes back are the names of the files found, in the order of the answer. The query goes
  // into the address as it stands, so callers must encode spaces themselves, as in
  // "rottnest%20onder".
  auto refsOf = [&](const std::string& q) {
    testing::HttpResponse r = testing::HttpGet(port, "/api/search?limit=500&q=" + q);
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    std::vector<std::string> names;
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      for (const json& f : j["files"]) names.push_back(f["name"].get<std::string>());
    }
    return names;
  };
  // Until the index is made the answers come from a scan; wait for a
  // word that only the painter's file holds, then change the catalogue.
  ASSERT_EQ(refsOf("painter"), std::vector<std::string>{platform::Cp437ToUtf8(entries_[0].name)});
  std::vector<mkdb::CatalogueEntry> changed = entries_;
  changed[0].description = "Plain toolkit";  // no longer a painter's
  // Only the name changes here and the description stays, so "zebra" can be found through the name
  // alone.
  changed[37].name = "ZEBRA.ZIP";           // renamed
  mkdb::CatalogueEntry added;
  added.area = 7;
  added.name = "QUOKKA.ARJ";
  added.size = 1234;
  added.uploader = "Onder Vogel";
  added.description = "Quokkas of Rottnest";
  changed.push_back(added);
  {
    // The inner block closes the stream, which writes out its buffer before the station tool opens
    // the file.
    std::ofstream tsv(dir_.File("changed.tsv"));
    for (const auto& e : changed) tsv << TsvLine(e);
  }
  testing::ToolRun st =
      testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--rewrite-tsv", dir_.File("changed.tsv"), base_});
  ASSERT_EQ(st.exit, 0) << st.out << st.err;
  // What no longer matches is gone at once: the records decide.
  EXPECT_TRUE(refsOf("painter").empty());
  // What is new is found once the server has made its index again.
  bool found = false;
  // Both changes must be seen in the same round, within at most 30 seconds of 50 ms waits. The
  // files are asked for by a new name and by a renamed one, which no index made before the change
  // could hold.
  for (int i = 0; i < 600 && !found; ++i) {
    found = refsOf("quokka") == std::vector<std::string>{"QUOKKA.ARJ"} && refsOf("zebra").size() == 1;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(found);
  // One word is from the description and the other from the uploader, in the reverse of the order
  // in which the record was filled, so this also checks matching across fields.
  EXPECT_EQ(refsOf("rottnest%20onder"), std::vector<std::string>{"QUOKKA.ARJ"});
  // The dump is read again after the rewrite, so the reference describes the changed catalogue
  // with the refs it has now.
  std::vector<DumpFile> dump = ReadDump(base_, {"--mode", "M"});
  SearchCase all;
  all.query = "a";
  std::vector<long> expected = all.Expected(dump);
  testing::HttpResponse r = testing::HttpGet(port, "/api/search?limit=500&q=a");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<long> shown;
  const json answer = json::parse(r.body);
  for (const json& f : answer["files"]) shown.push_back(f["ref"].get<long>());
  // The request takes a single page of 500, so the reference is cut to the same length in case
  // more files match.
  EXPECT_EQ(shown, std::vector<long>(expected.begin(), expected.begin() + std::min<size_t>(500, expected.size())));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}


// The word index images (memory files) each of the server's workers maps:
// for each worker, the inodes.
std::vector<std::set<std::string>> MappedIndexes(pid_t server) {
  std::vector<std::set<std::string>> out;
  // Linux lists here the children started by the process's main thread, whose thread id equals the
  // process id. If the file cannot be read the result is empty, which the caller below treats as
  // not ready yet.
  std::ifstream children("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children");
  pid_t worker;
  while (children >> worker) {
    std::set<std::string> inodes;
    std::ifstream maps("/proc/" + std::to_string(worker) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("memfd:qelmarn-web-index") == std::string::npos) continue;
      std::istringstream fields(line);
      // A line of maps begins with address range, permissions, offset, device and inode. Processes
      // that map the same memory file show the same inode, so equal inodes mean one shared image
      // and not equal copies.
      std::string range, perms, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      EXPECT_EQ(perms.substr(0, 2), "r-") << line;  // read-only, in every worker
      // A set counts an image once even if a worker maps it in several ranges.
      inodes.insert(inode);
    }
    out.push_back(inodes);
  }
  return out;
}

TEST_F(WebSearchTest, EveryWorkerSearchesOneIndexAndFindsAnotherStationsChange) {
  constexpr int kWorkers = 4;
  testing::WebServer server;
  std::string error;
  ASSERT_TRUE(server.Start(base_, {"--mode", "M", "--workers", std::to_string(kWorkers)}, &error)) << error;
  // Every worker comes to map the same one image: one index for all.
  auto oneImage = [&](const std::string& other) {
    std::vector<std::set<std::string>> mapped;
    for (int i = 0; i < 600; ++i) {
      mapped = MappedIndexes(server.pid());
      bool same = mapped.size() == kWorkers;
      // A worker that still maps the old image beside the new one has two inodes and does not
      // count as done. The order of the tests matters: begin() is read only after the size is
      // known to be 1, and mapped[0] is the first set examined, so an empty set is not
      // dereferenced.
      for (const auto& m : mapped) same = same && m.size() == 1 && *m.begin() == *mapped[0].begin() && !m.count(other);
      if (same) return *mapped[0].begin();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After about 30 seconds the helper gives up and returns an empty string, on which the
    // callers' ASSERT_FALSE stops the test.
    ADD_FAILURE() << "the workers map " << mapped.size() << " sets of images, not one image";
    return std::string();
  };
  const std::string first = oneImage("");
  ASSERT_FALSE(first.empty());

  std::vector<mkdb::CatalogueEntry> changed = entries_;
  mkdb::CatalogueEntry added;
  added.area = 2;
  added.name = "WOMBAT.LZH";
  added.size = 99;
  added.uploader = "Ida Vogel";
  added.description = "Wombats of the high country";
  changed.push_back(added);
  {
    std::ofstream tsv(dir_.File("changed.tsv"));
    for (const auto& e : changed) tsv << TsvLine(e);
  }
  testing::ToolRun st =
      testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--rewrite-tsv", dir_.File("changed.tsv"), base_});
  ASSERT_EQ(st.exit, 0) << st.out << st.err;
  // A new image, made once, replaces the first in every worker, and every
  // worker finds the new file through it.
  const std::string second = oneImage(first);
  ASSERT_FALSE(second.empty());
  // The test cannot choose which worker answers, so it sends 32 requests, eight for each worker on
  // average, to make it likely that every one of them is asked.
  for (int i = 0; i < 8 * kWorkers; ++i) {
    testing::HttpResponse r = testing::HttpGet(server.port(), "/api/search?q=wombats%20ida");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    // Exactly one file must match, which catches a worker that lacks the new file as well as one
    // that lists it twice.
    ASSERT_EQ(j["files"].size(), 1u) << r.body;
    EXPECT_EQ(j["files"][0]["name"], "WOMBAT.LZH");
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace qelmarn
