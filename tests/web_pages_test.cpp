// qelmarn-web's pages over the whole catalogue, run as a program against
// qelmarn-dump's records of the same fileblock: the areas with their names,
// files and bytes and the files by year; the lists ranked by date, size and
// downloads and the newest files of the last days of an area, page after
// page; the downloads of the list as filtered, which are the dump's formats
// (spreadsheet-safe CSV, JSON Lines, the BBS's file lists);
// the heading and the form that keep every filter; a file's page and its way
// back; the sizes as people read them.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "testkit/mkdb/catalogue.h"
#include "web/query.h"
#include "web/render.h"

namespace qelmarn {
namespace {

using nlohmann::json;
using testing::HttpGet;
using testing::HttpResponse;
using testing::TempDir;

TEST(WebRender, SizesForPeople) {
  const std::string nb = "\xc2\xa0";  // the no-break space between number and unit
  struct Case {
    int64_t bytes;
    std::string shown;
  } cases[] = {
      {0, "0" + nb + "B"},          {999, "999" + nb + "B"},         {1000, "1.0" + nb + "kB"},
      {1234567, "1.2" + nb + "MB"}, {150915, "151" + nb + "kB"},     {9949, "9.9" + nb + "kB"},
      {9950, "10" + nb + "kB"},     {999499, "999" + nb + "kB"},     {999500, "1.0" + nb + "MB"},
      {-5, "-5" + nb + "B"},        {-2500, "-2.5" + nb + "kB"},     {2147483647, "2.1" + nb + "GB"},
      // Exact halves round up, in tenths and in whole units alike.
      {1050, "1.1" + nb + "kB"},    {1150, "1.2" + nb + "kB"},       {12500, "13" + nb + "kB"},
      {1249999, "1.2" + nb + "MB"}, {1250000, "1.3" + nb + "MB"},
      // No unit past TB, and the far ends of the range.
      {999500000000000, "1000" + nb + "TB"},
      {INT64_MAX, "9223372" + nb + "TB"},  {INT64_MIN, "-9223372" + nb + "TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(web::ReadableSize(c.bytes), c.shown) << c.bytes;
}

class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("db"));
    base_ = dir_.File("db/allfiles");
    mkdb::RandomCatalogue random(33);
    std::vector<mkdb::CatalogueEntry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(random.Next());
    entries[7].fileDate = catalogue::kNoDate;
    entries[8].size = -12;
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 6;
    options.deleted = 8;
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries, &layout, &error)) << error;
    std::ofstream(dir_.File("areas.txt")) << "# the areas\n3\tGames & <fun>\n5\tÜtilities\n";
    ASSERT_TRUE(server_.Start(base_, {"--mode", "D", "--areas", dir_.File("areas.txt"), "--title", "Qel BBS: files"}, &error))
        << error;
    // The kept results are ready once the areas are there.
    for (int i = 0; i < 1000 && HttpGet(server_.port(), "/api/areas").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& line : testing::DumpLines(base_, {"--format", "jsonl"})) records_.push_back(json::parse(line));
    ASSERT_GT(records_.size(), 250u);
  }

  std::string Page(const std::string& target) {
    HttpResponse r = HttpGet(server_.port(), target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.body;
  }

  // The files of a list page after page, following the next links.
  std::vector<long> Rows(std::string target, int* pages = nullptr) {
    std::vector<long> refs;
    static const std::regex kRow("<tr id=\"f([0-9]+)\">");
    static const std::regex kNext("<a rel=\"next\" href=\"([^\"]*)\">");
    int n = 0;
    for (; !target.empty() && n < 200; ++n) {
      std::string body = Page(target);
      for (std::sregex_iterator i(body.begin(), body.end(), kRow), end; i != end; ++i) refs.push_back(std::stol((*i)[1]));
      std::smatch m;
      target = std::regex_search(body, m, kNext) ? std::regex_replace(m[1].str(), std::regex("&amp;"), "&") : "";
    }
    if (pages) *pages = n;
    return refs;
  }

  static std::string Date(const json& r) { return r["file_date"].is_null() ? "" : r["file_date"].get<std::string>(); }

  TempDir dir_;
  std::string base_;
  testing::WebServer server_;
  std::vector<json> records_;  // the dump's, in name order
};

TEST_F(WebPagesTest, TheAreasAreTheDumpsCountsWithTheirNamesAndPictures) {
  std::map<int, std::pair<long, long long>> areas;  // area -> files, bytes
  std::map<int, long> years;
  for (const json& r : records_) {
    auto& a = areas[r["area"].get<int>()];
    ++a.first;
    a.second += r["size"].get<long long>();
    if (!Date(r).empty()) ++years[std::stoi(Date(r).substr(0, 4))];
  }
  json api = json::parse(Page("/api/areas"));
  ASSERT_EQ(api["areas"].size(), areas.size());
  size_t i = 0;
  for (const auto& [area, counts] : areas) {
    const json& a = api["areas"][i++];
    EXPECT_EQ(a["area"].get<int>(), area);
    EXPECT_EQ(a["files"].get<long>(), counts.first) << area;
    EXPECT_EQ(a["bytes"].get<long long>(), counts.second) << area;
    if (area == 3) EXPECT_EQ(a["name"], "Games & <fun>");
    else if (area == 5) EXPECT_EQ(a["name"], "Ütilities");
    else EXPECT_TRUE(a["name"].is_null()) << area;
  }
  const std::string page = Page("/areas");
  for (const auto& [area, counts] : areas) {
    const std::string a = std::to_string(area);
    EXPECT_TRUE(std::regex_search(page, std::regex("<tr id=\"a" + a + "\"><td class=\"num area\"><a href=\"/files\\?order=area&amp;area=" +
                                                   a + "\">" + a + "</a></td><td class=\"name\">[^<]*</td><td class=\"num files\">" +
                                                   std::to_string(counts.first) + "</td><td class=\"num bytes\"><data value=\"" +
                                                   std::to_string(counts.second) + "\">")))
        << area;
  }
  EXPECT_NE(page.find("Games &amp; &lt;fun&gt;"), std::string::npos);
  for (const auto& [year, n] : years) {
    EXPECT_NE(page.find("<td class=\"num year\">" + std::to_string(year) + "</td><td class=\"num files\">" + std::to_string(n) + "<"),
              std::string::npos)
        << year;
  }
  // Two pictures, inline: one bar for each area and each year.
  const std::regex kSvg("<svg [^>]*role=\"img\"[^>]*>([\\s\\S]*?)</svg>");
  std::vector<size_t> bars;
  for (std::sregex_iterator s(page.begin(), page.end(), kSvg), end; s != end; ++s) {
    std::string svg = (*s)[1];
    size_t rects = 0;
    for (size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) ++rects;
    bars.push_back(rects);
  }
  EXPECT_EQ(bars, (std::vector<size_t>{areas.size(), years.size()}));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<title>Areas - Qel BBS: files</title>"), std::string::npos);
}

TEST_F(WebPagesTest, RankedListsAndTheNewestFilesPageAfterPage) {
  // The ranks as a stable sort of the dump's name order.
  auto ranked = [&](const char* field, const std::function<bool(const json&)>& pass) {
    std::vector<const json*> v;
    for (const json& r : records_) {
      if (pass(r) && (std::string(field) != "file_date" || !Date(r).empty())) v.push_back(&r);
    }
    std::stable_sort(v.begin(), v.end(), [&](const json* a, const json* b) {
      if (std::string(field) == "file_date") return Date(*a) > Date(*b);
      return (*a)[field].get<long long>() > (*b)[field].get<long long>();
    });
    std::vector<long> refs;
    for (const json* r : v) refs.push_back((*r)["ref"].get<long>());
    return refs;
  };
  auto all = [](const json&) { return true; };
  auto areas3to9 = [](const json& r) { return r["area"].get<int>() >= 3 && r["area"].get<int>() <= 9; };
  struct Case {
    std::string target;
    const char* field;
    std::function<bool(const json&)> pass;
  };
  std::vector<Case> cases = {
      {"/files?sort=date&limit=13", "file_date", all},
      {"/files?sort=size&limit=17", "size", all},
      {"/files?sort=downloads&limit=40", "downloads", all},
      {"/files?sort=size&area=3-9&limit=9", "size", areas3to9},
  };
  // The newest files of the last N days of one area: N so that about half
  // of the dated files are within it.
  std::vector<std::string> dates;
  for (const json& r : records_) {
    if (!Date(r).empty()) dates.push_back(Date(r));
  }
  std::sort(dates.begin(), dates.end());
  const std::string median = dates[dates.size() / 2];
  std::tm m{};
  m.tm_year = std::stoi(median.substr(0, 4)) - 1900;
  m.tm_mon = std::stoi(median.substr(5, 2)) - 1;
  m.tm_mday = std::stoi(median.substr(8, 2));
  m.tm_hour = 12;
  const long days = static_cast<long>((std::time(nullptr) - std::mktime(&m)) / 86400) + 1;
  const int area = records_[0]["area"].get<int>();
  auto recent = [&](const json& r) {
    // Today counted: the first day is today - days + 1, the median's day.
    return r["area"].get<int>() == area && !Date(r).empty() && Date(r) >= median;
  };
  cases.push_back({"/new?days=" + std::to_string(days) + "&area=" + std::to_string(area) + "&limit=3", "file_date", recent});
  cases.push_back({"/new", "file_date", all});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<long> expected = ranked(c.field, c.pass);
    ASSERT_FALSE(expected.empty());
    int pages = 0;
    EXPECT_EQ(Rows(c.target, &pages), expected);
    EXPECT_GE(pages, 1);
  }
  EXPECT_NE(Page("/new?days=" + std::to_string(days) + "&area=" + std::to_string(area))
                .find("<h1>Newest files, area " + std::to_string(area)),
            std::string::npos);
  for (const char* bad : {"/files?sort=colour", "/files?sort=size&before=end", "/files?sort=size&order=area",
                          "/files?sort=size&after=n00.1", "/files?sort=size&after=s01.n00.1", "/new?sort=size",
                          "/new?days=0", "/new?days=x", "/new?days=3&since=2000-01-01"}) {
    EXPECT_EQ(HttpGet(server_.port(), bad).status, 400) << bad;
  }
}

TEST_F(WebPagesTest, DownloadsAreTheDumpsFormatsOfTheListAsFiltered) {
  struct Case {
    std::string query;
    std::vector<std::string> dumpArgs;
  } cases[] = {
      {"", {}},
      {"area=3-9&since=1990-01-01", {"--area", "3-9", "--since", "1990-01-01"}},
      {"order=area&name=s&until=1995-06-30", {"--key", "2", "--name", "s", "--until", "1995-06-30"}},
      {"uploader=mary+smith", {"--uploader", "mary smith"}},
      {"text=game&area=1-20", {"--text", "game", "--area", "1-20"}},
  };
  for (const Case& c : cases) {
    for (const char* format : {"csv", "jsonl"}) {
      SCOPED_TRACE(c.query + " " + format);
      HttpResponse r = HttpGet(server_.port(), std::string("/files.") + format + (c.query.empty() ? "" : "?" + c.query));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Header("content-disposition"), std::string("attachment; filename=\"files.") + format + "\"");
      std::vector<std::string> args = c.dumpArgs;
      args.insert(args.begin(), {"--format", format});
      // Callers open the CSV in a spreadsheet: its text cells cannot start a formula.
      if (std::string(format) == "csv") args.insert(args.begin(), "--spreadsheet-safe");
      std::string expected;
      for (const std::string& line : testing::DumpLines(base_, args)) expected += line + "\n";
      // The dump's lines split at LF; CSV lines end with CR LF.
      EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size() << ": "
                                      << r.body.substr(0, 300);
      // Some file passes each case's filters (CSV has its header line too).
      EXPECT_GE(std::count(r.body.begin(), r.body.end(), '\n'), std::string(format) == "csv" ? 2 : 1);
    }
  }
  // With search words: the files of the search, every one.
  HttpResponse lines = HttpGet(server_.port(), "/files.jsonl?q=s+a");
  std::vector<long> downloaded;
  for (size_t i = 0; i < lines.body.size();) {
    size_t j = lines.body.find('\n', i);
    downloaded.push_back(json::parse(lines.body.substr(i, j - i))["ref"].get<long>());
    i = j + 1;
  }
  std::vector<long> searched;
  json page = json::parse(Page("/api/search?q=s+a&limit=500"));
  for (const json& f : page["files"]) searched.push_back(f["ref"].get<long>());
  EXPECT_FALSE(searched.empty());
  EXPECT_EQ(downloaded, searched);
  // The list page offers the downloads of what it shows.
  const std::string list = Page("/files?area=3-9&q=s");
  EXPECT_NE(list.find("href=\"/files.csv?area=3-9&amp;q=s\""), std::string::npos);
  EXPECT_NE(list.find("href=\"/files.jsonl?area=3-9&amp;q=s\""), std::string::npos);
  EXPECT_EQ(HttpGet(server_.port(), "/files.csv?after=n00.1").status, 400);

  // The BBS's file lists, with the site's title and area names: the dump's
  // file list of the same files.
  const std::string title = "Qel BBS: files", areas = dir_.File("areas.txt");
  struct ListCase {
    std::string target;
    std::vector<std::string> dumpArgs;
  } lists[] = {
      {"/allfiles.txt", {}},
      {"/allfiles.txt?area=3-9", {"--area", "3-9"}},
      {"/allfiles.txt?since=1992-01-01&until=1994-12-31", {"--since", "1992-01-01", "--until", "1994-12-31"}},
      {"/newfiles.txt?days=15000", {"--days", "15000"}},
      {"/newfiles.txt?days=14000&area=5", {"--days", "14000", "--area", "5"}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.target);
    HttpResponse r = HttpGet(server_.port(), c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("content-disposition"),
              std::string("attachment; filename=\"") + (c.target.starts_with("/new") ? "newfiles" : "allfiles") + ".txt\"");
    std::vector<std::string> args = {"--format", "filelist", "--title", title, "--areas", areas};
    args.insert(args.end(), c.dumpArgs.begin(), c.dumpArgs.end());
    std::string expected;
    for (const std::string& line : testing::DumpLines(base_, args)) expected += line + "\n";
    EXPECT_TRUE(r.body == expected) << r.body.substr(0, 400) << "\ninstead of\n" << expected.substr(0, 400);
    EXPECT_NE(r.body.find("\r\nArea total: "), std::string::npos);
  }
  for (const char* bad : {"/newfiles.txt", "/allfiles.txt?q=a", "/allfiles.txt?uploader=x", "/allfiles.txt?sort=size",
                          "/newfiles.txt?days=0", "/allfiles.txt?after=a00.1"}) {
    EXPECT_EQ(HttpGet(server_.port(), bad).status, 400) << bad;
  }
  const std::string newest = Page("/new?days=30&area=5");
  EXPECT_NE(newest.find("href=\"/newfiles.txt?days=30&amp;area=5\""), std::string::npos);
  EXPECT_NE(newest.find("href=\"/allfiles.txt?area=5\""), std::string::npos);
}

TEST_F(WebPagesTest, HeadingAndFormKeepEveryFilterAndAFileLeadsBack) {
  const std::string page = Page(
      "/files?q=na%C3%AFve+%3Cx%3E&name=a&area=3&uploader=Dave+Smith&text=disk&since=1990-01-01&until=1999-12-31&sort=size");
  std::smatch h1;
  ASSERT_TRUE(std::regex_search(page, h1, std::regex("<h1>(.*)</h1>")));
  for (const char* part : {"naïve &lt;x&gt;", "largest first", "area 3 (Games &amp; &lt;fun&gt;)", "names beginning with A",
                           "uploaded by Dave Smith", "the text \xe2\x80\x9c" "disk", "dated 1990-01-01 or later",
                           "dated 1999-12-31 or earlier"}) {
    EXPECT_NE(h1[1].str().find(part), std::string::npos) << part << " in " << h1[1];
  }
  for (const char* field : {"name=\"q\" type=\"search\" maxlength=\"200\" size=\"18\" value=\"naïve &lt;x&gt;\"",
                            "name=\"name\" maxlength=\"12\" size=\"12\" value=\"A\"", "value=\"3\"",
                            "name=\"uploader\" maxlength=\"25\" size=\"14\" value=\"Dave Smith\"",
                            "name=\"text\" maxlength=\"62\" size=\"14\" value=\"disk\"",
                            "name=\"since\" type=\"date\" value=\"1990-01-01\"", "name=\"until\" type=\"date\" value=\"1999-12-31\"",
                            "<option value=\"size\" selected>", "<details open>"}) {
    EXPECT_NE(page.find(field), std::string::npos) << field;
  }
  EXPECT_NE(page.find("<title>Files matching"), std::string::npos);
  EXPECT_NE(page.find(" - Qel BBS: files</title>"), std::string::npos);

  // A file's page: the exact size, the rounded one, and the way back to its
  // place in the list and to its area.
  for (size_t k : {size_t{0}, records_.size() / 2, records_.size() - 1}) {
    const json& r = records_[k];
    const std::string ref = std::to_string(r["ref"].get<long>());
    const std::string detail = Page("/file/" + ref);
    EXPECT_NE(detail.find("<dd class=\"size\">" + std::to_string(r["size"].get<long long>()) + " bytes</dd>"), std::string::npos);
    EXPECT_NE(detail.find("<dd class=\"size-readable\">" + web::ReadableSize(r["size"].get<long long>()) + "</dd>"),
              std::string::npos);
    std::smatch back, area;
    ASSERT_TRUE(std::regex_search(detail, back, std::regex("<a rel=\"up\" href=\"([^\"#]*)#f" + ref + "\">")));
    EXPECT_NE(Page(std::regex_replace(back[1].str(), std::regex("&amp;"), "&")).find("<tr id=\"f" + ref + "\">"),
              std::string::npos)
        << back[1];
    ASSERT_TRUE(std::regex_search(detail, area, std::regex("<a href=\"(/files\\?order=area&amp;area=([0-9]+))\">")));
    EXPECT_EQ(area[2].str(), std::to_string(r["area"].get<int>()));
  }
}

}  // namespace
}  // namespace qelmarn
