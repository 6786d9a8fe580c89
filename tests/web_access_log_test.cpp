// qelmarn-web's access log: the common log format line on its own (with a
// client's bytes that must not break it), and the program writing one line
// per request to a file or to standard output, and none without the option.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "web/access_log.h"

namespace qelmarn {
namespace {

using testing::TempDir;

// Each case passes a decoded path and its parameters through RequestTarget and hands the result to
// CommonLogLine, so the expected text covers both steps together, including the line feed that
// ends the record.
TEST(WebAccessLog, TheLineHoldsTheRequestAsTheClientSentItWithItsUnsafeBytesEscaped) {
  struct Case {
    std::string path;
    // A parameter without a value (nullopt) is written as its bare name, with no equals sign: flag
    // becomes &flag.
    web::Params params;
    std::string method;
    int status;
    size_t bytes;
    std::string line;
  };
  // 2027-01-03 21:40:05 UTC.
  const std::time_t when = 1799012405;
  // In the second case the value A B&C must come out as A%20B%26C, or its ampersand would read as
  // the start of another parameter. In the third, the quote, line feed, backslash and bytes above
  // ASCII become \x22, \x0A, \x5C, \xC3 and \xA9, so a client can neither end the quoted field
  // early nor start a new log line. A size of 0 is written as a dash.
  const std::vector<Case> kCases = {
      {"/api/status", {}, "GET", 200, 45,
       "10.0.0.7 - - [03/Jan/2027:21:40:05 +0000] \"GET /api/status HTTP/1.1\" 200 45\n"},
      {"/api/files", {{"name", "A B&C"}, {"limit", "2"}, {"flag", std::nullopt}}, "GET", 200, 7,
       "10.0.0.7 - - [03/Jan/2027:21:40:05 +0000] \"GET /api/files?name=A%20B%26C&limit=2&flag HTTP/1.1\" 200 7\n"},
      {"/x\"y\n\\z\xC3\xA9", {}, "HEAD", 404, 0,
       "10.0.0.7 - - [03/Jan/2027:21:40:05 +0000] \"HEAD /x\\x22y\\x0A\\x5Cz\\xC3\\xA9 HTTP/1.1\" 404 -\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(web::CommonLogLine("10.0.0.7", when, c.method, web::RequestTarget(c.path, c.params), "HTTP/1.1",
                                 c.status, c.bytes),
              c.line);
  }
  // An empty client address also becomes a dash, and time 0 is formatted as the epoch rather than
  // treated as absent.
  EXPECT_EQ(web::CommonLogLine("", 0, "GET", "/", "HTTP/1.0", 304, 0),
            "- - - [01/Jan/1970:00:00:00 +0000] \"GET / HTTP/1.0\" 304 -\n");
}

class WebAccessLogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_ = dir_.File("allfiles");
    testing::ToolRun made = testing::RunToEnd(
        {std::string(QELMARN_BUILD_DIR) + "/qelmarn-mkdb", "--random", "9", "--seed", "3", fb_});
    // A fatal failure in SetUp keeps the test body from running, so no server is started on a
    // missing catalogue.
    ASSERT_EQ(made.exit, 0) << made.err;
  }

  // The requests every run below makes, and the lines they give.
  static std::vector<int> MakeRequests(int port) {
    // The order here must match the requests list in ExpectLines, which pairs log lines, requests
    // and statuses by index.
    std::vector<int> statuses;
    statuses.push_back(testing::HttpGet(port, "/api/status").status);
    statuses.push_back(testing::HttpGet(port, "/api/files?limit=2&name=A").status);
    statuses.push_back(testing::HttpRequest(port, "HEAD", "/").status);
    statuses.push_back(testing::HttpGet(port, "/no/such/page").status);
    statuses.push_back(testing::HttpRequest(port, "DELETE", "/api/status").status);
    return statuses;
  }

  static void ExpectLines(const std::string& log, const std::vector<int>& statuses) {
    // The groups are method, target, status and size. The target is matched as a run of
    // non-blanks, so an unescaped space in it would fail the match.
    static const std::regex kLine(
        "127\\.0\\.0\\.1 - - \\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d \\+0000\\] "
        "\"([A-Z]+) (\\S+) HTTP/1\\.1\" (\\d{3}) (\\d+|-)");
    const std::vector<std::string> requests = {"GET /api/status", "GET /api/files?limit=2&name=A", "HEAD /",
                                               "GET /no/such/page", "DELETE /api/status"};
    std::vector<std::string> lines;
    // Only text ended by a line feed counts as a line; an unfinished last line is dropped and
    // shows up as a wrong count below.
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(log.substr(at, end - at));
    // Fatal, because the loop indexes requests and statuses by line number.
    ASSERT_EQ(lines.size(), requests.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, kLine));
      EXPECT_EQ(m[1].str() + " " + m[2].str(), requests[i]);
      EXPECT_EQ(std::stoi(m[3].str()), statuses[i]);
      // A HEAD answer has no body; the others have one.
      EXPECT_EQ(m[4].str() == "-", requests[i].rfind("HEAD", 0) == 0);
    }
  }

  TempDir dir_;
  std::string fb_;
};

TEST_F(WebAccessLogRun, ALinePerRequestAppendedToTheFile) {
  const std::string log = dir_.File("access.log");
  testing::WebServer web;
  std::string error;
  ASSERT_TRUE(web.Start(fb_, {"--mode", "D", "--access-log=" + log}, &error)) << error;
  std::vector<int> statuses = MakeRequests(web.port());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 404, 405}));
  // The log is read only after the server has been stopped, so lines written during shutdown are
  // included.
  EXPECT_EQ(web.Stop(SIGTERM), 0);
  std::ifstream in(log);
  ExpectLines(std::string(std::istreambuf_iterator<char>(in), {}), statuses);
}

TEST_F(WebAccessLogRun, DashIsStandardOutputAndWithoutTheOptionNothingIsLogged) {
  for (bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "--access-log -" : "no access log");
    // Port 0 lets the system pick a free port; the program's first output line tells which one.
    std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/qelmarn-web", "--mode", "D", "--listen",
                                     "127.0.0.1:0"};
    if (logged) {
      argv.push_back("--access-log");
      argv.push_back("-");
    }
    argv.push_back(fb_);
    testing::ChildProcess web(argv);
    const std::string listening = web.ReadLine(60000);
    const std::string prefix = "listening on http://127.0.0.1:";
    // This must hold before the port is read, since the next step skips prefix.size() characters
    // of the line. atoi then stops at the first character that is not a digit.
    ASSERT_EQ(listening.rfind(prefix, 0), 0u) << web.Output();
    std::vector<int> statuses = MakeRequests(std::atoi(listening.c_str() + prefix.size()));
    kill(web.pid(), SIGTERM);
    EXPECT_EQ(web.Finish(60000), 0);
    // The extra 1 skips the line feed after the listening line, leaving just what was printed
    // after it.
    const std::string rest = web.Output().substr(listening.size() + 1);
    if (logged) {
      ExpectLines(rest, statuses);
    } else {
      EXPECT_EQ(rest, "");
    }
  }
}

}  // namespace
}  // namespace qelmarn
