// The tools' consistent walk on writer-made allfiles fileblocks: every seek
// and direction against the writer's entries in key order; in network mode a
// walk that goes on across another station's changes without starting again,
// repeating or skipping, with every key belonging to its record; lock
// conflicts at the open and at a step waited out, and a termination signal
// ending the wait. The rereads by reference: in the order given, a batch
// under each read lock, conflicts waited out without a record twice, and
// only records still listed when asked.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "platform/base/signals.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "catalogue/catalogue_walk.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"

namespace qelmarn {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using catalogue::CatalogueWalk;
using catalogue::WalkEntry;
using catalogue::WalkResult;

const std::string kStation = QELMARN_BUILD_DIR "/qelmarn-station";

// An index entry: key bytes, then RecordRef (every allfiles key allows
// duplicates, so equal keys go by RecordRef).
using Entry = std::tuple<std::string, isam::RecordRef>;

Entry Of(const catalogue::WalkEntry& e) { return {std::string(e.key.View()), e.ref}; }

bool Before(const Entry& a, const Entry& b) {
  const std::string& x = std::get<0>(a);
  const std::string& y = std::get<0>(b);
  int c = isam::CompareKeyBytes(reinterpret_cast<const uint8_t*>(x.data()), static_cast<int>(x.size()),
                          reinterpret_cast<const uint8_t*>(y.data()), static_cast<int>(y.size()));
  return c != 0 ? c < 0 : std::get<1>(a) < std::get<1>(b);
}

isam::KeyString KeyOf(const std::string& s) { return isam::KeyString::From(s); }

class CatalogueWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdb::RandomCatalogue random(11);
    for (int i = 0; i < 90; ++i) entries_.push_back(random.Next());
    // Equal names, so that key 1 holds duplicates told apart by RecordRef.
    for (int i = 0; i < 4; ++i) {
      mkdb::CatalogueEntry e = entries_[static_cast<size_t>(i)];
      e.area = static_cast<uint16_t>(e.area + 1);
      entries_.push_back(e);
    }
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 3;  // trees of several levels
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(dir_.File("allfiles"), options, entries_, nullptr, &error)) << error;
    dir_.Enter();
  }
  void TearDown() override {
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
  }

  void Start(isam::NetMode mode) {
    isam::InitIsam(mode);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    ASSERT_EQ(catalogue::OpenFileBlockPatiently(fb_, "allfiles", mode != isam::kNetSingleUser), catalogue::WalkResult::kEnd) << isam::IsamError;
  }

  // Key keyNr of every record, in key order (RecordRefs 1..n: no deleted slots).
  std::vector<Entry> Expected(int keyNr) const {
    std::vector<Entry> all;
    for (size_t i = 0; i < entries_.size(); ++i) {
      isam::KeyString k = mkdb::AllfilesKey(mkdb::MakeFileRecord(entries_[i]), keyNr);
      all.emplace_back(std::string(k.View()), static_cast<isam::RecordRef>(i + 1));
    }
    std::sort(all.begin(), all.end(), Before);
    return all;
  }

  // Walks, collecting entries; checks that each record belongs to its key.
  catalogue::WalkResult Collect(catalogue::CatalogueWalk& walk, bool forward, size_t limit, std::vector<Entry>* out, int keyNr = 1) {
    auto visit = [&](const catalogue::WalkEntry& e) {
      catalogue::FileRecord rec;
      std::memcpy(rec.bytes, e.record.data(), std::min(e.record.size(), sizeof rec.bytes));
      EXPECT_EQ(mkdb::AllfilesKey(rec, keyNr), e.key) << "ref " << e.ref;
      out->push_back(Of(e));
      return true;
    };
    return forward ? walk.Forward(limit, visit) : walk.Backward(limit, visit);
  }

  TempDir dir_;
  std::vector<mkdb::CatalogueEntry> entries_;
  isam::FileBlock* fb_ = nullptr;
  catalogue::FileRecord record_;
};

// Each record read: under its lock, and from the mapping with the keys of
// the next entries stepped to ahead.
const catalogue::CatalogueWalk::RecordReads kBothReads[] = {catalogue::CatalogueWalk::RecordReads::kLocked,
                                                            catalogue::CatalogueWalk::RecordReads::kInWalk};

TEST_F(CatalogueWalkTest, EverySeekAndDirectionInKeyOrder) {
  Start(isam::kNetSingleUser);
  for (auto reads : kBothReads)
    for (int keyNr : {1, 2}) {
      SCOPED_TRACE(std::to_string(keyNr) + (reads == kBothReads[0] ? " locked" : " in walk"));
      const std::vector<Entry> all = Expected(keyNr);
      catalogue::CatalogueWalk walk(fb_, keyNr, record_.bytes);
      walk.SetRecordReads(reads);

      std::vector<Entry> got;
      EXPECT_EQ(Collect(walk, true, 0, &got, keyNr), catalogue::WalkResult::kEnd);
      EXPECT_EQ(got, all);
      got.clear();
      walk.SeekEnd();
      EXPECT_EQ(Collect(walk, false, 0, &got, keyNr), catalogue::WalkResult::kEnd);
      EXPECT_EQ(got, std::vector<Entry>(all.rbegin(), all.rend()));
      // In pieces: each call goes on where the last one stopped.
      got.clear();
      walk.SeekStart();
      catalogue::WalkResult r;
      while ((r = Collect(walk, true, 7, &got, keyNr)) == catalogue::WalkResult::kStopped) {
      }
      EXPECT_EQ(r, catalogue::WalkResult::kEnd);
      EXPECT_EQ(got, all);
      got.clear();
      EXPECT_EQ(Collect(walk, true, 0, &got, keyNr), catalogue::WalkResult::kEnd) << "nothing after the last";
      EXPECT_TRUE(got.empty());
      walk.SeekStart();
      EXPECT_EQ(Collect(walk, false, 0, &got, keyNr), catalogue::WalkResult::kEnd) << "nothing before the first";
      EXPECT_TRUE(got.empty());
      // Batches smaller than the default, which on a local fileblock bound
      // the entries stepped to ahead of the visitor: each group goes on
      // from the last entry of the one before, both ways.
      for (int batch : {1, 3}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        catalogue::CatalogueWalk small(fb_, keyNr, record_.bytes);
        small.SetRecordReads(reads);
        small.SetBatchSize(batch);
        got.clear();
        EXPECT_EQ(Collect(small, true, 0, &got, keyNr), catalogue::WalkResult::kEnd);
        EXPECT_EQ(got, all);
        got.clear();
        small.SeekEnd();
        EXPECT_EQ(Collect(small, false, 0, &got, keyNr), catalogue::WalkResult::kEnd);
        EXPECT_EQ(got, std::vector<Entry>(all.rbegin(), all.rend()));
      }

      // Gaps at entries that exist and at ones that do not: before and after
      // each, walked both ways, against the sorted entries.
      std::vector<Entry> probes = {all.front(), all.back(), all[1], all[40], all[41], {"", 0}, {"\xff\xff", 0}};
      for (size_t i : {size_t{3}, size_t{50}}) {
        probes.emplace_back(std::get<0>(all[i]), std::get<1>(all[i]) + 1000);  // same key, other ref
        probes.emplace_back(std::get<0>(all[i]).substr(0, 3), 0);              // a prefix
        probes.emplace_back(std::get<0>(all[i]) + '\x01', 5);                  // just beyond the key
      }
      for (const Entry& p : probes) {
        SCOPED_TRACE(testing::ShellQuote(std::get<0>(p)) + " " + std::to_string(std::get<1>(p)));
        auto lower = std::lower_bound(all.begin(), all.end(), p, Before);  // first >= p
        auto upper = std::upper_bound(all.begin(), all.end(), p, Before);  // first > p
        struct Case {
          bool before, forward;
          std::vector<Entry> want;
        };
        std::vector<Entry> fromLower(lower, all.end()), fromUpper(upper, all.end());
        std::vector<Entry> belowLower(std::make_reverse_iterator(lower), all.rend());
        std::vector<Entry> belowUpper(std::make_reverse_iterator(upper), all.rend());
        for (const Case& c : {Case{true, true, fromLower}, Case{false, true, fromUpper}, Case{true, false, belowLower},
                              Case{false, false, belowUpper}}) {
          isam::KeyString k = KeyOf(std::get<0>(p));
          if (c.before) {
            walk.SeekBefore(k, std::get<1>(p));
          } else {
            walk.SeekAfter(k, std::get<1>(p));
          }
          got.clear();
          EXPECT_EQ(Collect(walk, c.forward, 0, &got, keyNr), catalogue::WalkResult::kEnd);
          EXPECT_EQ(got, c.want) << (c.before ? "before, " : "after, ") << (c.forward ? "forward" : "backward");
        }
      }
      // The key alone: the first entry with a key >= it, the first with a key > it.
      const std::string dup = std::get<0>(all[20]);
      walk.SeekBefore(KeyOf(dup));
      got.clear();
      Collect(walk, true, 1, &got, keyNr);
      EXPECT_EQ(got, std::vector<Entry>(1, *std::find_if(all.begin(), all.end(),
                                                         [&](const Entry& e) { return std::get<0>(e) == dup; })));
      walk.SeekAfter(KeyOf(dup));
      got.clear();
      Collect(walk, true, 1, &got, keyNr);
      EXPECT_EQ(got, std::vector<Entry>(1, *std::find_if(all.begin(), all.end(),
                                                         [&](const Entry& e) { return std::get<0>(e) > dup; })));
    }
}

TEST_F(CatalogueWalkTest, TheVisitorStopsAndTheWalkGoesOnFromThere) {
  Start(isam::kNetSingleUser);
  const std::vector<Entry> all = Expected(1);
  for (auto reads : kBothReads) {
    SCOPED_TRACE(reads == kBothReads[0] ? "locked" : "in walk");
    catalogue::CatalogueWalk walk(fb_, 1, record_.bytes);
    walk.SetRecordReads(reads);
    std::vector<Entry> got;
    EXPECT_EQ(walk.Forward(0,
                           [&](const catalogue::WalkEntry& e) {
                             got.push_back(Of(e));
                             return got.size() < 3;
                           }),
              catalogue::WalkResult::kStopped);
    EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kEnd);
    EXPECT_EQ(got, all);
    // Turning round: the entry just delivered comes again first.
    walk.SeekAfter(KeyOf(std::get<0>(all[10])), std::get<1>(all[10]));
    got.clear();
    EXPECT_EQ(Collect(walk, true, 2, &got), catalogue::WalkResult::kStopped);
    EXPECT_EQ(Collect(walk, false, 3, &got), catalogue::WalkResult::kStopped);
    EXPECT_EQ(got, (std::vector<Entry>{all[11], all[12], all[12], all[11], all[10]}));
  }
}

// A change by another station between two calls, as it happens between two
// batches: the walk goes on after the last entry it delivered.
TEST_F(CatalogueWalkTest, NetworkWalkGoesOnAcrossChangesOfAnotherStation) {
  ASSERT_EQ(testing::RunCommand({kStation, "--prepare", dir_.File("allfiles")}).find("station"), 0u);
  Start(isam::kNetMsNet);
  const std::vector<Entry> all = Expected(1);
  catalogue::CatalogueWalk walk(fb_, 1, record_.bytes);
  walk.SetBatchSize(4);
  std::vector<Entry> got;
  ASSERT_EQ(Collect(walk, true, 20, &got), catalogue::WalkResult::kStopped);
  auto name = [&](const Entry& e) { return entries_[static_cast<size_t>(std::get<1>(e) - 1)].name; };
  std::set<std::string> gone;
  // The entry delivered last and one ahead go; new records come; the walk
  // re-finds its gap in the rebuilt index each time.
  for (const std::string& n : {name(got.back()), name(all[30]), name(all[60])}) {
    int status = 0;
    testing::RunCommand({kStation, "--delete-name", n, dir_.File("allfiles")}, &status);
    ASSERT_EQ(testing::ExitCodeOf(status), 0) << n;
    gone.insert(n);
    ASSERT_EQ(Collect(walk, true, 15, &got), catalogue::WalkResult::kStopped);
  }
  int status = 0;
  testing::RunCommand({kStation, "--add-random", "25", "--seed", "5", "--items-per-page", "3",
                       dir_.File("allfiles")}, &status);
  ASSERT_EQ(testing::ExitCodeOf(status), 0);
  EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kEnd);

  // In order, no entry twice, each key with its record (checked in Collect),
  // and every entry that stayed for the whole walk is there.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(Before(got[i - 1], got[i])) << i;
  std::set<Entry> seen(got.begin(), got.end());
  for (const Entry& e : all) {
    if (!gone.count(name(e))) {
      EXPECT_TRUE(seen.count(e)) << std::get<0>(e) << " " << std::get<1>(e);
    }
  }
  EXPECT_GT(got.size(), all.size() - 3 * 2) << "records added beyond the gap are seen";
}

TEST_F(CatalogueWalkTest, LockConflictsAreWaitedOut) {
  const std::string base = dir_.File("allfiles");
  // A fresh DIA file must be made clean at the open, which another station's
  // read lock forbids: the open is refused at once (10355) until it goes.
  dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
  {
    ChildProcess reader({kStation, "--read-lock", "--hold", "1", base});
    ASSERT_TRUE(reader.WaitForLine("ready"));
    isam::InitIsam(isam::kNetMsNet);
    isam::FileBlock* fb = nullptr;
    EXPECT_EQ(catalogue::OpenFileBlockPatiently(fb, "allfiles", true, 0), catalogue::WalkResult::kFailed);
    EXPECT_EQ(isam::IsamError, isam::kNetOpenRefused);
    EXPECT_EQ(catalogue::OpenFileBlockPatiently(fb_, "allfiles", true), catalogue::WalkResult::kEnd) << isam::IsamError;
    EXPECT_EQ(reader.Finish(), 0);
  }
  const std::vector<Entry> all = Expected(1);
  // A station holding every slot (rebuilding the DIA file) keeps the read
  // lock away; one holding a record's lock keeps that record away. Without
  // patience the walk fails with the engine's code and can go on later
  // from where it was; with it, the walk waits and delivers everything.
  struct Case {
    std::vector<std::string> hold;
    int16_t code;
  };
  const isam::RecordRef locked = std::get<1>(all[30]);
  for (const Case& c : {Case{{"--all-slots"}, isam::kReadLockRefused},
                        Case{{"--lock-record", std::to_string(locked)}, isam::kNetDosError}}) {
    SCOPED_TRACE(c.hold[0]);
    catalogue::CatalogueWalk walk(fb_, 1, record_.bytes);
    walk.SetBatchSize(8);
    std::vector<Entry> got;
    ASSERT_EQ(Collect(walk, true, 26, &got), catalogue::WalkResult::kStopped);
    std::vector<std::string> argv = {kStation};
    argv.insert(argv.end(), c.hold.begin(), c.hold.end());
    for (const char* a : {"--hold", "1.5"}) argv.push_back(a);
    argv.push_back(base);
    ChildProcess holder(argv);
    ASSERT_TRUE(holder.WaitForLine("ready"));
    walk.SetPatience(0);
    EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kFailed);
    EXPECT_EQ(isam::IsamError, c.code);
    walk.SetPatience(catalogue::kToolLockPatienceMs);
    EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kEnd) << isam::IsamError;
    EXPECT_EQ(got, all);
    EXPECT_EQ(holder.Finish(), 0);
  }
  // A walk that reads records within its read lock alone passes a record
  // another station holds locked, without waiting.
  {
    std::vector<std::string> argv = {kStation, "--lock-record", std::to_string(locked), base};
    ChildProcess holder(argv);  // until its input ends
    ASSERT_TRUE(holder.WaitForLine("ready"));
    catalogue::CatalogueWalk walk(fb_, 1, record_.bytes);
    walk.SetBatchSize(8);
    walk.SetPatience(0);
    walk.SetRecordReads(catalogue::CatalogueWalk::RecordReads::kInWalk);
    std::vector<Entry> got;
    EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kEnd) << isam::IsamError;
    EXPECT_EQ(got, all);
  }
}

TEST_F(CatalogueWalkTest, ATerminationSignalEndsTheWait) {
  platform::InstallTerminationSignals();
  Start(isam::kNetMsNet);
  ChildProcess holder({kStation, "--all-slots", dir_.File("allfiles")});  // until its input ends
  ASSERT_TRUE(holder.WaitForLine("ready"));
  catalogue::CatalogueWalk walk(fb_, 1, record_.bytes);
  walk.SetPatience(600000);  // far beyond the test's own time-out
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::RequestTermination(SIGTERM);
  });
  std::vector<Entry> got;
  EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kTerminated);
  signaller.join();
  EXPECT_TRUE(got.empty());
  platform::ClearTerminationForTest();
  // The same conflict without a signal: a bounded wait, then the engine's code.
  walk.SetPatience(300);
  EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kFailed);
  EXPECT_EQ(isam::IsamError, isam::kReadLockRefused);
  holder.CloseInput();
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(Collect(walk, true, 0, &got), catalogue::WalkResult::kEnd);
  EXPECT_EQ(got, Expected(1));
}

// ---- records read again by reference ---------------------------------------

class RecordRereadsTest : public CatalogueWalkTest {
 protected:
  // The name of the record in the buffer.
  std::string NameRead() const { return record_.Name(); }
  std::string NameOf(isam::RecordRef ref) const { return entries_[static_cast<size_t>(ref - 1)].name; }

  // Refs in an order no key has: from the last record down, every third.
  std::vector<isam::RecordRef> Refs() const {
    std::vector<isam::RecordRef> refs;
    for (int step : {0, 1, 2}) {
      for (isam::RecordRef r = static_cast<isam::RecordRef>(entries_.size()) - step; r >= 1; r -= 3) refs.push_back(r);
    }
    return refs;
  }

  int Station(std::vector<std::string> args) {
    args.insert(args.begin(), kStation);
    args.push_back(dir_.File("allfiles"));
    int status = 0;
    testing::RunCommand(args, &status);
    return testing::ExitCodeOf(status);
  }
};

TEST_F(RecordRereadsTest, InTheOrderGivenABatchUnderEachReadLock) {
  for (isam::NetMode mode : {isam::kNetSingleUser, isam::kNetMsNet}) {
    SCOPED_TRACE(mode == isam::kNetMsNet ? "network" : "single-user");
    if (mode == isam::kNetMsNet) {
      ASSERT_EQ(Station({"--prepare"}), 0);
    }
    Start(mode);
    const std::vector<isam::RecordRef> refs = Refs();
    ASSERT_EQ(refs.size(), entries_.size());
    catalogue::RecordRereads rereads(fb_, &record_, catalogue::kFileRecordFieldsEnd);
    rereads.SetBatchSize(40);
    std::vector<size_t> order;
    std::vector<std::string> names, expected;
    int batches = 0;
    const catalogue::WalkResult r = rereads.Read(
        refs.size(), [&](size_t i) { return refs[i]; },
        [&](size_t i, isam::RecordRef ref) {
          EXPECT_EQ(ref, refs[i]);
          order.push_back(i);
          names.push_back(NameRead());
          return true;
        },
        [&] {
          ++batches;
          // Between batches no lock of this station is in another's way:
          // a station takes every slot at its first attempt.
          if (mode == isam::kNetMsNet) {
            EXPECT_EQ(Station({"--all-slots", "--hold", "0"}), 0);
          }
          return true;
        });
    EXPECT_EQ(r, catalogue::WalkResult::kEnd) << isam::IsamError;
    for (isam::RecordRef ref : refs) expected.push_back(NameOf(ref));
    EXPECT_EQ(names, expected);
    std::vector<size_t> inOrder(refs.size());
    for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = i;
    EXPECT_EQ(order, inOrder);
    EXPECT_EQ(batches, 3);  // 94 references, 40 a batch

    // A visitor that stops: the rest is not read.
    size_t seen = 0;
    EXPECT_EQ(rereads.Read(refs.size(), [&](size_t i) { return refs[i]; },
                           [&](size_t, isam::RecordRef) { return ++seen < 5; }),
              catalogue::WalkResult::kStopped);
    EXPECT_EQ(seen, 5u);
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
  }
}

TEST_F(RecordRereadsTest, OnlyListedLeavesOutRecordsGoneAndSlotsBeyondTheFile) {
  ASSERT_EQ(Station({"--prepare"}), 0);
  Start(isam::kNetMsNet);
  // The first record deleted ends the deleted chain, whose link (where the
  // state lies) is then 0, as a record in use has it.
  const isam::RecordRef gone = 17;
  ASSERT_EQ(Station({"--delete-name", NameOf(gone)}), 0);
  const isam::RecordRef beyond = static_cast<isam::RecordRef>(entries_.size()) + 3;
  const std::vector<isam::RecordRef> refs = {5, gone, 0, 40, beyond, -2, 1};
  catalogue::RecordRereads rereads(fb_, &record_, sizeof record_.bytes);
  rereads.SetBatchSize(2);
  rereads.SetOnlyListed(true);
  std::vector<isam::RecordRef> got;
  EXPECT_EQ(rereads.Read(refs.size(), [&](size_t i) { return refs[i]; },
                         [&](size_t, isam::RecordRef ref) {
                           EXPECT_EQ(NameRead(), NameOf(ref));
                           got.push_back(ref);
                           return true;
                         }),
            catalogue::WalkResult::kEnd)
      << isam::IsamError;
  EXPECT_EQ(got, (std::vector<isam::RecordRef>{5, 40, 1}));
  // Without it the deleted slot is read as it lies.
  catalogue::RecordRereads plain(fb_, &record_, sizeof record_.bytes);
  got.clear();
  EXPECT_EQ(plain.Read(1, [&](size_t) { return gone; },
                       [&](size_t, isam::RecordRef ref) {
                         got.push_back(ref);
                         return true;
                       }),
            catalogue::WalkResult::kEnd);
  EXPECT_EQ(got, std::vector<isam::RecordRef>{gone});
}

TEST_F(RecordRereadsTest, ALockedRecordIsWaitedOutAndNoRecordComesTwice) {
  ASSERT_EQ(Station({"--prepare"}), 0);
  Start(isam::kNetMsNet);
  const std::vector<isam::RecordRef> refs = Refs();
  const isam::RecordRef locked = refs[13];
  ChildProcess holder({kStation, "--lock-record", std::to_string(locked), "--hold", "1.5", dir_.File("allfiles")});
  ASSERT_TRUE(holder.WaitForLine("ready"));
  catalogue::RecordRereads rereads(fb_, &record_, catalogue::kFileRecordFieldsEnd);
  rereads.SetBatchSize(8);
  std::vector<isam::RecordRef> got;
  auto collect = [&](size_t, isam::RecordRef ref) {
    EXPECT_EQ(NameRead(), NameOf(ref));
    got.push_back(ref);
    return true;
  };
  // Without patience the engine's code, the file named.
  rereads.SetPatience(0);
  EXPECT_EQ(rereads.Read(refs.size(), [&](size_t i) { return refs[i]; }, collect), catalogue::WalkResult::kFailed);
  EXPECT_EQ(isam::IsamError, isam::kNetDosError);
  EXPECT_EQ(rereads.FailedFile(), "DAT");
  EXPECT_EQ(got, std::vector<isam::RecordRef>(refs.begin(), refs.begin() + 13));
  // With it, the wait, then every record once in the order given.
  got.clear();
  rereads.SetPatience(catalogue::kToolLockPatienceMs);
  EXPECT_EQ(rereads.Read(refs.size(), [&](size_t i) { return refs[i]; }, collect), catalogue::WalkResult::kEnd)
      << isam::IsamError;
  EXPECT_EQ(got, refs);
  EXPECT_EQ(holder.Finish(), 0);
  // Read within the read lock alone, the held record is no conflict.
  ChildProcess again({kStation, "--lock-record", std::to_string(locked), dir_.File("allfiles")});  // until its input ends
  ASSERT_TRUE(again.WaitForLine("ready"));
  got.clear();
  rereads.SetPatience(0);
  rereads.SetRecordReads(CatalogueWalk::RecordReads::kInWalk);
  EXPECT_EQ(rereads.Read(refs.size(), [&](size_t i) { return refs[i]; }, collect), catalogue::WalkResult::kEnd)
      << isam::IsamError;
  EXPECT_EQ(got, refs);
}

}  // namespace
}  // namespace qelmarn
