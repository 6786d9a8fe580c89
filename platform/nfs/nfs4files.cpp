// The client's files: names and directory handles, opens and closes with
// their owners and sequence ids, byte-range locks, and reads and writes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/signals.h"
#include "platform/nfs/nfs4session.h"

namespace qelmarn::platform::nfs4 {

namespace {

void SplitPath(const std::string& path, std::vector<std::string>* parts) {
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts->push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts->push_back(cur);
}

std::string ParentOf(const std::string& path, std::string* name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *name = path;
    return "/";
  }
  *name = path.substr(slash + 1);
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int Client::State::DirHandle(const std::string& dir, std::string* fh) {
  if (auto it = dirHandles.find(dir); it != dirHandles.end()) {
    *fh = it->second;
    return 0;
  }
  std::vector<std::string> parts;
  SplitPath(dir, &parts);
  std::vector<nfs_argop4> ops{Simple(OP_PUTROOTFH)};
  for (const auto& p : parts) ops.push_back(Lookup(p));
  ops.push_back(Simple(OP_GETFH));
  uint32_t mask = 1u << kAttrType;
  ops.push_back(GetAttr(&mask));
  std::string got;
  Attrs a;
  nfsstat4 st;
  if (int e = Call(ops, [&](COMPOUND4res* r) {
        if (r->status != NFS4_OK) return;
        u_int n = r->resarray.resarray_len;
        auto g = Res(r, n - 2).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        got.assign(g.nfs_fh4_val, g.nfs_fh4_len);
        DecodeAttrs(Res(r, n - 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
      }, &st))
    return e;
  if (st != NFS4_OK) return st == NFS4ERR_NOENT ? ENOENT : ErrnoOf(st);
  if (!a.haveType || a.type != NF4DIR) return ENOTDIR;
  dirHandles[dir] = got;
  *fh = got;
  return 0;
}

int Client::State::WithDir(const std::string& dir, const std::function<int(const std::string&)>& body) {
  std::string fh;
  if (int e = DirHandle(dir, &fh)) return e;
  int e = body(fh);
  if (e == ESTALE) {
    dirHandles.erase(dir);
    if (int e2 = DirHandle(dir, &fh)) return e2;
    e = body(fh);
  }
  return e;
}

std::string Client::State::NewOwner(const char* kind) {
  return ownerPrefix + "/" + kind + std::to_string(++ownerCounter);
}

OpenFile* Client::State::Find(uint64_t file) {
  SettleLocks();
  auto it = files.find(file);
  return it == files.end() ? nullptr : &it->second;
}

void Client::State::SettleLocks() {
  bool any = false;
  for (const auto& entry : files) any = any || entry.second.lockInDoubt;
  if (!any) return;
  // After a termination signal the program is about to end: the locks in
  // doubt are settled all the same, on a fresh connection (the wait given
  // up dropped the old one), within a short bound of their own.
  struct PastTermination {
    State& s;
    bool set = false;
    ~PastTermination() {
      if (set) s.pastTermination = false, s.unobserved = false, s.callCap = {};
    }
  } past{*this};
  if (TerminationRequested() && !pastTermination) {
    past.set = true;
    pastTermination = true;
    unobserved = true;  // the program's observer would give the calls up
    callCap = Clock::now() + milliseconds(1500);
  }
  for (auto& entry : files) {
    OpenFile& f = entry.second;
    if (!f.lockInDoubt || f.generation != generation || lost) {
      f.lockInDoubt = false;  // a lost lease took every lock along
      continue;
    }
    if (past.set && Clock::now() >= callCap) break;  // the bound is spent: the lease takes them
    // The lock state is as it was when the request went out: LockOpen
    // builds the same request.
    f.lockInDoubt = false;
    if (f.haveLockState && f.foreseeableLocks) {
      if (SettleInOneCompound(&f) != 0) f.lockInDoubt = true;
      continue;
    }
    const int e = LockOpen(&f, f.doubtStart, f.doubtLength);
    if (e == 0) {
      if (UnlockOpen(&f, f.doubtStart, f.doubtLength) != 0) f.lockInDoubt = true;
    } else if (e != EAGAIN && e != kLost && !f.lockInDoubt) {
      f.lockInDoubt = false;  // refused for another reason: nothing held
    }
  }
}

namespace {

// How long an open waits out a server's grace period at most (the servers'
// usual grace is a minute and a half).
constexpr auto kGraceBound = std::chrono::seconds(180);

// Says, while it lasts, that the call being waited for waits out a grace
// period (CallWaitIsGrace).
struct GraceWait {
  std::atomic<bool>& flag;
  explicit GraceWait(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~GraceWait() { flag = false; }
};

}  // namespace

int Client::State::SettleInOneCompound(OpenFile* f) {
  State& s = *this;
  const uint64_t offset = static_cast<uint64_t>(f->doubtStart);
  const uint64_t length = f->doubtLength == 0 ? kToEnd : static_cast<uint64_t>(f->doubtLength);
  nfs_argop4 lock{};
  lock.argop = OP_LOCK;
  auto& l = lock.nfs_argop4_u.oplock;
  l.locktype = WRITE_LT;
  l.reclaim = 0;
  l.offset = offset;
  l.length = length;
  l.locker.new_lock_owner = 0;
  l.locker.locker4_u.lock_owner.lock_stateid = f->lockStateid;
  l.locker.locker4_u.lock_owner.lock_seqid = f->lockSeqid;
  // The LOCKU names the state the LOCK leaves when granted (the server
  // stops at the LOCK when it refuses).
  nfs_argop4 unlock{};
  unlock.argop = OP_LOCKU;
  auto& u = unlock.nfs_argop4_u.oplocku;
  u.locktype = WRITE_LT;
  u.seqid = f->lockSeqid + 1;
  u.lock_stateid = f->lockStateid;
  u.lock_stateid.seqid = f->lockStateid.seqid + 1;
  u.offset = offset;
  u.length = length;
  std::vector<nfs_argop4> ops{PutFh(f->fh), lock, unlock};
  nfsstat4 lockStatus = NFS4ERR_SERVERFAULT, unlockStatus = NFS4ERR_SERVERFAULT;
  bool unlockReached = false;
  stateid4 afterLock{}, afterUnlock{};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->resarray.resarray_len < 2) return;
        nfs_resop4 lr = Res(r, 1);
        if (lr.resop != OP_LOCK) return;
        lockStatus = lr.nfs_resop4_u.oplock.status;
        if (lockStatus == NFS4_OK) afterLock = lr.nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
        if (r->resarray.resarray_len < 3) return;
        nfs_resop4 ur = Res(r, 2);
        if (ur.resop != OP_LOCKU) return;
        unlockReached = true;
        unlockStatus = ur.nfs_resop4_u.oplocku.status;
        if (unlockStatus == NFS4_OK) afterUnlock = ur.nfs_resop4_u.oplocku.LOCKU4res_u.lock_stateid;
      }, &st))
    return e;
  if (lockStatus == NFS4ERR_SERVERFAULT) {
    s.Observe(st);  // the PUTFH failed: nothing was looked at
    return 0;
  }
  s.Observe(lockStatus);
  if (SeqidAdvances(lockStatus)) f->lockSeqid++;
  if (lockStatus != NFS4_OK) return 0;  // refused: nothing held
  f->lockStateid = afterLock;
  f->mayHoldLocks = true;
  if (unlockReached && unlockStatus == NFS4_OK) {
    f->lockSeqid++;
    f->lockStateid = afterUnlock;
    return 0;
  }
  if (unlockReached) {
    if (SeqidAdvances(unlockStatus)) f->lockSeqid++;
    if (unlockStatus == NFS4ERR_BAD_STATEID || unlockStatus == NFS4ERR_OLD_STATEID) f->foreseeableLocks = false;
  }
  return UnlockOpen(f, f->doubtStart, f->doubtLength);
}

int Client::Open(const std::string& path, bool readOnly, bool create, uint64_t* file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  // A server that restarted refuses opens for its grace period: the open is
  // made again until the grace is over, the wait shown and given up (Esc, a
  // termination signal, the bound) as a wait for an answer is.
  std::unique_ptr<State::OutsideWait> grace;
  std::unique_ptr<GraceWait> graceShown;
  const auto graceEnd = Clock::now() + kGraceBound;
  for (;;) {
    s.sawGrace = false;
    if (grace) s.unobserved = true;
    int e = s.OpenOnce(path, readOnly, create, file);
    // A client id the server no longer knows (it restarted, or the lease ran
    // out while nothing was open) costs nothing when nothing was held under
    // it: the open is made once more under a new one.
    if (e == kLost && s.lost && !s.HaveOpenFiles(s.generation)) e = s.OpenOnce(path, readOnly, create, file);
    s.unobserved = false;
    if (e == 0 || !s.sawGrace) return e;
    if (!grace) {
      grace = std::make_unique<State::OutsideWait>();
      grace->observer = s.ObserverHere();
      graceShown = std::make_unique<GraceWait>(WaitingOutGraceFlag());
    }
    if (!s.PauseInWait(*grace, graceEnd, milliseconds(250))) {
      s.lastError = "the file server " + s.server + " is in its grace period after a restart (" + s.lastError + ")";
      s.NoteTrouble();
      return ETIMEDOUT;
    }
  }
}

int Client::State::OpenOnce(const std::string& path, bool readOnly, bool create, uint64_t* file) {
  State& s = *this;
  if (int e = s.EnsureClientId()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) return ENOENT;
  OpenFile f;
  f.generation = s.generation;
  f.readOnly = readOnly;
  f.openOwner = s.NewOwner("open");
  f.lockOwner = s.NewOwner("lock");
  // A folder whose handle is not known yet is looked up in the open's own
  // compound (PUTROOTFH, LOOKUP..., GETFH, then the OPEN), and its handle
  // kept for the next open there.
  std::vector<std::string> dirParts;
  SplitPath(dir, &dirParts);
  std::string lookedUpDir;
  auto body = [&](const std::string* dirFh) -> int {
    nfs_argop4 op{};
    op.argop = OP_OPEN;
    auto& o = op.nfs_argop4_u.opopen;
    o.seqid = f.openSeqid;
    o.share_access = readOnly ? OPEN4_SHARE_ACCESS_READ : OPEN4_SHARE_ACCESS_BOTH;
    o.share_deny = OPEN4_SHARE_DENY_NONE;
    o.owner.clientid = s.clientid;
    o.owner.owner.owner_len = static_cast<u_int>(f.openOwner.size());
    o.owner.owner.owner_val = f.openOwner.data();
    // A new file gets size 0 (an old one is cut to it) and the mode a local
    // creation would give it: 0666 less the umask.
    uint32_t createMask[2] = {1u << kAttrSize, 1u << (kAttrMode - 32)};
    std::string zero;
    PutBe64(&zero, 0);
    mode_t um = umask(0);
    umask(um);
    PutBe32(&zero, 0666 & ~static_cast<uint32_t>(um));
    if (create) {
      o.openhow.opentype = OPEN4_CREATE;
      o.openhow.openflag4_u.how.mode = UNCHECKED4;
      auto& ca = o.openhow.openflag4_u.how.createhow4_u.createattrs;
      ca.attrmask.bitmap4_len = 2;
      ca.attrmask.bitmap4_val = createMask;
      ca.attr_vals.attrlist4_len = static_cast<u_int>(zero.size());
      ca.attr_vals.attrlist4_val = zero.data();
    } else {
      o.openhow.opentype = OPEN4_NOCREATE;
    }
    o.claim.claim = CLAIM_NULL;
    SetUtf8(&o.claim.open_claim4_u.file, name);
    uint32_t typeMask = 1u << kAttrType;
    std::vector<nfs_argop4> ops;
    if (dirFh) {
      ops.push_back(PutFh(*dirFh));
    } else {
      ops.push_back(Simple(OP_PUTROOTFH));
      for (const auto& part : dirParts) ops.push_back(Lookup(part));
      ops.push_back(Simple(OP_GETFH));
    }
    const auto at = static_cast<u_int>(ops.size());  // the OPEN's place
    ops.push_back(op);
    ops.push_back(Simple(OP_GETFH));
    ops.push_back(GetAttr(&typeMask));
    nfsstat4 st;
    uint32_t rflags = 0;
    Attrs a;
    bool opened = false;
    if (int ce = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->resarray.resarray_len < at + 1) return;
          const nfs_resop4 res = Res(r, at);
          if (res.resop != OP_OPEN) return;
          auto or4 = res.nfs_resop4_u.opopen;
          if (!dirFh && (or4.status == NFS4_OK || or4.status == NFS4ERR_NOENT)) {
            // The OPEN was made in the folder: it is one.
            auto g = Res(r, at - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            lookedUpDir.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          }
          if (or4.status != NFS4_OK) return;
          opened = true;
          f.openStateid = or4.OPEN4res_u.resok4.stateid;
          rflags = or4.OPEN4res_u.resok4.rflags;
          if (r->status != NFS4_OK) return;
          auto g = Res(r, at + 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
          f.fh.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          DecodeAttrs(Res(r, at + 2).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
        }, &st))
      return ce;
    s.Observe(st);
    if (opened || SeqidAdvances(st)) f.openSeqid++;
    if (StateGone(st)) return kLost;
    if (st != NFS4_OK) return st == NFS4ERR_ISDIR ? EACCES : ErrnoOf(st);
    if (a.haveType && a.type != NF4REG) {
      // Not a regular file: give the open back and refuse, as on a local disk.
      nfs_argop4 cl{};
      cl.argop = OP_CLOSE;
      cl.nfs_argop4_u.opclose.seqid = f.openSeqid;
      cl.nfs_argop4_u.opclose.open_stateid = f.openStateid;
      std::vector<nfs_argop4> cops{PutFh(f.fh), cl};
      nfsstat4 cst;
      s.Call(cops, nullptr, &cst);
      return EACCES;
    }
    if (rflags & OPEN4_RESULT_CONFIRM) {
      nfs_argop4 cf{};
      cf.argop = OP_OPEN_CONFIRM;
      cf.nfs_argop4_u.opopen_confirm.open_stateid = f.openStateid;
      cf.nfs_argop4_u.opopen_confirm.seqid = f.openSeqid;
      std::vector<nfs_argop4> cops{PutFh(f.fh), cf};
      nfsstat4 cst;
      if (int ce = s.Call(cops, [&](COMPOUND4res* r) {
            if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
              f.openStateid = Res(r, 1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
          }, &cst))
        return ce;
      s.Observe(cst);
      if (SeqidAdvances(cst)) f.openSeqid++;
      if (cst != NFS4_OK) return ErrnoOf(cst);
    }
    return 0;
  };
  int e = 0;
  if (s.dirHandles.count(dir)) {
    e = s.WithDir(dir, [&](const std::string& dirFh) { return body(&dirFh); });
  } else {
    e = body(nullptr);
    if (!lookedUpDir.empty()) s.dirHandles[dir] = lookedUpDir;
  }
  if (e) return e;
  uint64_t n = s.nextFile++;
  s.files[n] = f;
  *file = n;
  s.StartRenewer();
  return 0;
}

int Client::OpenTogether(const std::vector<std::string>& paths, bool readOnly, std::vector<uint64_t>* files,
                         std::vector<int>* outcomes) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  int e = s.OpenTogetherOnce(paths, readOnly, files, outcomes);
  if (e == kLost && s.lost && !s.HaveOpenFiles(s.generation)) e = s.OpenTogetherOnce(paths, readOnly, files, outcomes);
  // A server that could not be reached (its wait shown, perhaps given up)
  // is the first file's outcome: its open is not waited for once more.
  if (e && e != kLost && !paths.empty()) (*outcomes)[0] = e;
  return e;
}

int Client::State::OpenTogetherOnce(const std::vector<std::string>& paths, bool readOnly,
                                    std::vector<uint64_t>* files, std::vector<int>* outcomes) {
  State& s = *this;
  const size_t n = paths.size();
  files->assign(n, 0);
  outcomes->assign(n, -1);
  // A new client id's confirmation leads the opens' compound: a refused
  // confirmation stops the compound before the first open.
  PendingClientId newId;
  if (int e = s.EnsureClientIdAhead(&newId)) return e;
  const clientid4 owner = newId.active ? newId.cid : s.clientid;
  // Each file as OpenOnce sends it: the folder by its known handle, or
  // looked up from the root in the same compound; then OPEN, GETFH and
  // GETATTR. Every open has an open owner of its own.
  struct One {
    OpenFile f;
    std::string dir, name;
    std::vector<std::string> dirParts;
    bool lookUp = false;
    u_int at = 0;  // the OPEN's place in the compound
    nfsstat4 status = NFS4ERR_SERVERFAULT;
    uint32_t rflags = 0;
    Attrs a;
    std::string dirFh;
  };
  std::vector<One> one(n);
  uint32_t typeMask = 1u << kAttrType;
  std::vector<nfs_argop4> ops;
  if (newId.active) ops = newId.ops;
  for (size_t i = 0; i < n; ++i) {
    One& o = one[i];
    o.dir = ParentOf(paths[i], &o.name);
    if (o.name.empty()) break;  // no file named: neither it nor the rest are sent
    o.f.generation = s.generation;
    o.f.readOnly = readOnly;
    o.f.openOwner = s.NewOwner("open");
    o.f.lockOwner = s.NewOwner("lock");
    if (auto it = s.dirHandles.find(o.dir); it != s.dirHandles.end()) {
      o.dirFh = it->second;
      ops.push_back(PutFh(o.dirFh));
    } else {
      o.lookUp = true;
      SplitPath(o.dir, &o.dirParts);
      ops.push_back(Simple(OP_PUTROOTFH));
      for (const auto& part : o.dirParts) ops.push_back(Lookup(part));
      ops.push_back(Simple(OP_GETFH));
    }
    o.at = static_cast<u_int>(ops.size());
    nfs_argop4 op{};
    op.argop = OP_OPEN;
    auto& oo = op.nfs_argop4_u.opopen;
    oo.seqid = o.f.openSeqid;
    oo.share_access = readOnly ? OPEN4_SHARE_ACCESS_READ : OPEN4_SHARE_ACCESS_BOTH;
    oo.share_deny = OPEN4_SHARE_DENY_NONE;
    oo.owner.clientid = owner;
    oo.owner.owner.owner_len = static_cast<u_int>(o.f.openOwner.size());
    oo.owner.owner.owner_val = o.f.openOwner.data();
    oo.openhow.opentype = OPEN4_NOCREATE;
    oo.claim.claim = CLAIM_NULL;
    SetUtf8(&oo.claim.open_claim4_u.file, o.name);
    ops.push_back(op);
    ops.push_back(Simple(OP_GETFH));
    ops.push_back(GetAttr(&typeMask));
  }
  if (ops.empty()) return 0;
  nfsstat4 st;
  if (newId.active) newId.sent = Clock::now();
  const int callError = s.Call(ops, [&](COMPOUND4res* r) {
        if (newId.active) newId.Extract(r);
        const u_int len = r->resarray.resarray_len;
        for (One& o : one) {
          if (o.at == 0 || len < o.at + 1) return;
          const nfs_resop4 res = Res(r, o.at);
          if (res.resop != OP_OPEN) return;
          auto or4 = res.nfs_resop4_u.opopen;
          o.status = or4.status;
          if (o.lookUp && (or4.status == NFS4_OK || or4.status == NFS4ERR_NOENT)) {
            auto g = Res(r, o.at - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            o.dirFh.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          }
          if (or4.status != NFS4_OK) return;
          o.f.openStateid = or4.OPEN4res_u.resok4.stateid;
          o.rflags = or4.OPEN4res_u.resok4.rflags;
          if (len < o.at + 3) {
            o.status = NFS4ERR_SERVERFAULT;  // opened, but its handle not told
            return;
          }
          auto g = Res(r, o.at + 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
          o.f.fh.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          const nfs_resop4 ga = Res(r, o.at + 2);
          if (ga.nfs_resop4_u.opgetattr.status == NFS4_OK)
            DecodeAttrs(ga.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &o.a);
        }
      }, &st);
  if (newId.active) {
    if (int e = s.FinishClientId(&newId, callError, st)) return e;
    for (One& o : one) o.f.generation = s.generation;
    if (int e = s.EnsuredLease()) return e;
  }
  if (callError) return callError;
  s.Observe(st);
  if (StateGone(st)) return kLost;
  // What each file came to; the opens that are not regular files given back.
  std::vector<size_t> toConfirm;
  for (size_t i = 0; i < n; ++i) {
    One& o = one[i];
    if (o.lookUp && !o.dirFh.empty()) s.dirHandles[o.dir] = o.dirFh;
    if (o.at == 0 || o.status == NFS4ERR_SERVERFAULT) continue;  // not come to
    // A server in its grace period (or asking to be asked again): the open
    // made alone waits that out, as ever.
    if (o.status == NFS4ERR_GRACE || o.status == NFS4ERR_DELAY) continue;
    o.f.openSeqid++;
    if (o.status != NFS4_OK) {
      (*outcomes)[i] = o.status == NFS4ERR_ISDIR ? EACCES : ErrnoOf(o.status);
      continue;
    }
    if (o.a.haveType && o.a.type != NF4REG) {
      nfs_argop4 cl{};
      cl.argop = OP_CLOSE;
      cl.nfs_argop4_u.opclose.seqid = o.f.openSeqid;
      cl.nfs_argop4_u.opclose.open_stateid = o.f.openStateid;
      std::vector<nfs_argop4> cops{PutFh(o.f.fh), cl};
      nfsstat4 cst;
      s.Call(cops, nullptr, &cst);
      (*outcomes)[i] = EACCES;
      continue;
    }
    (*outcomes)[i] = 0;
    if (o.rflags & OPEN4_RESULT_CONFIRM) toConfirm.push_back(i);
  }
  // The confirmations together: PUTFH and OPEN_CONFIRM for each in turn.
  if (!toConfirm.empty()) {
    std::vector<nfs_argop4> cops;
    for (size_t i : toConfirm) {
      nfs_argop4 cf{};
      cf.argop = OP_OPEN_CONFIRM;
      cf.nfs_argop4_u.opopen_confirm.open_stateid = one[i].f.openStateid;
      cf.nfs_argop4_u.opopen_confirm.seqid = one[i].f.openSeqid;
      cops.push_back(PutFh(one[i].f.fh));
      cops.push_back(cf);
    }
    std::vector<nfsstat4> confirmed(toConfirm.size(), NFS4ERR_SERVERFAULT);
    nfsstat4 cst;
    const int ce = s.Call(cops, [&](COMPOUND4res* r) {
      const u_int len = r->resarray.resarray_len;
      for (size_t j = 0; j < toConfirm.size() && 2 * j + 1 < len; ++j) {
        const nfs_resop4 res = Res(r, static_cast<u_int>(2 * j + 1));
        if (res.resop != OP_OPEN_CONFIRM) break;
        confirmed[j] = res.nfs_resop4_u.opopen_confirm.status;
        if (confirmed[j] == NFS4_OK)
          one[toConfirm[j]].f.openStateid = res.nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
      }
    }, &cst);
    if (ce == 0) s.Observe(cst);
    for (size_t j = 0; j < toConfirm.size(); ++j) {
      One& o = one[toConfirm[j]];
      if (ce != 0 || confirmed[j] == NFS4ERR_SERVERFAULT) {
        (*outcomes)[toConfirm[j]] = -1;  // unconfirmed: the server lets it lapse; opened alone later
        continue;
      }
      if (SeqidAdvances(confirmed[j])) o.f.openSeqid++;
      if (confirmed[j] != NFS4_OK) (*outcomes)[toConfirm[j]] = StateGone(confirmed[j]) ? kLost : ErrnoOf(confirmed[j]);
    }
    if (ce) return ce;
  }
  for (size_t i = 0; i < n; ++i) {
    if ((*outcomes)[i] != 0) continue;
    uint64_t number = s.nextFile++;
    s.files[number] = one[i].f;
    (*files)[i] = number;
  }
  s.StartRenewer();
  return 0;
}

int Client::Close(uint64_t file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* fp = s.Find(file);
  if (!fp) return EBADF;
  OpenFile f = *fp;
  s.files.erase(file);
  s.UpdateLostFlag();
  if (f.generation != s.generation || s.lost) return 0;  // the server forgot it already
  std::vector<nfs_argop4> ops{PutFh(f.fh)};
  if (f.haveLockState && f.mayHoldLocks) {
    nfs_argop4 u{};
    u.argop = OP_LOCKU;
    u.nfs_argop4_u.oplocku.locktype = WRITE_LT;
    u.nfs_argop4_u.oplocku.seqid = f.lockSeqid;
    u.nfs_argop4_u.oplocku.lock_stateid = f.lockStateid;
    u.nfs_argop4_u.oplocku.offset = 0;
    u.nfs_argop4_u.oplocku.length = kToEnd;
    ops.push_back(u);
  }
  // The read owners whose state is known (one left after a call without an
  // answer is not named: its sequence is unknown).
  for (const OpenFile::ReadOwner& o : f.readOwners) {
    if (o.name.empty() || !o.mayHoldLocks) continue;
    nfs_argop4 u{};
    u.argop = OP_LOCKU;
    u.nfs_argop4_u.oplocku.locktype = WRITE_LT;
    u.nfs_argop4_u.oplocku.seqid = o.lockSeqid;
    u.nfs_argop4_u.oplocku.lock_stateid = o.lockStateid;
    u.nfs_argop4_u.oplocku.offset = 0;
    u.nfs_argop4_u.oplocku.length = kToEnd;
    ops.push_back(u);
  }
  nfs_argop4 c{};
  c.argop = OP_CLOSE;
  c.nfs_argop4_u.opclose.seqid = f.openSeqid;
  c.nfs_argop4_u.opclose.open_stateid = f.openStateid;
  ops.push_back(c);
  if (f.haveLockState) {
    nfs_argop4 rl{};
    rl.argop = OP_RELEASE_LOCKOWNER;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.clientid = s.clientid;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_len = static_cast<u_int>(f.lockOwner.size());
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_val = f.lockOwner.data();
    ops.push_back(rl);
  }
  for (OpenFile::ReadOwner& o : f.readOwners) {
    if (o.name.empty()) continue;
    nfs_argop4 rl{};
    rl.argop = OP_RELEASE_LOCKOWNER;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.clientid = s.clientid;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_len = static_cast<u_int>(o.name.size());
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_val = o.name.data();
    ops.push_back(rl);
  }
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st == NFS4_OK) return 0;
  return StateGone(st) ? kLost : ErrnoOf(st);
}

int Client::Read(uint64_t file, void* buf, size_t count, int64_t pos, size_t* done) {
  std::lock_guard<std::mutex> lk(s_->mu);
  *done = 0;
  OpenFile* f = s_->Find(file);
  if (!f) return EBADF;
  if (pos >= 0 && !s_->ahead.empty() && s_->Usable(f->generation) == 0) {
    for (auto it = s_->ahead.begin(); it != s_->ahead.end(); ++it) {  // the bytes read ahead
      if (it->file != file || pos < it->pos) continue;
      const size_t at = static_cast<size_t>(pos - it->pos);
      const size_t have = it->bytes.size() > at ? it->bytes.size() - at : 0;
      if (have < count && !it->whole) continue;
      *done = have < count ? have : count;
      if (*done) std::memcpy(buf, it->bytes.data() + at, *done);
      return 0;
    }
  }
  return s_->ReadOpen(f, buf, count, pos, done);
}

bool Client::State::AppendAheadOps(const Client::Ahead* items, size_t n, uint32_t* mask, std::vector<nfs_argop4>* ops) {
  const size_t start = ops->size();
  for (size_t i = 0; i < n; ++i) {
    OpenFile* f = Find(items[i].file);
    if (!f || items[i].pos < 0 || items[i].count > kMaxRead || Usable(f->generation)) {
      ops->resize(start);
      return false;
    }
    ops->push_back(PutFh(f->fh));
    if (items[i].size) ops->push_back(GetAttr(mask));
    nfs_argop4 op{};
    op.argop = OP_READ;
    op.nfs_argop4_u.opread.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
    op.nfs_argop4_u.opread.offset = static_cast<uint64_t>(items[i].pos);
    op.nfs_argop4_u.opread.count = static_cast<count4>(items[i].count);
    ops->push_back(op);
  }
  return true;
}

void Client::State::TakeAheadReplies(COMPOUND4res* r, u_int at, const Client::Ahead* items, size_t n,
                                     std::vector<AheadRead>* got) {
  // The results in the order asked; the server stops at the first that
  // failed, and what came before it is kept.
  for (size_t i = 0; i < n; ++i) {
    State::AheadRead a;
    a.file = items[i].file;
    a.pos = items[i].pos;
    if (at >= r->resarray.resarray_len || Res(r, at).resop != OP_PUTFH || Res(r, at).nfs_resop4_u.opputfh.status != NFS4_OK) return;
    ++at;
    if (items[i].size) {
      if (at >= r->resarray.resarray_len || Res(r, at).resop != OP_GETATTR ||
          Res(r, at).nfs_resop4_u.opgetattr.status != NFS4_OK)
        return;
      Attrs attrs;
      DecodeAttrs(Res(r, at).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &attrs);
      if (attrs.haveSize && attrs.size <= static_cast<uint64_t>(INT64_MAX)) {
        a.haveSize = true;
        a.size = static_cast<int64_t>(attrs.size);
      }
      ++at;
    }
    if (at >= r->resarray.resarray_len || Res(r, at).resop != OP_READ || Res(r, at).nfs_resop4_u.opread.status != NFS4_OK) {
      if (a.haveSize) got->push_back(std::move(a));
      return;
    }
    auto ok = Res(r, at).nfs_resop4_u.opread.READ4res_u.resok4;
    ++at;
    const size_t len = ok.data.data_len < items[i].count ? ok.data.data_len : items[i].count;
    a.bytes.assign(ok.data.data_val, ok.data.data_val + len);
    a.whole = ok.eof != 0 && ok.data.data_len <= items[i].count;
    got->push_back(std::move(a));
  }
}

namespace {
// Where the open's own lock owner is made by a read ahead: one byte far
// beyond any byte a station locks (file positions of the fileblock are
// 32-bit), apart from the read owners' birth bytes after it.
constexpr uint64_t kLockOwnerBirthplace = (uint64_t{1} << 62) - 1;
}  // namespace

void Client::State::AppendBirthLocks(const Client::Ahead* items, size_t n, std::vector<nfs_argop4>* ops,
                                     std::vector<OpenFile*>* born) {
  for (size_t i = 0; i < n; ++i) {
    OpenFile* f = Find(items[i].file);
    if (!f || f->readOnly || f->haveLockState || f->lockInDoubt || Usable(f->generation)) continue;
    if (std::find(born->begin(), born->end(), f) != born->end()) continue;
    born->push_back(f);
    ops->push_back(PutFh(f->fh));
    nfs_argop4 op{};
    op.argop = OP_LOCK;
    auto& l = op.nfs_argop4_u.oplock;
    l.locktype = WRITE_LT;
    l.reclaim = 0;
    l.offset = kLockOwnerBirthplace;
    l.length = 1;
    l.locker.new_lock_owner = 1;
    auto& o = l.locker.locker4_u.open_owner;
    o.open_seqid = f->openSeqid;
    o.open_stateid = f->openStateid;
    o.lock_seqid = 0;
    o.lock_owner.clientid = clientid;
    o.lock_owner.owner.owner_len = static_cast<u_int>(f->lockOwner.size());
    o.lock_owner.owner.owner_val = f->lockOwner.data();
    ops->push_back(op);
  }
}

void Client::ReadAhead(const Ahead* items, size_t n) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  std::vector<nfs_argop4> ops;
  uint32_t mask = 1u << kAttrSize;
  if (!s.AppendAheadOps(items, n, &mask, &ops) || ops.empty()) return;
  // The opens' lock owners are made here too, after the reads (a refused
  // read stops the compound before them): their first locked reads then go
  // together with the rest, the birth lock's release at their head.
  const size_t births = ops.size();
  std::vector<OpenFile*> born;
  s.AppendBirthLocks(items, n, &ops, &born);
  std::vector<nfsstat4> status(born.size(), NFS4ERR_SERVERFAULT);
  std::vector<stateid4> got(born.size());
  std::vector<State::AheadRead> read;
  nfsstat4 st;
  const int e = s.Call(ops, [&](COMPOUND4res* r) {
    s.TakeAheadReplies(r, 0, items, n, &read);
    for (size_t i = 0; i < born.size(); ++i) {
      const size_t at = births + 2 * i + 1;
      if (at >= r->resarray.resarray_len || Res(r, static_cast<u_int>(at)).resop != OP_LOCK) break;
      const auto& lock = Res(r, static_cast<u_int>(at)).nfs_resop4_u.oplock;
      status[i] = lock.status;
      if (lock.status == NFS4_OK) got[i] = lock.LOCK4res_u.resok4.lock_stateid;
    }
  }, &st);
  if (e) {
    // The server may have made the lock owners all the same: the birth
    // locks are in doubt, settled as any LOCK without an answer.
    for (OpenFile* f : born) {
      f->lockInDoubt = true;
      f->doubtStart = static_cast<int64_t>(kLockOwnerBirthplace);
      f->doubtLength = 1;
    }
    return;
  }
  for (size_t i = 0; i < born.size(); ++i) {
    OpenFile* f = born[i];
    if (status[i] == NFS4ERR_SERVERFAULT) break;  // not reached
    if (SeqidAdvances(status[i])) f->openSeqid++;
    if (status[i] == NFS4_OK) {
      f->haveLockState = true;
      f->lockStateid = got[i];
      f->lockSeqid = 1;
      f->mayHoldLocks = true;
      f->birthLockHeld = true;
    } else {
      // No lock owner came of it: the next lock names a new one.
      f->lockOwner = s.NewOwner("lock");
    }
  }
  s.Observe(st);
  s.ahead = std::move(read);
}

void Client::ReadAheadAfterWrite(const Ahead* items, size_t n) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->afterWrite.assign(items, items + n);
}

int Client::State::ReadOpen(OpenFile* f, void* buf, size_t count, int64_t pos, size_t* done) {
  State& s = *this;
  *done = 0;
  if (pos < 0) return EINVAL;
  auto* out = static_cast<char*>(buf);
  while (*done < count) {
    if (int e = s.Usable(f->generation)) return e;
    size_t want = count - *done < kMaxRead ? count - *done : kMaxRead;
    nfs_argop4 op{};
    op.argop = OP_READ;
    op.nfs_argop4_u.opread.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
    op.nfs_argop4_u.opread.offset = static_cast<uint64_t>(pos) + *done;
    op.nfs_argop4_u.opread.count = static_cast<count4>(want);
    std::vector<nfs_argop4> ops{PutFh(f->fh), op};
    size_t got = 0;
    bool eof = false;
    nfsstat4 st;
    if (int e = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->status != NFS4_OK || r->resarray.resarray_len != 2) return;
          auto ok = Res(r, 1).nfs_resop4_u.opread.READ4res_u.resok4;
          got = ok.data.data_len < want ? ok.data.data_len : want;
          std::memcpy(out + *done, ok.data.data_val, got);
          eof = ok.eof != 0;
        }, &st))
      return e;
    s.Observe(st);
    if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
    *done += got;
    if (eof || got == 0) break;
  }
  return 0;
}

int Client::Write(uint64_t file, const void* buf, size_t count, int64_t pos, size_t* done) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *done = 0;
  // Reads asked for after this write go in its compound when it takes one;
  // a write refused here drops them.
  std::vector<Ahead> then = std::move(s.afterWrite);
  s.afterWrite.clear();
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (f->readOnly) return EBADF;
  if (pos < 0) return EINVAL;
  const char* in = static_cast<const char*>(buf);
  if (count > kMaxWrite) then.clear();
  while (*done < count) {
    if (int e = s.Usable(f->generation)) return e;
    size_t n = count - *done < kMaxWrite ? count - *done : kMaxWrite;
    nfs_argop4 op{};
    op.argop = OP_WRITE;
    op.nfs_argop4_u.opwrite.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
    op.nfs_argop4_u.opwrite.offset = static_cast<uint64_t>(pos) + *done;
    op.nfs_argop4_u.opwrite.stable = UNSTABLE4;
    op.nfs_argop4_u.opwrite.data.data_len = static_cast<u_int>(n);
    op.nfs_argop4_u.opwrite.data.data_val = const_cast<char*>(in + *done);
    std::vector<nfs_argop4> ops{PutFh(f->fh), op};
    uint32_t mask = 1u << kAttrSize;
    if (!then.empty() && !s.AppendAheadOps(then.data(), then.size(), &mask, &ops)) then.clear();
    std::vector<State::AheadRead> got;
    size_t put = 0;
    bool unstable = false;
    char verf[NFS4_VERIFIER_SIZE] = {};
    nfsstat4 st;
    nfsstat4 written = NFS4ERR_IO;  // the status of the PUTFH and WRITE alone
    if (int e = s.Call(ops, [&](COMPOUND4res* r) {
          written = r->status;
          if (r->resarray.resarray_len < 2 || Res(r, 1).resop != OP_WRITE) return;
          written = Res(r, 1).nfs_resop4_u.opwrite.status;
          if (written != NFS4_OK) return;
          auto ok = Res(r, 1).nfs_resop4_u.opwrite.WRITE4res_u.resok4;
          put = ok.count < n ? ok.count : n;
          unstable = ok.committed != FILE_SYNC4;
          std::memcpy(verf, ok.writeverf, sizeof verf);
          // The reads after a write that was short are not taken: what the
          // caller writes next may come before them.
          if (!then.empty() && put == n) s.TakeAheadReplies(r, 2, then.data(), then.size(), &got);
        }, &st))
      return e;
    then.clear();
    // A read ahead that failed ends the compound after the write, which
    // stands: the read is made again when asked for.
    st = written;
    s.ahead = std::move(got);
    s.Observe(st);
    if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
    if (unstable) {
      if (f->haveVerifier && std::memcmp(f->verifier, verf, sizeof verf) != 0) return EIO;  // server restarted in between
      std::memcpy(f->verifier, verf, sizeof verf);
      f->haveVerifier = true;
      f->unstableWrites = true;
    }
    *done += put;
    if (put == 0) return EIO;
  }
  return 0;
}

int Client::Size(uint64_t file, int64_t* size) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (int e = s.Usable(f->generation)) return e;
  for (State::AheadRead& a : s.ahead) {
    if (a.file != file || !a.haveSize) continue;
    *size = a.size;
    return 0;
  }
  uint32_t mask = 1u << kAttrSize;
  std::vector<nfs_argop4> ops{PutFh(f->fh), GetAttr(&mask)};
  Attrs a;
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          DecodeAttrs(Res(r, 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
      }, &st))
    return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  if (!a.haveSize || a.size > static_cast<uint64_t>(INT64_MAX)) return EIO;
  *size = static_cast<int64_t>(a.size);
  return 0;
}

int Client::Truncate(uint64_t file, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (f->readOnly) return EBADF;
  if (length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  uint32_t mask = 1u << kAttrSize;
  std::string val;
  PutBe64(&val, static_cast<uint64_t>(length));
  nfs_argop4 op{};
  op.argop = OP_SETATTR;
  op.nfs_argop4_u.opsetattr.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
  op.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_len = 1;
  op.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_val = &mask;
  op.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_len = static_cast<u_int>(val.size());
  op.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_val = val.data();
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  return 0;
}

int Client::Commit(uint64_t file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (int e = s.Usable(f->generation)) return e;
  if (!f->unstableWrites) return 0;
  nfs_argop4 op{};
  op.argop = OP_COMMIT;
  op.nfs_argop4_u.opcommit.offset = 0;
  op.nfs_argop4_u.opcommit.count = 0;
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  char verf[NFS4_VERIFIER_SIZE] = {};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          std::memcpy(verf, Res(r, 1).nfs_resop4_u.opcommit.COMMIT4res_u.resok4.writeverf, sizeof verf);
      }, &st))
    return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  // A different verifier: the server restarted and may have dropped writes
  // it had not yet put on its disk.
  bool same = !f->haveVerifier || std::memcmp(f->verifier, verf, sizeof verf) == 0;
  f->unstableWrites = false;
  f->haveVerifier = false;
  return same ? 0 : EIO;
}

int Client::Lock(uint64_t file, int64_t start, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  OpenFile* f = s_->Find(file);
  if (!f) return EBADF;
  return s_->LockOpen(f, start, length);
}

int Client::State::LockOpen(OpenFile* f, int64_t start, int64_t length, LockedRead* then) {
  State& s = *this;
  if (start < 0 || length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  nfs_argop4 op{};
  op.argop = OP_LOCK;
  auto& l = op.nfs_argop4_u.oplock;
  l.locktype = WRITE_LT;
  l.reclaim = 0;
  l.offset = static_cast<uint64_t>(start);
  l.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  bool fresh = !f->haveLockState;
  std::string owner = f->lockOwner;
  if (fresh) {
    l.locker.new_lock_owner = 1;
    auto& o = l.locker.locker4_u.open_owner;
    o.open_seqid = f->openSeqid;
    o.open_stateid = f->openStateid;
    o.lock_seqid = 0;
    o.lock_owner.clientid = s.clientid;
    o.lock_owner.owner.owner_len = static_cast<u_int>(owner.size());
    o.lock_owner.owner.owner_val = owner.data();
  } else {
    l.locker.new_lock_owner = 0;
    l.locker.locker4_u.lock_owner.lock_stateid = f->lockStateid;
    l.locker.locker4_u.lock_owner.lock_seqid = f->lockSeqid;
  }
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  if (then) {
    // The read in the same compound: the server runs it once the lock is
    // granted (and not at all when it is refused).
    nfs_argop4 read{};
    read.argop = OP_READ;
    read.nfs_argop4_u.opread.stateid = f->openStateid;
    read.nfs_argop4_u.opread.offset = static_cast<uint64_t>(then->pos);
    read.nfs_argop4_u.opread.count = static_cast<count4>(then->count);
    ops.push_back(read);
    then->done = 0;
    then->error = EIO;
  }
  stateid4 got{};
  nfsstat4 st;
  nfsstat4 lockStatus = NFS4ERR_SERVERFAULT;  // of the LOCK, when a reply had one
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->resarray.resarray_len < 2) return;
        nfs_resop4 lock = Res(r, 1);
        if (lock.resop != OP_LOCK) return;
        lockStatus = lock.nfs_resop4_u.oplock.status;
        if (lock.nfs_resop4_u.oplock.status == NFS4_OK) got = lock.nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
        if (!then || r->resarray.resarray_len < 3) return;
        nfs_resop4 read = Res(r, 2);
        if (read.resop != OP_READ) return;
        if (read.nfs_resop4_u.opread.status != NFS4_OK) {
          then->error = StateGone(read.nfs_resop4_u.opread.status) ? kLost : ErrnoOf(read.nfs_resop4_u.opread.status);
          return;
        }
        auto ok = read.nfs_resop4_u.opread.READ4res_u.resok4;
        then->done = ok.data.data_len < then->count ? ok.data.data_len : then->count;
        if (then->done) std::memcpy(then->buf, ok.data.data_val, then->done);
        then->error = 0;
      }, &st)) {
    // No answer: the server may grant the lock all the same, later. The
    // range is in doubt until the same request, sent again with the same
    // sequence ids, gets the server's answer (its reply cache tells what it
    // did with the first), and a lock granted is given back (SettleLocks).
    f->lockInDoubt = true;
    f->doubtStart = start;
    f->doubtLength = length;
    return e;
  }
  if (then) {
    // The compound's status is the read's when the lock was granted.
    if (st != NFS4_OK && lockStatus == NFS4_OK) s.Observe(st);
    if (lockStatus != NFS4ERR_SERVERFAULT || st == NFS4_OK) st = lockStatus;
  }
  s.Observe(st);
  if (fresh) {
    if (SeqidAdvances(st)) f->openSeqid++;
    if (st == NFS4_OK) {
      f->haveLockState = true;
      f->lockStateid = got;
      f->lockSeqid = 1;
    } else {
      // No lock owner came of it: the next attempt names a new one.
      f->lockOwner = s.NewOwner("lock");
    }
  } else {
    if (SeqidAdvances(st)) f->lockSeqid++;
    if (st == NFS4_OK) f->lockStateid = got;
  }
  if (st == NFS4_OK) {
    f->mayHoldLocks = true;
    return 0;
  }
  if (StateGone(st)) return kLost;
  if (st == NFS4ERR_GRACE || st == NFS4ERR_DELAY) return EAGAIN;
  return ErrnoOf(st);
}

int Client::Unlock(uint64_t file, int64_t start, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  OpenFile* f = s_->Find(file);
  if (!f) return EBADF;
  return s_->UnlockOpen(f, start, length);
}

int Client::State::UnlockOpen(OpenFile* f, int64_t start, int64_t length) {
  State& s = *this;
  if (start < 0 || length < 0) return EINVAL;
  // An open whose lease was lost holds nothing any more: letting go of a
  // range succeeds without asking the server.
  if (s.Usable(f->generation) == kLost) return 0;
  if (!f->haveLockState) return 0;  // nothing was ever locked
  nfs_argop4 op{};
  op.argop = OP_LOCKU;
  auto& u = op.nfs_argop4_u.oplocku;
  u.locktype = WRITE_LT;
  u.seqid = f->lockSeqid;
  u.lock_stateid = f->lockStateid;
  u.offset = static_cast<uint64_t>(start);
  u.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  stateid4 got{};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          got = Res(r, 1).nfs_resop4_u.oplocku.LOCKU4res_u.lock_stateid;
      }, &st))
    return e;
  s.Observe(st);
  if (SeqidAdvances(st)) f->lockSeqid++;
  if (st == NFS4_OK) {
    f->lockStateid = got;
    return 0;
  }
  if (StateGone(st)) return kLost;
  return ErrnoOf(st);
}

int Client::TestLock(uint64_t file, int64_t start, int64_t length, bool* held) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *held = false;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (start < 0 || length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  // Asked as the open's own lock owner, so that its own locks do not count.
  nfs_argop4 op{};
  op.argop = OP_LOCKT;
  auto& t = op.nfs_argop4_u.oplockt;
  t.locktype = WRITE_LT;
  t.offset = static_cast<uint64_t>(start);
  t.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  t.owner.clientid = s.clientid;
  t.owner.owner.owner_len = static_cast<u_int>(f->lockOwner.size());
  t.owner.owner.owner_val = f->lockOwner.data();
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st == NFS4ERR_DENIED) {
    *held = true;
    return 0;
  }
  if (StateGone(st)) return kLost;
  return ErrnoOf(st);
}

int Client::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) return ENOENT;
  return s.WithDir(dir, [&](const std::string& dirFh) -> int {
    nfs_argop4 op{};
    op.argop = OP_REMOVE;
    SetUtf8(&op.nfs_argop4_u.opremove.target, name);
    std::vector<nfs_argop4> ops{PutFh(dirFh), op};
    nfsstat4 st;
    if (int e = s.Call(ops, nullptr, &st)) return e;
    if (st == NFS4ERR_NOTEMPTY || st == NFS4ERR_ISDIR) return EACCES;
    return ErrnoOf(st);
  });
}

int Client::Stat(const std::string& path, bool* exists, bool* isDirectory) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *exists = false;
  *isDirectory = false;
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) {  // the root
    *exists = *isDirectory = true;
    return 0;
  }
  int e = s.WithDir(dir, [&](const std::string& dirFh) -> int {
    uint32_t mask = 1u << kAttrType;
    std::vector<nfs_argop4> ops{PutFh(dirFh), Lookup(name), GetAttr(&mask)};
    Attrs a;
    nfsstat4 st;
    if (int ce = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->status == NFS4_OK && r->resarray.resarray_len == 3)
            DecodeAttrs(Res(r, 2).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
        }, &st))
      return ce;
    if (st == NFS4ERR_NOENT) return 0;
    if (st != NFS4_OK) return ErrnoOf(st);
    *exists = true;
    *isDirectory = a.haveType && a.type == NF4DIR;
    return 0;
  });
  if (e == ENOENT || e == ENOTDIR) return 0;  // a missing folder on the way: no such entry
  return e;
}

int Client::List(const std::string& dirPath, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  names->clear();
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  return s.WithDir(dirPath, [&](const std::string& dirFh) -> int {
    names->clear();
    uint64_t cookie = 0;
    char verf[NFS4_VERIFIER_SIZE] = {};
    uint32_t noAttrs = 0;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      nfs_argop4 op{};
      op.argop = OP_READDIR;
      auto& rd = op.nfs_argop4_u.opreaddir;
      rd.cookie = cookie;
      std::memcpy(rd.cookieverf, verf, sizeof verf);
      rd.dircount = 8192;
      rd.maxcount = 32768;
      rd.attr_request.bitmap4_len = 1;
      rd.attr_request.bitmap4_val = &noAttrs;
      std::vector<nfs_argop4> ops{PutFh(dirFh), op};
      bool eof = true, any = false;
      nfsstat4 st;
      if (int e = s.Call(ops, [&](COMPOUND4res* r) {
            if (r->status != NFS4_OK || r->resarray.resarray_len != 2) return;
            auto ok = Res(r, 1).nfs_resop4_u.opreaddir.READDIR4res_u.resok4;
            std::memcpy(verf, ok.cookieverf, sizeof verf);
            for (entry4* next = ok.reply.entries; next;) {
              entry4 e;
              std::memcpy(&e, next, sizeof e);  // see Res
              names->emplace_back(e.name.utf8string_val, e.name.utf8string_len);
              cookie = e.cookie;
              any = true;
              next = e.nextentry;
            }
            eof = ok.reply.eof != 0;
          }, &st))
        return e;
      if (st != NFS4_OK) return ErrnoOf(st);
      if (eof || !any) return 0;
    }
    return EIO;
  });
}

// LockedReads. A compound of PUTFH and LOCK, READ, LOCKU for each item
// names the lock state each LOCK and LOCKU will find: the lock owner's seqid
// and the lock stateid's seqid go up by one with every LOCK and LOCKU that
// succeeds, and the server runs a compound's operations in turn, stopping at
// the first that fails. The first lock of an open (which creates its lock
// owner) is taken alone; so are all after a server that numbered its
// stateids otherwise.
namespace {

// Items per compound: what libnfs encodes in one request (32 no longer fit).
constexpr size_t kReadsPerCompound = 28;

// The most plain reads ask for together in one compound. How many go in
// one is the client's plainReadsPerCompound.
constexpr size_t kPlainBytesPerCompound = 512 * 1024;
// Compounds of plain reads sent before their replies are waited for.
constexpr size_t kPlainCompoundsInFlight = 16;
// Plain reads this close to each other are made as one READ (the bytes in
// between cost less than a READ of their own and its reply).
constexpr int64_t kJoinGap = 48;

bool ValidItem(const LockedRead& r) {
  return r.lockStart >= 0 && r.lockLength >= 0 && r.pos >= 0 && r.count <= kMaxRead && (r.buf || r.count == 0) &&
         !(r.lockLength == 0 && r.keepLock);
}
bool Plain(const LockedRead& r) { return r.lockLength == 0; }

}  // namespace

int Client::LockedReads(uint64_t file, LockedRead* items, size_t n) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  for (size_t i = 0; i < n; ++i) items[i].done = 0, items[i].error = 0, items[i].unlocked = true;
  size_t next = 0;
  while (next < n) {
    LockedRead& r = items[next];
    if (!ValidItem(r)) {
      r.error = EINVAL;
      ++next;
      continue;
    }
    if (Plain(r)) {
      size_t group = 0;
      while (next + group < n && ValidItem(items[next + group]) && Plain(items[next + group])) ++group;
      if (int e = s.PlainReadsTogether(f, items + next, group)) {
        for (size_t i = next; i < n; ++i) items[i].error = e;
        return e;
      }
      next += group;
      continue;
    }
    if (r.keepLock) {
      // LOCK and READ in one compound; the lock stays.
      if (int e = s.LockOpen(f, r.lockStart, r.lockLength, &r)) {
        r.error = e;
        r.done = 0;
      } else if (r.error) {
        r.unlocked = s.UnlockOpen(f, r.lockStart, r.lockLength) == 0;
      } else {
        r.unlocked = false;
      }
      ++next;
      continue;
    }
    if (f->birthLockHeld) {
      size_t carried = 0;
      if (const int be = s.BirthUnlockWithReads(f, items, n, next, &carried); be >= 0) {
        if (be) {
          for (size_t i = next + carried; i < n; ++i) items[i].error = be;
          return be;
        }
        next += carried;
        continue;
      }
    }
    if (!f->haveLockState || !f->foreseeableLocks) {
      // One at a time: the lock and the read in one compound (the server
      // reads once the lock is granted), then the unlock.
      size_t carried = 0;
      if (int e = s.LockOpen(f, r.lockStart, r.lockLength, &r)) {
        r.error = e;
        r.done = 0;
      } else if (const int ce = s.UnlockWithNextReads(f, items, n, next, &carried); ce >= 0) {
        // The unlock went ahead of the next items' locked reads, carried of
        // them now having their outcome.
        if (ce) {
          for (size_t i = next + 1 + carried; i < n; ++i) items[i].error = ce;
          return ce;
        }
        next += 1 + carried;
        continue;
      } else {
        r.unlocked = false;
        if (int ue = s.UnlockOpen(f, r.lockStart, r.lockLength); ue == 0) r.unlocked = true;
        else if (r.error == 0) r.error = ue;
      }
      ++next;
      continue;
    }
    size_t run = 0;
    while (next + run < n && ValidItem(items[next + run]) && !items[next + run].keepLock && !Plain(items[next + run]))
      ++run;
    if (run > kReadsPerCompound) {
      // More than one compound's worth: sent together, on read owners.
      if (int e = s.LockedReadWaves(f, items + next, run)) {
        for (size_t i = next + run; i < n; ++i) items[i].error = e;
        return e;
      }
      next += run;
      continue;
    }
    size_t group = run;
    size_t sent = 0;
    int e = s.LockedReadCompound(f, items + next, group, &sent);
    if (e) {
      for (size_t i = next + sent; i < n; ++i) items[i].error = e;
      return e;
    }
    next += sent;
  }
  return 0;
}

namespace {

// Read owners in use at once: compounds of locked reads in flight together.
constexpr size_t kReadOwners = 16;
// Where a read owner's first lock is taken, to make it: far beyond any
// byte a station locks (file positions of the fileblock are 32-bit).
constexpr uint64_t kReadOwnerBirthplace = uint64_t{1} << 62;

// A read owner's lock state stands in for the open's own while a compound
// of its is built and its reply taken in (LockedReadOps, FinishLockedReads
// work on the open's state); afterwards the open's own is back, and an
// owner whose state became unknown is marked for leaving (name cleared).
class AsReadOwner {
 public:
  AsReadOwner(OpenFile* f, OpenFile::ReadOwner* o)
      : f_(f), o_(o), name_(std::move(f->lockOwner)), have_(f->haveLockState), stateid_(f->lockStateid),
        seqid_(f->lockSeqid), may_(f->mayHoldLocks) {
    f->lockOwner = o->name;
    f->haveLockState = true;
    f->lockStateid = o->lockStateid;
    f->lockSeqid = o->lockSeqid;
    f->mayHoldLocks = o->mayHoldLocks;
  }
  ~AsReadOwner() {
    if (f_->haveLockState) {
      o_->lockStateid = f_->lockStateid;
      o_->lockSeqid = f_->lockSeqid;
      o_->mayHoldLocks = f_->mayHoldLocks;
    } else {
      o_->name.clear();
    }
    f_->lockOwner = std::move(name_);
    f_->haveLockState = have_;
    f_->lockStateid = stateid_;
    f_->lockSeqid = seqid_;
    f_->mayHoldLocks = may_;
  }
  AsReadOwner(const AsReadOwner&) = delete;
  AsReadOwner& operator=(const AsReadOwner&) = delete;

 private:
  OpenFile* f_;
  OpenFile::ReadOwner* o_;
  std::string name_;
  bool have_;
  stateid4 stateid_;
  uint32_t seqid_;
  bool may_;
};

}  // namespace

int Client::State::EnsureReadOwners(OpenFile* f, size_t count) {
  State& s = *this;
  std::erase_if(f->readOwners, [](const OpenFile::ReadOwner& o) { return o.name.empty(); });
  if (f->readOwners.size() >= count) return 0;
  if (int e = s.Usable(f->generation)) return e;
  // Each new owner is born with a lock of one byte of its own, far beyond
  // the file (open_to_lock_owner, in turn on the open's sequence), and the
  // lock is given back at once by a second compound.
  std::vector<OpenFile::ReadOwner> born(count - f->readOwners.size());
  std::vector<nfs_argop4> ops{PutFh(f->fh)};
  for (size_t i = 0; i < born.size(); ++i) {
    born[i].name = s.NewOwner("read");
    nfs_argop4 op{};
    op.argop = OP_LOCK;
    auto& l = op.nfs_argop4_u.oplock;
    l.locktype = WRITE_LT;
    l.reclaim = 0;
    l.offset = kReadOwnerBirthplace + f->readOwners.size() + i;
    l.length = 1;
    l.locker.new_lock_owner = 1;
    auto& o = l.locker.locker4_u.open_owner;
    o.open_seqid = f->openSeqid + static_cast<uint32_t>(i);
    o.open_stateid = f->openStateid;
    o.lock_seqid = 0;
    o.lock_owner.clientid = s.clientid;
    o.lock_owner.owner.owner_len = static_cast<u_int>(born[i].name.size());
    o.lock_owner.owner.owner_val = born[i].name.data();
    ops.push_back(op);
  }
  std::vector<nfsstat4> status(born.size(), NFS4ERR_SERVERFAULT);
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        for (u_int i = 1; i < r->resarray.resarray_len && i <= born.size(); ++i) {
          nfs_resop4 op = Res(r, i);
          if (op.resop != OP_LOCK) break;
          status[i - 1] = op.nfs_resop4_u.oplock.status;
          if (status[i - 1] == NFS4_OK) born[i - 1].lockStateid = op.nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
        }
      }, &st))
    return e;
  s.Observe(st);
  size_t made = 0;
  for (size_t i = 0; i < born.size(); ++i) {
    if (status[i] == NFS4ERR_SERVERFAULT) break;  // not reached
    if (SeqidAdvances(status[i])) f->openSeqid++;
    if (status[i] != NFS4_OK) break;
    born[i].lockSeqid = 1;
    born[i].mayHoldLocks = true;
    ++made;
  }
  born.resize(made);
  if (made > 0) {
    std::vector<nfs_argop4> uops{PutFh(f->fh)};
    for (size_t i = 0; i < made; ++i) {
      nfs_argop4 u{};
      u.argop = OP_LOCKU;
      u.nfs_argop4_u.oplocku.locktype = WRITE_LT;
      u.nfs_argop4_u.oplocku.seqid = born[i].lockSeqid;
      u.nfs_argop4_u.oplocku.lock_stateid = born[i].lockStateid;
      u.nfs_argop4_u.oplocku.offset = kReadOwnerBirthplace + f->readOwners.size() + i;
      u.nfs_argop4_u.oplocku.length = 1;
      uops.push_back(u);
    }
    std::vector<nfsstat4> ustatus(made, NFS4ERR_SERVERFAULT);
    const int e = s.Call(uops, [&](COMPOUND4res* r) {
      for (u_int i = 1; i < r->resarray.resarray_len && i <= made; ++i) {
        nfs_resop4 op = Res(r, i);
        if (op.resop != OP_LOCKU) break;
        ustatus[i - 1] = op.nfs_resop4_u.oplocku.status;
        if (ustatus[i - 1] == NFS4_OK) born[i - 1].lockStateid = op.nfs_resop4_u.oplocku.LOCKU4res_u.lock_stateid;
      }
    }, &st);
    // Whatever the unlock gave, the owners are kept (their locks, if still
    // held, go with the close); only their sequence must be known.
    for (size_t i = 0; i < made; ++i) {
      if (e == 0 && SeqidAdvances(ustatus[i])) born[i].lockSeqid++;
      if (e == 0 && ustatus[i] == NFS4_OK) born[i].mayHoldLocks = false;
      if (e != 0) born[i].name.clear();  // its sequence is unknown: not used
      f->readOwners.push_back(born[i]);
    }
    if (e) return e;
    s.Observe(st);
  }
  return 0;
}

int Client::State::LockedReadWaves(OpenFile* f, LockedRead* items, size_t n) {
  State& s = *this;
  // The ranges of items still without their outcome.
  std::vector<std::pair<size_t, size_t>> pending{{0, n}};
  auto fail = [&](int e) {
    for (const auto& [a, b] : pending)
      for (size_t i = a; i < b; ++i) items[i].error = e;
    return e;
  };
  // Ranges left to the open's own lock owner, one compound after another
  // (or one read at a time where the numbering cannot be foreseen).
  auto oneAfterAnother = [&]() -> int {
    while (!pending.empty()) {
      auto [a, b] = pending.back();
      while (a < b) {
        LockedRead& r = items[a];
        if (!f->haveLockState || !f->foreseeableLocks) {
          r.error = s.LockOpen(f, r.lockStart, r.lockLength);
          if (r.error == 0) {
            r.unlocked = false;
            r.error = s.ReadOpen(f, r.buf, r.count, r.pos, &r.done);
            if (int e = s.UnlockOpen(f, r.lockStart, r.lockLength); e == 0) r.unlocked = true;
            else if (r.error == 0) r.error = e;
          }
          pending.back().first = ++a;
          continue;
        }
        const size_t group = b - a < kReadsPerCompound ? b - a : kReadsPerCompound;
        size_t sent = 0;
        if (int e = s.LockedReadCompound(f, items + a, group, &sent)) {
          pending.back().first = a + sent;
          return fail(e);
        }
        a += sent;
        pending.back().first = a;
      }
      pending.pop_back();
    }
    return 0;
  };
  while (!pending.empty()) {
    if (int e = s.Usable(f->generation)) return fail(e);
    if (!f->foreseeableLocks) return oneAfterAnother();
    // This wave's compounds: up to kReadsPerCompound items each, one per
    // read owner; to a server close by, one at a time (see InFlight).
    const size_t owners = s.InFlight(kReadOwners);
    std::vector<std::pair<size_t, size_t>> chunks, rest;
    for (auto [a, b] : pending) {
      while (a < b && chunks.size() < owners) {
        const size_t end = b - a < kReadsPerCompound ? b : a + kReadsPerCompound;
        chunks.emplace_back(a, end);
        a = end;
      }
      if (a < b) rest.emplace_back(a, b);
    }
    // A server that does not answer ends the batch here; one that made
    // fewer owners than asked for gets fewer compounds at once.
    if (int e = s.EnsureReadOwners(f, chunks.size())) return fail(e);
    std::erase_if(f->readOwners, [](const OpenFile::ReadOwner& o) { return o.name.empty(); });
    if (f->readOwners.empty()) return oneAfterAnother();
    while (chunks.size() > f->readOwners.size()) {
      rest.push_back(chunks.back());
      chunks.pop_back();
    }
    std::vector<LockedReadOps> built(chunks.size());
    std::vector<Compound> compounds(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
      AsReadOwner as(f, &f->readOwners[c]);
      built[c].Build(f, items + chunks[c].first, chunks[c].second - chunks[c].first);
      compounds[c].ops = &built[c].ops;
      compounds[c].extract = built[c].Extractor();
    }
    s.CallTogether(compounds);
    int failed = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
      size_t sent = 0;
      int e;
      {
        AsReadOwner as(f, &f->readOwners[c]);
        e = s.FinishLockedReads(f, built[c], compounds[c].error, &sent);
      }
      if (e && !failed) failed = e;
      if (chunks[c].first + sent < chunks[c].second) rest.emplace_back(chunks[c].first + sent, chunks[c].second);
    }
    pending = std::move(rest);
    if (failed) return fail(failed);
  }
  return 0;
}

// The locked reads from items[from] that can go in one compound behind an
// unlock carried at its head.
size_t Client::State::LockedRunFrom(const LockedRead* items, size_t n, size_t from) {
  size_t run = 0;
  while (from + run < n && run + 1 < kReadsPerCompound) {
    const LockedRead& r = items[from + run];
    if (!ValidItem(r) || r.keepLock || Plain(r)) break;
    ++run;
  }
  return run;
}

// One compound: the unlock of *unlock on the open's lock owner, then the
// run locked reads of items on the same owner, in seqid order. *how tells
// whether the call failed (then the server may or may not have taken the
// unlock), the server refused the unlock (then the compound stopped there
// and no read was made), or the unlock was taken and the reads made.
int Client::State::UnlockAheadOfReads(OpenFile* f, LockedRead* unlock, LockedRead* items, size_t run, size_t* sent,
                                      CarriedUnlock* how) {
  LockedReadOps c;
  c.unlockFirst = unlock;
  c.Build(f, items, run);
  nfsstat4 st;
  if (const int e = Call(c.ops, c.Extractor(), &st)) {
    *how = CarriedUnlock::kCallFailed;
    FinishLockedReads(f, c, e, sent);
    return e;
  }
  const LockedReadOps::Outcome& u = c.out[1];
  if (!u.reached || u.status != NFS4_OK) {
    if (u.reached && SeqidAdvances(u.status)) f->lockSeqid++;
    if (u.reached && (u.status == NFS4ERR_BAD_STATEID || u.status == NFS4ERR_OLD_STATEID)) f->foreseeableLocks = false;
    *how = CarriedUnlock::kRefused;
    return 0;
  }
  f->lockSeqid++;
  f->lockStateid = u.stateid;
  *how = CarriedUnlock::kTaken;
  return FinishLockedReads(f, c, 0, sent);
}

int Client::State::UnlockWithNextReads(OpenFile* f, LockedRead* items, size_t n, size_t at, size_t* sent) {
  *sent = 0;
  LockedRead& first = items[at];
  if (!f->haveLockState || !f->foreseeableLocks || first.keepLock) return -1;
  const size_t run = LockedRunFrom(items, n, at + 1);
  if (run == 0 || Usable(f->generation) != 0) return -1;
  CarriedUnlock how;
  const int e = UnlockAheadOfReads(f, &first, items + at + 1, run, sent, &how);
  switch (how) {
    case CarriedUnlock::kCallFailed:
      // Whether the server gave the lock back is not known.
      first.unlocked = false;
      if (first.error == 0) first.error = e;
      return e;
    case CarriedUnlock::kRefused:
      // Given back by a call of its own, as when nothing follows; the
      // compound stopped at the unlock, so the items after it are sent again.
      first.unlocked = false;
      if (int ue = UnlockOpen(f, first.lockStart, first.lockLength); ue == 0) first.unlocked = true;
      else if (first.error == 0) first.error = ue;
      return 0;
    case CarriedUnlock::kTaken:
      break;
  }
  first.unlocked = true;
  return e;
}

int Client::State::BirthUnlockWithReads(OpenFile* f, LockedRead* items, size_t n, size_t at, size_t* sent) {
  *sent = 0;
  if (!f->birthLockHeld || !f->haveLockState || !f->foreseeableLocks) return -1;
  const size_t run = LockedRunFrom(items, n, at);
  if (run == 0 || Usable(f->generation) != 0) return -1;
  LockedRead birth;
  birth.lockStart = static_cast<int64_t>(kLockOwnerBirthplace);
  birth.lockLength = 1;
  f->birthLockHeld = false;
  CarriedUnlock how;
  const int e = UnlockAheadOfReads(f, &birth, items + at, run, sent, &how);
  // The compound stopped at the unlock: given back alone (if that fails
  // too, the close gives it back), and the items left to be sent again.
  if (how == CarriedUnlock::kRefused) UnlockOpen(f, birth.lockStart, birth.lockLength);
  return e;
}

int Client::State::LockedReadCompound(OpenFile* f, LockedRead* items, size_t n, size_t* sent) {
  State& s = *this;
  *sent = 0;
  if (int e = s.Usable(f->generation)) return e;
  LockedReadOps c;
  c.Build(f, items, n);
  nfsstat4 st;
  const int e = s.Call(c.ops, c.Extractor(), &st);
  return s.FinishLockedReads(f, c, e, sent);
}

void LockedReadOps::Build(const OpenFile* f, LockedRead* batch, size_t count) {
  items = batch;
  n = count;
  ops.assign(1, PutFh(f->fh));
  stateid4 base = f->lockStateid;
  uint32_t seqid = f->lockSeqid;
  lead = 0;
  if (unlockFirst) {
    nfs_argop4 unlock{};
    unlock.argop = OP_LOCKU;
    auto& u = unlock.nfs_argop4_u.oplocku;
    u.locktype = WRITE_LT;
    u.seqid = seqid;
    u.lock_stateid = base;
    u.offset = static_cast<uint64_t>(unlockFirst->lockStart);
    u.length = static_cast<uint64_t>(unlockFirst->lockLength);
    ops.push_back(unlock);
    lead = 1;
    base.seqid += 1;
    seqid += 1;
  }
  for (size_t j = 0; j < n; ++j) {
    const LockedRead& r = items[j];
    const auto step = static_cast<uint32_t>(2 * j);
    stateid4 before = base;
    before.seqid = base.seqid + step;
    nfs_argop4 lock{};
    lock.argop = OP_LOCK;
    auto& l = lock.nfs_argop4_u.oplock;
    l.locktype = WRITE_LT;
    l.reclaim = 0;
    l.offset = static_cast<uint64_t>(r.lockStart);
    l.length = static_cast<uint64_t>(r.lockLength);
    l.locker.new_lock_owner = 0;
    l.locker.locker4_u.lock_owner.lock_stateid = before;
    l.locker.locker4_u.lock_owner.lock_seqid = seqid + step;
    nfs_argop4 read{};
    read.argop = OP_READ;
    read.nfs_argop4_u.opread.stateid = f->openStateid;
    read.nfs_argop4_u.opread.offset = static_cast<uint64_t>(r.pos);
    read.nfs_argop4_u.opread.count = static_cast<count4>(r.count);
    nfs_argop4 unlock{};
    unlock.argop = OP_LOCKU;
    auto& u = unlock.nfs_argop4_u.oplocku;
    u.locktype = WRITE_LT;
    u.seqid = seqid + step + 1;
    u.lock_stateid = before;
    u.lock_stateid.seqid = before.seqid + 1;
    u.offset = l.offset;
    u.length = l.length;
    ops.push_back(lock);
    ops.push_back(read);
    ops.push_back(unlock);
  }
  out.assign(ops.size(), Outcome{});
}

std::function<void(COMPOUND4res*)> LockedReadOps::Extractor() {
  return [this](COMPOUND4res* r) {
    const u_int len = r->resarray.resarray_len < ops.size() ? r->resarray.resarray_len : static_cast<u_int>(ops.size());
    for (u_int i = 0; i < len; ++i) {
      nfs_resop4 op = Res(r, i);
      Outcome& o = out[i];
      o.reached = true;
      if (op.resop != ops[i].argop) {  // not the operation asked for
        o.status = NFS4ERR_SERVERFAULT;
        break;
      }
      switch (op.resop) {
        case OP_PUTFH: o.status = op.nfs_resop4_u.opputfh.status; break;
        case OP_LOCK:
          o.status = op.nfs_resop4_u.oplock.status;
          if (o.status == NFS4_OK) o.stateid = op.nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
          break;
        case OP_LOCKU:
          o.status = op.nfs_resop4_u.oplocku.status;
          if (o.status == NFS4_OK) o.stateid = op.nfs_resop4_u.oplocku.LOCKU4res_u.lock_stateid;
          break;
        case OP_READ: {
          o.status = op.nfs_resop4_u.opread.status;
          if (o.status != NFS4_OK) break;
          auto ok = op.nfs_resop4_u.opread.READ4res_u.resok4;
          LockedRead& item = items[(i - 1 - lead) / 3];
          item.done = ok.data.data_len < item.count ? ok.data.data_len : item.count;
          if (item.done) std::memcpy(item.buf, ok.data.data_val, item.done);
          break;
        }
        default: break;
      }
    }
  };
}

int Client::State::FinishLockedReads(OpenFile* f, LockedReadOps& c, int callError, size_t* sent) {
  State& s = *this;
  *sent = 0;
  LockedRead* items = c.items;
  const size_t n = c.n;
  const std::vector<LockedReadOps::Outcome>& out = c.out;
  if (int e = callError) {
    // Nothing known: the batch ends (see LockedReads). The server may have
    // run the compound, moving the lock owner's sequence on: the open takes
    // a fresh lock owner for its next lock (the compound gives back every
    // lock it takes as it goes).
    f->haveLockState = false;
    f->lockOwner = s.NewOwner("lock");
    return e;
  }
  // Only the first item names the lock state as it is; a stateid refused
  // further on says that the foreseen numbering was wrong, not that the
  // lease is gone.
  if (!out[0].reached || out[0].status != NFS4_OK) {
    const int e = StateGone(out[0].status) ? kLost : out[0].reached ? ErrnoOf(out[0].status) : EIO;
    return e ? e : EIO;
  }
  for (size_t j = 0; j < n; ++j) {
    LockedRead& r = items[j];
    const LockedReadOps::Outcome& lock = out[1 + c.lead + 3 * j];
    const LockedReadOps::Outcome& read = out[2 + c.lead + 3 * j];
    const LockedReadOps::Outcome& unlock = out[3 + c.lead + 3 * j];
    *sent = j + 1;
    if (!lock.reached) {  // the compound stopped before it: sent again
      *sent = j;
      return 0;
    }
    if (lock.status != NFS4_OK) {
      if (SeqidAdvances(lock.status)) f->lockSeqid++;
      r.done = 0;
      const bool foreseen = j > 0 || c.lead > 0;
      if (!foreseen) s.Observe(lock.status);
      if (!foreseen && StateGone(lock.status)) return kLost;
      if (lock.status == NFS4ERR_BAD_STATEID || lock.status == NFS4ERR_OLD_STATEID || lock.status == NFS4ERR_BAD_SEQID) {
        // The server numbers its lock state otherwise: from now on one
        // call at a time, this item too.
        f->foreseeableLocks = false;
        *sent = j;
        return 0;
      }
      r.error = lock.status == NFS4ERR_GRACE || lock.status == NFS4ERR_DELAY ? EAGAIN : ErrnoOf(lock.status);
      return 0;
    }
    f->lockSeqid++;
    f->lockStateid = lock.stateid;
    f->mayHoldLocks = true;
    if (read.status != NFS4_OK || !unlock.reached || unlock.status != NFS4_OK) {
      if (read.status != NFS4_OK) {
        r.done = 0;
        r.error = StateGone(read.status) ? kLost : ErrnoOf(read.status);
      }
      if (unlock.reached && unlock.status != NFS4_OK) {
        if (SeqidAdvances(unlock.status)) f->lockSeqid++;
        if (unlock.status == NFS4ERR_BAD_STATEID || unlock.status == NFS4ERR_OLD_STATEID) f->foreseeableLocks = false;
      }
      // The lock is still held: given back by a call of its own.
      r.unlocked = false;
      if (int e = s.UnlockOpen(f, r.lockStart, r.lockLength); e == 0) r.unlocked = true;
      else if (r.error == 0) r.error = e;
      return 0;
    }
    f->lockSeqid++;
    f->lockStateid = unlock.stateid;
  }
  return 0;
}

// Plain reads of bytes that lie together (the records of a run of
// consecutive slots, or overlapping ranges) are made as one READ of their
// whole span and handed out from it; the READs go in compounds of up to
// plainReadsPerCompound, all sent before any reply is waited for. A compound
// the server refuses as too large (NFS4ERR_RESOURCE: more operations than it
// takes) lowers plainReadsPerCompound for good, and the reads it did not make
// are sent again in smaller compounds.
int Client::State::PlainReadsTogether(OpenFile* f, LockedRead* items, size_t n) {
  State& s = *this;
  if (int e = s.Usable(f->generation)) return e;
  struct Span {
    size_t first = 0, last = 0;  // items[first..last]
    int64_t pos = 0;
    size_t count = 0;
    std::vector<char> bytes;  // the reply's data
    bool got = false;
    int error = EIO;
  };
  std::vector<Span> spans;
  for (size_t j = 0; j < n; ++j) {
    items[j].error = EIO;  // until its result is seen
    const int64_t end = items[j].pos + static_cast<int64_t>(items[j].count);
    if (!spans.empty()) {
      Span& sp = spans.back();
      const int64_t spanEnd = sp.pos + static_cast<int64_t>(sp.count);
      const int64_t newEnd = end > spanEnd ? end : spanEnd;
      if (items[j].pos >= sp.pos && items[j].pos <= spanEnd + kJoinGap && newEnd - sp.pos <= static_cast<int64_t>(kMaxRead)) {
        sp.last = j;
        sp.count = static_cast<size_t>(newEnd - sp.pos);
        continue;
      }
    }
    Span sp;
    sp.first = sp.last = j;
    sp.pos = items[j].pos;
    sp.count = items[j].count;
    spans.push_back(std::move(sp));
  }
  std::vector<size_t> todo(spans.size());  // spans still to be read
  for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  while (!todo.empty()) {
    // The compounds: runs of spans within the limits of one request.
    const size_t perCompound = s.plainReadsPerCompound > 0 ? s.plainReadsPerCompound : 1;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < todo.size();) {
      std::vector<size_t> group;
      size_t bytes = 0;
      while (i < todo.size() && group.size() < perCompound &&
             (group.empty() || bytes + spans[todo[i]].count <= kPlainBytesPerCompound)) {
        bytes += spans[todo[i]].count;
        group.push_back(todo[i++]);
      }
      groups.push_back(std::move(group));
    }
    std::vector<std::vector<nfs_argop4>> ops(groups.size());
    std::vector<nfsstat4> putfh(groups.size(), NFS4ERR_SERVERFAULT);
    std::vector<Compound> compounds(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      ops[g].push_back(PutFh(f->fh));
      for (size_t i : groups[g]) {
        nfs_argop4 read{};
        read.argop = OP_READ;
        read.nfs_argop4_u.opread.stateid = f->openStateid;
        read.nfs_argop4_u.opread.offset = static_cast<uint64_t>(spans[i].pos);
        read.nfs_argop4_u.opread.count = static_cast<count4>(spans[i].count);
        ops[g].push_back(read);
      }
      compounds[g].ops = &ops[g];
      compounds[g].extract = [&, g](COMPOUND4res* r) {
        const u_int len = r->resarray.resarray_len < ops[g].size() ? r->resarray.resarray_len : static_cast<u_int>(ops[g].size());
        if (len > 0) putfh[g] = Res(r, 0).nfs_resop4_u.opputfh.status;
        for (u_int i = 1; i < len; ++i) {
          nfs_resop4 op = Res(r, i);
          Span& sp = spans[groups[g][i - 1]];
          if (op.resop != OP_READ) break;
          const nfsstat4 rs = op.nfs_resop4_u.opread.status;
          if (rs != NFS4_OK) {
            sp.error = StateGone(rs) ? kLost : ErrnoOf(rs);
            break;
          }
          auto ok = op.nfs_resop4_u.opread.READ4res_u.resok4;
          const size_t got = ok.data.data_len < sp.count ? ok.data.data_len : sp.count;
          sp.bytes.assign(ok.data.data_val, ok.data.data_val + got);
          sp.got = true;
          sp.error = 0;
        }
      };
    }
    // In waves, so that a long run does not fill the connection's buffers; to
    // a server close by, one after another (see InFlight).
    std::vector<size_t> refused;  // spans of compounds refused as too large, not read
    size_t largestRefused = 0;
    const size_t inFlight = s.InFlight(kPlainCompoundsInFlight);
    for (size_t w = 0; w < compounds.size(); w += inFlight) {
      const size_t end = w + inFlight < compounds.size() ? w + inFlight : compounds.size();
      std::vector<Compound> wave(compounds.begin() + static_cast<std::ptrdiff_t>(w), compounds.begin() + static_cast<std::ptrdiff_t>(end));
      if (int e = s.CallTogether(wave)) return e;
      for (size_t g = w; g < end; ++g) {
        s.Observe(wave[g - w].status);
        if (wave[g - w].status == NFS4ERR_RESOURCE && groups[g].size() > 1) {
          for (size_t i : groups[g])
            if (!spans[i].got) refused.push_back(i);
          largestRefused = groups[g].size() > largestRefused ? groups[g].size() : largestRefused;
          continue;
        }
        if (putfh[g] != NFS4_OK) return StateGone(putfh[g]) ? kLost : putfh[g] == NFS4ERR_SERVERFAULT ? EIO : ErrnoOf(putfh[g]);
      }
    }
    if (!refused.empty()) {
      // Fewer at a time from now on: the usual servers' limit first, then
      // half of what was refused.
      const size_t lower = largestRefused > kUsualPlainReadsPerCompound ? kUsualPlainReadsPerCompound : largestRefused / 2;
      if (lower < s.plainReadsPerCompound) s.plainReadsPerCompound = lower > 0 ? lower : 1;
      std::sort(refused.begin(), refused.end());
    }
    todo = std::move(refused);
  }
  for (const Span& sp : spans) {
    for (size_t j = sp.first; j <= sp.last; ++j) {
      LockedRead& item = items[j];
      if (!sp.got) {
        item.error = sp.error;  // EIO when the server did not reach it: its reader reads it again
        continue;
      }
      const size_t at = static_cast<size_t>(item.pos - sp.pos);
      const size_t have = sp.bytes.size() > at ? sp.bytes.size() - at : 0;
      item.done = have < item.count ? have : item.count;
      if (item.done) std::memcpy(item.buf, sp.bytes.data() + at, item.done);
      item.error = 0;
    }
  }
  return 0;
}

size_t Client::PlainReadsPerCompound() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->plainReadsPerCompound;
}

void Client::SetPlainReadsPerCompound(size_t n) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->plainReadsPerCompound = n == 0 ? 1 : n > kMostPlainReadsPerCompound ? kMostPlainReadsPerCompound : n;
}

// Writes. libnfs encodes a compound into a buffer of fixed size: one WRITE
// of kMaxWrite bytes fills it. A compound of several WRITEs therefore holds
// as many bytes, less what each further operation costs, and bytes that run
// on from one item to the next go in one WRITE.
namespace {

// What a further WRITE costs in a compound beyond its data: the operation
// number, the stateid, the offset, the stability and the data's length.
constexpr size_t kWriteOpCost = 36;
// Compounds sent together before their answers are awaited.
constexpr size_t kWritesInFlight = 64;
// A piece shorter than this starts the next compound rather than fill the
// end of one.
constexpr size_t kSmallestFill = 64;

size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

struct WritePiece {
  uint64_t pos = 0;
  size_t from = 0;  // offset in its compound's bytes
  size_t len = 0;
};
struct WriteCompound {
  std::string bytes;
  std::vector<WritePiece> pieces;
  size_t cost = 0;  // the data's encoded size and every further WRITE
};

// Lays bytes [pos, pos + count) into compounds, after those already there.
void LayOut(std::vector<WriteCompound>* out, uint64_t pos, const char* in, size_t count) {
  while (count > 0) {
    if (out->empty()) out->emplace_back();
    WriteCompound& c = out->back();
    size_t take = 0;
    if (!c.pieces.empty() && c.pieces.back().pos + c.pieces.back().len == pos) {
      // The bytes run on: the last WRITE grows.
      WritePiece& last = c.pieces.back();
      const size_t room = (kMaxWrite - (c.cost - Pad4(last.len))) & ~size_t{3};
      take = room > last.len ? room - last.len : 0;
      if (take > count) take = count;
      if (take > 0) {
        c.bytes.append(in, take);
        c.cost += Pad4(last.len + take) - Pad4(last.len);
        last.len += take;
      }
    } else {
      const size_t extra = c.pieces.empty() ? 0 : kWriteOpCost;
      const size_t room = c.cost + extra < kMaxWrite ? (kMaxWrite - c.cost - extra) & ~size_t{3} : 0;
      take = room < count ? room : count;
      if (take < count && take < kSmallestFill) take = 0;
      if (take > 0) {
        c.pieces.push_back(WritePiece{pos, c.bytes.size(), take});
        c.bytes.append(in, take);
        c.cost += extra + Pad4(take);
      }
    }
    if (take == 0) {
      out->emplace_back();
      continue;
    }
    pos += take;
    in += take;
    count -= take;
  }
}

}  // namespace

int Client::State::NoteWriteVerifier(OpenFile* f, bool unstable, const char* verf) {
  if (!unstable) return 0;
  if (f->haveVerifier && std::memcmp(f->verifier, verf, NFS4_VERIFIER_SIZE) != 0) return EIO;
  std::memcpy(f->verifier, verf, NFS4_VERIFIER_SIZE);
  f->haveVerifier = true;
  f->unstableWrites = true;
  return 0;
}

int Client::Writes(uint64_t file, const BlockWrite* items, size_t n) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (f->readOnly) return EBADF;
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (items[i].pos < 0 || (items[i].count > 0 && !items[i].buf)) return EINVAL;
    if (items[i].count > 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].pos < items[b].pos; });
  for (size_t j = 1; j < order.size(); ++j) {
    const BlockWrite& before = items[order[j - 1]];
    if (static_cast<uint64_t>(before.pos) + before.count > static_cast<uint64_t>(items[order[j]].pos)) return EINVAL;
  }
  std::vector<WriteCompound> compounds;
  for (size_t i : order)
    LayOut(&compounds, static_cast<uint64_t>(items[i].pos), static_cast<const char*>(items[i].buf), items[i].count);
  size_t next = 0;
  while (next < compounds.size()) {
    if (int e = s.Usable(f->generation)) return e;
    const size_t wave = compounds.size() - next < kWritesInFlight ? compounds.size() - next : kWritesInFlight;
    std::vector<std::vector<nfs_argop4>> batch(wave);
    for (size_t w = 0; w < wave; ++w) {
      WriteCompound& c = compounds[next + w];
      batch[w].push_back(PutFh(f->fh));
      for (const WritePiece& p : c.pieces) {
        nfs_argop4 op{};
        op.argop = OP_WRITE;
        op.nfs_argop4_u.opwrite.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
        op.nfs_argop4_u.opwrite.offset = p.pos;
        op.nfs_argop4_u.opwrite.stable = UNSTABLE4;
        op.nfs_argop4_u.opwrite.data.data_len = static_cast<u_int>(p.len);
        op.nfs_argop4_u.opwrite.data.data_val = c.bytes.data() + p.from;
        batch[w].push_back(op);
      }
    }
    // What each WRITE's answer says, copied out inside its callback.
    struct Put {
      bool reached = false;
      nfsstat4 status = NFS4ERR_IO;
      size_t count = 0;
      bool unstable = false;
      char verf[NFS4_VERIFIER_SIZE] = {};
    };
    std::vector<std::vector<Put>> puts(wave);
    for (size_t w = 0; w < wave; ++w) puts[w].resize(compounds[next + w].pieces.size());
    std::vector<State::Compound> together(wave);
    for (size_t w = 0; w < wave; ++w) {
      together[w].ops = &batch[w];
      together[w].extract = [&puts, w](COMPOUND4res* r) {
            const u_int len = r->resarray.resarray_len;
            for (u_int i = 1; i < len && i <= puts[w].size(); ++i) {
              nfs_resop4 op = Res(r, i);
              if (op.resop != OP_WRITE) break;
              Put& p = puts[w][i - 1];
              p.reached = true;
              p.status = op.nfs_resop4_u.opwrite.status;
              if (p.status != NFS4_OK) break;
              auto ok = op.nfs_resop4_u.opwrite.WRITE4res_u.resok4;
              p.count = ok.count;
              p.unstable = ok.committed != FILE_SYNC4;
              std::memcpy(p.verf, ok.writeverf, sizeof p.verf);
            }
      };
    }
    if (int e = s.CallTogether(together)) return e;
    // Bytes a server wrote short go again, after the rest.
    std::vector<WriteCompound> again;
    for (size_t w = 0; w < wave; ++w) {
      s.Observe(together[w].status);
      const WriteCompound& c = compounds[next + w];
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        const Put& p = puts[w][i];
        const WritePiece& piece = c.pieces[i];
        if (!p.reached || p.status != NFS4_OK) {
          const nfsstat4 why = p.reached ? p.status : together[w].status;
          if (why == NFS4_OK) return EIO;  // an answer that left the WRITE out
          return StateGone(why) ? kLost : ErrnoOf(why);
        }
        if (int e = s.NoteWriteVerifier(f, p.unstable, p.verf)) return e;
        if (p.count == 0) return EIO;
        if (p.count < piece.len)
          LayOut(&again, piece.pos + p.count, c.bytes.data() + piece.from + p.count, piece.len - p.count);
      }
    }
    next += wave;
    for (auto& c : again) compounds.push_back(std::move(c));
  }
  return 0;
}

}  // namespace qelmarn::platform::nfs4
