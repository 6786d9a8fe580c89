// Fixtures for tests that run the engine on writer-made fileblocks: a fresh
// current directory, the engine started single-user, a small fileblock of two
// keys with trees of several levels, and snapshots of every file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/files/dos.h"
#include "tests/support/tempdir.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::testing {

// name -> bytes of every regular file in dir.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return s;
}

// The fileblock most engine tests use: 40 records of 64 bytes; key 1 of
// length 10 and key 2 of length 30, at most 4 items a page (trees of three
// levels). Offsets 17..19 of the data header hold garbage above the key
// count, which the engine writes back as 0: a header write shows there.
struct SmallFileBlock {
  static constexpr int kRecords = 40;
  static constexpr int32_t kRecordLength = 64;
  mkdb::FileBlockContents contents;
  mkdb::FileBlockLayout layout;

  static std::string Key1(int r) {
    std::string k = "N";
    k += std::to_string(1000 + (r * 7) % kRecords);
    return k;
  }
  static std::string Key2(int r) {
    std::string k = "area-";
    k += std::to_string(r % 5);
    k += '-';
    k += Key1(r);
    return k;
  }

  explicit SmallFileBlock(int keyCount = 2) {
    contents.data.recordLength = kRecordLength;
    contents.overrideKeyCount = true;
    contents.data.keyCount = 0x01020300 | keyCount;
    const int lengths[2] = {10, 30};
    for (int k = 0; k < keyCount; ++k) {
      mkdb::KeyShape ks;
      ks.length = lengths[k];
      ks.itemsPerPage = 4;
      ks.freePages = 2;
      contents.keys.push_back(ks);
      contents.entries.emplace_back();
    }
    for (int r = 1; r <= kRecords; ++r) {
      std::string rec(kRecordLength, '\0');
      for (int i = 4; i < kRecordLength; ++i) rec[static_cast<size_t>(i)] = static_cast<char>(r + i);
      contents.records.push_back(rec);
      if (keyCount >= 1) contents.entries[0].push_back({isam::KeyString::From(Key1(r)), r});
      if (keyCount >= 2) contents.entries[1].push_back({isam::KeyString::From(Key2(r)), r});
    }
  }
  bool Write(const std::string& base) {
    std::string error;
    bool ok = mkdb::WriteFileBlock(base, contents, &layout, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
};

// A fresh current directory and the engine started single-user; whatever a
// test leaves open is closed and the engine stopped afterwards.
class EngineTest : public ::testing::Test {
 public:
  std::string File(const std::string& name) const { return dir_.File(name); }

 protected:
  void SetUp() override {
    dir_.Enter();
    handlesBefore_ = platform::DosOpenHandleCount();
    isam::InitIsam(isam::kNetSingleUser);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
  void TearDown() override {
    if (isam::Engine.Started) {
      isam::CloseAllFileBlocks();
      isam::ExitIsam();
    }
    EXPECT_EQ(platform::DosOpenHandleCount(), handlesBefore_);
  }
  std::map<std::string, std::string> Files() const { return Snapshot(dir_.path()); }

  TempDir dir_;
  int handlesBefore_ = 0;
};

}  // namespace qelmarn::testing
