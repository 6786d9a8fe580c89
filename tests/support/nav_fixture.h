// Test support for the key navigation and page cache tests: the engine
// started single-user in a fresh current directory, fileblocks written with
// the fileblock writer, keys made up deterministically, and the item order
// worked out independently of the engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/fileblock.h"
#include "isam/isam.h"
#include "tests/support/tempdir.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::testing {

struct NavEntry {
  std::string key;
  isam::RecordRef ref = 0;
  bool operator==(const NavEntry& o) const { return key == o.key && ref == o.ref; }
};

inline std::ostream& operator<<(std::ostream& os, const NavEntry& e) {
  os << '(';
  for (unsigned char c : e.key) {
    if (c >= 0x20 && c < 0x7F) {
      os << c;
    } else {
      os << "\\x" << std::hex << int{c} << std::dec;
    }
  }
  return os << ", " << e.ref << ')';
}

// The order of items: key bytes as unsigned values, a prefix first, then the
// RecordRef (duplicates keys only; unique keys have no equal strings).
inline bool NavLess(const NavEntry& a, const NavEntry& b) {
  auto ua = reinterpret_cast<const unsigned char*>(a.key.data());
  auto ub = reinterpret_cast<const unsigned char*>(b.key.data());
  if (std::lexicographical_compare(ua, ua + a.key.size(), ub, ub + b.key.size())) return true;
  if (std::lexicographical_compare(ub, ub + b.key.size(), ua, ua + a.key.size())) return false;
  return a.ref < b.ref;
}

inline std::vector<NavEntry> NavSorted(std::vector<NavEntry> v) {
  std::sort(v.begin(), v.end(), NavLess);
  return v;
}

// count entries with keys of 0..maxLength bytes (letters, digits and bytes
// above 127, many sharing prefixes); unique keys when unique is set. The
// RecordRefs are 1..count in a scrambled order.
inline std::vector<NavEntry> NavMakeEntries(int count, int maxLength, bool unique, uint32_t seed = 1) {
  static const char kAlphabet[] = "ABXYZ09az\x80\xE1\xFF";
  std::vector<NavEntry> out;
  std::vector<std::string> seen;
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (static_cast<int>(out.size()) < count) {
    int len = static_cast<int>(next() % static_cast<uint32_t>(maxLength + 1));
    std::string key;
    for (int i = 0; i < len; ++i) key += kAlphabet[next() % (sizeof kAlphabet - 1)];
    if (unique && std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(NavEntry{key, 0});
  }
  for (int i = 0; i < count; ++i) {
    out[static_cast<size_t>(i)].ref = static_cast<isam::RecordRef>((static_cast<int64_t>(i) * 7919) % count + 1);
  }
  return out;
}

struct NavKey {
  mkdb::KeyShape shape;
  std::vector<NavEntry> entries;
};

// Writes BASE.DAT and BASE.IX in the current directory.
inline mkdb::FileBlockLayout NavWriteFileBlock(const std::string& base, const std::vector<NavKey>& keys) {
  mkdb::FileBlockContents block;
  block.data.recordLength = 16;
  for (const NavKey& k : keys) {
    block.keys.push_back(k.shape);
    std::vector<mkdb::IndexEntry> entries;
    for (const NavEntry& e : k.entries) entries.push_back(mkdb::IndexEntry{isam::KeyString::From(e.key), e.ref});
    block.entries.push_back(std::move(entries));
  }
  mkdb::FileBlockLayout layout;
  std::string error;
  EXPECT_TRUE(mkdb::WriteFileBlock(base, block, &layout, &error)) << error;
  return layout;
}

inline mkdb::KeyShape NavShape(int length, bool duplicates, int itemsPerPage = 62, int depth = 0) {
  mkdb::KeyShape s;
  s.length = length;
  s.duplicates = duplicates;
  s.itemsPerPage = itemsPerPage;
  s.depth = depth;
  return s;
}

inline std::string NavBytes(int32_t v) {
  uint8_t b[4];
  isam::Put32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

inline void NavPatch(const std::string& path, int64_t offset, const std::string& bytes) {
  std::string error;
  ASSERT_TRUE(mkdb::PatchFile(path, offset, bytes, &error)) << error;
}

// The engine started single-user in a fresh current directory; whatever is
// still open is closed and the engine stopped when the fixture goes.
class NavEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
    isam::InitIsam(isam::kNetSingleUser);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
  void TearDown() override {
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
  }

  isam::FileBlock* Open(const std::string& base) {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, base, false);
    EXPECT_TRUE(isam::IsamSuccess) << "open " << base << ": " << isam::IsamError;
    return fb;
  }

  TempDir dir_;
};

}  // namespace qelmarn::testing
