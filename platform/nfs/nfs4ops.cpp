// The client's operation builders, attribute decoding and status mapping.
#include "platform/nfs/nfs4ops.h"

#include <cstring>

namespace qelmarn::platform::nfs4 {

void PutBe32(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBe64(std::string* s, uint64_t v) {
  PutBe32(s, static_cast<uint32_t>(v >> 32));
  PutBe32(s, static_cast<uint32_t>(v));
}
uint64_t GetBe(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool DecodeAttrs(const fattr4& fa, Attrs* out) {
  const char* p = fa.attr_vals.attrlist4_val;
  size_t left = fa.attr_vals.attrlist4_len;
  for (u_int w = 0; w < fa.attrmask.bitmap4_len; ++w) {
    for (int b = 0; b < 32; ++b) {
      if (!(fa.attrmask.bitmap4_val[w] & (1u << b))) continue;
      int attr = static_cast<int>(w * 32) + b;
      int n = attr == kAttrType || attr == kAttrLeaseTime ? 4 : attr == kAttrSize ? 8 : -1;
      if (n < 0 || left < static_cast<size_t>(n)) return false;  // an attribute not asked for
      uint64_t v = GetBe(p, n);
      if (attr == kAttrType) out->haveType = true, out->type = static_cast<uint32_t>(v);
      if (attr == kAttrSize) out->haveSize = true, out->size = v;
      if (attr == kAttrLeaseTime) out->haveLease = true, out->lease = static_cast<uint32_t>(v);
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

// The errno a status stands for. Lease and state losses are handled before.
int ErrnoOf(nfsstat4 st) {
  switch (st) {
    case NFS4_OK: return 0;
    case NFS4ERR_NOENT: return ENOENT;
    case NFS4ERR_NOTDIR: return ENOTDIR;
    case NFS4ERR_PERM: case NFS4ERR_ACCESS: return EACCES;
    case NFS4ERR_ISDIR: return EISDIR;
    case NFS4ERR_ROFS: return EROFS;
    case NFS4ERR_NOSPC: return ENOSPC;
    case NFS4ERR_DQUOT: return EDQUOT;
    case NFS4ERR_FBIG: return EFBIG;
    case NFS4ERR_INVAL: return EINVAL;
    case NFS4ERR_NAMETOOLONG: return ENAMETOOLONG;
    case NFS4ERR_EXIST: return EEXIST;
    case NFS4ERR_STALE: return ESTALE;
    case NFS4ERR_DENIED: case NFS4ERR_LOCKED: case NFS4ERR_SHARE_DENIED: return EAGAIN;
    case NFS4ERR_SYMLINK: return EACCES;
    case NFS4ERR_OPENMODE: return EBADF;
    default: return EIO;
  }
}

// Statuses that mean the client's state on the server is gone.
bool StateGone(nfsstat4 st) {
  return st == NFS4ERR_EXPIRED || st == NFS4ERR_STALE_CLIENTID || st == NFS4ERR_STALE_STATEID ||
         st == NFS4ERR_ADMIN_REVOKED || st == NFS4ERR_BAD_STATEID || st == NFS4ERR_LEASE_MOVED;
}

// Statuses after which the server did not advance the owner's seqid.
bool SeqidAdvances(nfsstat4 st) {
  switch (st) {
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_STALE_STATEID: case NFS4ERR_BAD_STATEID:
    case NFS4ERR_BAD_SEQID: case NFS4ERR_BADZDR: case NFS4ERR_RESOURCE:
    case NFS4ERR_NOFILEHANDLE: case NFS4ERR_MOVED:
      return false;
    default:
      return true;
  }
}

// The result of operation i of a reply. libnfs decodes a reply's results into
// memory aligned for 4-byte words only, while the result structures hold
// 64-bit fields: each is copied out before it is looked at (pointers inside
// stay valid for the callback's time).
nfs_resop4 Res(const COMPOUND4res* r, u_int i) {
  nfs_resop4 op;
  std::memcpy(&op, reinterpret_cast<const char*>(r->resarray.resarray_val) + i * sizeof(nfs_resop4), sizeof op);
  return op;
}

// Builders of compound operations. The strings they point into must outlive
// the call (they are members of the caller's frame).
nfs_argop4 PutFh(const std::string& fh) {
  nfs_argop4 op{};
  op.argop = OP_PUTFH;
  op.nfs_argop4_u.opputfh.object.nfs_fh4_len = static_cast<u_int>(fh.size());
  op.nfs_argop4_u.opputfh.object.nfs_fh4_val = const_cast<char*>(fh.data());
  return op;
}
nfs_argop4 Simple(nfs_opnum4 n) {
  nfs_argop4 op{};
  op.argop = n;
  return op;
}
nfs_argop4 Lookup(const std::string& name) {
  nfs_argop4 op{};
  op.argop = OP_LOOKUP;
  op.nfs_argop4_u.oplookup.objname.utf8string_len = static_cast<u_int>(name.size());
  op.nfs_argop4_u.oplookup.objname.utf8string_val = const_cast<char*>(name.data());
  return op;
}
nfs_argop4 GetAttr(uint32_t* mask) {
  nfs_argop4 op{};
  op.argop = OP_GETATTR;
  op.nfs_argop4_u.opgetattr.attr_request.bitmap4_len = 1;
  op.nfs_argop4_u.opgetattr.attr_request.bitmap4_val = mask;
  return op;
}
void SetUtf8(utf8string* u, const std::string& s) {
  u->utf8string_len = static_cast<u_int>(s.size());
  u->utf8string_val = const_cast<char*>(s.data());
}

}  // namespace qelmarn::platform::nfs4
