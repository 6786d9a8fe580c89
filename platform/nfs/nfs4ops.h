// The NFSv4.0 client's vocabulary, shared by its session and its files: the
// compound operations it builds, the attributes it decodes, and what a
// server's status means to a caller (an errno, a lease gone, a sequence id
// that moved on). Nothing here keeps state or talks to the server.
#pragma once

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs4.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmarn::platform::nfs4 {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest WRITE payload libnfs encodes in one PUTFH + WRITE compound.
inline constexpr size_t kMaxWrite = 3944;
inline constexpr size_t kMaxRead = 256 * 1024;
inline constexpr uint64_t kToEnd = ~uint64_t{0};
// The outcome of every call on an open whose lease was lost.
inline constexpr int kLost = ENOLCK;

// Attribute numbers used here, and their XDR sizes.
inline constexpr int kAttrType = 1;        // uint32 nfs_ftype4
inline constexpr int kAttrSize = 4;        // uint64
inline constexpr int kAttrLeaseTime = 10;  // uint32 seconds
inline constexpr int kAttrMode = 33;       // uint32 (only set, never read)

void PutBe32(std::string* s, uint32_t v);
void PutBe64(std::string* s, uint64_t v);
uint64_t GetBe(const char* p, int n);

// The attributes a GETATTR reply carries, decoded in bit order for the three
// attributes asked for here (each of fixed size).
struct Attrs {
  bool haveType = false, haveSize = false, haveLease = false;
  uint32_t type = 0;
  uint64_t size = 0;
  uint32_t lease = 0;
};
// False when the reply holds an attribute not asked for, or is cut short.
bool DecodeAttrs(const fattr4& fa, Attrs* out);

// The errno a status stands for. Lease and state losses are handled before.
int ErrnoOf(nfsstat4 st);
// Statuses that mean the client's state on the server is gone.
bool StateGone(nfsstat4 st);
// False for the statuses after which the server did not advance the owner's
// seqid.
bool SeqidAdvances(nfsstat4 st);

// The result of operation i of a reply. libnfs decodes a reply's results into
// memory aligned for 4-byte words only, while the result structures hold
// 64-bit fields: each is copied out before it is looked at (pointers inside
// stay valid for the callback's time).
nfs_resop4 Res(const COMPOUND4res* r, u_int i);

// Builders of compound operations. The strings they point into must outlive
// the call (they are members of the caller's frame).
nfs_argop4 PutFh(const std::string& fh);
nfs_argop4 Simple(nfs_opnum4 n);
nfs_argop4 Lookup(const std::string& name);
nfs_argop4 GetAttr(uint32_t* mask);
void SetUtf8(utf8string* u, const std::string& s);

}  // namespace qelmarn::platform::nfs4
