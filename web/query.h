// What a web request asks of the catalogue: the order, the key position a
// page starts after or ends before (a cursor), the page size and the
// filters, parsed from the request's query parameters, and the cursors
// themselves.
//
// A cursor is the key position of one index entry: a letter for the order
// (n name, a area), the entry's key bytes in lowercase hex, a dot and its
// RecordRef, for example "n3b2c1f.1234". Paging goes by such positions, not
// by offsets, so that a page stays right when other stations add or delete
// files between two requests. "end" stands for the position after the last
// entry (before=end is the last page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/export/filter.h"
#include "catalogue/filerecord.h"
#include "isam/keystring.h"

namespace qelmarn::web {

enum class Order { kName = 1, kArea = 2 };  // the key number walked

// A list's order over the whole catalogue: key order (name or area), or
// ranked: newest, largest, most downloaded first.
enum class Sort { kKey, kDate, kSize, kDownloads };

// The key number of an order.
inline int KeyOf(Order o) { return static_cast<int>(o); }

struct Cursor {
  bool end = false;  // the position after the last entry
  isam::RecordRef ref = 0;
  isam::KeyString key;
};

std::string EncodeCursor(Order order, isam::RecordRef ref, const isam::KeyString& key);
// False when text is no cursor of this order.
bool DecodeCursor(std::string_view text, Order order, Cursor* out);

// The query parameters of a request, decoded, in the order sent; a
// parameter without "=" has no value.
using Params = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 500;

// A position in a ranked list: "d", "s" or "w" (date, size, downloads),
// the value, a dot and the name-order cursor of the file, for example
// "d35000.n3b2c1f.1234".
struct RankCursor {
  int64_t value = 0;
  isam::RecordRef ref = 0;
  isam::KeyString key;
};
std::string EncodeRankCursor(Sort sort, int64_t value, isam::RecordRef ref, const isam::KeyString& key);
bool DecodeRankCursor(std::string_view text, Sort sort, RankCursor* out);

struct ListRequest {
  Order order = Order::kName;
  Sort sort = Sort::kKey;
  std::optional<Cursor> after, before;
  std::optional<RankCursor> rankAfter;  // the cursor of a ranked list
  int limit = kDefaultLimit;
  exporting::RecordFilter filters;
  // The search words, folded (web/words.h); empty for a list.
  std::vector<std::string> words;
  std::string queryText;  // the words as given (UTF-8)
  // The filters as given (name and UTF-8 value, the empty ones left out),
  // for the page's heading and form.
  std::vector<std::pair<std::string, std::string>> shown;
};

// Parses the parameters of a list (order, sort (name, date, size,
// downloads), after, before, limit, q (search words; empty for none), days
// (the files of the last N days, today counted: since that day) and the
// export filters area, name, since, until, uploader, text). Any other
// parameter, a parameter given twice, a value that does not parse or both
// after and before: false with a message for the client. An empty filter
// value is no filter, as a form sends an empty field.
bool ParseListRequest(const Params& params, ListRequest* out, std::string* error);

// Where a page of the newest files goes on: after this file in their order
// (newest first, files of one date in name order).
struct NewestPosition {
  catalogue::DayNumber date = 0;
  isam::RecordRef ref = 0;
  isam::KeyString key;  // key 1 of the file
};

struct NewestRequest {
  int limit = kDefaultLimit;
  std::optional<NewestPosition> older;  // from the first file when empty
};

// Parses the parameters of the newest files (limit, and after=CURSOR from
// the Next link: "dDAY." and the name-order cursor of the last file shown).
// Any other parameter, a parameter given twice or a value that does not
// parse: false with a message for the client.
bool ParseNewestRequest(const Params& params, NewestRequest* out, std::string* error);

// The after= value of the page after the file at (date, ref, key).
std::string EncodeNewestCursor(catalogue::DayNumber date, isam::RecordRef ref, const isam::KeyString& key);

// Today's day number, local time.
catalogue::DayNumber Today();

// Parses the parameters of a search: q (the words, required) and those of
// a list in name order (order, when given, is name). Fails as
// ParseListRequest does, and on a q that ParseQueryWords refuses.
bool ParseSearchRequest(const Params& params, ListRequest* out, std::string* error);

// The parameters that give back request r with another cursor: the order and
// the filters as given, then after= or before= (none when cursor is empty).
std::string ListQuery(const ListRequest& r, const Params& given, std::string_view cursorName,
                      std::string_view cursor);

// Percent-encodes a query parameter value.
std::string EncodeQueryValue(std::string_view v);

}  // namespace qelmarn::web
