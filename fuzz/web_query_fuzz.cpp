// Fuzzes what a web request brings to the catalogue: its parameters (a
// query string of any bytes), its cursors and its search words, and the
// word index made from records of any bytes. Nothing may crash or read
// outside a buffer; a request that parses keeps its limits; a cursor that
// decodes is encoded back to the same text (one spelling per position);
// search words are non-empty folded UTF-8, at most eight; and every record
// whose words match is among the index's candidates for them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"
#include "platform/base/cp437.h"
#include "web/query.h"
#include "web/search_index.h"
#include "web/words.h"

namespace {

using namespace qelmarn;

void Require(bool ok) {
  if (!ok) abort();
}

web::Params ParamsOf(std::string_view q) {
  web::Params params;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(i, amp - i);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) params.emplace_back(std::string(part), std::nullopt);
    else params.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    i = amp + 1;
  }
  return params;
}

void Parameters(std::string_view text) {
  const web::Params params = ParamsOf(text);
  web::ListRequest rq;
  std::string error;
  if (web::ParseListRequest(params, &rq, &error)) {
    Require(rq.limit >= 1 && rq.limit <= web::kMaxLimit);
    Require(!(rq.after && rq.before));
    Require(rq.words.size() <= static_cast<size_t>(web::kMaxQueryWords));
    Require(rq.sort == web::Sort::kKey || !rq.before);
    if (rq.after) {
      web::Cursor back;
      const std::string c = web::EncodeCursor(rq.order, rq.after->ref, rq.after->key);
      Require(web::DecodeCursor(c, rq.order, &back) && back.ref == rq.after->ref && back.key == rq.after->key);
    }
    (void)web::ListQuery(rq, params, "after", "end");
  } else {
    Require(!error.empty());
  }
  web::ListRequest search;
  if (web::ParseSearchRequest(params, &search, &error)) Require(!search.words.empty());
}

void Cursors(std::string_view text) {
  for (web::Order o : {web::Order::kName, web::Order::kArea}) {
    web::Cursor c;
    if (web::DecodeCursor(text, o, &c) && !c.end) Require(web::EncodeCursor(o, c.ref, c.key) == text);
  }
  for (web::Sort s : {web::Sort::kDate, web::Sort::kSize, web::Sort::kDownloads}) {
    web::RankCursor c;
    if (web::DecodeRankCursor(text, s, &c)) Require(web::EncodeRankCursor(s, c.value, c.ref, c.key) == text);
  }
}

void Words(std::string_view text) {
  std::vector<std::string> words;
  std::string error;
  if (!web::ParseQueryWords(text, &words, &error)) {
    Require(!error.empty());
    return;
  }
  Require(!words.empty() && words.size() <= static_cast<size_t>(web::kMaxQueryWords));
  for (const std::string& w : words) {
    Require(!w.empty());
    size_t i = 0;
    while (i < w.size()) Require(platform::DecodeUtf8(w, &i) >= 0);
  }
  // Records made of the text's bytes: each one whose words match is a
  // candidate of the index.
  std::vector<catalogue::FileRecord> recs;
  web::SearchIndex::Builder builder;
  for (size_t k = 0; k < 8; ++k) {
    catalogue::FileRecord rec;
    const size_t from = text.empty() ? 0 : (k * 7) % text.size();
    rec.SetName(text.substr(from, 12));
    rec.SetUploader(text.substr(text.size() / 3));
    rec.SetDescription(k % 2 ? text : text.substr(from));
    rec.SetArea(static_cast<uint16_t>(k));
    rec.SetFileDate(static_cast<catalogue::DayNumber>(k * 1000));
    isam::KeyString key = catalogue::BuildKey(rec, 1);
    recs.push_back(rec);
    builder.Add(static_cast<isam::RecordRef>(k + 1), key, rec);
  }
  // The builder wants key order; positions then follow the order added,
  // which the candidates are checked against through the refs.
  auto index = builder.Finish();
  std::vector<uint32_t> candidates = index->Candidates(words);
  Require(std::is_sorted(candidates.begin(), candidates.end()));
  for (size_t p = 0; p < index->FileCount(); ++p) {
    const catalogue::FileRecord& rec = recs[static_cast<size_t>(index->RefAt(p)) - 1];
    if (web::RecordMatchesWords(rec, words)) {
      Require(std::binary_search(candidates.begin(), candidates.end(), static_cast<uint32_t>(p)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Parameters(text);
  Cursors(text);
  Words(text);
  std::vector<std::string> words;
  web::FoldedWordsCp437(text, &words);
  for (const std::string& w : words) Require(!w.empty());
  return 0;
}
