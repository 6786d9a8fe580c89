// Fuzzes the engine with whole fileblocks: the input (see container.h)
// becomes a data file, an index file and a DIA file in a private directory;
// the fileblock is opened read-only, then opened as the program opens it
// (which replays a save log and deletes the DIA file), every key is walked
// both ways with a bound on the steps, keys are searched and records read,
// and the fileblock is closed. Whatever the files hold, the engine must
// neither crash nor read outside a buffer, and must leave nothing open.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/container.h"
#include "fuzz/workspace.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "isam/tools.h"
#include "platform/files/dos.h"

namespace {

using namespace qelmarn;

constexpr int kStepBound = 3000;
constexpr size_t kRecordBuffer = 2339;

void CheckStatus() {
  // The outcome convention: success exactly when the code is 0.
  if (isam::IsamSuccess != (isam::IsamError == 0)) abort();
}

void Walk(isam::FileBlock* fb, int k, bool forward, uint8_t* record) {
  isam::ResetKeyPosition(fb, k);
  CheckStatus();
  for (int step = 0; step < kStepBound; ++step) {
    isam::RecordRef ref = 0;
    isam::KeyString key;
    if (forward) {
      isam::GetNextKey(fb, k, ref, key);
    } else {
      isam::GetPreviousKey(fb, k, ref, key);
    }
    CheckStatus();
    if (!isam::IsamSuccess) break;
    if (key.len > isam::kMaxKeyLength) abort();
    isam::GetRecord(fb, ref, record, kRecordBuffer);
    CheckStatus();
  }
}

void Search(isam::FileBlock* fb, int k, std::string_view probe) {
  const isam::KeyString probes[] = {isam::KeyString::From(""), isam::KeyString::From(probe), isam::KeyString::From(std::string(30, '\xff'))};
  for (const isam::KeyString& p : probes) {
    isam::RecordRef ref = 0;
    isam::KeyString key = p;
    isam::FindKeyAtLeast(fb, k, ref, key);
    CheckStatus();
    for (int dir : {-1, 0, 1}) {
      ref = 7;
      key = p;
      isam::LocateKeyEntry(fb, k, ref, key, dir);
      CheckStatus();
      // Stepping on from wherever the search left the position, also after
      // the position was lost.
      isam::GetNextKey(fb, k, ref, key);
      isam::GetPreviousKey(fb, k, ref, key);
      CheckStatus();
    }
  }
}

void Exercise(isam::FileBlock* fb, std::string_view probe) {
  static uint8_t record[kRecordBuffer];
  isam::UsedRecords(fb);
  isam::DeletedRecords(fb);
  for (int k = 1; k <= fb->keyCount; ++k) {
    Walk(fb, k, true, record);
    Walk(fb, k, false, record);
    Search(fb, k, probe);
  }
  isam::GetRecord(fb, 1, record, kRecordBuffer);
  CheckStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpOnce("qelmarn-fuzz");
  fuzz::FileBlockFiles files = fuzz::SplitContainer(data, size);
  std::string_view probe = files.data.substr(0, files.data.size() < 30 ? files.data.size() : 30);
  fuzz::PlaceFiles(files);

  isam::FileBlock* fb = nullptr;
  isam::DiaFound found = isam::DiaFound::kNone;
  isam::OpenFileBlockReadOnly(fb, fuzz::Base(), &found);
  CheckStatus();
  if (isam::IsamSuccess) {
    Exercise(fb, probe);
    isam::CloseFileBlock(fb);
    if (!isam::IsamSuccess || fb != nullptr) abort();
  }

  fb = nullptr;
  isam::OpenFileBlock(fb, fuzz::Base(), false);
  CheckStatus();
  if (isam::IsamSuccess) {
    Exercise(fb, probe);
    isam::CloseFileBlock(fb);
    CheckStatus();
    if (isam::IsamSuccess && fb != nullptr) abort();
    // A close that could not write the header leaves the fileblock open.
    if (!isam::IsamSuccess) isam::CloseAllFileBlocks();
  } else if (fb != nullptr) {
    abort();
  }
  if (isam::Engine.openList != nullptr || platform::DosOpenHandleCount() != 0) abort();
  return 0;
}
