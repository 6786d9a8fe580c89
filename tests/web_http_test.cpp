// qelmarn-web's HTTP side: the request head read strictly (on its own, and
// over real sockets with the headers of every answer), bursts of
// connections past the limit and clients that trickle their heads, lock
// waits that must hold up neither the stylesheet nor, past the patience,
// the requests queued behind them, what the connection thread answers
// itself and the order of answers on one connection, stations changing
// the catalogue beside a server with several workers, the gaps the
// workers' read locks leave for a station that takes every slot, how the
// connections spread over the workers, a worker that dies, an address in
// use, and host names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "isam/lockwait.h"
#include "web/catalogue.h"
#include "web/http.h"
#include "web/lock_gaps.h"
#include "web/query.h"
#include "web/routes.h"
#include "web/server.h"

namespace qelmarn {
namespace {

using nlohmann::json;
using testing::HttpConnection;
using testing::HttpGet;
using testing::HttpResponse;
using testing::TempDir;
using testing::WebServer;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// ---- the request head on its own ----------------------------------------------

TEST(WebHttpHead, EveryRequestHeadGetsItsOutcome) {
  struct Case {
    std::string bytes;
    int status;  // 0: incomplete so far, and nothing wrong yet
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},                    // no Host needed before 1.1
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 200},     // a blank line before the request
      {"GET / HTTP/1.1\nHost: a\n\n", 200},               // bare line feeds
      {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 200},
      {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 200},
      {"GET http://a/files?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 200},  // a later minor version, answered as 1.1
      {"", 0},
      {"GE", 0},
      {"GET /files?name=a", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Trickle: 1\r\n", 0},
      {"GET / HTTP/1.1\r", 0},
      // Not HTTP at all: refused from the first bytes on.
      {"\0GET / HTTP/1.1\r\n"s, 400},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {" GET / HTTP/1.1", 400},
      {"GET  / HTTP/1.1", 400},
      {"GET / FTP/1.1", 400},
      {"GET / HTTP/1.1 \r\n", 400},
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/11\r\nHost: a\r\n\r\n", 400},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET files HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // The smuggling cases and the Host field.
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n X-Folded: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Nul: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n", 400},  // refused before the head ends
      {"GET / HTTP/1.1\r\nNo colon here\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /files?name=%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /api/files%00.css HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505},
      {"GET /" + std::string(300, 'a'), 414},
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(300, 'b'), 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(300, 'b') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    web::RequestHead head;
    web::HeadOutcome o = web::ParseRequestHead(c.bytes, 256, &head);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.bytes) << ": " << o.reason;
  }
}

TEST(WebHttpHead, WhatAHeadCarries) {
  web::RequestHead h;
  const std::string bytes =
      "\r\nHEAD /file%2F1?name=a+b&text=%C3%A9&flag&empty=&&x=%26 HTTP/1.0\r\nConnection: Keep-Alive\r\n"
      "If-None-Match: \"a\"\r\nif-none-match: \"b\"\r\n\r\nGET /next";
  ASSERT_EQ(web::ParseRequestHead(bytes, 4096, &h).status, 200);
  EXPECT_EQ(h.method, "HEAD");
  EXPECT_EQ(h.path, "/file/1");
  EXPECT_EQ(h.minorVersion, 0);
  EXPECT_TRUE(h.keepAlive);
  EXPECT_FALSE(h.announcesBody);
  EXPECT_EQ(h.ifNoneMatch.value_or(""), "\"a\", \"b\"");
  EXPECT_EQ(h.length, bytes.size() - std::string("GET /next").size()) << "the next request stays unread";
  web::Params expected{{"name", "a b"}, {"text", "\xc3\xa9"}, {"flag", std::nullopt}, {"empty", ""}, {"x", "&"}};
  EXPECT_EQ(h.params, expected);

  struct Keep {
    const char* head;
    bool keepAlive, body;
  } keeps[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, true},
  };
  for (const Keep& k : keeps) {
    ASSERT_EQ(web::ParseRequestHead(k.head, 4096, &h).status, 200) << k.head;
    EXPECT_EQ(h.keepAlive, k.keepAlive) << k.head;
    EXPECT_EQ(h.announcesBody, k.body) << k.head;
  }
}

TEST(WebHttpWire, AStreamedBodyGoesOutInChunksAsItIsMade) {
  // A download of parts of 40 KiB: the first two go with the head, the rest
  // when asked for, then the last chunk.
  auto downloadOf = [](int parts, bool failAtEnd) {
    web::Reply r;
    r.type = "text/csv; charset=utf-8";
    r.attachment = "files.csv";
    auto made = std::make_shared<int>(0);
    r.stream = [=](std::string* part) {
      part->append(40 * 1024, static_cast<char>('a' + *made));
      if (++*made < parts) return web::StreamStep::kMore;
      return failAtEnd ? web::StreamStep::kFailed : web::StreamStep::kEnd;
    };
    return r;
  };
  auto chunks = [](const std::string& body) {
    std::vector<size_t> sizes;
    for (size_t i = 0; i < body.size();) {
      size_t eol = body.find("\r\n", i);
      size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
      sizes.push_back(n);
      i = eol + 2 + n + 2;  // the size line, the part, its line end
    }
    return sizes;
  };
  web::Wire w = web::Respond(downloadOf(4, false), false, nullptr, false);
  EXPECT_NE(w.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << w.head;
  EXPECT_EQ(w.head.find("Content-Length"), std::string::npos) << w.head;
  EXPECT_EQ(w.head.find("ETag"), std::string::npos) << w.head;
  EXPECT_NE(w.head.find("Content-Disposition: attachment; filename=\"files.csv\"\r\n"), std::string::npos);
  EXPECT_NE(w.head.find("Content-Security-Policy: "), std::string::npos);
  EXPECT_EQ(chunks(w.body), (std::vector<size_t>{40960, 40960}));
  ASSERT_TRUE(w.stream);
  EXPECT_TRUE(web::ContinueStream(&w));
  EXPECT_EQ(chunks(w.body), (std::vector<size_t>{40960, 40960, 0}));
  EXPECT_EQ(w.body.substr(w.body.size() - 5), "0\r\n\r\n");
  EXPECT_FALSE(w.stream);
  EXPECT_FALSE(w.closeAfter);

  // A walk that fails midway: no last chunk, and the connection closes.
  w = web::Respond(downloadOf(3, true), false, nullptr, false);
  ASSERT_TRUE(w.stream);
  EXPECT_FALSE(web::ContinueStream(&w));
  EXPECT_EQ(chunks(w.body), (std::vector<size_t>{40960}));
  EXPECT_TRUE(w.closeAfter);

  // HTTP/1.0 has no chunks: the body ends with the connection.
  w = web::Respond(downloadOf(1, false), false, nullptr, false, /*http10=*/true);
  EXPECT_EQ(w.head.find("Transfer-Encoding"), std::string::npos) << w.head;
  EXPECT_NE(w.head.find("Connection: close\r\n"), std::string::npos) << w.head;
  EXPECT_EQ(w.body, std::string(40960, 'a'));
  EXPECT_TRUE(w.closeAfter);

  // HEAD: the head alone, nothing made.
  w = web::Respond(downloadOf(1, false), true, nullptr, false);
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.stream);
  EXPECT_NE(w.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

// ---- the server as a program ----------------------------------------------------

// Everything a connection receives after sending bytes, until the server
// closes it or deadlineMs pass; *closed tells which.
std::string Exchange(int port, const std::string& bytes, int deadlineMs, bool* closed) {
  HttpConnection c(port);
  std::string got;
  *closed = false;
  if (!c.Send(bytes)) return got;
  got = c.ReadUntilClosed(deadlineMs, closed);
  return got;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

class WebHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("db"));
    base_ = dir_.File("db/allfiles");
    mkdb::RandomCatalogue random(3);
    std::vector<mkdb::CatalogueEntry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(random.Next());
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 8;
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries, &layout, &error)) << error;
  }

  void Serve(const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(server_.Start(base_, args, &error)) << error;
  }

  // Whether a fresh client gets its status page within the bound.
  bool Served(int port, int deadlineMs) {
    auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
    while (Clock::now() < end) {
      HttpConnection c(port);
      if (c.Send("GET /api/status HTTP/1.1\r\nHost: a\r\n\r\n") && c.Read(false, 1000).status == 200) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string base_;
  WebServer server_;
};

TEST_F(WebHttpTest, MalformedRequestsGetOneAnswerAtOnceWithTheSecurityHeaders) {
  // A timeout far beyond the test's bounds: an answer that comes at all came
  // before it.
  Serve({"--mode", "D", "--workers", "2", "--timeout", "3600"});
  const int port = server_.port();
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"\0GET / HTTP/1.1\r\n"s, 400},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},  // a TLS hello, never finished
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\nGET /api/status HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /api/files%00.css HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"GET / HTTP/3.0\r\nHost: a\r\n\r\n", 505},
      {"GET /api/files?limit=" + std::string(40000, '1') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
      {"GET /api/status HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde", 413},
      {"GET /api/status HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 60)));
    bool closed = false;
    std::string got = Exchange(port, c.bytes, 20000, &closed);
    EXPECT_TRUE(closed) << "the connection was kept";
    HttpResponse r;
    size_t used = 0;
    ASSERT_TRUE(testing::ParseHttpResponse(got, false, &r, &used)) << got;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Count(got, "\r\nDate: "), 1u) << "one answer, nothing read as a request after it: " << got;
    EXPECT_NE(r.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
  }

  // A 304 carries no length; a HEAD the length of what a GET gets.
  HttpResponse first = HttpGet(port, "/style.css");
  ASSERT_EQ(first.status, 200);
  bool closed = false;
  std::string raw = Exchange(port,
                             "GET /style.css HTTP/1.1\r\nHost: a\r\nIf-None-Match: " + first.Header("etag") +
                                 "\r\nConnection: close\r\n\r\n",
                             20000, &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 304 ", 0), 0u) << raw;
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Security-Policy: "), std::string::npos) << raw;

  // Requests sent back to back on one connection are answered in order.
  HttpConnection pipelined(port);
  ASSERT_TRUE(pipelined.Send("GET /api/status HTTP/1.1\r\nHost: a\r\n\r\nHEAD /style.css HTTP/1.1\r\nHost: a\r\n\r\n"
                             "GET /api/files?limit=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pipelined.Read().body.find("\"used\""), 1u);
  HttpResponse head = pipelined.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(first.body.size()));
  HttpResponse files = pipelined.Read();
  EXPECT_EQ(json::parse(files.body)["files"].size(), 2u);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebHttpTest, AfterABurstPastTheLimitNewClientsAreServed) {
  Serve({"--mode", "D", "--workers", "3", "--max-connections", "16", "--timeout", "30"});
  const int port = server_.port();
  // 300 half-sent requests, then closed all at once.
  {
    std::vector<std::unique_ptr<HttpConnection>> half;
    for (int i = 0; i < 300; ++i) {
      half.push_back(std::make_unique<HttpConnection>(port));
      ASSERT_TRUE(half.back()->connected());
      half.back()->Send("GET /api/files?limit=5 HTTP/1.1\r\nHost: a\r\nX-Part: ");
    }
  }
  // Far below the half minute the stalled slots used to take.
  EXPECT_TRUE(Served(port, 5000));

  // 256 clients at once, each asking for a page: each gets an answer (a page
  // or "full") or a closed connection, none is left hanging, and then a
  // new client is served.
  std::vector<std::unique_ptr<HttpConnection>> burst;
  for (int i = 0; i < 256; ++i) {
    burst.push_back(std::make_unique<HttpConnection>(port));
    burst.back()->Send("GET /api/files?limit=20 HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  int pages = 0, full = 0, dropped = 0;
  for (auto& c : burst) {
    HttpResponse r = c->Read(false, 20000);
    if (!r.ok) {
      ++dropped;
      EXPECT_TRUE(c->WaitClosed(1000)) << "neither answered nor closed";
    } else if (r.status == 200) {
      ++pages;
    } else {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Header("retry-after"), "1");
      ++full;
    }
  }
  // Every slot serves pages through the burst. A slot admitted before its
  // request came in may give way to a newcomer on a busy machine, so not
  // all 16 need show a page; a server that collapses shows next to none.
  EXPECT_GE(pages, 8) << full << " full, " << dropped << " closed";
  EXPECT_EQ(pages + full + dropped, 256);
  burst.clear();
  EXPECT_TRUE(Served(port, 5000));
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebHttpTest, AHeadThatTricklesInIsCutOffAtItsDeadline) {
  // The whole head within 4 s; each trickled line would restart an idle
  // timeout of 4 s, and the tricklers hold every slot.
  Serve({"--mode", "D", "--workers", "2", "--max-connections", "12", "--timeout", "4"});
  const int port = server_.port();
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(slow.back()->Send("GET /api/status HTTP/1.1\r\nHost: a\r\n"));
  }
  // Other clients get in while the tricklers hold the slots.
  EXPECT_TRUE(Served(port, 3000));
  // The tricklers go on, a line a second; the server ends each of them
  // (408, or making room for a newcomer) although none was ever idle.
  std::vector<bool> ended(slow.size(), false);
  size_t endedCount = 0;
  for (int tick = 0; tick < 30 && endedCount < slow.size(); ++tick) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (ended[i]) continue;
      if (!slow[i]->Send("X-Trickle: " + std::to_string(tick) + "\r\n")) {
        ended[i] = true;
        ++endedCount;
        continue;
      }
      pollfd p{slow[i]->fd(), POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        bool closed = false;
        std::string got = slow[i]->ReadUntilClosed(2000, &closed);
        EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 408 ", 0) == 0 || got.rfind("HTTP/1.1 503 ", 0) == 0) << got;
        ended[i] = true;
        ++endedCount;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(endedCount, slow.size()) << "a trickling head kept its slot";
  // A connection that never sends a request is closed too, without an
  // answer.
  HttpConnection silent(port);
  bool closed = false;
  EXPECT_EQ(silent.ReadUntilClosed(30000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Served(port, 3000));
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

bool Readable(HttpConnection& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

TEST_F(WebHttpTest, ALockWaitHoldsUpNeitherTheStylesheetNorTheRequestsBehindIt) {
  // One worker: every request meets the same wait.
  Serve({"--mode", "M", "--workers", "1"});
  const int port = server_.port();
  // A round: a station holds every slot, a request waits for the catalogue
  // and five more queue behind it; the stylesheet is asked for meanwhile.
  // Its answer must be there while the first request still waits, before
  // that request's 503 at the end of its patience (about 3 s). On a
  // machine so loaded that the stylesheet took longer than that, the round
  // shows nothing either way (nor whether the five were queued in time)
  // and is made again; a server whose stylesheet waits for the catalogue
  // never passes one.
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string said;
    auto rebuild = testing::HoldingStation({"--all-slots"}, base_, &said);
    ASSERT_TRUE(rebuild) << said;
    HttpConnection waiting(port);
    ASSERT_TRUE(waiting.Send("GET /api/files HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::vector<std::unique_ptr<HttpConnection>> queued;
    for (const char* target : {"/api/status", "/", "/file/3", "/api/files/3", "/new"}) {
      queued.push_back(std::make_unique<HttpConnection>(port));
      ASSERT_TRUE(queued.back()->Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    HttpResponse css = HttpGet(port, "/style.css");
    ASSERT_EQ(css.status, 200) << "the stylesheet was queued for the catalogue";
    shown = !Readable(waiting);

    HttpResponse first = waiting.Read();
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.Header("retry-after"), "1");
    // The station lets go now: a request queued behind the wait that had
    // waited out a patience of its own would find the catalogue free.
    EXPECT_EQ(rebuild->Finish(), 0);
    for (auto& c : queued) {
      HttpResponse r = c->Read();
      if (!shown) continue;  // read only, so that the next round queues behind nothing
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Header("retry-after"), "1");
      EXPECT_NE(r.Header("content-security-policy"), "");
    }
  }
  EXPECT_TRUE(shown) << "the stylesheet came only after the wait for the catalogue ended";
  EXPECT_EQ(HttpGet(port, "/api/files?limit=5").status, 200);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebHttpTest, AClientThatHangsUpWhileItsPageWaitsGetsNoOneElsesAnswerAndGivesNone) {
  // One worker: the pages of the clients that hang up are answered by the
  // same engine thread that the newcomers' connections are served beside.
  Serve({"--mode", "M", "--workers", "1"});
  const int port = server_.port();
  std::string said;
  auto rebuild = testing::HoldingStation({"--all-slots"}, base_, &said);
  ASSERT_TRUE(rebuild) << said;
  // Four pages wait for the catalogue; their clients reset the connection.
  for (const char* target : {"/api/files", "/", "/file/3", "/new"}) {
    HttpConnection gone(port);
    ASSERT_TRUE(gone.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Newcomers connect (where the server reuses the sockets of the clients
  // gone, the answers still to come for those must not reach them) and
  // say nothing yet.
  std::vector<std::unique_ptr<HttpConnection>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(newcomers.back()->connected());
  }
  // Queued behind the four: once its answer is here, theirs are made.
  HttpResponse behind = HttpGet(port, "/api/status");
  EXPECT_TRUE(behind.status == 503 || behind.status == 200) << behind.status;
  EXPECT_EQ(rebuild->Finish(), 0);
  for (auto& c : newcomers) {
    pollfd p{c->fd(), POLLIN, 200};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a newcomer got bytes it did not ask for";
    ASSERT_TRUE(c->Send("GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n"));
    HttpResponse r = c->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.Header("content-type").find("text/css"), std::string::npos) << r.Header("content-type");
  }
  EXPECT_EQ(HttpGet(port, "/api/files?limit=5").status, 200);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

// Requests of every kind on one keep-alive connection, single-user and as
// a station: pages the connection thread answers itself, searches, ranked
// lists and the area index that go to the engine thread, the stylesheet
// and a refusal that need no catalogue. The first goes alone and the rest
// right behind it, while its answer is being made: each answer comes in
// the order asked, as a fresh connection gets it.
TEST_F(WebHttpTest, AnswersOnOneConnectionComeInOrderWhicheverThreadMakesThem) {
  struct Ask {
    std::string method, target;
  };
  const std::vector<Ask> asks = {
      {"GET", "/api/search?q=a"}, {"GET", "/api/files?limit=3"}, {"GET", "/style.css"},
      {"GET", "/file/3"},         {"GET", "/files?sort=size"},   {"HEAD", "/"},
      {"GET", "/api/status"},     {"DELETE", "/api/files/3"},    {"GET", "/areas"},
      {"GET", "/api/files/3"},    {"GET", "/search?q=a"},        {"GET", "/api/files?before=end&limit=2"},
  };
  for (const char* mode : {"D", "M"}) {
    SCOPED_TRACE(mode);
    Serve({"--mode", mode, "--workers", "1"});
    const int port = server_.port();
    // The word index made: the area index is a page then.
    for (int i = 0; i < 600 && HttpGet(port, "/api/areas").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<HttpResponse> expected;
    for (const Ask& a : asks) expected.push_back(testing::HttpRequest(port, a.method, a.target));
    HttpConnection c(port);
    auto request = [](const Ask& a) { return a.method + " " + a.target + " HTTP/1.1\r\nHost: a\r\n\r\n"; };
    ASSERT_TRUE(c.Send(request(asks[0])));
    std::string rest;
    for (size_t i = 1; i < asks.size(); ++i) rest += request(asks[i]);
    ASSERT_TRUE(c.Send(rest));
    for (size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE(asks[i].method + " " + asks[i].target);
      HttpResponse r = c.Read(asks[i].method == "HEAD");
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, expected[i].status);
      EXPECT_NE(expected[i].status, 503) << expected[i].body;
      EXPECT_EQ(r.Header("content-type"), expected[i].Header("content-type"));
      EXPECT_EQ(r.Header("content-length"), expected[i].Header("content-length"));
      EXPECT_EQ(r.Header("etag"), expected[i].Header("etag"));
      EXPECT_EQ(r.body, expected[i].body);
    }
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
  }
}

// A station holds every slot. On one connection a page waits (the
// connection thread's attempt is refused at once, the engine thread waits
// out its patience); the stylesheet and the counts sent behind it while it
// waits come after its 503, in order; once the station lets go, a page on
// the same connection is served.
TEST_F(WebHttpTest, BehindAPageThatWaitsTheAnswersOfItsConnectionKeepTheirOrder) {
  Serve({"--mode", "M", "--workers", "1"});
  const int port = server_.port();
  std::string said;
  auto station = testing::HoldingStation({"--all-slots"}, base_, &said);
  ASSERT_TRUE(station) << said;
  HttpConnection c(port);
  ASSERT_TRUE(c.Send("GET /api/files?limit=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.Send("GET /style.css HTTP/1.1\r\nHost: a\r\n\r\nGET /api/status HTTP/1.1\r\nHost: a\r\n\r\n"));
  HttpResponse page = c.Read();
  EXPECT_EQ(page.status, 503) << page.body;
  EXPECT_EQ(page.Header("retry-after"), "1");
  EXPECT_NE(page.Header("content-type").find("application/json"), std::string::npos);
  HttpResponse css = c.Read();
  EXPECT_EQ(css.status, 200);
  EXPECT_NE(css.Header("content-type").find("text/css"), std::string::npos) << css.Header("content-type");
  EXPECT_EQ(station->Finish(), 0);
  // Asked for while the station held its slots: its wait may have ended
  // either way.
  HttpResponse counts = c.Read();
  if (counts.status == 200) {
    EXPECT_TRUE(json::parse(counts.body)["used"].is_number()) << counts.body;
  } else {
    EXPECT_EQ(counts.status, 503) << counts.body;
    EXPECT_EQ(counts.Header("retry-after"), "1");
  }
  ASSERT_TRUE(c.Send("GET /api/files?limit=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  HttpResponse after = c.Read();
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body)["files"].size(), 2u);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

// The pauses of lock waits, as the engine's wait observer sees them.
int gLockWaitPauses = 0;
bool CountLockWaitPauses(const isam::LockWaitState& state) {
  if (!state.ended) ++gLockWaitPauses;
  return true;
}

// In the test's own process, single-user and as a station: what a thread
// that must not wait (the server's connection thread) answers itself
// through Catalogue::AtOnce. A page that reads little comes out as the
// route makes it otherwise; whatever may read much is given up; and with
// the engine held elsewhere, a station holding every slot, or a gap left
// for the BBS, nothing is answered and nothing waits.
TEST_F(WebHttpTest, WhatAThreadThatMustNotWaitAnswersItself) {
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir_.File("db"));
  const isam::LockWaitObserver before = isam::SetLockWaitObserver(CountLockWaitPauses);
  struct Case {
    std::string path;
    web::Params params;
    bool atOnce;          // answered by AtOnce when nothing is in the way
    bool readsCatalogue;  // needs the read lock (as a station)
  };
  const std::vector<Case> cases = {
      {"/api/files", {{"limit", "5"}}, true, true},
      {"/files", {}, true, true},
      {"/", {{"before", "end"}}, true, true},
      {"/file/3", {}, true, true},
      {"/api/files/3", {}, true, true},
      {"/api/files/99999", {}, true, true},  // no such file: 404
      {"/api/status", {}, true, true},
      {"/status", {}, true, true},
      {"/api/files", {{"limit", "0"}}, true, false},  // 400
      {"/nowhere", {}, true, false},                  // 404
      {"/search", {{"q", "a"}}, false, true},
      {"/api/search", {{"q", "a"}}, false, true},
      {"/files", {{"text", "a"}}, false, true},
      {"/api/files", {{"area", "1"}}, false, true},
      {"/files", {{"sort", "size"}}, false, true},
      {"/new", {}, false, true},
      {"/areas", {}, false, false},
      {"/api/areas", {}, false, false},
      {"/files.csv", {}, false, true},
      {"/allfiles.txt", {}, false, true},
  };
  // Route within AtOnce, and what it made.
  auto atOnce = [](web::Catalogue& cat, const Case& c, web::Reply* r) {
    return cat.AtOnce([&] {
      *r = web::Route(cat, "GET", c.path, c.params);
      if (r->stream) {
        std::string part;
        while (r->stream && r->stream(&part) == web::StreamStep::kMore) {
        }
      }
    });
  };
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "single-user");
    web::Catalogue cat;
    ASSERT_EQ(cat.Open("allfiles", network), web::Catalogue::Opened::kOk);
    cat.StartIndexing();
    for (int i = 0; i < 3000 && cat.IndexesMade() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(cat.Index(), nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (c.params.empty() ? "" : "?" + c.params[0].first));
      web::Reply direct;
      bool answered = false;
      // Outside the gaps the station leaves the BBS (a few tries: the
      // index maker may hold the engine for a moment).
      for (int i = 0; i < 200 && !answered; ++i) {
        while (network && web::InLockGap()) std::this_thread::yield();
        gLockWaitPauses = 0;
        answered = atOnce(cat, c, &direct);
        EXPECT_EQ(gLockWaitPauses, 0);
        if (!c.atOnce) break;
      }
      EXPECT_EQ(answered, c.atOnce);
      const web::Reply usual = web::Route(cat, "GET", c.path, c.params);
      EXPECT_NE(usual.status, 503) << usual.body;
      if (answered) {
        EXPECT_EQ(direct.status, usual.status);
        EXPECT_EQ(direct.body, usual.body);
      }
    }
    const Case& page = cases[0];
    web::Reply r;
    // The engine held by another thread: nothing begins.
    {
      std::atomic<bool> inside{false}, leave{false};
      std::thread holder([&] {
        while (!cat.AtOnce([&] {
          inside = true;
          while (!leave) std::this_thread::yield();
        })) {
          if (inside) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      while (!inside) std::this_thread::yield();
      bool ran = false;
      EXPECT_FALSE(cat.AtOnce([&] { ran = true; }));
      EXPECT_FALSE(ran);
      leave = true;
      holder.join();
    }
    if (!network) {
      cat.Close();
      continue;
    }
    // In a gap left for the BBS: nothing begins (seen when the gap lasted
    // from before the attempt to after it).
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      while (!web::InLockGap()) std::this_thread::yield();
      bool ran = false;
      const bool answered = cat.AtOnce([&] { ran = true; });
      if (!web::InLockGap()) continue;
      seen = true;
      EXPECT_FALSE(answered);
      EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(seen);
    // A station holding every slot: every page is given up at its first
    // refusal, without a pause, and answered once the station lets go.
    {
      std::string said;
      auto station = testing::HoldingStation({"--all-slots"}, base_, &said);
      ASSERT_TRUE(station) << said;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        gLockWaitPauses = 0;
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
          while (web::InLockGap()) std::this_thread::yield();
          answered = atOnce(cat, c, &r);
        }
        EXPECT_EQ(answered, c.atOnce && !c.readsCatalogue) << r.status;
        EXPECT_EQ(gLockWaitPauses, 0);
      }
      EXPECT_EQ(station->Finish(), 0);
    }
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      while (web::InLockGap()) std::this_thread::yield();
      answered = atOnce(cat, page, &r);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(r.status, 200);
    cat.Close();
  }
  isam::SetLockWaitObserver(before);
  std::filesystem::current_path(home);
}

TEST_F(WebHttpTest, StationsChangeTheCatalogueBesideEveryWorker) {
  Serve({"--mode", "M", "--workers", "4"});
  const int port = server_.port();
  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, busy{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      HttpConnection c(port);
      for (int i = 0; !done; ++i) {
        const std::string target = i % 2 ? "/api/files?limit=50&order=area" : "/api/files?limit=50";
        if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) break;
        HttpResponse r = c.Read();
        if (r.status == 200 && json::parse(r.body)["files"].size() == 50) ++pages;
        else if (r.status == 503) ++busy;
        else ++wrong;
      }
      (void)t;
    });
  }
  // Each change waits for every worker's read lock in turn and gets it.
  for (int round = 0; round < 5; ++round) {
    testing::ToolRun r = testing::RunToEnd(
        {testing::ToolPath("qelmarn-station"), "--add-random", "2", "--seed", std::to_string(10 + round), base_});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(pages, 0);
  // Every change shows, and no worker keeps a lock between requests.
  EXPECT_EQ(testing::DumpLines(base_, {"--mode", "M"}).size(), 310u);
  EXPECT_EQ(HttpGet(port, "/api/status").body.find("\"used\":310"), 1u);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
  EXPECT_EQ(testing::LockHeldOn(base_ + ".DIA", mkdb::StationNumberByte(mkdb::kMsNetStations)), "");
}

// How many times the share changed since the last look (0: not at all).
uint64_t ShareChanges(const web::ConnectionTally& t) {
  uint64_t n = 0;
  return read(t.ShareChangedFd(), &n, sizeof n) == sizeof n ? n : 0;
}

TEST(WebConnectionTally, AWorkerTakesANewcomerOnlyBelowItsShare) {
  constexpr int kGone = -1;  // a worker not serving
  struct Case {
    std::vector<int> open;  // per worker
    std::vector<bool> fair;
  } cases[] = {
      {{0, 0, 0, 0}, {true, true, true, true}},
      {{1, 0, 0, 0}, {false, true, true, true}},        // 2 over 4: 1 each
      {{2, 2, 2, 1}, {false, false, false, true}},
      {{2, 2, 2, 2}, {true, true, true, true}},         // 9 over 4: 3
      {{5, 0, 0, 0}, {false, true, true, true}},
      {{3, 3, 3, kGone}, {true, true, true, false}},   // 10 over the 3 serving
      {{3, 3, 3, 0}, {false, false, false, true}},
      {{kGone, 1, 1, 1}, {false, true, true, true}},
      {{7}, {true}},                                    // one worker takes everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.open));
    web::ConnectionTally* t = web::ConnectionTally::Create(static_cast<unsigned>(c.open.size()));
    ASSERT_NE(t, nullptr);
    unsigned total = 0;
    for (size_t w = 0; w < c.open.size(); ++w) {
      if (c.open[w] == kGone) continue;
      t->Join(static_cast<unsigned>(w));
      t->Set(static_cast<unsigned>(w), static_cast<unsigned>(c.open[w]));
      total += static_cast<unsigned>(c.open[w]);
    }
    EXPECT_EQ(t->Total(), total);
    for (size_t w = 0; w < c.open.size(); ++w) EXPECT_EQ(t->FairToTake(static_cast<unsigned>(w)), c.fair[w]) << w;
  }

  // Whatever the loads, the least loaded worker serving may take one.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const unsigned workers = 1 + random() % 16;
    web::ConnectionTally* t = web::ConnectionTally::Create(workers);
    ASSERT_NE(t, nullptr);
    unsigned least = 0, leastOpen = ~0u;
    for (unsigned w = 0; w < workers; ++w) {
      if (w > 0 && random() % 4 == 0) continue;  // not serving
      const unsigned open = random() % 40;
      t->Join(w);
      t->Set(w, open);
      if (open < leastOpen) least = w, leastOpen = open;
    }
    EXPECT_TRUE(t->FairToTake(least)) << workers << " workers, round " << round;
  }

  // The share changes (and the workers are told) when the total passes a
  // multiple of the workers serving, up or down, or one of them dies; not
  // for each connection.
  web::ConnectionTally* t = web::ConnectionTally::Create(4);
  ASSERT_NE(t, nullptr);
  for (unsigned w = 0; w < 4; ++w) t->Join(w);
  ShareChanges(*t);
  t->Set(0, 1);
  t->Set(1, 1);
  t->Set(2, 1);
  EXPECT_EQ(ShareChanges(*t), 0u) << "1, 2, 3 over 4 workers: the share of one more stays 1";
  t->Set(3, 1);
  EXPECT_EQ(ShareChanges(*t), 1u) << "4: the share of one more is 2";
  t->Set(3, 2);
  t->Set(3, 1);
  EXPECT_EQ(ShareChanges(*t), 0u) << "5 and back to 4: no change";
  t->Set(3, 0);
  EXPECT_EQ(ShareChanges(*t), 1u) << "3: back to 1";
  t->Forget(2);
  EXPECT_EQ(t->Total(), 2u);
  EXPECT_EQ(ShareChanges(*t), 1u) << "a worker gone";
  EXPECT_TRUE(t->FairToTake(3));
  EXPECT_FALSE(t->FairToTake(2));
}

TEST(WebLockGaps, AReadLockWaitsOnlyInTheLeadAndTheGap) {
  const web::LockGaps g{20'000, 1'000, 500};  // ns: period, gap, lead
  struct Case {
    int64_t now;
    int64_t wait;
  } cases[] = {
      {0, 1'000},                  // a gap begins
      {999, 1},                    // its last moment
      {1'000, 0},                  // the gap is over
      {10'000, 0},                 // the middle of a period
      {19'499, 0},                 // the last moment before the lead
      {19'500, 1'500},             // the lead: to the next gap's end
      {19'999, 1'001},
      {20'000 * 7 + 500, 500},     // a later period's gap
      {20'000 * 7 + 19'600, 1'400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::WaitBeforeReadLock(c.now, g), c.wait) << c.now;
    // Waited out, the lock may begin.
    EXPECT_EQ(web::WaitBeforeReadLock(c.now + c.wait, g), 0) << c.now;
  }
}

// Workers that read without pause: scans that match nothing (through
// the list, and through the word index's candidates), a read lock for
// every batch, one batch right after the other in four workers at once,
// so that without the gaps their holds would leave no moment in which
// every slot is free. A station that tries once, in the middle of a gap,
// to lock every slot (as the BBS does to write) gets them.
TEST_F(WebHttpTest, AStationThatTakesEverySlotFindsThemFreeInAGapBesideBusyWorkers) {
  mkdb::RandomCatalogue random(5);
  std::vector<mkdb::CatalogueEntry> entries;
  for (int i = 0; i < 20000; ++i) entries.push_back(random.Next());
  mkdb::AllfilesOptions options;
  options.recordLength = 512;
  mkdb::FileBlockLayout layout;
  std::string error;
  ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries, &layout, &error)) << error;
  Serve({"--mode", "M", "--workers", "4"});
  const int port = server_.port();
  // The searches go by the word index once it is made.
  while (HttpGet(port, "/api/areas").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const int fd = open((base_ + ".DIA").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int slot = mkdb::DiaSlotSize(mkdb::kAllfilesKeyCount);
  auto lockEverySlot = [&](short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = mkdb::StationSlotOffset(slot, 1);
    fl.l_len = int64_t{mkdb::kMsNetStations} * slot;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
  };
  for (const char* target : {"/api/files?text=qqqzzzqqq", "/api/search?q=a&uploader=qqqzzzqqq"}) {
    SCOPED_TRACE(target);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, asked{0};  // asked: requests on their way
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&] {
        HttpConnection c(port);
        while (!done) {
          ++asked;
          const bool sent = c.Send("GET "s + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
          const bool read = sent && c.Read().status != 0;
          --asked;
          if (!read) break;
          ++answered;
        }
      });
    }
    while (answered < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int tries = 0, granted = 0, askedThen = 0;
    for (; tries < 100 && granted == 0; ++tries) {
      // The middle of the next gap.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
      const int64_t at = ns - ns % web::kLockGaps.periodNs + web::kLockGaps.periodNs + web::kLockGaps.gapNs / 2;
      timespec until{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      if (lockEverySlot(F_WRLCK)) {
        ++granted;
        askedThen = asked;
        lockEverySlot(F_UNLCK);
      }
    }
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(granted, 1) << "refused " << tries << " times";
    EXPECT_GT(askedThen, 0) << "the workers had nothing to read then";
  }
  close(fd);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

// The state letter of a process, ' ' when there is none.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : ' ';
}

// The living worker processes of a server: the processes whose parent it is.
std::vector<pid_t> Workers(pid_t server) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = ' ';
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == server && state != 'Z') pids.push_back(std::stoi(name));
  }
  return pids;
}

// The server's side of the connections on port, accepted (a socket inode
// of its own) and not listening: the inode of each, with the client's port
// for those established.
struct AcceptedSocket {
  std::string inode;  // as a descriptor's link shows it: socket:[N]
  int clientPort = 0;
  bool established = false;
};
std::vector<AcceptedSocket> AcceptedSockets(int port) {
  std::vector<AcceptedSocket> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t lc = local.rfind(':'), rc = remote.rfind(':');
      if (lc == std::string::npos || rc == std::string::npos || state == "0A" || inode == "0") continue;
      if (std::stoi(local.substr(lc + 1), nullptr, 16) != port) continue;
      found.push_back({"socket:[" + inode + "]", std::stoi(remote.substr(rc + 1), nullptr, 16), state == "01"});
    }
  }
  return found;
}

// The worker (an index into workers) that has each socket inode open.
std::map<std::string, int> SocketHolders(const std::vector<pid_t>& workers) {
  std::map<std::string, int> byInode;
  for (size_t w = 0; w < workers.size(); ++w) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(workers[w]) + "/fd", ec)) {
      std::error_code lec;
      const std::filesystem::path target = std::filesystem::read_symlink(e.path(), lec);
      if (!lec) byInode[target.string()] = static_cast<int>(w);
    }
  }
  return byInode;
}

// Which worker holds each of the clients' connections (-1: none).
std::vector<int> Holders(int port, const std::vector<pid_t>& workers,
                         const std::vector<std::unique_ptr<HttpConnection>>& clients) {
  std::map<std::string, int> byInode = SocketHolders(workers);
  std::map<int, std::string> byClientPort;
  for (const AcceptedSocket& a : AcceptedSockets(port)) {
    if (a.established) byClientPort[a.clientPort] = a.inode;
  }
  std::vector<int> holders;
  for (const auto& c : clients) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int holder = -1;
    if (getsockname(c->fd(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      auto s = byClientPort.find(ntohs(a.sin_port));
      if (s != byClientPort.end() && byInode.count(s->second)) holder = byInode[s->second];
    }
    holders.push_back(holder);
  }
  return holders;
}

// How many connections on port a worker has open, in whatever state.
size_t OpenedBy(int port, const std::vector<pid_t>& workers, int worker) {
  std::map<std::string, int> byInode = SocketHolders(workers);
  size_t n = 0;
  for (const AcceptedSocket& a : AcceptedSockets(port)) {
    auto h = byInode.find(a.inode);
    if (h != byInode.end() && h->second == worker) ++n;
  }
  return n;
}

TEST_F(WebHttpTest, AWorkerThatDiesIsStartedAgain) {
  Serve({"--mode", "M", "--workers", "3"});
  const int port = server_.port();
  std::vector<pid_t> before = Workers(server_.pid());
  ASSERT_EQ(before.size(), 3u);
  // Clients on every worker, a request each served.
  std::vector<std::unique_ptr<HttpConnection>> held;
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 9; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(held.back()->Send(status));
    ASSERT_EQ(held.back()->Read(false, 20000).status, 200);
  }
  const std::vector<int> holders = Holders(port, before, held);
  ASSERT_GT(std::count(holders.begin(), holders.end(), 1), 0) << "worker 1 took no connection";
  kill(before[1], SIGKILL);
  // Newcomers while it is gone (and after it is back) are served; the
  // listening socket was never closed, so none is refused or lost. Its own
  // clients were cut off; the others' go on.
  std::vector<std::unique_ptr<HttpConnection>> newcomers;
  for (int i = 0; i < 9; ++i) {
    newcomers.push_back(std::make_unique<HttpConnection>(port));
    EXPECT_TRUE(newcomers.back()->Send(status));
  }
  for (auto& c : newcomers) EXPECT_EQ(c->Read(false, 20000).status, 200);
  for (size_t i = 0; i < held.size(); ++i) {
    if (holders[i] == 1) {
      EXPECT_TRUE(held[i]->WaitClosed(20000)) << "client " << i;
    } else {
      EXPECT_TRUE(held[i]->Send(status));
      EXPECT_EQ(held[i]->Read(false, 20000).status, 200) << "client " << i;
    }
  }
  std::vector<pid_t> after;
  for (int i = 0; i < 100; ++i) {
    after = Workers(server_.pid());
    if (after.size() == 3 && std::find(after.begin(), after.end(), before[1]) == after.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(std::find(after.begin(), after.end(), before[1]), after.end());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(HttpGet(port, "/api/status").status, 200);
  // Killed, the server takes its workers with it.
  pid_t server = server_.pid();
  EXPECT_EQ(server_.Stop(SIGKILL), -1);
  for (pid_t w : after) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      const char st = StateOf(w);
      gone = st == ' ' || st == 'Z';
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "worker " << w << " of " << server << " outlived it";
  }
}

TEST_F(WebHttpTest, ConnectionsOpenedAtOnceAreSpreadEvenlyOverTheWorkers) {
  constexpr unsigned kWorkers = 8, kClients = 64;
  constexpr unsigned kShare = kClients / kWorkers;
  Serve({"--mode", "D", "--workers", std::to_string(kWorkers), "--max-connections", "256"});
  const int port = server_.port();
  const std::vector<pid_t> workers = Workers(server_.pid());
  ASSERT_EQ(workers.size(), kWorkers);
  std::vector<std::unique_ptr<HttpConnection>> clients;
  // Opens clients until there are kClients, all before any request, then
  // has each served; the workers' loads, by worker.
  auto openAndServe = [&] {
    const size_t first = clients.size();
    while (clients.size() < kClients) {
      clients.push_back(std::make_unique<HttpConnection>(port));
      EXPECT_TRUE(clients.back()->connected());
    }
    for (size_t i = first; i < clients.size(); ++i) {
      EXPECT_TRUE(clients[i]->Send("GET /api/files?limit=3 HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(clients[i]->Read(false, 20000).status, 200) << "client " << i;
    }
    const std::vector<int> holders = Holders(port, workers, clients);
    std::vector<unsigned> load(kWorkers, 0);
    for (size_t i = 0; i < holders.size(); ++i) {
      EXPECT_GE(holders[i], 0) << "client " << i << " is held by no worker";
      if (holders[i] >= 0) ++load[holders[i]];
    }
    return std::make_pair(holders, load);
  };
  auto [holders, load] = openAndServe();
  // Each worker within one of its share (a worker that took one just as
  // the others' shares changed); the kernel's hash over sockets of their
  // own gave 1 to 9 each for 64 over 15.
  for (unsigned w = 0; w < kWorkers; ++w) EXPECT_LE(load[w], kShare + 1) << "worker " << w;
  EXPECT_EQ(std::accumulate(load.begin(), load.end(), 0u), kClients);

  // The busiest worker's clients leave; the newcomers that take their
  // places go to it, the others holding their share already (a worker
  // notices the others' connections closing).
  const int busiest = static_cast<int>(std::max_element(load.begin(), load.end()) - load.begin());
  std::vector<std::unique_ptr<HttpConnection>> kept;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (holders[i] != busiest) kept.push_back(std::move(clients[i]));
  }
  const size_t left = clients.size() - kept.size();
  clients = std::move(kept);
  ASSERT_GT(left, 0u);
  // Once it closed them all.
  for (int i = 0; i < 500 && OpenedBy(port, workers, busiest) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(OpenedBy(port, workers, busiest), 0u);
  std::tie(holders, load) = openAndServe();
  for (unsigned w = 0; w < kWorkers; ++w) EXPECT_LE(load[w], kShare + 1) << "worker " << w;
  // A worker that had not yet looked at the new share when a newcomer came
  // may take one; most go to the one that has room.
  EXPECT_GE(load[busiest], left / 2) << left << " newcomers";
  EXPECT_EQ(std::accumulate(load.begin(), load.end(), 0u), kClients);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebHttpTest, AnAddressInUseIsRefused) {
  Serve({"--mode", "D", "--workers", "2"});
  const std::string taken = "127.0.0.1:" + std::to_string(server_.port());
  // Refused at once; a second server that shared the port would serve on
  // until the bound.
  testing::ToolRun second =
      testing::RunToEnd({testing::ToolPath("qelmarn-web"), "--listen", taken, "--mode", "D", base_}, "", 30000);
  EXPECT_EQ(second.exit, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1 port " + std::to_string(server_.port())), std::string::npos)
      << second.err;
  // The first server has every connection still.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpGet(server_.port(), "/api/status").status, 200);
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(WebHttpTest, AHostNameIsResolvedBeforeTheCatalogueIsOpened) {
  std::string error;
  WebServer byName;
  ASSERT_TRUE(byName.Start(base_, {"--mode", "D", "--workers", "1"}, &error, "localhost:0")) << error;
  EXPECT_EQ(HttpGet(byName.port(), "/api/status").status, 200);
  EXPECT_EQ(byName.Stop(SIGTERM), 0);
  // A name that does not resolve is the failure, not the missing catalogue.
  testing::ToolRun web = testing::RunToEnd(
      {testing::ToolPath("qelmarn-web"), "--listen", "no-such-host.invalid:8080", dir_.File("db/nothing")});
  EXPECT_EQ(web.exit, 1);
  EXPECT_NE(web.err.find("no-such-host.invalid"), std::string::npos) << web.err;
  EXPECT_EQ(web.err.find("IsamError"), std::string::npos) << web.err;
  for (const char* workers : {"0", "257", "x"}) {
    EXPECT_EQ(testing::RunToEnd({testing::ToolPath("qelmarn-web"), "--workers", workers, base_}).exit, 2) << workers;
  }
}

}  // namespace
}  // namespace qelmarn
