// Writes the seed corpus of a fuzz target: small fileblocks made by the
// fileblock writer, with trees of depth 1 to 4, with and without DIA files
// and save logs, each packed into one input (container.h).
//
//   make-seeds NAME DIR
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/container.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace {

using namespace qelmarn;
using namespace qelmarn::mkdb;

// The stream buffer iterator takes the bytes raw, whitespace included; a file that does not open
// reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Shape {
  int keys;
  int depth;
  int itemsPerPage;
  int records;
};

// A save log that rewrites the first leaf of key 1, updates key 1's header
// and ends; optionally cut inside its last record.
std::string SaveLogFor(const FileBlockLayout& layout, const FileBlockContents& contents, bool cut) {
  // Key() counts keys from 1 and contents.keys from 0, so both name the same key here. The caller
  // must have at least one key.
  const KeyLayout& k = layout.index.Key(1);
  SaveLogBuilder log;
  std::vector<PageItem> items(2);
  items[0].ref = 1;
  items[0].key = isam::KeyString::From("A");
  items[1].ref = 2;
  items[1].key = isam::KeyString::From("B");
  // The last level holds the leaves; a tree without levels falls back to page 1.
  isam::PageRef page = k.levels.empty() ? 1 : k.levels.back().front();
  log.AddPage(1, contents.keys[0].length, page, 0, items);
  KeyHeaderImage h;
  h.pageSize = PageSize(contents.keys[0].length);
  h.pageSlots = k.pageSlots;
  h.root = k.root;
  h.duplicates = 1;
  log.AddKeyHeader(1, h, k.freeList.empty() ? kNoFreeLink : 0);
  log.AddEnd();
  if (cut) log.CutLast(6);
  return log.Bytes();
}

}  // namespace

// Exit status 2 is a mistake of usage or an unknown target; 1 means no working directory or not
// one fileblock seed written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-seeds NAME DIR\n");
    return 2;
  }
  std::string name = argv[1];
  std::string dir = argv[2];
  // A web request's parameters, cursors and words: texts.
  if (name == "web_http_fuzz") {
    // A limit byte, then what a connection received.
    std::filesystem::create_directories(dir);
    // The first byte is 0x20 except for the long path, which gets 0x01. Among the requests are two
    // Content-Length lines that disagree and a space before the colon of a header.
    const char* seeds[] = {
        "\x20GET /files?order=area&after=a00&limit=5 HTTP/1.1\r\nHost: files.example\r\nIf-None-Match: W/\"x\", *\r\n\r\n",
        "\x20GET /api/files%00.css HTTP/1.1\r\nHost: a\r\n\r\n",
        "\x20POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        "\x20GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
        "\x20GET http://a/x?q=na%C3%AFve HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n",
        "\x01GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n",
        "\x20\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
        "\x20\r\n\r\nHEAD /style.css HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
    };
    int n = 0;
    for (const char* s : seeds) std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary) << s;
    return 0;
  }
  if (name == "web_query_fuzz") {
    std::filesystem::create_directories(dir);
    // The literal is split before the E because a hex escape takes every hex digit that follows,
    // so \x9fE would be read as one number. The last seed is not valid UTF-8: 0x81 cannot start a
    // character.
    const char* seeds[] = {"q=na%C3%AFve+m%C3%BCller&area=3-9&since=1990-01-01&limit=7",
                           "order=area&after=a00053b2c1f000000000000.12&name=zip",
                           "sort=date&after=d35000.n3b2c1f.1234&days=30&area=5",
                           "sort=size&after=s-12.n00.1",
                           "n3b2c1f.1234",
                           "Na\xc3\xafve STRA\xc3\x9f" "E \xce\xa3\xce\xa9 c++ v2.1",
                           "q=1+2+3+4+5+6+7+8+9&uploader=J%C3%BCrgen&text=chess",
                           "\x81\x94\xe1\xe4 CHESS.ZIP Dave Sm\x9bith"};
    int n = 0;
    for (const char* s : seeds) std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary) << s;
    return 0;
  }
  // The check reads the same fileblocks as the engine.
  if (name != "fileblock_fuzz" && name != "check_fuzz") {
    std::fprintf(stderr, "make-seeds: no seeds for %s\n", name.c_str());
    return 2;
  }
  std::filesystem::create_directories(dir);
  char tmpl[] = "/tmp/qelmarn-seeds-XXXXXX";
  // mkdtemp writes the directory's name over the X's, so tmpl must be a writable array.
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;

  // In field order: {3, 4, 2, 20} is three keys of depth 4 with two items per page over 20
  // records. The first shape has no keys, so its seeds carry no index file.
  const Shape shapes[] = {
      {0, 0, 4, 5}, {1, 1, 8, 6}, {2, 2, 3, 9}, {1, 3, 2, 12}, {3, 4, 2, 20}, {2, 3, 3, 25},
  };
  // Indexed by key, so a shape may have at most three keys unless this grows too.
  const int lengths[] = {4, 1, 9};
  int written = 0;
  for (const Shape& s : shapes) {
    FileBlockContents contents;
    contents.data.recordLength = 24;
    for (int k = 0; k < s.keys; ++k) {
      KeyShape ks;
      ks.length = lengths[k];
      ks.itemsPerPage = s.itemsPerPage;
      ks.depth = s.depth;
      ks.freePages = k == 0 ? 1 : 0;
      // Only the second key is unique; its entries below must therefore not repeat.
      ks.duplicates = k != 1;
      contents.keys.push_back(ks);
      contents.entries.emplace_back();
    }
    for (int r = 1; r <= s.records; ++r) {
      std::string rec(24, '\0');
      // Bytes 0 to 3 stay zero. The text starts three letters further for each record (record 1
      // with 'h', record 2 with 'k'), so no two of the 25 records at most are equal.
      for (int i = 4; i < 24; ++i) rec[static_cast<size_t>(i)] = static_cast<char>('a' + (r * 3 + i) % 26);
      contents.records.push_back(rec);
      for (int k = 0; k < s.keys; ++k) {
        // The factor 37 scatters the keys: records 1, 2 and 3 get 37, 74 and 14 on the first key,
        // so entries do not arrive in key order.
        std::string key = std::to_string((r * 37 + k * 11) % 97);
        key.resize(std::min<size_t>(key.size(), static_cast<size_t>(lengths[k])));
        // One character is unique only below 60 records; the largest shape, with 25, runs from 'B'
        // to 'Z'.
        if (k == 1) key = std::string(1, static_cast<char>('A' + r % 60));  // unique on key 2
        contents.entries[static_cast<size_t>(k)].push_back({isam::KeyString::From(key), r});
      }
    }
    if (s.records > 3) contents.freed = {2};
    FileBlockLayout layout;
    std::string error;
    std::string base = work + "/fb";
    // A shape the writer refuses is told and left out; the others still give seeds. Each shape
    // uses the same base, so its files are read back before the next one is written.
    if (!WriteFileBlock(base, contents, &layout, &error)) {
      std::fprintf(stderr, "make-seeds: shape of depth %d skipped: %s\n", s.depth, error.c_str());
      continue;
    }
    std::string data = ReadAll(layout.dataPath);
    std::string index = ReadAll(layout.indexPath);
    std::vector<std::pair<std::string, std::string>> dias = {{"none", ""},
                                                             {"fresh", FreshDiaBytes()},
                                                             {"clean", CleanDiaBytes(s.keys)}};
    // A save log rewrites a page of key 1, so a shape without keys gets three seeds and the others
    // five: 28 in all when none is skipped.
    if (s.keys > 0) {
      dias.emplace_back("log", SaveLogFor(layout, contents, false));
      dias.emplace_back("cutlog", SaveLogFor(layout, contents, true));
    }
    for (const auto& [what, dia] : dias) {
      // A null pointer leaves the presence flag clear, which is not the same input as a file that
      // is present but empty.
      std::string seed = fuzz::MakeContainer(data, s.keys > 0 ? &index : nullptr, what == "none" ? nullptr : &dia);
      // The name holds only keys, depth and DIA state; two shapes with the same keys and depth
      // would overwrite each other's seeds.
      std::string path = dir + "/seed-" + std::to_string(s.keys) + "keys-depth" + std::to_string(s.depth) + "-" + what;
      std::ofstream(path, std::ios::binary) << seed;
      ++written;
    }
  }
  std::filesystem::remove_all(work);
  std::printf("make-seeds: %d seeds in %s\n", written, dir.c_str());
  return written > 0 ? 0 : 1;
}
