// qelmarn-station: the changes made as the BBS makes them (rewrite, delete,
// add), marked in the other stations' slots or left as a save log, and bits
// set by hand.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/station/station.h"

namespace qelmarn::station {

namespace {

const int kAllfilesKeyLengths[] = {0, catalogue::kNameKeyLength, catalogue::kAreaKeyLength, kDateKeyLength,
                                   kUploaderKeyLength};

// Where the keys of an allfiles index lie: O(k) and R.
struct IndexShape {
  int keys = 0;
  int64_t recordLength = 0;
  int64_t offset[kAllfilesKeyCount + 1] = {};
  explicit IndexShape(int n) : keys(n) {
    for (int k = 1; k <= n; ++k) {
      offset[k] = recordLength;
      recordLength += PageSize(kAllfilesKeyLengths[k]);
    }
  }
};

// The checks before a change: an allfiles fileblock whose index has the
// allfiles key layout.
Outcome CheckChangeable(const Station& st) {
  int n = st.Keys();
  if (n < 0 || n > kAllfilesKeyCount)
    return Fail(st.datPath + " declares " + std::to_string(n) +
                " keys; only allfiles fileblocks (0..4 keys) can be changed");
  if (st.header.recLen < catalogue::kFileRecordFieldsEnd || st.header.recLen > kMaxRecordLength)
    return Fail(st.datPath + ": record length " + std::to_string(st.header.recLen) + " cannot hold a file record");
  if (n == 0) return {};
  if (st.ixPath.empty()) return Fail("no index file beside " + st.datPath);
  std::string ix;
  QELMARN_RETURN_IF_ENDED(ReadWholeFile(st.ixPath, &ix));
  IndexShape shape(n);
  for (int k = 1; k <= n; ++k) {
    size_t at = static_cast<size_t>(shape.offset[k]);
    if (ix.size() < at + kKeyHeaderSize) return Fail(st.ixPath + " is cut short in its key headers");
    int32_t ps = isam::Get32(reinterpret_cast<const uint8_t*>(ix.data()) + at + 12);
    if (ps != PageSize(kAllfilesKeyLengths[k]))
      return Fail(st.ixPath + ": key " + std::to_string(k) + " has page size " + std::to_string(ps) +
                  ", not the allfiles layout");
  }
  return {};
}

// A live record of the data file, with its slot.
struct LiveRecord {
  isam::RecordRef ref;
  catalogue::FileRecord rec;
};

// The records in use: state 0 and not on the chain of deleted records. The
// chain is walked for the header's deleted count, because the value that ends
// it may be 0, which is also the state of a record in use.
Outcome ReadLiveRecords(const Station& st, const DataHeader& h, std::vector<LiveRecord>* out) {
  int64_t size = 0;
  QELMARN_RETURN_IF_ENDED(FileSize(st.dat, st.datPath, &size));
  if (h.slotCount < 0 || (int64_t{h.slotCount} + 1) * h.recLen > size)
    return Fail(st.datPath + " is shorter than its header's " + std::to_string(h.slotCount) + " slots");
  std::vector<bool> deleted(static_cast<size_t>(h.slotCount) + 1, false);
  isam::RecordRef r = h.firstDeleted;
  for (int32_t i = 0; i < h.deletedCount; ++i) {
    if (r < 1 || r > h.slotCount || deleted[static_cast<size_t>(r)])
      return Fail("the chain of deleted records in " + st.datPath + " is damaged at step " + std::to_string(i + 1));
    deleted[static_cast<size_t>(r)] = true;
    uint8_t link[4];
    QELMARN_RETURN_IF_ENDED(ReadExactly(st.dat, link, 4, int64_t{r} * h.recLen, "record " + std::to_string(r)));
    r = isam::Get32(link);
  }
  out->clear();
  size_t len = static_cast<size_t>(std::min<int32_t>(h.recLen, catalogue::kRecordBufferSize));
  for (isam::RecordRef ref = 1; ref <= h.slotCount; ++ref) {
    if (deleted[static_cast<size_t>(ref)]) continue;
    LiveRecord lr{ref, {}};
    QELMARN_RETURN_IF_ENDED(
        ReadExactly(st.dat, lr.rec.bytes, len, int64_t{ref} * h.recLen, "record " + std::to_string(ref)));
    if (lr.rec.State() == 0) out->push_back(lr);
  }
  return {};
}

IndexFileWriter IndexFor(int keys, int itemsPerPage) {
  IndexFileWriter w;
  for (int k = 1; k <= keys; ++k) w.AddKey(AllfilesKeyShape(k, itemsPerPage));
  return w;
}

std::string_view RecordBytes(const catalogue::FileRecord& rec, int32_t recLen) {
  return {reinterpret_cast<const char*>(rec.bytes),
          static_cast<size_t>(std::min<int32_t>(recLen, catalogue::kRecordBufferSize))};
}

// Rewrites the data file from entries (truncated and written again, so the
// file stays the one other stations hold open) and collects the index.
Outcome RewriteData(const Station& st, const Options& o, const std::vector<CatalogueEntry>& entries,
                    IndexFileWriter* index) {
  DataFileOptions d;
  d.recordLength = o.recLen ? o.recLen : st.header.recLen;
  d.keyCount = st.Keys();
  DataFileWriter w;
  std::string error;
  if (!w.Open(st.datPath, d, &error)) return Fail(error);
  for (const CatalogueEntry& e : entries) {
    catalogue::FileRecord rec = MakeFileRecord(e);
    isam::RecordRef ref = w.Append(RecordBytes(rec, d.recordLength));
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(rec, k), ref);
  }
  if (!w.Finish(nullptr, &error)) return Fail(error);
  return {};
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

// What a delete or an add does to the data file beyond new records: the
// header it leaves and the slots it puts on the chain of deleted records,
// each with the head of the chain it links to. Written into the file at once
// (ApplyDataChange), or logged first (LogDataChange).
struct DataChange {
  DataHeader before, after;
  std::vector<std::pair<isam::RecordRef, isam::RecordRef>> freed;  // slot, link
};

Outcome ApplyDataChange(const Station& st, const DataChange& c) {
  for (const auto& [slot, link] : c.freed) {
    uint8_t b[4];
    isam::Put32(b, link);
    QELMARN_RETURN_IF_ENDED(WriteAt(st.dat, b, 4, int64_t{slot} * c.after.recLen, st.datPath));
  }
  uint8_t head[12];
  isam::Put32(head, c.after.firstDeleted);
  isam::Put32(head + 4, c.after.deletedCount);
  isam::Put32(head + 8, c.after.slotCount);
  return WriteAt(st.dat, head, sizeof head, 0, st.datPath);
}

// Frees every slot holding a record of that name (the freed slot's first 4
// bytes get the chain's head, the slot becomes the head) and collects the
// index of the records left. Nothing is written yet.
Outcome DeleteByName(const Station& st, const Options& o, IndexFileWriter* index, DataChange* change) {
  std::string name, error;
  if (!CatalogueTextToCp437(o.name, &name, &error)) return BadUsage("--delete-name: " + error);
  DataChange& c = *change;
  QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &c.before));
  c.after = c.before;
  DataHeader& h = c.after;
  std::vector<LiveRecord> live;
  QELMARN_RETURN_IF_ENDED(ReadLiveRecords(st, h, &live));
  for (const LiveRecord& lr : live) {
    if (!SameNameIgnoringCase(lr.rec.Name(), name)) {
      for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(lr.rec, k), lr.ref);
      continue;
    }
    c.freed.emplace_back(lr.ref, h.firstDeleted);
    h.firstDeleted = lr.ref;
    ++h.deletedCount;
  }
  if (c.freed.empty()) return Fail("no record named " + o.name + " in " + st.datPath);
  return {};
}

// Appends count random records after the last slot and collects the index of
// all records in use. The records go into their new slots at once: nothing
// points at them until the header and the index do.
Outcome AddRandom(const Station& st, const Options& o, IndexFileWriter* index, DataChange* change) {
  DataChange& c = *change;
  QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &c.before));
  c.after = c.before;
  DataHeader& h = c.after;
  std::vector<LiveRecord> live;
  QELMARN_RETURN_IF_ENDED(ReadLiveRecords(st, h, &live));
  if (int64_t{h.slotCount} + o.count > INT32_MAX / h.recLen - 1)
    return Fail("the data file would grow beyond 2 GiB");
  for (const LiveRecord& lr : live)
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(lr.rec, k), lr.ref);
  RandomCatalogue rnd(o.seed);
  std::string slot(static_cast<size_t>(h.recLen), '\0');
  for (long long i = 0; i < o.count; ++i) {
    catalogue::FileRecord rec = MakeFileRecord(rnd.Next());
    isam::RecordRef ref = h.slotCount + 1 + static_cast<isam::RecordRef>(i);
    std::string_view bytes = RecordBytes(rec, h.recLen);
    std::copy(bytes.begin(), bytes.end(), slot.begin());
    QELMARN_RETURN_IF_ENDED(WriteAt(st.dat, slot.data(), slot.size(), int64_t{ref} * h.recLen, st.datPath));
    for (int k = 1; k <= st.Keys(); ++k) index->AddEntry(k, AllfilesKey(rec, k), ref);
  }
  h.slotCount += static_cast<int32_t>(o.count);
  return {};
}

// Does bytes [at, at + len) of a and b differ (a missing byte differs from a
// present one)?
bool RangeDiffers(const std::string& a, const std::string& b, int64_t at, int64_t len) {
  auto part = [&](const std::string& s) {
    if (at >= static_cast<int64_t>(s.size())) return std::string_view();
    return std::string_view(s).substr(static_cast<size_t>(at), static_cast<size_t>(len));
  };
  return part(a) != part(b);
}

// The bits of what a change touched: 0 when the data header's 21 bytes
// differ, k when key k's header or any of its page slots differ.
uint16_t ChangedBits(int keys, const std::string& oldHeader, const std::string& newHeader,
                     const std::string& oldIndex, const std::string& newIndex) {
  uint16_t mask = static_cast<uint16_t>(1u << (keys + 1));
  if (oldHeader != newHeader) mask |= 1;
  IndexShape shape(keys);
  for (int k = 1; k <= keys; ++k) {
    int64_t o = shape.offset[k];
    int32_t ps = PageSize(kAllfilesKeyLengths[k]);
    auto slots = [&](const std::string& ix) -> int64_t {
      if (static_cast<int64_t>(ix.size()) < o + kKeyHeaderSize) return 0;
      return std::max(0, isam::Get32(reinterpret_cast<const uint8_t*>(ix.data()) + o + 8));
    };
    bool differs = RangeDiffers(oldIndex, newIndex, o, kKeyHeaderSize);
    int64_t last = std::max(slots(oldIndex), slots(newIndex));
    for (int64_t p = 1; p <= last && !differs; ++p)
      differs = RangeDiffers(oldIndex, newIndex, p * shape.recordLength + o, ps);
    if (differs) mask = static_cast<uint16_t>(mask | (1u << k));
  }
  return mask;
}

Outcome DataHeaderBytes(const Station& st, std::string* bytes) {
  bytes->assign(kDataHeaderSize, '\0');
  return ReadExactly(st.dat, bytes->data(), bytes->size(), 0, "the header of " + st.datPath);
}

// A temporary file for an index that goes into a save log only.
Outcome TempIndexPath(std::string* path) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qelmarn-station-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return Fail(Errno("cannot make a temporary file"));
  ::close(fd);
  *path = buf.data();
  return {};
}

// Adds every page of the index in ix (laid out as layout says) and every key
// header as log records.
Outcome LogIndex(SaveLogBuilder& log, const std::string& ix, const IndexLayout& layout) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(ix.data());
  for (const KeyLayout& key : layout.keys) {
    for (const auto& level : key.levels) {
      for (isam::PageRef page : level) {
        int64_t at = layout.PageOffset(key.keyNr, page);
        if (at + key.pageSize > static_cast<int64_t>(ix.size())) return Fail("the new index is cut short");
        uint16_t count = isam::Get16(bytes + at);
        isam::PageRef left = isam::Get32(bytes + at + 2);
        std::string_view items(ix.data() + at + 6,
                               static_cast<size_t>(count) * static_cast<size_t>(ItemSize(key.length)));
        log.AddRawPage(count, static_cast<uint16_t>(key.keyNr), items, page, left);
      }
    }
  }
  for (const KeyLayout& key : layout.keys) {
    std::array<uint8_t, kKeyHeaderSize> h;
    std::copy_n(bytes + layout.HeaderOffset(key.keyNr), kKeyHeaderSize, h.begin());
    log.AddRawHeader(static_cast<uint16_t>(key.keyNr), h, kNoFreeLink);
  }
  return {};
}

// The data file header as a log record.
Outcome LogDataHeader(SaveLogBuilder& log, const Station& st) {
  std::string data;
  QELMARN_RETURN_IF_ENDED(DataHeaderBytes(st, &data));
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  DataHeader h = DecodeDataHeader(b);
  DataHeaderImage image;
  image.firstDeleted = h.firstDeleted;
  image.deletedCount = h.deletedCount;
  image.slotCount = h.slotCount;
  image.recordLength = h.recLen;
  image.keyCount = isam::Get32(b + 16);
  log.AddDataHeader(image);
  return {};
}

// The data file header a change leaves, as log records: one for each slot
// it put on the deleted chain (the replay writes the slot's link first), or
// one for the new header alone.
Outcome LogDataChange(SaveLogBuilder& log, const Station& st, const DataChange& c) {
  std::string data;
  QELMARN_RETURN_IF_ENDED(DataHeaderBytes(st, &data));
  DataHeaderImage image;
  image.firstDeleted = c.after.firstDeleted;
  image.deletedCount = c.after.deletedCount;
  image.slotCount = c.after.slotCount;
  image.recordLength = c.after.recLen;
  image.keyCount = isam::Get32(reinterpret_cast<const uint8_t*>(data.data()) + 16);
  if (c.freed.empty()) {
    log.AddDataHeader(image);
    return {};
  }
  int32_t deleted = c.before.deletedCount;
  for (const auto& [slot, link] : c.freed) {
    image.firstDeleted = slot;
    image.deletedCount = ++deleted;
    log.AddDataHeader(image, link);
  }
  return {};
}

// Every key's header in the index file as log records; the key slots are
// found through the page sizes in the headers (O(k + 1) = O(k) + PS(k)).
Outcome LogKeyHeaders(SaveLogBuilder& log, const Station& st) {
  if (st.Keys() <= 0) return {};
  if (st.ixPath.empty()) return Fail("no index file beside " + st.datPath);
  std::string ix;
  QELMARN_RETURN_IF_ENDED(ReadWholeFile(st.ixPath, &ix));
  const auto* bytes = reinterpret_cast<const uint8_t*>(ix.data());
  int64_t at = 0;
  for (int k = 1; k <= st.Keys(); ++k) {
    if (static_cast<int64_t>(ix.size()) < at + kKeyHeaderSize)
      return Fail(st.ixPath + " is cut short in its key headers");
    std::array<uint8_t, kKeyHeaderSize> image;
    std::copy_n(bytes + at, kKeyHeaderSize, image.begin());
    log.AddRawHeader(static_cast<uint16_t>(k), image, kNoFreeLink);
    int32_t ps = isam::Get32(bytes + at + 12);
    if (ps < PageSize(1) || ps > PageSize(isam::kMaxKeyLength))
      return Fail(st.ixPath + ": key " + std::to_string(k) + " has page size " + std::to_string(ps));
    at += ps;
  }
  return {};
}

// Replaces the DIA file's content by the log (marker byte included).
Outcome WriteLog(const Station& st, const SaveLogBuilder& log) {
  const std::string& bytes = log.Bytes();
  QELMARN_RETURN_IF_ENDED(WriteAt(st.dia, bytes.data(), bytes.size(), 0, st.diaPath));
  if (::ftruncate(st.dia, static_cast<off_t>(bytes.size())) != 0) return Fail(Errno("cannot cut " + st.diaPath));
  // On disk before anything it logs goes into the files.
  if (::fsync(st.dia) != 0) return Fail(Errno("cannot flush " + st.diaPath));
  return {};
}

}  // namespace

Outcome ApplyChange(Station& st, const Options& o) {
  std::vector<CatalogueEntry> entries;
  if (o.change == Change::kRewriteTsv) {
    std::string error;
    if (!ReadCatalogueFile(o.tsv, &entries, &error)) return Fail(error);
  } else if (o.change == Change::kRewriteRandom) {
    RandomCatalogue rnd(o.seed);
    for (long long i = 0; i < o.count; ++i) entries.push_back(rnd.Next());
  }

  OtherSlots others(st);
  bool taken = false;
  QELMARN_RETURN_IF_ENDED(others.Take(o.Wait(kChangeWaitMs), &taken));
  if (!taken) return Refused("another station holds its slot in " + st.diaPath + " (it is reading)");
  // Everything is read under the locks: another station may have changed
  // the fileblock since this one opened it.
  QELMARN_RETURN_IF_ENDED(RereadDataHeader(st));
  if (o.change != Change::kNone) QELMARN_RETURN_IF_ENDED(CheckChangeable(st));
  // A pending save log must be replayed before anything else changes; a
  // fresh DIA file makes every station reload everything anyway.
  DiaState dia;
  QELMARN_RETURN_IF_ENDED(ReadDiaState(st, &dia));
  bool fresh = dia.length == 1;
  if (!fresh && !dia.Clean(st)) return Fail(st.diaPath + " needs replay (a save log is pending): change refused");

  const bool logged = o.log != LogKind::kNone;
  std::string oldHeader, oldIndex;
  QELMARN_RETURN_IF_ENDED(DataHeaderBytes(st, &oldHeader));
  if (o.change != Change::kNone && st.Keys() > 0 && !logged) QELMARN_RETURN_IF_ENDED(ReadWholeFile(st.ixPath, &oldIndex));
  // A logged change builds its index beside the files; it reaches BASE.IX
  // only after the whole log, if at all.
  std::string tempIndex;
  IndexLayout layout;
  DataChange data;
  bool dataChanged = false;
  if (o.change != Change::kNone) {
    IndexFileWriter index = IndexFor(st.Keys(), o.itemsPerPage);
    if (o.change == Change::kDeleteName) {
      QELMARN_RETURN_IF_ENDED(DeleteByName(st, o, &index, &data));
      dataChanged = true;
    } else if (o.change == Change::kAddRandom) {
      QELMARN_RETURN_IF_ENDED(AddRandom(st, o, &index, &data));
      dataChanged = true;
    } else {
      QELMARN_RETURN_IF_ENDED(RewriteData(st, o, entries, &index));
    }
    if (!logged && dataChanged) QELMARN_RETURN_IF_ENDED(ApplyDataChange(st, data));
    if (st.Keys() > 0) {
      std::string indexPath = st.ixPath;
      if (logged) {
        QELMARN_RETURN_IF_ENDED(TempIndexPath(&tempIndex));
        indexPath = tempIndex;
      }
      std::string error;
      bool ok = index.Write(indexPath, &layout, &error);
      if (!ok) {
        if (!tempIndex.empty()) ::unlink(tempIndex.c_str());
        return Fail(error);
      }
    }
  }

  if (!logged) {
    QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &st.header));
    if (fresh) {
      Say("marked none");
    } else {
      std::string newHeader, newIndex;
      QELMARN_RETURN_IF_ENDED(DataHeaderBytes(st, &newHeader));
      if (st.Keys() > 0) QELMARN_RETURN_IF_ENDED(ReadWholeFile(st.ixPath, &newIndex));
      uint16_t mask = ChangedBits(st.Keys(), oldHeader, newHeader, oldIndex, newIndex);
      QELMARN_RETURN_IF_ENDED(OrIntoSlots(st, 1, kMaxStations, mask));
      Say("marked " + BitListText(mask));
    }
  } else {
    std::string ix;
    if (!tempIndex.empty()) {
      Outcome read = ReadWholeFile(tempIndex, &ix);
      ::unlink(tempIndex.c_str());
      QELMARN_RETURN_IF_ENDED(read);
    }
    SaveLogBuilder log;
    if (o.log != LogKind::kEndOnly) {
      if (dataChanged) {
        QELMARN_RETURN_IF_ENDED(LogDataChange(log, st, data));
      } else {
        QELMARN_RETURN_IF_ENDED(LogDataHeader(log, st));
      }
      if (o.change != Change::kNone) {
        if (st.Keys() > 0) QELMARN_RETURN_IF_ENDED(LogIndex(log, ix, layout));
      } else {
        QELMARN_RETURN_IF_ENDED(LogKeyHeaders(log, st));
      }
    }
    if (o.log == LogKind::kCut) {
      log.CutLast(4);
    } else if (o.log == LogKind::kBad) {
      log.AddWord(63);
    } else {
      log.AddEnd();
    }
    QELMARN_RETURN_IF_ENDED(WriteLog(st, log));
    Say("logged " + std::to_string(log.Bytes().size() - 1) + " bytes");
    // Only a complete log may be followed by what it logs.
    if (o.log == LogKind::kIndex) {
      if (dataChanged) QELMARN_RETURN_IF_ENDED(ApplyDataChange(st, data));
      if (!ix.empty()) {
        // Written over the old index, as the replay writes it: what lies
        // beyond the new pages stays.
        int fd = -1;
        QELMARN_RETURN_IF_ENDED(OpenFile(st.ixPath, O_RDWR, &fd));
        Outcome written = WriteAt(fd, ix.data(), ix.size(), 0, st.ixPath);
        ::close(fd);
        QELMARN_RETURN_IF_ENDED(written);
      }
    }
    QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &st.header));
  }
  return others.Release();
}

Outcome SetBitsEverywhere(const Station& st, const Options& o) {
  uint16_t mask = BitMask(o.bits);
  QELMARN_RETURN_IF_ENDED(CheckBitsFit(st, mask, "--set-bits"));
  OtherSlots others(st);
  bool taken = false;
  QELMARN_RETURN_IF_ENDED(others.Take(o.Wait(kChangeWaitMs), &taken));
  if (!taken) return Refused("another station holds its slot in " + st.diaPath + " (it is reading)");
  QELMARN_RETURN_IF_ENDED(RequireClean(st, "set bits"));
  QELMARN_RETURN_IF_ENDED(OrIntoSlots(st, 1, kMaxStations, mask));
  return others.Release();
}

Outcome SetBitsOf(const Station& st, const Options& o) {
  uint16_t mask = BitMask(o.bitsOf);
  QELMARN_RETURN_IF_ENDED(CheckBitsFit(st, mask, "--set-bits-of"));
  int s = o.bitsOfStation;
  bool granted = false;
  QELMARN_RETURN_IF_ENDED(LockWaited(st.dia, st.SlotOffset(s), st.B, o.Wait(kChangeWaitMs), &granted));
  if (!granted) return Refused("station " + std::to_string(s) + " holds its slot in " + st.diaPath);
  QELMARN_RETURN_IF_ENDED(RequireClean(st, "set bits"));
  // OrIntoSlots skips the own slot; a station's own slot is set directly.
  std::vector<uint8_t> slot(st.B);
  QELMARN_RETURN_IF_ENDED(ReadExactly(st.dia, slot.data(), slot.size(), st.SlotOffset(s), st.diaPath));
  for (int i = 0; i < st.B; ++i) slot[static_cast<size_t>(i)] |= static_cast<uint8_t>(mask >> (8 * i));
  QELMARN_RETURN_IF_ENDED(WriteAt(st.dia, slot.data(), slot.size(), st.SlotOffset(s), st.diaPath));
  return Unlock(st.dia, st.SlotOffset(s), st.B);
}

}  // namespace qelmarn::station
