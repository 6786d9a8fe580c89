// The engine's file layer on the platform's DOS services: status classes,
// errno to DOS error to IsamError, DOS paths on Linux, names of a fileblock's
// files, block transfers and the flush.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "isam/dosfile.h"
#include "isam/engine.h"
#include "isam/status.h"
#include "platform/files/dos.h"
#include "platform/files/hostfs.h"
#include "tests/support/faultfs.h"
#include "tests/support/tempdir.h"

namespace qelmarn {
namespace {

using testing::FaultInjectingFileSystem;
using platform::FileOp;
using testing::TempDir;

TEST(StatusTest, ClassesOfCodes) {
  constexpr IsamClass kOk = IsamClass::kSuccess, kNone = IsamClass::kNotFound, kBusy = IsamClass::kLocked,
                      kReserved = IsamClass::kError, kFatal = IsamClass::kFatal;
  struct Case {
    int code;
    IsamClass cls;
  } cases[] = {{0, kOk},          {9903, kNone},  {10200, kNone}, {10250, kNone}, {10299, kNone},
               {10410, kNone},    {9900, kBusy},  {10110, kBusy}, {10306, kBusy}, {10330, kBusy},
               {10332, kBusy},    {10335, kBusy}, {10355, kBusy}, {10397, kBusy}, {10399, kBusy},
               {10001, kReserved}, {10009, kReserved}, {10000, kFatal}, {10010, kFatal}, {10140, kFatal},
               {10300, kFatal},   {10445, kFatal}, {9901, kFatal}};
  for (const Case& c : cases) {
    SetIsamError(static_cast<int16_t>(c.code));
    EXPECT_EQ(ClassifyIsamError(), c.cls) << c.code;
    EXPECT_EQ(IsamSuccess, c.code == 0);
  }
}

TEST(StatusTest, CriticalErrorDecidesTheOutcome) {
  ClearIsamStatus();
  EXPECT_FALSE(CheckCriticalError());
  Engine.DriveNotReadySeen = true;
  Engine.ShareConflictSeen = true;
  EXPECT_TRUE(CheckCriticalError());
  EXPECT_EQ(IsamError, kDriveNotReady);
  EXPECT_FALSE(Engine.ShareConflictSeen);
  ClearIsamStatus();
  Engine.ShareConflictSeen = true;
  EXPECT_TRUE(CheckCriticalError());
  EXPECT_EQ(IsamError, kDosError);
  EXPECT_FALSE(IsamSuccess);
}

// The guard puts back the outcome it found, whatever the work inside did,
// unless dismissed; guards nest.
TEST(StatusTest, TheGuardKeepsAnOutcomeAcrossLaterWork) {
  SetIsamError(kShortRead);
  {
    IsamStatusGuard keep;
    SetIsamError(kDosError);
    {
      IsamStatusGuard inner;
      ClearIsamStatus();
    }
    EXPECT_EQ(IsamError, kDosError);
  }
  EXPECT_EQ(IsamError, kShortRead);
  EXPECT_FALSE(IsamSuccess);
  ClearIsamStatus();
  {
    IsamStatusGuard keep;
    SetIsamError(kUnlockFailed);
  }
  EXPECT_TRUE(IsamSuccess);
  EXPECT_EQ(IsamError, 0);
  {
    IsamStatusGuard keep;
    SetIsamError(kUnlockFailed);
    keep.Dismiss();
  }
  EXPECT_EQ(IsamError, kUnlockFailed);
  EXPECT_FALSE(IsamSuccess);
}

class DosFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallUnitHook();
    InstallNetworkHook();
    ClearIsamStatus();
    handlesBefore_ = platform::DosOpenHandleCount();
  }
  void TearDown() override {
    platform::SetHostFileSystem(nullptr);
    RemoveNetworkHook();
    RemoveUnitHook();
    unsetenv("QELMARN_DRIVE_C");
    EXPECT_EQ(platform::DosOpenHandleCount(), handlesBefore_);
  }
  DosFile Named(const std::string& path) {
    DosFile f;
    MakeDosFile(f, path);
    return f;
  }
  TempDir dir_;
  FaultInjectingFileSystem faults_;
  int handlesBefore_ = 0;
};

TEST_F(DosFileTest, ErrnoBecomesTheCodeOfTheCall) {
  dir_.Write("f.dat", std::string(100, 'x'));
  struct Case {
    FileOp op;
    int err;
    long shortBy;
    int16_t code;
  } cases[] = {
      {FileOp::kOpen, ENOENT, -1, kFileNotFound},     {FileOp::kOpen, ENOTDIR, -1, kPathNotFound},
      {FileOp::kOpen, EMFILE, -1, kTooManyOpenFiles}, {FileOp::kOpen, ENFILE, -1, kTooManyOpenFiles},
      {FileOp::kOpen, EINVAL, -1, kInvalidAccess},    {FileOp::kOpen, EACCES, -1, kAccessDenied},
      {FileOp::kOpen, EPERM, -1, kAccessDenied},     {FileOp::kOpen, EROFS, -1, kAccessDenied},
      {FileOp::kOpen, EIO, -1, kDriveNotReady},       {FileOp::kOpen, ESTALE, -1, kDriveNotReady},
      {FileOp::kOpen, EAGAIN, -1, kDosError},         {FileOp::kRead, EBADF, -1, kInvalidHandle},
      {FileOp::kRead, EIO, -1, kDriveNotReady},       {FileOp::kRead, ETIMEDOUT, -1, kDriveNotReady},
      {FileOp::kRead, EBUSY, -1, kDosError},          {FileOp::kRead, 0, 10, kShortRead},
      {FileOp::kWrite, ENOSPC, -1, kShortWrite},      {FileOp::kWrite, 0, 1, kShortWrite},
      {FileOp::kWrite, EDQUOT, -1, kShortWrite},      {FileOp::kWrite, EFBIG, -1, kShortWrite},
      {FileOp::kWrite, EROFS, -1, kAccessDenied},     {FileOp::kCommit, ENOSPC, -1, kShortWrite},
      {FileOp::kWrite, EHOSTDOWN, -1, kDriveNotReady}, {FileOp::kSeek, EBADF, -1, kInvalidHandle},
      {FileOp::kSize, EIO, -1, kDriveNotReady},       {FileOp::kCommit, EIO, -1, kDriveNotReady},
      {FileOp::kCommit, EBADF, -1, kInvalidHandle},   {FileOp::kClose, EBADF, -1, kInvalidHandle},
      {FileOp::kDelete, EACCES, -1, kAccessDenied},  {FileOp::kDelete, EBUSY, -1, kDosError},
  };
  platform::SetHostFileSystem(&faults_);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op) * 1000 + c.err);
    ClearIsamStatus();
    DosFile f = Named(dir_.File("f.dat"));
    faults_.Arm({c.op, 1, c.err, c.shortBy, false});
    uint8_t buf[64] = {};
    int64_t size = 0;
    bool flushed = false;
    bool ok = true;
    if (c.op == FileOp::kOpen) {
      ok = OpenDosFile(f, false);
    } else if (c.op == FileOp::kDelete) {
      ok = DeleteDosFile(f);
    } else {
      faults_.Disarm();
      ASSERT_TRUE(OpenDosFile(f, false));
      faults_.Arm({c.op, 1, c.err, c.shortBy, false});
      switch (c.op) {
        case FileOp::kRead: ok = ReadBlock(f, 0, 50, buf); break;
        case FileOp::kWrite: ok = WriteBlock(f, 0, 50, buf); break;
        case FileOp::kSeek: ok = SeekDosFile(f, 10); break;
        case FileOp::kSize: ok = DosFileSize(f, size); break;
        case FileOp::kCommit: ok = FlushDosFile(f, flushed); break;
        case FileOp::kClose: ok = CloseDosFile(f); break;
        default: break;
      }
      faults_.Disarm();
      if (f.handle != platform::kNoHandle) {
        IsamStatusGuard keep;
        CloseDosFile(f);
      }
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(IsamError, c.code);
    EXPECT_FALSE(IsamSuccess);
  }
}

TEST_F(DosFileTest, ALaterSuccessLeavesAnEarlierFailureStanding) {
  dir_.Write("f.dat", "abc");
  DosFile missing = Named(dir_.File("nope.dat"));
  EXPECT_FALSE(OpenDosFile(missing, false));
  DosFile f = Named(dir_.File("f.dat"));
  EXPECT_TRUE(OpenDosFile(f, false));
  EXPECT_EQ(IsamError, kFileNotFound);
  EXPECT_TRUE(CloseDosFile(f));
}

TEST_F(DosFileTest, DosPathsOnLinux) {
  std::filesystem::create_directories(dir_.File("Bbs/FILES"));
  dir_.Write("Bbs/FILES/ALLFILES.DAT", "data");
  dir_.Write("Bbs/FILES/x.ix", "exact-lower");
  dir_.Write("Bbs/FILES/X.IX", "exact-upper");
  dir_.Write("Bbs/FILES/X.iX", "mixed");
  setenv("QELMARN_DRIVE_C", dir_.path().c_str(), 1);
  std::string host;
  struct Case {
    const char* dos;
    int dosError;
    const char* hostTail;  // relative to the temporary directory
  } cases[] = {
      {"C:\\BBS\\files\\allfiles.dat", 0, "Bbs/FILES/ALLFILES.DAT"},
      {"c:/bbs/Files/AllFiles.DAT", 0, "Bbs/FILES/ALLFILES.DAT"},
      {"C:\\Bbs/FILES\\x.ix", 0, "Bbs/FILES/x.ix"},        // exact match first
      {"C:\\Bbs\\FILES\\x.IX", 0, "Bbs/FILES/X.IX"},       // else first in byte order
      {"C:\\NOWHERE\\allfiles.dat", 3, nullptr},
      {"C:\\Bbs\\FILES\\nothing.dat", 2, nullptr},
      {"C:\\Bbs\\FILES\\ALLFILES.DAT\\x", 3, nullptr},     // a file on the way
      {"Q:\\allfiles.dat", 3, nullptr},                    // unmapped drive
      {"C:\\Bbs\\", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(platform::MapDosPath(c.dos, false, &host), c.dosError);
    if (c.hostTail) {
      EXPECT_EQ(host, dir_.path() + "/" + c.hostTail);
    }
  }
  // A file being created keeps its case unless an entry already matches.
  EXPECT_EQ(platform::MapDosPath("C:\\bbs\\files\\New.Dia", true, &host), 0);
  EXPECT_EQ(host, dir_.path() + "/Bbs/FILES/New.Dia");
  EXPECT_EQ(platform::MapDosPath("C:\\bbs\\files\\allfiles.dat", true, &host), 0);
  EXPECT_EQ(host, dir_.path() + "/Bbs/FILES/ALLFILES.DAT");

  // Through the engine's layer: 9900 and 9903, and a path without a drive is
  // relative to the current directory.
  DosFile f = Named("C:\\NOWHERE\\allfiles.dat");
  EXPECT_FALSE(OpenDosFile(f, false));
  EXPECT_EQ(IsamError, kPathNotFound);
  f = Named("C:\\bbs\\files\\allfiles.ix");
  EXPECT_FALSE(OpenDosFile(f, false));
  EXPECT_EQ(IsamError, kFileNotFound);
  dir_.Enter();
  ClearIsamStatus();
  f = Named("bbs\\FILES\\allfiles.dat");
  ASSERT_TRUE(OpenDosFile(f, true));
  char b[4];
  EXPECT_TRUE(ReadBlock(f, 0, 4, b));
  EXPECT_EQ(std::string(b, 4), "data");
  EXPECT_TRUE(CloseDosFile(f));
  EXPECT_TRUE(DosFileExists("BBS/files/ALLFILES.dat"));
  EXPECT_FALSE(DosFileExists("BBS/files/ALLFILES.SAV"));
}

TEST(FileNamesTest, ExtensionsAndSemicolons) {
  struct Ext {
    const char* name;
    const char* ext;
    const char* result;
  } exts[] = {
      {"allfiles", "DAT", "allfiles.DAT"},
      {"allfiles.XYZ", "IX", "allfiles.IX"},
      {"C:\\BBS.DIR\\allfiles", "DIA", "C:\\BBS.DIR\\allfiles.DIA"},
      {"C:/BBS.DIR/allfiles", "DIA", "C:/BBS.DIR/allfiles.DIA"},
      {"NAME.", "DAT", "NAME.DAT"},
  };
  for (const Ext& e : exts) EXPECT_EQ(ForceExtension(e.name, e.ext), e.result) << e.name;
  EXPECT_EQ(ForceExtension(std::string(70, 'a'), "DAT"), std::string(64, 'a'));

  size_t dot = 99;
  EXPECT_FALSE(HasExtension("C:\\BBS.DIR\\allfiles", dot));
  EXPECT_EQ(dot, 7u);
  EXPECT_TRUE(HasExtension("a.b", dot));
  EXPECT_EQ(dot, 2u);
  EXPECT_FALSE(HasExtension("abc", dot));
  EXPECT_EQ(dot, 0u);

  struct Split {
    const char* s;
    const char* first;
    const char* rest;
  } splits[] = {{"A B;C", "AB", "C"}, {"ABC", "ABC", "ABC"}, {";X", "", "X"}, {"a;b;c", "a", "b;c"}};
  for (const Split& s : splits) {
    std::string first, rest;
    SplitAtSemicolon(s.s, first, rest);
    EXPECT_EQ(first, s.first) << s.s;
    EXPECT_EQ(rest, s.rest) << s.s;
  }

  DosFile f;
  MakeDosFile(f, std::string(70, 'p'));
  EXPECT_EQ(std::string(f.path), std::string(64, 'p'));
  EXPECT_EQ(f.handle, platform::kNoHandle);
}

TEST_F(DosFileTest, BlockTransfersSplitAt65520) {
  dir_.Write("big.dat", std::string(70000, 'b'));
  DosFile f = Named(dir_.File("big.dat"));
  ASSERT_TRUE(OpenDosFile(f, false));
  platform::SetHostFileSystem(&faults_);
  std::vector<uint8_t> buf(70000);
  struct Case {
    uint32_t length;
    std::vector<int64_t> reads;
  } cases[] = {{70000, {0, 65520}}, {65520, {0}}, {0, {0}}};
  for (const Case& c : cases) {
    faults_.ResetCounts();
    EXPECT_TRUE(ReadBlock(f, 0, c.length, buf.data())) << c.length;
    EXPECT_EQ(faults_.ReadPositions(), c.reads) << c.length;
  }
  // A failing first piece stops the transfer.
  faults_.ResetCounts();
  faults_.Arm({FileOp::kRead, 1, EBADF, -1, false});
  EXPECT_FALSE(ReadBlock(f, 0, 70000, buf.data()));
  EXPECT_EQ(faults_.Calls(FileOp::kRead), 1);
  // A negative position never reads another place.
  EXPECT_FALSE(ReadBlock(f, -2339, 10, buf.data()));
  EXPECT_EQ(IsamError, kShortRead);
  platform::SetHostFileSystem(nullptr);
  ClearIsamStatus();
  EXPECT_TRUE(CloseDosFile(f));
}

TEST_F(DosFileTest, WriteOfNothingCutsTheFile) {
  DosFile f = Named(dir_.File("log.dia"));
  ASSERT_TRUE(CreateDosFile(f));
  int64_t size = -1;
  EXPECT_TRUE(DosFileSize(f, size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(WriteBlock(f, 0, 10, "0123456789"));
  EXPECT_TRUE(WriteBlock(f, 1, 0, nullptr));
  EXPECT_TRUE(DosFileSize(f, size));
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(CloseDosFile(f));
  EXPECT_EQ(dir_.Read("log.dia"), "0");
}

TEST_F(DosFileTest, FlushFallsBackToTheDuplicate) {
  dir_.Write("f.dat", "abc");
  DosFile f = Named(dir_.File("f.dat"));
  ASSERT_TRUE(OpenDosFile(f, false));
  platform::SetHostFileSystem(&faults_);
  bool flushed = false;
  EXPECT_TRUE(FlushDosFile(f, flushed));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kCommit), 1);
  EXPECT_EQ(faults_.Calls(FileOp::kDup), 0);

  Engine.useDosCommit = false;
  faults_.ResetCounts();
  EXPECT_TRUE(FlushDosFile(f, flushed));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kCommit), 0);
  EXPECT_EQ(faults_.Calls(FileOp::kDup), 1);
  EXPECT_EQ(faults_.Calls(FileOp::kClose), 1);

  // No free handle for the duplicate: the file is closed and opened again.
  faults_.ResetCounts();
  faults_.Arm({FileOp::kDup, 1, EMFILE, -1, false});
  EXPECT_TRUE(FlushDosFile(f, flushed));
  EXPECT_FALSE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kOpen), 1);
  EXPECT_NE(f.handle, platform::kNoHandle);
  Engine.useDosCommit = true;
  platform::SetHostFileSystem(nullptr);
  EXPECT_TRUE(CloseDosFile(f));
}

}  // namespace
}  // namespace qelmarn
