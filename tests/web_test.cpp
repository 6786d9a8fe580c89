// qelmarn-web: its parameters, cursors, escapes and ETags on their own; its
// JSON API run as a program against qelmarn-dump's lines of the same
// fileblock; every kind of bad request answered or closed while other
// clients are still served; as a network station beside another station
// that changes the catalogue or holds every slot; and its end by a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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
#include "testkit/mkdb/dia.h"
#include "web/query.h"
#include "web/render.h"
#include "web/server.h"

namespace qelmarn {
namespace {

using nlohmann::json;
using testing::DumpLines;
using testing::HttpGet;
using testing::HttpResponse;
using testing::SplitFields;
using testing::TempDir;
using testing::WebServer;

// ---- the parts on their own ------------------------------------------------

TEST(WebQuery, CursorsGoBackToTheirPosition) {
  isam::KeyString k = isam::KeyString::From(std::string("\x00\xff\x10 a", 5));
  std::string c = web::EncodeCursor(web::Order::kName, 77, k);
  web::Cursor back;
  ASSERT_TRUE(web::DecodeCursor(c, web::Order::kName, &back));
  EXPECT_EQ(back.ref, 77);
  EXPECT_TRUE(back.key == k);
  EXPECT_FALSE(back.end);
  EXPECT_FALSE(web::DecodeCursor(c, web::Order::kArea, &back)) << "a cursor of the other order";
  for (const char* bad : {"", "n", "n.", "n00.", "n0.5", "n00.0", "n00.-1", "n00.05", "n0g.5", "N00.5", "n00.5x",
                          "n00.2147483648", "nend", "n000000000000000000000000000000000000000000000000000000000000"
                          "00.1"}) {
    EXPECT_FALSE(web::DecodeCursor(bad, web::Order::kName, &back)) << bad;
  }
  ASSERT_TRUE(web::DecodeCursor("end", web::Order::kArea, &back));
  EXPECT_TRUE(back.end);
}

TEST(WebQuery, ParametersOfAList) {
  struct Case {
    web::Params params;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, nullptr},
      {{{"order", "area"}, {"limit", "500"}, {"area", "3-7"}}, nullptr},
      {{{"name", ""}, {"area", ""}, {"text", ""}}, nullptr},  // an empty form
      {{{"since", "1990-01-31"}, {"until", "2079-06-05"}, {"uploader", "Jürgen"}}, nullptr},
      {{{"before", "end"}}, nullptr},
      {{{"order", "date"}}, "bad order"},
      {{{"order", std::nullopt}}, "bad order"},
      {{{"limit", "0"}}, "bad limit"},
      {{{"limit", "501"}}, "bad limit"},
      {{{"limit", "5x"}}, "bad limit"},
      {{{"limit", ""}}, "bad limit"},
      {{{"limit", "1"}, {"limit", "2"}}, "given twice"},
      {{{"area", "7-3"}}, "bad area"},
      {{{"area", "65536"}}, "bad area"},
      {{{"area", "-1"}}, "bad area"},
      {{{"since", "1990-02-30"}}, "bad since"},
      {{{"until", "90-01-01"}}, "bad until"},
      {{{"since", "1990-1-1"}}, "bad since"},
      {{{"name", "\xe2\x82\xac"}}, "bad name"},       // the euro sign: not in code page 437
      {{{"name", "\xc3"}}, "bad name"},               // bad UTF-8
      {{{"after", "end"}}, "bad after"},
      {{{"after", "n00.1"}, {"before", "n00.2"}}, "exclude each other"},
      {{{"order", "area"}, {"after", "n00.1"}}, "bad after"},
      {{{"password", "x"}}, "unknown parameter"},
      {{{"../../etc/passwd", std::nullopt}}, "unknown parameter"},
  };
  for (const Case& c : cases) {
    web::ListRequest r;
    std::string error;
    bool ok = web::ParseListRequest(c.params, &r, &error);
    std::string shown;
    for (const auto& [n, v] : c.params) shown += n + "=" + v.value_or("(none)") + " ";
    if (!c.error) {
      EXPECT_TRUE(ok) << shown << error;
    } else {
      EXPECT_FALSE(ok) << shown;
      EXPECT_NE(error.find(c.error), std::string::npos) << shown << ": " << error;
    }
  }
  web::ListRequest r;
  std::string error;
  ASSERT_TRUE(web::ParseListRequest({{"name", "zip"}, {"area", "5"}, {"order", "area"}}, &r, &error));
  EXPECT_EQ(r.filters.NamePrefix(), "ZIP");
  EXPECT_TRUE(r.filters.HasArea());
  EXPECT_EQ(r.filters.AreaFirst(), 5);
  EXPECT_EQ(r.filters.AreaLast(), 5);
  EXPECT_EQ(r.order, web::Order::kArea);
  // A name a client sent comes back in a message only when it is plain.
  EXPECT_FALSE(web::ParseListRequest({{"<b>\xff", "1"}}, &r, &error));
  EXPECT_EQ(error.find('<'), std::string::npos) << error;
}

TEST(WebQuery, ParametersOfTheNewestFiles) {
  const isam::KeyString key = isam::KeyString::From(std::string("AB\x00Z", 4));
  const std::string next = web::EncodeNewestCursor(12345, 678, key);
  struct Case {
    web::Params params;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, nullptr},
      {{{"limit", "1"}}, nullptr},
      {{{"limit", "500"}, {"after", next}}, nullptr},
      {{{"limit", "0"}}, "Bad limit"},
      {{{"limit", "501"}}, "Bad limit"},
      {{{"limit", ""}}, "Bad limit"},
      {{{"limit", std::nullopt}}, "Bad limit"},
      {{{"limit", "2"}, {"limit", "2"}}, "given twice"},
      {{{"after", "d"}}, "Bad after"},
      {{{"after", "d12.n4142.5"}}, nullptr},
      {{{"after", "d65535.n4142.5"}}, "Bad after"},    // no date: such a file is none of the newest
      {{{"after", "d12"}}, "Bad after"},
      {{{"after", "x12.n4142.5"}}, "Bad after"},
      {{{"after", "d12.a4142.5"}}, "Bad after"},       // a cursor of the area order
      {{{"after", "d12.end"}}, "Bad after"},
      {{{"after", "d-1.n4142.5"}}, "Bad after"},
      {{{"after", "d65536.n4142.5"}}, "Bad after"},
      {{{"order", "name"}}, "Unknown parameter"},
      {{{"<b>\xff", "1"}}, "Unknown parameter"},
  };
  for (const Case& c : cases) {
    web::NewestRequest r;
    std::string error;
    bool ok = web::ParseNewestRequest(c.params, &r, &error);
    std::string shown;
    for (const auto& [n, v] : c.params) shown += n + "=" + v.value_or("(none)") + " ";
    if (!c.error) {
      EXPECT_TRUE(ok) << shown << error;
    } else {
      EXPECT_FALSE(ok) << shown;
      EXPECT_NE(error.find(c.error), std::string::npos) << shown << ": " << error;
      EXPECT_EQ(error.find('<'), std::string::npos) << error;
    }
  }
  // The Next link's cursor comes back as the position it was made of.
  web::NewestRequest r;
  std::string error;
  ASSERT_TRUE(web::ParseNewestRequest({{"after", next}, {"limit", "7"}}, &r, &error)) << error;
  EXPECT_EQ(r.limit, 7);
  ASSERT_TRUE(r.older.has_value());
  EXPECT_EQ(r.older->date, 12345);
  EXPECT_EQ(r.older->ref, 678);
  EXPECT_TRUE(r.older->key == key);
  ASSERT_TRUE(web::ParseNewestRequest({}, &r, &error));
  EXPECT_EQ(r.limit, web::kDefaultLimit);
  EXPECT_FALSE(r.older.has_value());
}

TEST(WebRender, CatalogueTextIsEscapedForHtml) {
  struct Case {
    std::string cp437;
    const char* html;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"q\" 'x'", "a&amp;b &quot;q&quot; &#39;x&#39;"},
      // Control bytes are shown as their code page 437 glyphs, box drawing as
      // box drawing; tab and line feed as themselves, a carriage return as a
      // reference the page's parser keeps.
      {std::string("\x01\x1b\xc9\xcd\xbb\t\n\r", 8),
       "\xe2\x98\xba\xe2\x86\x90\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\t\n&#13;"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    std::string h;
    web::AppendHtmlCp437(h, c.cp437);
    EXPECT_EQ(h, c.html);
  }
  // Every byte: the five markup characters and a carriage return as
  // references, tab and line feed as themselves, every other byte as the
  // UTF-8 of its code page 437 character; alone between neighbours, and
  // all 256 in one text (each written where the one before it ended).
  auto reference = [](unsigned char b) -> std::string {
    switch (b) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      case '\'': return "&#39;";
      case '\r': return "&#13;";
      case '\t': return "\t";
      case '\n': return "\n";
      default: return platform::Cp437ToUtf8(std::string(1, static_cast<char>(b)));
    }
  };
  std::string all, allHtml;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    std::string h = "<";  // what the buffer held before stays
    web::AppendHtmlCp437(h, std::string("a") + static_cast<char>(byte) + "z");
    EXPECT_EQ(h, "<a" + reference(byte) + "z") << "byte " << b;
    all += static_cast<char>(byte);
    allHtml += reference(byte);
  }
  std::string h;
  web::AppendHtmlCp437(h, all + all);
  EXPECT_EQ(h, allHtml + allHtml);
  // UTF-8 text (a title, a heading, a link): only the five markup
  // characters change, every other byte goes over as it is.
  std::string utf8, utf8Html;
  for (int b = 1; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::string ref = reference(byte);
    utf8 += static_cast<char>(byte);
    utf8Html += ref.front() == '&' && byte != '\r' ? ref : std::string(1, static_cast<char>(byte));
  }
  h = "x";
  web::AppendHtmlUtf8(h, utf8);
  EXPECT_EQ(h, "x" + utf8Html);
  // Messages and cursors in JSON.
  for (const std::string& text : {std::string("bad name: \"<x>\" & \\"), std::string("\n\r\t\x01\x7f", 5),
                                  std::string("n00ff.12")}) {
    std::string j;
    web::AppendJsonStringUtf8(j, text);
    ASSERT_TRUE(json::accept(j)) << j;
    EXPECT_EQ(json::parse(j).get<std::string>(), text);
  }
}

TEST(WebEtag, IfNoneMatch) {
  std::string tag = web::EtagOf("body");
  EXPECT_NE(tag, web::EtagOf("body "));
  EXPECT_EQ(tag.front(), '"');
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {tag, true},           {"W/" + tag, true}, {"\"x\", " + tag, true}, {"*", true},
      {"\"x\"", false},      {"", false},        {tag.substr(1), false},  {" , ,", false},
      {tag + "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(web::EtagMatches(c.header, tag), c.match) << c.header;
}

TEST(WebEtag, EveryByteOfTheBodyCountsInItsTag) {
  // Bodies of lengths around the hash's 8-byte words and 64-byte blocks:
  // one bit changed at any position, or two words swapped, gives another
  // tag; and no two of the bodies share one.
  std::set<std::string> tags;
  uint32_t seed = 12345;
  for (size_t length : {1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 100, 127, 128, 129, 1000, 18590}) {
    std::string body(length, '\0');
    for (char& c : body) {
      seed = seed * 1103515245 + 12345;
      c = static_cast<char>(seed >> 16);
    }
    const std::string tag = web::EtagOf(body);
    EXPECT_TRUE(tags.insert(tag).second) << length;
    for (size_t i = 0; i < length; ++i) {
      std::string changed = body;
      changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
      ASSERT_NE(web::EtagOf(changed), tag) << "length " << length << ", byte " << i;
    }
    if (length >= 16) {
      std::string swapped = body;
      std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
      ASSERT_NE(swapped, body);
      EXPECT_NE(web::EtagOf(swapped), tag) << length;
    }
  }
}

// ---- the server as a program -------------------------------------------------

// A catalogue of random files with distinct passwords, a few hostile texts,
// deleted slots among them, and small key pages for trees of several levels.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("db"));
    base_ = dir_.File("db/allfiles");
    mkdb::RandomCatalogue random(14);
    for (int i = 0; i < 230; ++i) {
      mkdb::CatalogueEntry e = random.Next();
      e.password = "PW" + std::to_string(1000 + i) + "QZX";
      if (i % 3 == 0) e.flags |= catalogue::kFlagPasswordRequired;
      entries_.push_back(e);
    }
    entries_[5].name = "<B>X&Y.ZIP";
    entries_[5].description = "<script>document.title='PWNED'</script>\"quoted\" & more";
    entries_[6].uploader = std::string("Tab\there\x01\xc9\xcd\xbb", 12);
    entries_[7].name = entries_[8].name;  // the same name twice
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 4;
    options.deleted = 17;
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, &layout, &error)) << error;
    for (const auto& e : entries_) passwords_.push_back(e.password);
  }

  void Serve(const std::vector<std::string>& args = {"--mode", "D"}) {
    std::string error;
    ASSERT_TRUE(server_.Start(base_, args, &error)) << error;
  }

  json GetJson(const std::string& target, int status = 200) {
    HttpResponse r = HttpGet(server_.port(), target);
    EXPECT_TRUE(r.ok) << target;
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json") << target;
    ExpectNoPassword(r.body, target);
    try {
      return json::parse(r.body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << target << ": " << e.what() << ": " << r.body;
      return json();
    }
  }

  void ExpectNoPassword(const std::string& body, const std::string& what) {
    for (const auto& p : passwords_) {
      ASSERT_EQ(body.find(p), std::string::npos) << what << " shows a password";
    }
  }

  // Every page of a list, following "next" (forward) or "prev" (backward)
  // from the first (or last) page; the files in key order.
  std::vector<json> WalkList(const std::string& query, bool backward, int* pages = nullptr) {
    std::vector<json> files;
    std::string target = "/api/files?" + query + (backward ? "&before=end" : "");
    std::vector<std::vector<json>> chunks;
    for (int n = 0; n < 1000; ++n) {
      json page = GetJson(target);
      if (!page.is_object()) break;
      chunks.push_back(page["files"].get<std::vector<json>>());
      const json& step = page[backward ? "prev" : "next"];
      if (step.is_null()) break;
      target = "/api/files?" + query + (backward ? "&before=" : "&after=") +
               web::EncodeQueryValue(step.get<std::string>());
    }
    if (backward) std::reverse(chunks.begin(), chunks.end());
    for (auto& c : chunks) files.insert(files.end(), c.begin(), c.end());
    if (pages) *pages = static_cast<int>(chunks.size());
    return files;
  }

  // A file object against a dump line of the same entry.
  static void ExpectFileIsLine(const json& f, const std::string& line) {
    std::vector<std::string> d = SplitFields(line);
    ASSERT_EQ(d.size(), 12u) << line;
    EXPECT_EQ(f["ref"].get<long>(), std::stol(d[0])) << line;
    EXPECT_EQ(f["state"].get<long>(), std::stol(d[2])) << line;
    EXPECT_EQ(f["area"].get<long>(), std::stol(d[3])) << line;
    EXPECT_EQ(f["name"].get<std::string>(), testing::DumpFieldAsShown(d[4])) << line;
    EXPECT_EQ(f["size"].get<long>(), std::stol(d[5])) << line;
    auto date = [](const json& j) { return j.is_null() ? std::string() : j.get<std::string>(); };
    EXPECT_EQ(testing::IsoAsDumpDate(date(f["file_date"])), d[6]) << line;
    EXPECT_EQ(testing::IsoAsDumpDate(date(f["last_access"])), d[7]) << line;
    EXPECT_EQ(f["downloads"].get<long>(), std::stol(d[8])) << line;
    int flags = std::stoi(d[9]);
    EXPECT_EQ(f["flags"].get<int>(), flags) << line;
    EXPECT_EQ(f["password_required"].get<bool>(), (flags & 8) != 0) << line;
    EXPECT_EQ(f["on_cdrom"].get<bool>(), (flags & 32) != 0) << line;
    EXPECT_EQ(f["offline"].get<bool>(), (flags & 64) != 0) << line;
    EXPECT_EQ(f["uploader"].get<std::string>(), testing::DumpFieldAsShown(d[10])) << line;
    EXPECT_EQ(f["description"].get<std::string>(), testing::DumpFieldAsShown(d[11])) << line;
  }

  TempDir dir_;
  std::string base_;
  std::vector<mkdb::CatalogueEntry> entries_;
  std::vector<std::string> passwords_;
  WebServer server_;
};

TEST_F(WebServerTest, ListsAreTheDumpInBothOrdersForwardAndBackward) {
  Serve();
  for (const char* order : {"name", "area"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> dump = DumpLines(base_, {"--key", order == std::string("name") ? "1" : "2"});
    ASSERT_EQ(dump.size(), entries_.size());
    for (int limit : {37, 1, 500}) {
      SCOPED_TRACE(limit);
      std::string q = std::string("order=") + order + "&limit=" + std::to_string(limit);
      for (bool backward : {false, true}) {
        int pages = 0;
        std::vector<json> files = WalkList(q, backward, &pages);
        ASSERT_EQ(files.size(), dump.size()) << (backward ? "backward" : "forward");
        EXPECT_EQ(pages, static_cast<int>((dump.size() + limit - 1) / limit));
        for (size_t i = 0; i < files.size(); ++i) ExpectFileIsLine(files[i], dump[i]);
      }
    }
  }
  // The API's columns, in their order.
  json first = GetJson("/api/files?limit=1")["files"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  std::set<std::string> names(keys.begin(), keys.end());
  EXPECT_EQ(names, (std::set<std::string>{"ref", "state", "area", "name", "size", "file_date", "last_access",
                                          "downloads", "flags", "password_required", "on_cdrom", "offline",
                                          "uploader", "description"}));
  HttpResponse raw = HttpGet(server_.port(), "/api/files?limit=1");
  EXPECT_LT(raw.body.find("\"ref\""), raw.body.find("\"state\""));
  EXPECT_LT(raw.body.find("\"offline\""), raw.body.find("\"uploader\""));
  EXPECT_LT(raw.body.find("\"uploader\""), raw.body.find("\"description\""));
}

TEST_F(WebServerTest, APageFromACursorTellsWhetherFilesLieOnEitherSideOfIt) {
  // Pages of 3 after and before the cursor of every few entries (its own
  // reference, and references the entry does not have, below and above
  // it), single-user and as a station. Every key of the catalogue allows
  // duplicates, so entries go by key bytes and then by reference: the page
  // is the stretch of the dump just beyond the cursor in that order, its
  // "prev" is there exactly when a file lies before its first file and its
  // "next" exactly when one lies after its last.
  std::map<std::string, std::vector<std::string>> dumps;
  for (const char* order : {"name", "area"}) {
    dumps[order] = DumpLines(base_, {"--key", order == std::string("name") ? "1" : "2"});
    ASSERT_GT(dumps[order].size(), 20u);
  }
  for (const char* mode : {"D", "M"}) {
    SCOPED_TRACE(mode);
    Serve({"--mode", mode});
    for (const char* order : {"name", "area"}) {
      SCOPED_TRACE(order);
      const std::vector<std::string>& dump = dumps[order];
      // (key bytes in hex, reference) of each entry: lowercase hex of equal
      // bytes compares as the bytes do.
      std::vector<std::pair<std::string, long>> entries;
      for (const std::string& line : dump) {
        const std::vector<std::string> d = SplitFields(line);
        entries.emplace_back(d[1], std::stol(d[0]));
      }
      ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end()));
      for (size_t i = 0; i < entries.size(); i += (i < 8 || i + 8 > entries.size()) ? 1 : 7) {
        for (long ref : {entries[i].second, 1L, 2147483647L}) {
          const std::pair<std::string, long> at{entries[i].first, ref};
          const std::string cursor =
              (order == std::string("name") ? "n" : "a") + at.first + "." + std::to_string(ref);
          for (bool backward : {false, true}) {
            SCOPED_TRACE(std::string(backward ? "before " : "after ") + cursor);
            json page = GetJson(std::string("/api/files?limit=3&order=") + order + (backward ? "&before=" : "&after=") +
                                web::EncodeQueryValue(cursor));
            ASSERT_TRUE(page.is_object());
            const std::vector<json> files = page["files"].get<std::vector<json>>();
            // The entries beyond the cursor: from end (forward), or up to
            // end (backward).
            const size_t end = backward ? std::lower_bound(entries.begin(), entries.end(), at) - entries.begin()
                                        : std::upper_bound(entries.begin(), entries.end(), at) - entries.begin();
            const size_t count = std::min<size_t>(3, backward ? end : entries.size() - end);
            ASSERT_EQ(files.size(), count);
            if (count == 0) {
              EXPECT_TRUE(page[backward ? "prev" : "next"].is_null());
              continue;
            }
            const size_t first = backward ? end - count : end;
            for (size_t k = 0; k < count; ++k) ExpectFileIsLine(files[k], dump[first + k]);
            EXPECT_EQ(!page["prev"].is_null(), first > 0);
            EXPECT_EQ(!page["next"].is_null(), first + count < dump.size());
          }
        }
      }
    }
    ASSERT_EQ(server_.Stop(SIGTERM), 0);
  }
}

TEST_F(WebServerTest, FiltersPassWhatAPlainComputationPasses) {
  Serve();
  std::vector<json> byName = WalkList("order=name&limit=500", false);
  std::vector<json> byArea = WalkList("order=area&limit=500", false);
  ASSERT_EQ(byName.size(), entries_.size());
  // The program's upper-casing: a to z and the umlauts.
  auto upper = [](const json& j) {
    std::string s = j.get<std::string>(), out;
    for (size_t i = 0; i < s.size(); ++i) {
      std::string two = s.substr(i, 2);
      if (two == "\xc3\xa4" || two == "\xc3\xb6" || two == "\xc3\xbc") {
        out += "\xc3";
        out += static_cast<char>(s[i + 1] - 0x20);
        ++i;
      } else {
        out += s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 32) : s[i];
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const std::string someName = byName[40]["name"].get<std::string>();
  const std::string someUploader = byName[3]["uploader"].get<std::string>();
  struct Case {
    std::string query;
    std::function<bool(const json&)> pass;
  } cases[] = {
      {"area=3", [](const json& f) { return f["area"] == 3; }},
      {"area=5-9", [](const json& f) { return f["area"] >= 5 && f["area"] <= 9; }},
      {"area=65535", [](const json& f) { return f["area"] == 65535; }},
      {"name=" + web::EncodeQueryValue(someName.substr(0, 2)),
       [&](const json& f) { return upper(f["name"]).rfind(upper(someName.substr(0, 2)), 0) == 0; }},
      {"name=" + web::EncodeQueryValue(someName),
       [&](const json& f) { return upper(f["name"]).rfind(upper(someName), 0) == 0; }},
      {"name=%3Cb", [&](const json& f) { return upper(f["name"]).rfind("<B", 0) == 0; }},
      {"name=zzzzzz", [](const json&) { return false; }},
      {"since=1993-01-01&until=1994-06-30",
       [](const json& f) {
         return !f["file_date"].is_null() && f["file_date"] >= "1993-01-01" && f["file_date"] <= "1994-06-30";
       }},
      {"uploader=" + web::EncodeQueryValue(someUploader),
       [&](const json& f) { return upper(f["uploader"]) == upper(someUploader); }},
      {"text=zip+program",
       [&](const json& f) {
         for (const char* w : {"ZIP", "PROGRAM"}) {
           bool in = false;
           for (const char* field : {"name", "uploader", "description"}) {
             in = in || upper(f[field]).find(w) != std::string::npos;
           }
           if (!in) return false;
         }
         return true;
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [order, all] : {std::pair{"name", &byName}, std::pair{"area", &byArea}}) {
      SCOPED_TRACE(c.query + " by " + order);
      std::vector<long> want, got;
      for (const json& f : *all) {
        if (c.pass(f)) want.push_back(f["ref"].get<long>());
      }
      for (bool backward : {false, true}) {
        got.clear();
        for (const json& f : WalkList(std::string("order=") + order + "&limit=7&" + c.query, backward)) {
          got.push_back(f["ref"].get<long>());
        }
        EXPECT_EQ(got, want) << (backward ? "backward" : "forward");
      }
    }
  }
}

TEST_F(WebServerTest, OneFileTheCountsAndNoPasswordAnywhere) {
  Serve();
  std::vector<std::string> dump = DumpLines(base_);
  std::set<long> inUse;
  for (const std::string& line : dump) {
    long ref = std::stol(SplitFields(line)[0]);
    inUse.insert(ref);
    ExpectFileIsLine(GetJson("/api/files/" + std::to_string(ref)), line);
    HttpResponse page = HttpGet(server_.port(), "/file/" + std::to_string(ref));
    EXPECT_EQ(page.status, 200);
    ExpectNoPassword(page.body, "detail page");
  }
  std::vector<std::string> counts = SplitFields(DumpLines(base_, {"--counts"}).at(0));
  json status = GetJson("/api/status");
  EXPECT_EQ(status, json({{"used", std::stol(counts[0])}, {"deleted", std::stol(counts[1])}, {"mode", "single-user"}}));
  long slots = std::stol(counts[0]) + std::stol(counts[1]);
  int deletedSeen = 0;
  for (long ref = 1; ref <= slots + 1; ++ref) {
    if (inUse.count(ref)) continue;
    ++deletedSeen;
    EXPECT_EQ(GetJson("/api/files/" + std::to_string(ref), 404)["error"], "no such file");
  }
  EXPECT_EQ(deletedSeen, std::stol(counts[1]) + 1);
  for (const char* ref : {"0", "-1", "00", "01", "2147483647", "2147483648", "99999999999", "abc", "1x", "%2e%2e", ""}) {
    HttpResponse r = HttpGet(server_.port(), std::string("/api/files/") + ref);
    EXPECT_EQ(r.status, 404) << ref;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << ref;
  }
  for (const char* page : {"/", "/files?order=area", "/new", "/status", "/files?name=%3Cb"}) {
    HttpResponse r = HttpGet(server_.port(), page);
    EXPECT_EQ(r.status, 200) << page;
    ExpectNoPassword(r.body, page);
  }
}

TEST_F(WebServerTest, BadRequestsAreAnsweredAndTheServerGoesOn) {
  Serve({"--mode", "D", "--max-connections", "6", "--timeout", "2"});
  const int port = server_.port();
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/files?limit=0", 400},
      {"GET", "/api/files?order=size", 400},
      {"GET", "/api/files?after=garbage", 400},
      {"GET", "/api/files?since=yesterday", 400},
      {"GET", "/api/files?area=1&area=2", 400},
      {"GET", "/api/files?name=%00", 400},
      {"GET", "/api/files?what", 400},
      {"GET", "/api/status?x=1", 400},
      {"GET", "/api/nothing", 404},
      {"GET", "/api/files/1/more", 404},
      {"GET", "/api/", 404},
      {"POST", "/api/files", 405},
      {"PUT", "/api/files/1", 405},
      {"DELETE", "/api/files/1", 405},
      {"GET", "/../../etc/passwd", 404},
      {"GET", "/db/allfiles.DAT", 404},
      {"GET", "/style.css/../../allfiles.DAT", 404},
      {"GET", "/files?order=x", 400},
      {"GET", "/file/abc", 404},
      {"POST", "/", 405},
      {"GET", "/favicon.ico", 404},
  };
  for (const Case& c : cases) {
    HttpResponse r = testing::HttpRequest(port, c.method, c.target);
    ASSERT_TRUE(r.ok) << c.method << " " << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.target.rfind("/api/", 0) == 0) {
      EXPECT_EQ(r.Header("content-type"), "application/json") << c.target;
      EXPECT_TRUE(json::parse(r.body)["error"].is_string()) << c.target << ": " << r.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.Header("allow"), "GET, HEAD");
    }
    EXPECT_NE(r.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
  }

  // A body where none belongs, huge headers, a huge request line: answered
  // with an error or closed; the next client is served.
  {
    testing::HttpConnection c(port);
    ASSERT_TRUE(c.Send("GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc"));
    HttpResponse r = c.Read();
    EXPECT_EQ(r.status, 413);
  }
  for (const std::string& big : {"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n",
                                 "GET /api/files?limit=" + std::string(200000, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    testing::HttpConnection c(port);
    c.Send(big);  // the server may close before it has read everything
    HttpResponse r = c.Read();
    EXPECT_TRUE(!r.ok || (r.status >= 400 && r.status < 500)) << r.status;
    EXPECT_EQ(HttpGet(port, "/api/status").status, 200);
  }

  // A slow client that never finishes its request, and more idle clients
  // than the server takes at once: a client already connected is still
  // served, the idle ones are closed after the timeout, and then new
  // clients are served again.
  testing::HttpConnection active(port);
  ASSERT_TRUE(active.Send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(active.Read().status, 200);
  std::vector<std::unique_ptr<testing::HttpConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<testing::HttpConnection>(port));
    idle.back()->Send("GET /api/sta");
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(active.Send("GET /api/files?limit=3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse r = active.Read();
    ASSERT_EQ(r.status, 200) << "a connected client is no longer served";
  }
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(60000)) << "an idle connection was kept";
  EXPECT_EQ(HttpGet(port, "/api/status").status, 200);
  EXPECT_TRUE(server_.Running());
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebServerTest, EtagsHeadAndTheHeadersOfEveryAnswer) {
  Serve();
  const int port = server_.port();
  for (const char* target : {"/api/files?limit=5", "/api/files/1", "/api/status", "/", "/file/1", "/style.css"}) {
    SCOPED_TRACE(target);
    HttpResponse r = HttpGet(port, target);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string tag = r.Header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(HttpGet(port, target).Header("etag"), tag) << "the same content, the same tag";
    HttpResponse again = HttpGet(port, target, {"If-None-Match: \"other\", " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("etag"), tag);
    EXPECT_EQ(HttpGet(port, target, {"If-None-Match: \"other\""}).status, 200);
    HttpResponse head = testing::HttpRequest(port, "HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("etag"), tag);
    EXPECT_EQ(head.Header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    std::string csp = r.Header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(csp.find("script-src"), std::string::npos);
  }
  EXPECT_NE(HttpGet(port, "/api/files?limit=5").Header("etag"), HttpGet(port, "/api/files?limit=6").Header("etag"));
}

// ---- beside another station ------------------------------------------------

// The first lock another process holds on the file below the station
// numbers' bytes (a running station keeps its number locked), "" when none.
std::string LockOn(const std::string& path) {
  return testing::LockHeldOn(path, mkdb::StationNumberByte(mkdb::kMsNetStations));
}

TEST_F(WebServerTest, AsANetworkStationItShowsEveryChangeAndKeepsNoLock) {
  // One worker: one station's view, and its locks, are what is looked at
  // here (each worker's word index looks for changes every second, a brief
  // lock that a station taking every slot at one attempt could meet); the
  // workers together beside changing stations are web_http_test's.
  Serve({"--mode", "M", "--workers", "1"});
  const int port = server_.port();
  // The dumps run as stations too: a single-user open beside the server
  // would take the coordination file away from under it.
  std::vector<std::string> before = DumpLines(base_, {"--mode", "M"});
  HttpResponse first = HttpGet(port, "/api/files?limit=500");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(GetJson("/api/status")["mode"], "network");

  // Between requests the server holds no lock: a station that needs every
  // slot gets them at its one attempt. Only the word index's look for
  // changes, once a second, holds the server's slot for a moment: a station
  // that meets it is refused (exit 3) and tries again; a lock kept between
  // requests would refuse every try.
  testing::ToolRun station;
  for (int attempt = 0; attempt < 5; ++attempt) {
    station = testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--all-slots", base_});
    if (station.exit != 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(station.exit, 0) << station.out << station.err;
  EXPECT_EQ(LockOn(base_ + ".DIA"), "");

  // Another station deletes a file and adds others: the next answer shows it.
  const std::string gone = SplitFields(before[10])[4];
  station = testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--delete-name", gone, base_});
  ASSERT_EQ(station.exit, 0) << station.out;
  station = testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--add-random", "3", "--seed", "5", base_});
  ASSERT_EQ(station.exit, 0) << station.out;
  std::vector<std::string> after = DumpLines(base_, {"--mode", "M"});
  ASSERT_NE(after, before);
  std::vector<json> files = WalkList("limit=45", false);
  ASSERT_EQ(files.size(), after.size());
  for (size_t i = 0; i < files.size(); ++i) ExpectFileIsLine(files[i], after[i]);
  HttpResponse changed = HttpGet(port, "/api/files?limit=500", {"If-None-Match: " + first.Header("etag")});
  EXPECT_EQ(changed.status, 200) << "an old ETag for changed content";
  EXPECT_NE(changed.Header("etag"), first.Header("etag"));

  // A station that holds a record's lock (editing the file): the file is
  // listed as last written, and its page is there too.
  {
    const std::string ref = SplitFields(after[2])[0];
    std::string said;
    auto editor = testing::HoldingStation({"--lock-record", ref}, base_, &said);
    ASSERT_TRUE(editor) << said;
    json page = GetJson("/api/files?limit=5");
    ASSERT_TRUE(page["files"].is_array());
    ExpectFileIsLine(page["files"][2], after[2]);
    ExpectFileIsLine(GetJson("/api/files/" + ref), after[2]);
    EXPECT_EQ(editor->Finish(), 0);
  }

  // A station that holds every slot (a long rebuild): the server answers
  // 503 with Retry-After once its patience is over, and serves again when
  // the station is done.
  {
    std::string said;
    auto rebuild = testing::HoldingStation({"--all-slots"}, base_, &said);
    ASSERT_TRUE(rebuild) << said;
    HttpResponse busy = HttpGet(port, "/api/files?limit=5");
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.Header("retry-after"), "1");
    EXPECT_TRUE(json::parse(busy.body)["error"].is_string());
    EXPECT_EQ(HttpGet(port, "/").status, 503);
    EXPECT_EQ(rebuild->Finish(), 0);
  }
  EXPECT_EQ(HttpGet(port, "/api/files?limit=5").status, 200);

  // A termination signal while a request waits for such a station: the
  // request is answered or its connection closed, and the server ends
  // cleanly, leaving no lock.
  std::string said;
  auto rebuild = testing::HoldingStation({"--all-slots"}, base_, &said);
  ASSERT_TRUE(rebuild) << said;
  testing::HttpConnection waiting(port);
  ASSERT_TRUE(waiting.Send("GET /api/files HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Whether the signal finds the server inside that wait or just before it,
  // the end is the same.
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
  HttpResponse r = waiting.Read();
  EXPECT_TRUE(!r.ok || r.status == 503) << r.status;
  EXPECT_EQ(rebuild->Finish(), 0);
  EXPECT_EQ(LockOn(base_ + ".DIA"), "");
}

TEST_F(WebServerTest, EveryTerminationSignalEndsItCleanly) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    WebServer s;
    std::string error;
    ASSERT_TRUE(s.Start(base_, {}, &error)) << error;  // mode M by default
    testing::HttpConnection idle(s.port());           // a connection left open
    ASSERT_EQ(HttpGet(s.port(), "/api/status").status, 200);
    EXPECT_EQ(s.Stop(signo), 0);
    EXPECT_EQ(LockOn(base_ + ".DIA"), "");
  }
  // An address it cannot listen on, and a fileblock that is not there.
  testing::ToolRun web = testing::RunToEnd({testing::ToolPath("qelmarn-web"), "--listen", "192.0.2.1:80", base_});
  EXPECT_EQ(web.exit, 1);
  EXPECT_NE(web.err.find("qelmarn-web: "), std::string::npos) << web.err;
  web = testing::RunToEnd({testing::ToolPath("qelmarn-web"), "--mode", "D", dir_.File("db/nothing")});
  EXPECT_EQ(web.exit, 1);
  EXPECT_NE(web.err.find("IsamError 9903"), std::string::npos) << web.err;
  for (const char* listen : {"8080", "127.0.0.1:", "127.0.0.1:65536", ":80", "[::1]"}) {
    EXPECT_EQ(testing::RunToEnd({testing::ToolPath("qelmarn-web"), "--listen", listen, base_}).exit, 2) << listen;
  }
}

}  // namespace
}  // namespace qelmarn
