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

// The table sets codes side by side with close neighbours of another class, so a range one too
// wide fails: 10001 and 10009 are kError while 10000 and 10010 are fatal, and 10299 counts as not
// found while 10300 is fatal.
TEST(StatusTest, ClassesOfCodes) {
  constexpr isam::IsamClass kOk = isam::IsamClass::kSuccess, kNone = isam::IsamClass::kNotFound, kBusy = isam::IsamClass::kLocked,
                      kReserved = isam::IsamClass::kError, kFatal = isam::IsamClass::kFatal;
  struct Case {
    int code;
    isam::IsamClass cls;
  } cases[] = {{0, kOk},          {9903, kNone},  {10200, kNone}, {10250, kNone}, {10299, kNone},
               {10410, kNone},    {9900, kBusy},  {10110, kBusy}, {10306, kBusy}, {10330, kBusy},
               {10332, kBusy},    {10335, kBusy}, {10355, kBusy}, {10397, kBusy}, {10399, kBusy},
               {10001, kReserved}, {10009, kReserved}, {10000, kFatal}, {10010, kFatal}, {10140, kFatal},
               {10300, kFatal},   {10445, kFatal}, {9901, kFatal}};
  for (const Case& c : cases) {
    // ClassifyIsamError takes no argument and works on the status set here, so each case has to
    // set its code first. The cast loses nothing, as the largest code in the table is 10445.
    isam::SetIsamError(static_cast<int16_t>(c.code));
    EXPECT_EQ(isam::ClassifyIsamError(), c.cls) << c.code;
    EXPECT_EQ(isam::IsamSuccess, c.code == 0);
  }
}

// Critical errors are noted as flags in Engine and become an outcome only when CheckCriticalError
// is called. If both flags are set, the drive that is not ready wins over the share conflict.
TEST(StatusTest, CriticalErrorDecidesTheOutcome) {
  isam::ClearIsamStatus();
  EXPECT_FALSE(isam::CheckCriticalError());
  isam::Engine.DriveNotReadySeen = true;
  isam::Engine.ShareConflictSeen = true;
  EXPECT_TRUE(isam::CheckCriticalError());
  EXPECT_EQ(isam::IsamError, isam::kDriveNotReady);
  // The flag that lost is taken down as well. Left standing, it would turn up as a kDosError at
  // the next check, for work that had no conflict.
  EXPECT_FALSE(isam::Engine.ShareConflictSeen);
  isam::ClearIsamStatus();
  isam::Engine.ShareConflictSeen = true;
  EXPECT_TRUE(isam::CheckCriticalError());
  EXPECT_EQ(isam::IsamError, isam::kDosError);
  EXPECT_FALSE(isam::IsamSuccess);
}

// The guard puts back the outcome it found, whatever the work inside did,
// unless dismissed; guards nest.
TEST(StatusTest, TheGuardKeepsAnOutcomeAcrossLaterWork) {
  // The outcomes unwind in reverse order: inner puts back kDosError after the clear, then keep
  // puts back kShortRead, which stood before either guard was made.
  isam::SetIsamError(isam::kShortRead);
  {
    isam::IsamStatusGuard keep;
    isam::SetIsamError(isam::kDosError);
    {
      isam::IsamStatusGuard inner;
      isam::ClearIsamStatus();
    }
    EXPECT_EQ(isam::IsamError, isam::kDosError);
  }
  EXPECT_EQ(isam::IsamError, isam::kShortRead);
  EXPECT_FALSE(isam::IsamSuccess);
  isam::ClearIsamStatus();
  {
    // A guard made over a success restores that too: the failed unlock inside leaves neither its
    // code nor a false IsamSuccess behind.
    isam::IsamStatusGuard keep;
    isam::SetIsamError(isam::kUnlockFailed);
  }
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_EQ(isam::IsamError, 0);
  {
    isam::IsamStatusGuard keep;
    isam::SetIsamError(isam::kUnlockFailed);
    keep.Dismiss();
  }
  EXPECT_EQ(isam::IsamError, isam::kUnlockFailed);
  EXPECT_FALSE(isam::IsamSuccess);
}

// Tests run on the ordinary file system until they install faults_, usually after the setup whose
// calls they do not want to count or to fail.
class DosFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isam::InstallUnitHook();
    isam::InstallNetworkHook();
    isam::ClearIsamStatus();
    handlesBefore_ = platform::DosOpenHandleCount();
  }
  void TearDown() override {
    // The file system is a process-wide setting and faults_ dies with the fixture, so the pointer
    // has to go here even if an ASSERT left the test early. Otherwise the next test would work
    // through a dead object.
    platform::SetHostFileSystem(nullptr);
    isam::RemoveNetworkHook();
    isam::RemoveUnitHook();
    unsetenv("QELMARN_DRIVE_C");
    // Each test has to close what it opened, on its failure paths too: a handle still open makes
    // the count differ from the one taken in SetUp.
    EXPECT_EQ(platform::DosOpenHandleCount(), handlesBefore_);
  }
  isam::DosFile Named(const std::string& path) {
    isam::DosFile f;
    isam::MakeDosFile(f, path);
    return f;
  }
  TempDir dir_;
  FaultInjectingFileSystem faults_;
  int handlesBefore_ = 0;
};

// Each row makes one call of the file system fail and runs the engine function that reaches it. A
// row with an errno of 0 uses shortBy instead, a transfer that ends early without an error. A full
// disk, a used up quota and a file too large all give kShortWrite, the same code as a write that
// came back short.
TEST_F(DosFileTest, ErrnoBecomesTheCodeOfTheCall) {
  dir_.Write("f.dat", std::string(100, 'x'));
  struct Case {
    FileOp op;
    int err;
    long shortBy;
    int16_t code;
  } cases[] = {
      {FileOp::kOpen, ENOENT, -1, isam::kFileNotFound},     {FileOp::kOpen, ENOTDIR, -1, isam::kPathNotFound},
      {FileOp::kOpen, EMFILE, -1, isam::kTooManyOpenFiles}, {FileOp::kOpen, ENFILE, -1, isam::kTooManyOpenFiles},
      {FileOp::kOpen, EINVAL, -1, isam::kInvalidAccess},    {FileOp::kOpen, EACCES, -1, isam::kAccessDenied},
      {FileOp::kOpen, EPERM, -1, isam::kAccessDenied},     {FileOp::kOpen, EROFS, -1, isam::kAccessDenied},
      {FileOp::kOpen, EIO, -1, isam::kDriveNotReady},       {FileOp::kOpen, ESTALE, -1, isam::kDriveNotReady},
      {FileOp::kOpen, EAGAIN, -1, isam::kDosError},         {FileOp::kRead, EBADF, -1, isam::kInvalidHandle},
      {FileOp::kRead, EIO, -1, isam::kDriveNotReady},       {FileOp::kRead, ETIMEDOUT, -1, isam::kDriveNotReady},
      {FileOp::kRead, EBUSY, -1, isam::kDosError},          {FileOp::kRead, 0, 10, isam::kShortRead},
      {FileOp::kWrite, ENOSPC, -1, isam::kShortWrite},      {FileOp::kWrite, 0, 1, isam::kShortWrite},
      {FileOp::kWrite, EDQUOT, -1, isam::kShortWrite},      {FileOp::kWrite, EFBIG, -1, isam::kShortWrite},
      {FileOp::kWrite, EROFS, -1, isam::kAccessDenied},     {FileOp::kCommit, ENOSPC, -1, isam::kShortWrite},
      {FileOp::kWrite, EHOSTDOWN, -1, isam::kDriveNotReady}, {FileOp::kSeek, EBADF, -1, isam::kInvalidHandle},
      {FileOp::kSize, EIO, -1, isam::kDriveNotReady},       {FileOp::kCommit, EIO, -1, isam::kDriveNotReady},
      {FileOp::kCommit, EBADF, -1, isam::kInvalidHandle},   {FileOp::kClose, EBADF, -1, isam::kInvalidHandle},
      {FileOp::kDelete, EACCES, -1, isam::kAccessDenied},  {FileOp::kDelete, EBUSY, -1, isam::kDosError},
  };
  platform::SetHostFileSystem(&faults_);
  for (const Case& c : cases) {
    // The trace packs both values into one number, errno in the last three digits: operation 2
    // with errno 5 would show as 2005.
    SCOPED_TRACE(static_cast<int>(c.op) * 1000 + c.err);
    isam::ClearIsamStatus();
    isam::DosFile f = Named(dir_.File("f.dat"));
    faults_.Arm({c.op, 1, c.err, c.shortBy, false});
    uint8_t buf[64] = {};
    int64_t size = 0;
    bool flushed = false;
    bool ok = true;
    if (c.op == FileOp::kOpen) {
      ok = isam::OpenDosFile(f, false);
    } else if (c.op == FileOp::kDelete) {
      ok = isam::DeleteDosFile(f);
    } else {
      // The open must succeed for these rows and may itself use the operation under test. The
      // fault is therefore taken away for the open and armed afresh after it, so that the first
      // call counted is the one made by the switch.
      faults_.Disarm();
      ASSERT_TRUE(isam::OpenDosFile(f, false));
      faults_.Arm({c.op, 1, c.err, c.shortBy, false});
      switch (c.op) {
        case FileOp::kRead: ok = isam::ReadBlock(f, 0, 50, buf); break;
        case FileOp::kWrite: ok = isam::WriteBlock(f, 0, 50, buf); break;
        case FileOp::kSeek: ok = isam::SeekDosFile(f, 10); break;
        case FileOp::kSize: ok = isam::DosFileSize(f, size); break;
        case FileOp::kCommit: ok = isam::FlushDosFile(f, flushed); break;
        case FileOp::kClose: ok = isam::CloseDosFile(f); break;
        default: break;
      }
      faults_.Disarm();
      // A failed call can leave the file open, and the handle check in TearDown would then fail.
      // The guard keeps this closing from changing the code that is compared below.
      if (f.handle != platform::kNoHandle) {
        isam::IsamStatusGuard keep;
        isam::CloseDosFile(f);
      }
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(isam::IsamError, c.code);
    EXPECT_FALSE(isam::IsamSuccess);
  }
}

// A success does not wipe the status: the second open returns true while IsamError still holds
// kFileNotFound from the first. Callers have to go by the return value, or call ClearIsamStatus
// before a new piece of work.
TEST_F(DosFileTest, ALaterSuccessLeavesAnEarlierFailureStanding) {
  dir_.Write("f.dat", "abc");
  isam::DosFile missing = Named(dir_.File("nope.dat"));
  EXPECT_FALSE(isam::OpenDosFile(missing, false));
  isam::DosFile f = Named(dir_.File("f.dat"));
  EXPECT_TRUE(isam::OpenDosFile(f, false));
  EXPECT_EQ(isam::IsamError, isam::kFileNotFound);
  EXPECT_TRUE(isam::CloseDosFile(f));
}

TEST_F(DosFileTest, DosPathsOnLinux) {
  std::filesystem::create_directories(dir_.File("Bbs/FILES"));
  dir_.Write("Bbs/FILES/ALLFILES.DAT", "data");
  // Three names that differ only in case need a host file system that tells them apart. For x.IX
  // there is no exact match, and in byte order X.IX comes before X.iX and x.ix, since capitals
  // have the lower codes.
  dir_.Write("Bbs/FILES/x.ix", "exact-lower");
  dir_.Write("Bbs/FILES/X.IX", "exact-upper");
  dir_.Write("Bbs/FILES/X.iX", "mixed");
  setenv("QELMARN_DRIVE_C", dir_.path().c_str(), 1);
  std::string host;
  struct Case {
    const char* dos;
    // These are DOS error numbers: 2 is file not found, 3 is path not found. A missing last name
    // gives 2; a missing folder, an unmapped drive or a path that ends in a backslash gives 3.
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
  // Only the last name is taken as written. The folders are still matched without regard to case,
  // so bbs\files becomes Bbs/FILES even for a new file.
  EXPECT_EQ(host, dir_.path() + "/Bbs/FILES/New.Dia");
  EXPECT_EQ(platform::MapDosPath("C:\\bbs\\files\\allfiles.dat", true, &host), 0);
  EXPECT_EQ(host, dir_.path() + "/Bbs/FILES/ALLFILES.DAT");

  // Through the engine's layer: 9900 and 9903, and a path without a drive is
  // relative to the current directory.
  isam::DosFile f = Named("C:\\NOWHERE\\allfiles.dat");
  EXPECT_FALSE(isam::OpenDosFile(f, false));
  EXPECT_EQ(isam::IsamError, isam::kPathNotFound);
  f = Named("C:\\bbs\\files\\allfiles.ix");
  EXPECT_FALSE(isam::OpenDosFile(f, false));
  // The status was not cleared after the failure above, so this also shows that a later failure
  // replaces an earlier code.
  EXPECT_EQ(isam::IsamError, isam::kFileNotFound);
  dir_.Enter();
  isam::ClearIsamStatus();
  f = Named("bbs\\FILES\\allfiles.dat");
  ASSERT_TRUE(isam::OpenDosFile(f, true));
  char b[4];
  EXPECT_TRUE(isam::ReadBlock(f, 0, 4, b));
  EXPECT_EQ(std::string(b, 4), "data");
  EXPECT_TRUE(isam::CloseDosFile(f));
  EXPECT_TRUE(isam::DosFileExists("BBS/files/ALLFILES.dat"));
  EXPECT_FALSE(isam::DosFileExists("BBS/files/ALLFILES.SAV"));

  // A drive mapped to a file server's URL that names no server maps
  // nothing: the path's first folder never becomes the host.
  for (const char* root : {"nfs://", "nfs:///export", "nfs://:2049/export"}) {
    SCOPED_TRACE(root);
    setenv("QELMARN_DRIVE_C", root, 1);
    EXPECT_EQ(platform::MapDosPath("C:\\DB\\allfiles.DAT", false, &host), platform::kDosPathNotFound);
    // The description still names the drive asked for and reports separately that it has no
    // mapping, so a caller can say which drive is at fault.
    const platform::DosPathMapping m = platform::DescribeDosPath("C:\\DB\\allfiles.DAT");
    EXPECT_EQ(m.drive, 'C');
    EXPECT_FALSE(m.driveMapped);
  }
  setenv("QELMARN_DRIVE_C", dir_.path().c_str(), 1);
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
  // An extension that is there is replaced, not added to. Only a dot after the last separator
  // counts, with either kind of slash, so the one in BBS.DIR is left alone.
  for (const Ext& e : exts) EXPECT_EQ(isam::ForceExtension(e.name, e.ext), e.result) << e.name;
  // The result is cut to 64 characters after the extension is added: 70 letters and .DAT make 74,
  // and the cut takes the whole extension away.
  EXPECT_EQ(isam::ForceExtension(std::string(70, 'a'), "DAT"), std::string(64, 'a'));

  // The position is counted from 1 and is written even if the answer is false, which the starting
  // 99 would reveal. In C:\BBS.DIR\allfiles the last dot is the seventh character but belongs to a
  // folder; without any dot the position is 0.
  size_t dot = 99;
  EXPECT_FALSE(isam::HasExtension("C:\\BBS.DIR\\allfiles", dot));
  EXPECT_EQ(dot, 7u);
  EXPECT_TRUE(isam::HasExtension("a.b", dot));
  EXPECT_EQ(dot, 2u);
  EXPECT_FALSE(isam::HasExtension("abc", dot));
  EXPECT_EQ(dot, 0u);

  struct Split {
    const char* s;
    const char* first;
    const char* rest;
  } splits[] = {{"A B;C", "AB", "C"}, {"ABC", "ABC", "ABC"}, {";X", "", "X"}, {"a;b;c", "a", "b;c"}};
  // Only the first semicolon splits, and spaces are dropped from the first part. A string without
  // a semicolon comes back whole in both parts, so a caller cannot take an equal rest to mean that
  // two names were given.
  for (const Split& s : splits) {
    std::string first, rest;
    isam::SplitAtSemicolon(s.s, first, rest);
    EXPECT_EQ(first, s.first) << s.s;
    EXPECT_EQ(rest, s.rest) << s.s;
  }

  isam::DosFile f;
  isam::MakeDosFile(f, std::string(70, 'p'));
  EXPECT_EQ(std::string(f.path), std::string(64, 'p'));
  EXPECT_EQ(f.handle, platform::kNoHandle);
}

TEST_F(DosFileTest, BlockTransfersSplitAt65520) {
  dir_.Write("big.dat", std::string(70000, 'b'));
  isam::DosFile f = Named(dir_.File("big.dat"));
  ASSERT_TRUE(isam::OpenDosFile(f, false));
  platform::SetHostFileSystem(&faults_);
  std::vector<uint8_t> buf(70000);
  struct Case {
    uint32_t length;
    // The positions at which reads are expected. 70000 bytes go as 65520 and then 4480 from
    // position 65520, exactly 65520 needs no second piece, and a length of 0 still makes one call.
    std::vector<int64_t> reads;
  } cases[] = {{70000, {0, 65520}}, {65520, {0}}, {0, {0}}};
  for (const Case& c : cases) {
    faults_.ResetCounts();
    EXPECT_TRUE(isam::ReadBlock(f, 0, c.length, buf.data())) << c.length;
    EXPECT_EQ(faults_.ReadPositions(), c.reads) << c.length;
  }
  // A failing first piece stops the transfer.
  faults_.ResetCounts();
  faults_.Arm({FileOp::kRead, 1, EBADF, -1, false});
  EXPECT_FALSE(isam::ReadBlock(f, 0, 70000, buf.data()));
  EXPECT_EQ(faults_.Calls(FileOp::kRead), 1);
  // A negative position never reads another place.
  EXPECT_FALSE(isam::ReadBlock(f, -2339, 10, buf.data()));
  // The call before this one failed with EBADF, so kShortRead can only have been set by the
  // negative position.
  EXPECT_EQ(isam::IsamError, isam::kShortRead);
  platform::SetHostFileSystem(nullptr);
  isam::ClearIsamStatus();
  EXPECT_TRUE(isam::CloseDosFile(f));
}

// Writes gathered between sync points: the later of two writes to the same
// bytes wins, writes that touch or overlap become one, and nothing reaches
// the file before Send (or the gather's limit); then every run goes out
// together and the file holds what the writes one at a time would have made.
TEST_F(DosFileTest, GatheredWritesReachTheFileAsOneAtATimeWouldHaveLeftIt) {
  dir_.Write("g.dat", std::string(300, '.'));
  isam::DosFile f = Named(dir_.File("g.dat"));
  ASSERT_TRUE(isam::OpenDosFile(f, false));
  platform::SetHostFileSystem(&faults_);
  struct Write {
    int64_t pos;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    long fileWrites;  // the runs they make
  } cases[] = {
      {"apart", {{10, "aaa"}, {100, "bbb"}}, 2},
      {"touching", {{10, "aaa"}, {13, "bbb"}, {7, "ccc"}}, 1},
      {"the later wins", {{10, "aaaaaa"}, {12, "bb"}, {8, "cccc"}}, 1},
      {"one over several", {{10, "a"}, {20, "b"}, {30, "c"}, {5, std::string(40, 'd')}}, 1},
      {"past the end", {{290, std::string(20, 'e')}, {50, "f"}}, 2},
  };
  // In "touching" the pieces 10 to 12, 13 to 15 and 7 to 9 join into one run from 7 to 15. In "the
  // later wins" the bytes from 8 on end as ccccbbaa: cccc covers the first two a's and bb two in
  // the middle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is not reset between cases, so each starts from what the last one left. The
    // expected text is built by applying the writes one by one in their order.
    std::string expected = dir_.Read("g.dat");
    faults_.ResetCounts();
    {
      isam::WriteGather gather(f);
      for (const Write& w : c.writes) {
        ASSERT_TRUE(isam::WriteBlock(f, w.pos, static_cast<uint32_t>(w.bytes.size()), w.bytes.data()));
        const auto at = static_cast<size_t>(w.pos);
        if (expected.size() < at + w.bytes.size()) expected.resize(at + w.bytes.size(), '\0');
        expected.replace(at, w.bytes.size(), w.bytes);
      }
      EXPECT_EQ(faults_.Calls(FileOp::kWrite), 0);
      ASSERT_TRUE(gather.Send());
    }
    // Counted after the gather is gone, so its end must not send the runs a second time.
    EXPECT_EQ(faults_.Calls(FileOp::kWrite), c.fileWrites);
    EXPECT_EQ(dir_.Read("g.dat"), expected);
  }
  // A failing write fails the send with the write's code; after the gather
  // the file's writes go straight to it again.
  {
    isam::WriteGather gather(f);
    ASSERT_TRUE(isam::WriteBlock(f, 0, 3, "xyz"));
    faults_.Arm({FileOp::kWrite, 1, ENOSPC, -1, false});
    // The WriteBlock above returned true although its bytes never reached the file. While a gather
    // is open a write error shows only at Send, so its result must be checked.
    EXPECT_FALSE(gather.Send());
    EXPECT_EQ(isam::IsamError, isam::kShortWrite);
  }
  isam::ClearIsamStatus();
  faults_.ResetCounts();
  ASSERT_TRUE(isam::WriteBlock(f, 0, 3, "xyz"));
  EXPECT_EQ(faults_.Calls(FileOp::kWrite), 1);
  platform::SetHostFileSystem(nullptr);
  EXPECT_TRUE(isam::CloseDosFile(f));
}

// A folder on the way that cannot be listed is told as what kept it from
// being listed: not there is path not found, a refused permission is access
// denied, a drive (a file server) that does not answer is not ready; never
// a file that is not there.
TEST_F(DosFileTest, AFolderThatCannotBeListedIsToldAsWhatKeptItFromBeingListed) {
  // The folder is Sub on disk and SUB in the path, so there is no exact match and the folder above
  // has to be listed, which is where the fault strikes.
  std::filesystem::create_directory(dir_.File("Sub"));
  setenv("QELMARN_DRIVE_C", dir_.path().c_str(), 1);
  struct Case {
    int err;
    int16_t code;
  } cases[] = {{ENOENT, isam::kPathNotFound}, {EACCES, isam::kAccessDenied}, {ETIMEDOUT, isam::kDriveNotReady}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    platform::SetHostFileSystem(&faults_);
    faults_.Arm({FileOp::kList, 1, c.err, -1, true});
    isam::DosFile f = Named("C:\\SUB\\ALLFILES.DAT");  // not there in this case: the folder is listed
    isam::ClearIsamStatus();
    EXPECT_FALSE(isam::OpenDosFile(f, false));
    EXPECT_EQ(isam::IsamError, c.code);
    faults_.Disarm();
    platform::SetHostFileSystem(nullptr);
  }
  isam::ClearIsamStatus();
}

TEST_F(DosFileTest, WriteOfNothingCutsTheFile) {
  isam::DosFile f = Named(dir_.File("log.dia"));
  ASSERT_TRUE(isam::CreateDosFile(f));
  int64_t size = -1;
  EXPECT_TRUE(isam::DosFileSize(f, size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(isam::WriteBlock(f, 0, 10, "0123456789"));
  // A write of length 0 follows the DOS rule and ends the file at the given position: ten bytes
  // cut at 1 leave only the first. No bytes are read from the buffer, so it may be null.
  EXPECT_TRUE(isam::WriteBlock(f, 1, 0, nullptr));
  EXPECT_TRUE(isam::DosFileSize(f, size));
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(isam::CloseDosFile(f));
  EXPECT_EQ(dir_.Read("log.dia"), "0");
}

TEST_F(DosFileTest, FlushFallsBackToTheDuplicate) {
  dir_.Write("f.dat", "abc");
  isam::DosFile f = Named(dir_.File("f.dat"));
  ASSERT_TRUE(isam::OpenDosFile(f, false));
  platform::SetHostFileSystem(&faults_);
  bool flushed = false;
  EXPECT_TRUE(isam::FlushDosFile(f, flushed));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kCommit), 1);
  EXPECT_EQ(faults_.Calls(FileOp::kDup), 0);

  // This switch is global and TearDown does not reset it, so it has to be set back before the test
  // ends or later tests would flush by the duplicate.
  isam::Engine.useDosCommit = false;
  faults_.ResetCounts();
  EXPECT_TRUE(isam::FlushDosFile(f, flushed));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kCommit), 0);
  EXPECT_EQ(faults_.Calls(FileOp::kDup), 1);
  // The one close is that of the duplicate, which makes DOS write the file out; the file's own
  // handle stays open.
  EXPECT_EQ(faults_.Calls(FileOp::kClose), 1);

  // No free handle for the duplicate: the file is closed and opened again.
  faults_.ResetCounts();
  faults_.Arm({FileOp::kDup, 1, EMFILE, -1, false});
  EXPECT_TRUE(isam::FlushDosFile(f, flushed));
  // The call succeeds but reports false in flushed, which tells the caller that this last way was
  // taken. The handle may have changed with the reopening, so it has to be read from f again.
  EXPECT_FALSE(flushed);
  EXPECT_EQ(faults_.Calls(FileOp::kOpen), 1);
  EXPECT_NE(f.handle, platform::kNoHandle);
  isam::Engine.useDosCommit = true;
  platform::SetHostFileSystem(nullptr);
  EXPECT_TRUE(isam::CloseDosFile(f));
}

}  // namespace
}  // namespace qelmarn
