// qelmarn-web in a real browser: headless Chromium loads the pages a person
// would go through (the list, next three times, area order, a search, a
// file's page), and the rows it shows are qelmarn-dump's lines of the same
// positions. A catalogue whose texts hold markup, quotes, ampersands,
// control bytes and box drawing shows them as text and runs no script; no
// password is on any page; a change by another station is on the next load.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using testing::ChromiumDom;
using testing::DumpFieldAsShown;
using testing::DumpLines;
using testing::SplitFields;
using testing::TempDir;

// Text as the serialized DOM holds it, back as the text shown.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      std::string ent = semi == std::string::npos ? "" : s.substr(i, semi - i + 1);
      const char* plain = ent == "&amp;"    ? "&"
                          : ent == "&lt;"   ? "<"
                          : ent == "&gt;"   ? ">"
                          : ent == "&quot;" ? "\""
                          : ent == "&#39;"  ? "'"
                          : ent == "&nbsp;" ? "\xc2\xa0"
                                            : nullptr;
      if (plain) {
        out += plain;
        i = semi + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string StripTags(const std::string& s) { return std::regex_replace(s, std::regex("<[^>]*>"), ""); }

// The list rows of a page: for each, the cells by class name, as text.
using Row = std::map<std::string, std::string>;
std::vector<Row> RowsOf(const std::string& dom) {
  std::vector<Row> rows;
  static const std::regex kRow("<tr id=\"f([0-9]+)\">(.*?)</tr>");
  static const std::regex kCell("<td class=\"([^\"]*)\">(.*?)</td>");
  for (std::sregex_iterator r(dom.begin(), dom.end(), kRow), end; r != end; ++r) {
    Row row{{"ref", (*r)[1]}};
    std::string cells = (*r)[2];
    for (std::sregex_iterator c(cells.begin(), cells.end(), kCell); c != end; ++c) {
      std::string cls = (*c)[1];
      cls = cls.substr(cls.rfind(' ') == std::string::npos ? 0 : cls.rfind(' ') + 1);
      const std::string content = (*c)[2];
      row[cls] = Unescape(StripTags(content));
      // A figure shown rounded carries its exact value beside.
      std::smatch v;
      if (std::regex_search(content, v, std::regex("<data value=\"([^\"]*)\">"))) {
        row[cls + "-shown"] = row[cls];
        row[cls] = v[1];
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// The href of the link with this rel, "" when the page has none.
std::string LinkOf(const std::string& dom, const std::string& rel) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("<a rel=\"" + rel + "\" href=\"([^\"]*)\">"))) return "";
  return Unescape(m[1]);
}

// A row shows the dump line of its entry.
std::string RowMismatch(const Row& row, const std::string& line) {
  std::vector<std::string> d = SplitFields(line);
  auto cell = [&](const char* c) {
    auto it = row.find(c);
    return it == row.end() ? std::string("(no cell)") : it->second;
  };
  std::string m;
  auto expect = [&](const char* what, const std::string& got, const std::string& want) {
    if (got != want) m += std::string(what) + ": \"" + got + "\" instead of \"" + want + "\"; ";
  };
  expect("ref", cell("ref"), d[0]);
  expect("area", cell("area"), d[3]);
  expect("name", cell("name"), DumpFieldAsShown(d[4]));
  expect("size", cell("size"), d[5]);
  expect("date", testing::IsoAsDumpDate(cell("date")), d[6]);
  expect("downloads", cell("downloads"), d[8]);
  expect("uploader", cell("uploader"), DumpFieldAsShown(d[10]));
  expect("description", cell("description"), DumpFieldAsShown(d[11]));
  return m;
}

class WebBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ChromiumPath().empty()) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
    std::filesystem::create_directories(dir_.File("db"));
    base_ = dir_.File("db/allfiles");
    mkdb::RandomCatalogue random(41);
    for (int i = 0; i < 260; ++i) {
      mkdb::CatalogueEntry e = random.Next();
      e.password = "SECRET" + std::to_string(100 + i);
      passwords_.push_back(e.password);
      entries_.push_back(e);
    }
    entries_[3].name = "<B>X&Y.ZIP";
    entries_[3].description = "<script>document.title='PWNED'</script>\"quoted\" & 'single'";
    entries_[4].name = "<SCRIPT>.JS";
    entries_[4].uploader = "<img src=x onerror=a()>";
    entries_[4].description = std::string("ctl \x01\x02\x1b\x7f box \xc9\xcd\xbb\xba\xc8\xcd\xbc end", 24);
    entries_[4].flags = catalogue::kFlagPasswordRequired;
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 5;
    options.deleted = 9;
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, &layout, &error)) << error;
    ASSERT_TRUE(server_.Start(base_, {"--mode", "M"}, &error)) << error;
  }

  std::string Load(const std::string& path) {
    std::string dom = ChromiumDom(server_.Url(path));
    EXPECT_FALSE(dom.empty()) << "Chromium loaded nothing from " << path;
    for (const auto& p : passwords_) EXPECT_EQ(dom.find(p), std::string::npos) << path << " shows a password";
    // No script ran and none came in as markup.
    EXPECT_EQ(std::regex_search(dom, std::regex("<title>PWNED")), false) << path;
    EXPECT_EQ(std::regex_search(dom, std::regex("<script", std::regex::icase)), false) << path;
    EXPECT_EQ(std::regex_search(dom, std::regex("<img", std::regex::icase)), false) << path;
    return dom;
  }

  void ExpectRows(const std::string& dom, const std::vector<std::string>& lines, size_t from, const char* what) {
    std::vector<Row> rows = RowsOf(dom);
    size_t want = std::min<size_t>(50, lines.size() - from);
    ASSERT_EQ(rows.size(), want) << what;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string m = RowMismatch(rows[i], lines[from + i]);
      EXPECT_EQ(m, "") << what << ", row " << i;
    }
  }

  TempDir dir_;
  std::string base_;
  std::vector<mkdb::CatalogueEntry> entries_;
  std::vector<std::string> passwords_;
  testing::WebServer server_;
};

TEST_F(WebBrowser, APersonGoesThroughTheCatalogue) {
  // The dumps run as stations: a single-user open would take the server's
  // coordination file away.
  const std::vector<std::string> byName = DumpLines(base_, {"--mode", "M"});
  const std::vector<std::string> byArea = DumpLines(base_, {"--mode", "M", "--key", "2"});
  ASSERT_EQ(byName.size(), entries_.size());

  std::string dom = Load("/");
  ExpectRows(dom, byName, 0, "first page");
  EXPECT_EQ(LinkOf(dom, "prev"), "");
  for (int page = 1; page <= 3; ++page) {
    std::string next = LinkOf(dom, "next");
    ASSERT_FALSE(next.empty()) << "page " << page;
    dom = Load(next);
    ExpectRows(dom, byName, 50 * page, ("after next x" + std::to_string(page)).c_str());
  }
  // Back one page, and the last page.
  std::string prev = LinkOf(dom, "prev");
  ASSERT_FALSE(prev.empty());
  ExpectRows(Load(prev), byName, 100, "previous");
  std::vector<Row> last = RowsOf(Load(LinkOf(dom, "last")));
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(RowMismatch(last.back(), byName.back()), "");

  // Area order from the menu.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<a href=\"(/files\\?order=area)\">By area</a>")));
  dom = Load(m[1]);
  ExpectRows(dom, byArea, 0, "area order");
  dom = Load(LinkOf(dom, "next"));
  ExpectRows(dom, byArea, 50, "area order, next");

  // The search form, filled in with the beginning of a name in lower case,
  // sent as the browser sends it (its fields in order, the others empty).
  ASSERT_TRUE(std::regex_search(dom, std::regex("<form class=\"search\" action=\"/files\" method=\"get\"[^>]*>")));
  ASSERT_TRUE(std::regex_search(dom, std::regex("<input type=\"hidden\" name=\"order\" value=\"area\">")));
  const std::string prefix = "wo";
  std::vector<std::string> found;
  for (const std::string& line : byName) {
    std::string name = SplitFields(line)[4];
    if (name.size() >= 2 && (name[0] == 'W' || name[0] == 'w') && (name[1] == 'O' || name[1] == 'o')) {
      found.push_back(line);
    }
  }
  ASSERT_FALSE(found.empty());
  dom = Load("/files?order=name&name=" + prefix + "&area=");
  ExpectRows(dom, found, 0, "search");
  EXPECT_TRUE(std::regex_search(dom, std::regex("<input name=\"name\"[^>]* value=\"WO\">"))) << "the search field keeps its text";

  // One area.
  const std::string area = SplitFields(byArea[60])[3];
  std::vector<std::string> inArea;
  for (const std::string& line : byArea) {
    if (SplitFields(line)[3] == area) inArea.push_back(line);
  }
  ExpectRows(Load("/files?order=area&name=&area=" + area), inArea, 0, "one area");

  // A file's page, from its row's link.
  std::vector<Row> rows = RowsOf(Load("/"));
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    if (row.at("name").find("<SCRIPT>") == std::string::npos) continue;
    dom = Load("/file/" + row.at("ref"));
    std::vector<std::string> d;
    for (const std::string& line : byName) {
      if (SplitFields(line)[0] == row.at("ref")) d = SplitFields(line);
    }
    ASSERT_EQ(d.size(), 12u);
    auto dd = [&](const std::string& cls) {
      std::smatch v;
      if (!std::regex_search(dom, v, std::regex("<dd class=\"" + cls + "\">(.*?)</dd>"))) return std::string("(none)");
      return Unescape(v[1].str());
    };
    EXPECT_EQ(dd("name"), "<SCRIPT>.JS");
    EXPECT_EQ(dd("uploader"), "<img src=x onerror=a()>");
    EXPECT_EQ(dd("description"), DumpFieldAsShown(d[11]));
    EXPECT_EQ(dd("description"), "ctl \xe2\x98\xba\xe2\x98\xbb\xe2\x86\x90\xe2\x8c\x82 box "
                                 "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\xe2\x95\x91\xe2\x95\x9a\xe2\x95\x90\xe2\x95\x9d end");
    EXPECT_EQ(dd("password-required"), "yes");
    EXPECT_EQ(dd("size"), d[5] + " bytes");
    EXPECT_EQ(dd("area"), d[3]);
    EXPECT_EQ(dd("ref"), d[0]);
  }
  // The markup in a name and a description is text on the list.
  bool seen = false;
  for (const Row& row : rows) {
    if (row.at("name") != "<B>X&Y.ZIP") continue;
    seen = true;
    EXPECT_EQ(row.at("description"), "<script>document.title='PWNED'</script>\"quoted\" & 'single'");
  }
  EXPECT_TRUE(seen) << "the file with markup in its name is not on the first page";
  EXPECT_TRUE(std::regex_search(Load("/"), std::regex("<title>Files by name - File catalogue</title>")));

  // The counts and the newest files.
  dom = Load("/status");
  std::vector<std::string> counts = SplitFields(DumpLines(base_, {"--mode", "M", "--counts"}).at(0));
  EXPECT_TRUE(std::regex_search(dom, std::regex("<dd class=\"used\">" + counts[0] + "</dd>")));
  EXPECT_TRUE(std::regex_search(dom, std::regex("<dd class=\"deleted\">" + counts[1] + "</dd>")));
  // The newest files, page after page: every file with a date once, the
  // dates going down, files of one date in name order, each row its file.
  std::map<std::string, size_t> position;  // ref -> place in name order
  size_t dated = 0;
  for (size_t i = 0; i < byName.size(); ++i) {
    std::vector<std::string> d = SplitFields(byName[i]);
    position[d[0]] = i;
    if (d[6] != "  /  /  ") ++dated;
  }
  std::vector<Row> newest;
  std::string next = "/new";
  for (int pages = 0; !next.empty() && pages < 20; ++pages) {
    dom = Load(next);
    for (const Row& row : RowsOf(dom)) newest.push_back(row);
    next = LinkOf(dom, "next");
  }
  ASSERT_EQ(newest.size(), dated);
  std::set<std::string> shown;
  for (size_t i = 0; i < newest.size(); ++i) {
    const Row& row = newest[i];
    EXPECT_TRUE(shown.insert(row.at("ref")).second) << "twice: " << row.at("ref");
    EXPECT_EQ(RowMismatch(row, byName[position.at(row.at("ref"))]), "");
    if (i == 0) continue;
    const Row& before = newest[i - 1];
    EXPECT_GE(before.at("date"), row.at("date")) << i;
    if (before.at("date") == row.at("date")) {
      EXPECT_LT(position.at(before.at("ref")), position.at(row.at("ref"))) << i;
    }
  }
}

// Each kind of page, with its stylesheet, laid out by Chromium in a window
// of a phone's width: a script added to a copy of the page (the server's
// own pages allow none) measures it. Nothing is wider than the window, and
// no file name, size with its unit, date or number of downloads is broken
// over two lines.
TEST_F(WebBrowser, EveryKindOfPageFitsAPhone) {
  const int port = server_.port();
  for (int i = 0; i < 1000 && testing::HttpGet(port, "/api/areas").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string css = testing::HttpGet(port, "/style.css").body;
  ASSERT_FALSE(css.empty());
  const std::string ref = SplitFields(DumpLines(base_, {"--mode", "M"}).at(3))[0];
  // Chromium keeps a window at least 500 pixels wide: the page is given
  // 390 of them (the phone's layout applies to both widths), and what
  // reaches beyond them would make a phone scroll sideways.
  const char* kMeasure =
      "<script>(function(){var w=390,wide=[],broken=[];"
      "document.querySelectorAll('body *').forEach(function(e){var r=e.getBoundingClientRect();"
      "if(r.width>0&&r.right>w+0.5)wide.push(e.tagName+'.'+e.className+':'+Math.round(r.right));});"
      "document.querySelectorAll('td.name a, td.size data, td.date, td.downloads, td.bytes data, dd.size-readable')"
      ".forEach(function(e){if(e.getClientRects().length>1)broken.push(e.textContent);});"
      "var p=document.createElement('p');p.id='fit';p.textContent='wide='+wide.length+' broken='+broken.length+' '+"
      "wide.slice(0,5).join(' ')+' '+broken.join('|');document.body.appendChild(p);})();</script>";
  for (const std::string& path : std::vector<std::string>{"/", "/files?order=area", "/files?q=a&sort=size", "/files?q=e&since=1990-01-01&uploader=x",
                                 "/areas", "/new", "/status", "/file/" + ref, "/nothing"}) {
    SCOPED_TRACE(path);
    std::string html = testing::HttpGet(port, path).body;
    const std::string link = "<link rel=\"stylesheet\" href=\"/style.css\">";
    size_t at = html.find(link);
    ASSERT_NE(at, std::string::npos);
    html.replace(at, link.size(), "<style>" + css + "</style><style>html { width: 390px; }</style>");
    at = html.rfind("</body>");
    ASSERT_NE(at, std::string::npos);
    html.insert(at, kMeasure);
    const std::string file = dir_.File("phone.html");
    { std::ofstream(file) << html; }
    std::string dom = testing::ChromiumDom("file://" + file, {"--window-size=500,844"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<p id=\"fit\">wide=([0-9]+) broken=([0-9]+)([^<]*)</p>")))
        << dom.substr(0, 500);
    EXPECT_EQ(m[1].str(), "0") << "wider than a phone:" << m[3];
    EXPECT_EQ(m[2].str(), "0") << "broken over two lines:" << m[3];
  }
}

TEST_F(WebBrowser, AnotherStationsChangeIsOnTheNextLoad) {
  const std::vector<std::string> before = DumpLines(base_, {"--mode", "M"});
  ExpectRows(Load("/"), before, 0, "before");
  // The second file of the list is deleted, and new files come.
  const std::string gone = SplitFields(before[1])[4];
  testing::ToolRun station = testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--delete-name", gone, base_});
  ASSERT_EQ(station.exit, 0) << station.out;
  station = testing::RunToEnd({testing::ToolPath("qelmarn-station"), "--add-random", "40", "--seed", "3", base_});
  ASSERT_EQ(station.exit, 0) << station.out;
  const std::vector<std::string> after = DumpLines(base_, {"--mode", "M"});
  ASSERT_NE(std::vector<std::string>(after.begin(), after.begin() + 50),
            std::vector<std::string>(before.begin(), before.begin() + 50));
  std::string dom = Load("/");
  ExpectRows(dom, after, 0, "after");
  for (const Row& row : RowsOf(dom)) EXPECT_NE(row.at("name"), gone);
}

}  // namespace
}  // namespace qelmarn
