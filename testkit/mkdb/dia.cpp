/*
 * Assembles DIA file images as byte strings, with nothing touching the disk until WriteTo. The
 * builder keeps two members in step: bytes_, which starts with the marker, and starts_, the offset
 * at which each record begins. The typed Add methods reduce their arguments to raw words and bytes
 * and pass them to AddRawPage, AddRawHeader or AddWord, which note the start before appending.
 * Records land in call order, and no end word is written unless AddEnd is called.
 */
#include "testkit/mkdb/dia.h"

#include <cstring>

namespace qelmarn::mkdb {

std::string FreshDiaBytes(uint8_t marker) { return std::string(1, static_cast<char>(marker)); }

std::string CleanDiaBytes(int keyCount, int maxStations, uint8_t marker, uint8_t slotFill) {
  std::string out(1, static_cast<char>(marker));
  AppendLE16(&out, kLogEndWord);
  // The 3 bytes already written are the marker and the end word. With 4 keys and 250 stations a
  // slot is 1 byte, so the length is 254 and 251 fill bytes follow.
  out.append(static_cast<size_t>(CleanDiaLength(keyCount, maxStations) - 3),
             static_cast<char>(slotFill));
  return out;
}

std::array<uint8_t, kKeyHeaderSize> DataHeaderLogImage(const DataHeaderImage& h) {
  // Zeroed first, because only bytes 0 to 16 are set below.
  std::array<uint8_t, kKeyHeaderSize> b{};
  isam::Put32(&b[0], h.firstDeleted);
  isam::Put32(&b[4], h.deletedCount);
  isam::Put32(&b[8], h.slotCount);
  isam::Put32(&b[12], h.recordLength);
  b[16] = static_cast<uint8_t>(h.keyCount);
  return b;
}

SaveLogBuilder::SaveLogBuilder(uint8_t marker) : bytes_(1, static_cast<char>(marker)) {}

SaveLogBuilder& SaveLogBuilder::AddPage(int keyNr, int keyLength, isam::PageRef page,
                                        isam::PageRef leftChild, const std::vector<PageItem>& items) {
  return AddRawPage(static_cast<uint16_t>(items.size()), static_cast<uint16_t>(keyNr),
                    PackItems(keyLength, items), page, leftChild);
}

SaveLogBuilder& SaveLogBuilder::AddEveryPage(const IndexLayout& layout, std::string_view index) {
  for (const KeyLayout& key : layout.keys) {
    for (const auto& level : key.levels) {
      for (isam::PageRef n : level) {
        const auto at = static_cast<size_t>(layout.PageOffset(key.keyNr, n));
        const auto* page = reinterpret_cast<const uint8_t*>(index.data() + at);
        const uint16_t count = isam::Get16(page);
        // In the index a page is count, left child, items; the log record puts the left child
        // last, so the pieces are passed separately. Only items in use are copied: 3 items of a
        // 9-byte key take 3 * 18 = 54 bytes. index must contain every page the layout names.
        AddRawPage(count, static_cast<uint16_t>(key.keyNr),
                   index.substr(at + 6, static_cast<size_t>(count) * (key.length + 9)), n,
                   static_cast<isam::PageRef>(isam::Get32(page + 2)));
      }
    }
  }
  return *this;
}

SaveLogBuilder& SaveLogBuilder::AddRawPage(uint16_t recordWord, uint16_t keyNr,
                                           std::string_view packedItems, isam::PageRef page,
                                           isam::PageRef leftChild) {
  starts_.push_back(bytes_.size());
  AppendLE16(&bytes_, recordWord);
  AppendLE16(&bytes_, keyNr);
  AppendLE16(&bytes_, 0);
  bytes_.append(packedItems);
  AppendLE32(&bytes_, page);
  AppendLE32(&bytes_, leftChild);
  return *this;
}

SaveLogBuilder& SaveLogBuilder::AddKeyHeader(int keyNr, const KeyHeaderImage& h,
                                             int32_t freeLink) {
  return AddRawHeader(static_cast<uint16_t>(keyNr), h.Encode(), freeLink);
}

SaveLogBuilder& SaveLogBuilder::AddDataHeader(const DataHeaderImage& h, int32_t freeLink) {
  return AddRawHeader(0, DataHeaderLogImage(h), freeLink);
}

SaveLogBuilder& SaveLogBuilder::AddRawHeader(uint16_t descriptor,
                                             const std::array<uint8_t, kKeyHeaderSize>& image,
                                             int32_t freeLink) {
  starts_.push_back(bytes_.size());
  AppendLE16(&bytes_, kLogHeaderWord);
  AppendLE16(&bytes_, descriptor);
  bytes_.append(reinterpret_cast<const char*>(image.data()), image.size());
  AppendLE32(&bytes_, freeLink);
  return *this;
}

SaveLogBuilder& SaveLogBuilder::AddEnd() { return AddWord(kLogEndWord); }

SaveLogBuilder& SaveLogBuilder::AddWord(uint16_t word) {
  starts_.push_back(bytes_.size());
  AppendLE16(&bytes_, word);
  return *this;
}

SaveLogBuilder& SaveLogBuilder::AddBytes(std::string_view bytes) {
  // Adds no entry to starts_, so these bytes count as part of the record before them.
  bytes_.append(bytes);
  return *this;
}

SaveLogBuilder& SaveLogBuilder::CutLast(size_t n) {
  // Comparing first keeps the unsigned subtraction from wrapping. With 10 bytes, starts 1 and 7
  // and n = 4, keep is 6: start 7 is dropped, while the record at 1 stays listed though shortened.
  size_t keep = bytes_.size() > n ? bytes_.size() - n : 0;
  if (keep < 1) keep = 1;  // the marker byte stays
  bytes_.resize(keep);
  while (!starts_.empty() && starts_.back() >= keep) starts_.pop_back();
  return *this;
}

bool SaveLogBuilder::WriteTo(const std::string& path, std::string* error) const {
  return WriteWholeFile(path, bytes_, error);
}

}  // namespace qelmarn::mkdb
