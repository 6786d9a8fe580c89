// nfs:// host paths: one client per server, and the descriptor table that
// maps descriptors (and their duplicates) to the client's open files.
#include "platform/nfs/nfsfs.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/nfs/nfs4client.h"

namespace qelmarn::platform::nfsfs {

namespace {

// One file open on a server, shared by the descriptors that Dup makes from it. Calls on a
// descriptor look it up in Table::fds, copy the shared_ptr under Table::mu, then go to the client
// with the mutex released. The shared_ptr keeps this record in memory during such a call, while
// refs alone decides when the open itself is closed.
struct OpenRef {
  // Not owned. The pointer stays valid after StartNewClients because clients are moved to the
  // retired list, not deleted.
  nfs4::Client* client = nullptr;
  uint64_t file = 0;
  // Counts descriptors in Table::fds, not holders of the shared_ptr, which also include calls in
  // progress. Changed only with Table::mu held.
  int refs = 0;
};

struct Table {
  // Guards the members below and OpenRef::refs. It is not recursive, so helpers that expect it
  // held (ClientFor, Resolve, AddFd) must not lock it again.
  std::mutex mu;
  // Clients live as long as the process: an exit handler may still close
  // files while static objects are being destroyed.
  std::map<std::string, nfs4::Client*> clients;  // "server:port"
  std::vector<nfs4::Client*> retired;             // set aside by StartNewClients
  std::map<int, std::shared_ptr<OpenRef>> fds;
  // Only grows, so a closed descriptor's number is not handed out again and a stale one gets EBADF
  // instead of reaching another file.
  int nextFd = kFirstNfsFd;
  // Opens made ahead by PrepareOpens, each until its Open takes it: by URL,
  // the client's open (0 when the server refused it) and the outcome.
  struct Prepared {
    nfs4::Client* client = nullptr;
    bool readOnly = false;
    uint64_t file = 0;
    int error = 0;
  };
  // The key is the URL text as given: another spelling of the same path does not find the entry.
  std::map<std::string, Prepared> prepared;
};

// Allocated once and not destroyed, so the mutex and the maps, like the clients, remain usable by
// exit handlers.
Table& T() {
  static Table* t = new Table;
  return *t;
}

// Finds or creates the client; the caller holds Table::mu. Servers are told apart by text, so a
// host name and its address get separate clients.
nfs4::Client* ClientFor(const std::string& server, int port) {
  std::string key = server + ":" + std::to_string(port);
  auto& c = T().clients[key];
  if (!c) c = new nfs4::Client(server, port);
  return c;
}

// The client and server path of a URL; nullptr when the URL is malformed.
nfs4::Client* Resolve(const std::string& url, std::string* path) {
  std::string server;
  int port = 0;
  if (!ParseUrl(url, &server, &port, path)) return nullptr;
  return ClientFor(server, port);
}

// Takes Table::mu itself, so it must not be called with the mutex held. Gives nullptr for an
// unknown descriptor, which callers turn into EBADF.
std::shared_ptr<OpenRef> Ref(int fd) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto it = T().fds.find(fd);
  return it == T().fds.end() ? nullptr : it->second;
}

// Gives ref one more descriptor; the caller holds Table::mu. Used both for a new open (refs 0 to
// 1) and for a duplicate (1 to 2). On EMFILE neither refs nor the table has changed.
int AddFd(std::shared_ptr<OpenRef> ref, int* fd) {
  Table& t = T();
  if (t.nextFd == INT32_MAX) return EMFILE;
  ref->refs++;
  *fd = t.nextFd++;
  t.fds[*fd] = std::move(ref);
  return 0;
}

// Shared by Open and Create. The mutex covers only the table lookups before and after, not the
// client's Open, so a slow server does not hold up calls on other descriptors.
int OpenOrCreate(const std::string& url, bool readOnly, bool create, int* fd) {
  std::string path;
  nfs4::Client* c;
  bool wasPrepared = false;
  Table::Prepared made;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    // A prepared open is taken only for the same access and not for a create; otherwise its entry
    // stays for a later Open or for ForgetPreparedOpens.
    if (auto it = T().prepared.find(url); !create && it != T().prepared.end() && it->second.readOnly == readOnly) {
      made = it->second;
      wasPrepared = true;
      // The entry is copied first and then erased, so it serves one Open. A prepared refusal is
      // likewise reported once, and the next Open of that URL asks the server.
      T().prepared.erase(it);
    }
    c = wasPrepared ? made.client : Resolve(url, &path);
  }
  if (!c) return ENOENT;
  uint64_t file = made.file;
  if (wasPrepared && made.error) return made.error;
  if (!wasPrepared)
    if (int e = c->Open(path, readOnly, create, &file)) return e;
  auto ref = std::make_shared<OpenRef>();
  ref->client = c;
  ref->file = file;
  std::lock_guard<std::mutex> lk(T().mu);
  if (int e = AddFd(ref, fd)) {
    c->Close(file);
    return e;
  }
  return 0;
}

}  // namespace

bool IsNfsPath(const std::string& hostPath) {
  // The bare prefix, six characters long, is not a path. Only the all-lowercase and all-uppercase
  // prefixes match.
  return hostPath.size() > 6 && (hostPath.compare(0, 6, "nfs://") == 0 || hostPath.compare(0, 6, "NFS://") == 0);
}

bool ParseUrl(const std::string& url, std::string* server, int* port, std::string* path) {
  if (!IsNfsPath(url)) return false;
  std::string rest = url.substr(6);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string p = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  int n = 2049;
  // An empty port, as in "host:", keeps 2049. At most five digits are accepted, so n stays at or
  // below 99999 and cannot overflow before the range check.
  if (!portText.empty()) {
    if (portText.size() > 5) return false;
    n = 0;
    for (char ch : portText) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  // Resolves "." and ".." on the path itself: the server's name space has
  // no ".." entries to look up.
  std::vector<std::string> parts;
  std::string cur;
  // Ends one path component. Empty ones, from doubled or trailing slashes, are dropped, and ".."
  // at the root has nothing to remove, so "/../x" becomes "/x".
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char ch : p) {
    if (ch == '/') flush();
    else cur += ch;
  }
  // The last component has no slash after it, so the loop has not yet added it.
  flush();
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  *server = host;
  *port = n;
  *path = out.empty() ? "/" : out;
  return true;
}

int Open(const std::string& url, bool readOnly, int* fd) { return OpenOrCreate(url, readOnly, false, fd); }

// Consecutive URLs on one server form a group: A1, A2, B1 makes two calls, but A1, B1, A2 makes
// three, as the order is kept.
void PrepareOpens(const std::vector<std::string>& urls, bool readOnly) {
  // The URLs in turn, each run of them on one server in one call.
  for (size_t i = 0; i < urls.size();) {
    std::string path;
    nfs4::Client* c;
    std::vector<std::string> group, paths;
    {
      std::lock_guard<std::mutex> lk(T().mu);
      c = Resolve(urls[i], &path);
      // Malformed URLs and those already prepared are stepped over; without the increment the loop
      // would stay on the same entry.
      if (!c || T().prepared.count(urls[i])) {
        ++i;
        continue;
      }
      // Starts again at the URL just resolved. The mutex is still held, so it passes the same
      // tests and the group has at least one entry.
      while (i < urls.size()) {
        std::string p;
        if (Resolve(urls[i], &p) != c || T().prepared.count(urls[i])) break;
        group.push_back(urls[i]);
        paths.push_back(p);
        ++i;
      }
    }
    std::vector<uint64_t> files;
    std::vector<int> outcomes;
    c->OpenTogether(paths, readOnly, &files, &outcomes);
    std::lock_guard<std::mutex> lk(T().mu);
    for (size_t j = 0; j < group.size(); ++j) {
      if (outcomes[j] < 0) continue;  // not come to: opened when asked for
      // A positive outcome is stored too, so that the later Open returns that refusal without
      // asking the server.
      T().prepared[group[j]] = Table::Prepared{c, readOnly, files[j], outcomes[j]};
    }
  }
}

void ForgetPreparedOpens() {
  std::map<std::string, Table::Prepared> left;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    // Emptying the table by a swap lets the closes below run without the mutex, and no Open can
    // take an entry that is being closed.
    left.swap(T().prepared);
  }
  for (const auto& p : left)
    if (p.second.error == 0) p.second.client->Close(p.second.file);
}
int Create(const std::string& url, int* fd) { return OpenOrCreate(url, false, true, fd); }

// The descriptor is gone from the table whatever the client's Close returns, so a failed close
// cannot be repeated on it. While duplicates remain, the result is 0 and the server is not called.
int Close(int fd) {
  std::shared_ptr<OpenRef> ref;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    auto it = T().fds.find(fd);
    if (it == T().fds.end()) return EBADF;
    ref = it->second;
    T().fds.erase(it);
    if (--ref->refs > 0) return 0;
  }
  return ref->client->Close(ref->file);
}

int ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Read(ref->file, buf, count, pos, done);
}

int WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Write(ref->file, buf, count, pos, done);
}

int Size(int fd, int64_t* size) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Size(ref->file, size);
}

int Truncate(int fd, int64_t length) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Truncate(ref->file, length);
}

int Commit(int fd) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Commit(ref->file);
}

int Dup(int fd, int* newFd) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto it = T().fds.find(fd);
  if (it == T().fds.end()) return EBADF;
  // Both descriptors point to the same OpenRef. No file position is shared, since reads and writes
  // pass their own.
  return AddFd(it->second, newFd);
}

int Delete(const std::string& url) {
  std::string path;
  nfs4::Client* c;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    c = Resolve(url, &path);
  }
  if (!c) return ENOENT;
  return c->Remove(path);
}

int Stat(const std::string& url, bool* exists, bool* isDirectory) {
  std::string path;
  nfs4::Client* c;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    c = Resolve(url, &path);
  }
  *exists = *isDirectory = false;
  // A malformed URL counts as a path that does not exist, not as an error, unlike in Delete and
  // List.
  if (!c) return 0;
  return c->Stat(path, exists, isDirectory);
}

int List(const std::string& url, std::vector<std::string>* names) {
  std::string path;
  nfs4::Client* c;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    c = Resolve(url, &path);
  }
  if (!c) return ENOENT;
  return c->List(path, names);
}

int Lock(int fd, int64_t start, int64_t length) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Lock(ref->file, start, length);
}

int Unlock(int fd, int64_t start, int64_t length) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Unlock(ref->file, start, length);
}

int TestLock(int fd, int64_t start, int64_t length, bool* held) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->TestLock(ref->file, start, length, held);
}

int LockedReads(int fd, nfs4::LockedRead* items, size_t n) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->LockedReads(ref->file, items, n);
}

int Writes(int fd, const nfs4::BlockWrite* items, size_t n) {
  auto ref = Ref(fd);
  if (!ref) return EBADF;
  return ref->client->Writes(ref->file, items, n);
}

// Items on descriptors that are not open are skipped without ending a run: A, A, closed, A, B
// gives one call with three reads for A and one with a single read for B.
void ReadAhead(const AheadRead* items, size_t n) {
  for (size_t i = 0; i < n;) {
    nfs4::Client* c = nullptr;
    std::vector<nfs4::Client::Ahead> run;
    for (; i < n; ++i) {
      auto ref = Ref(items[i].fd);
      if (!ref) continue;
      // Leaves i on the item of the other server, which then begins the next run.
      if (c && ref->client != c) break;
      c = ref->client;
      run.push_back(nfs4::Client::Ahead{ref->file, items[i].pos, items[i].count, items[i].size});
    }
    // c is null when none of the remaining items was on an open descriptor.
    if (c) c->ReadAhead(run.data(), run.size());
  }
}

void ReadAheadAfterWrite(const AheadRead* items, size_t n) {
  nfs4::Client* c = nullptr;
  std::vector<nfs4::Client::Ahead> run;
  for (size_t i = 0; i < n; ++i) {
    auto ref = Ref(items[i].fd);
    if (!ref) continue;
    // One item on a second server drops the whole set, including those already gathered.
    if (c && ref->client != c) return;
    c = ref->client;
    run.push_back(nfs4::Client::Ahead{ref->file, items[i].pos, items[i].count, items[i].size});
  }
  if (c) c->ReadAheadAfterWrite(run.data(), run.size());
}

bool LeaseLost() {
  std::lock_guard<std::mutex> lk(T().mu);  // held for moments only
  for (const auto& c : T().clients)
    if (c.second->LeaseLost()) return true;
  // Retired clients are asked as well, because files opened before StartNewClients still depend on
  // their leases.
  for (const nfs4::Client* c : T().retired)
    if (c->LeaseLost()) return true;
  return false;
}

long ServerCalls() {
  std::lock_guard<std::mutex> lk(T().mu);
  long n = 0;
  for (const auto& c : T().clients) n += c.second->ServerCalls();
  // Counting the retired clients keeps the total from falling back after StartNewClients.
  for (const nfs4::Client* c : T().retired) n += c->ServerCalls();
  return n;
}

void SettleLocks() {
  std::vector<nfs4::Client*> clients;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    for (const auto& c : T().clients) clients.push_back(c.second);
    for (nfs4::Client* c : T().retired) clients.push_back(c);
  }
  // Runs on a copy of the list with the mutex released, so other calls can go on meanwhile. The
  // pointers stay valid because clients are not deleted.
  for (nfs4::Client* c : clients) c->SettleLocks();
}

// Creates the client when the server has none yet, so it can be called before any file is opened
// there.
int WaitForServer(const std::string& url) {
  std::string path;
  nfs4::Client* c;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    c = Resolve(url, &path);
  }
  if (!c) return ENOENT;
  return c->WaitForServer();
}

long ServerRoundTrips() {
  std::lock_guard<std::mutex> lk(T().mu);
  long n = 0;
  for (const auto& c : T().clients) n += c.second->ServerRoundTrips();
  for (const nfs4::Client* c : T().retired) n += c->ServerRoundTrips();
  return n;
}

void StartNewClients() {
  std::lock_guard<std::mutex> lk(T().mu);
  // The clients are kept, not deleted: open descriptors and prepared opens still point to them.
  for (const auto& c : T().clients) T().retired.push_back(c.second);
  T().clients.clear();
}

}  // namespace qelmarn::platform::nfsfs
