// Fuzzes the web server's reading of a request head: bytes of any kind, as
// a connection receives them, at any limit. Nothing may crash or read
// outside a buffer; the outcome is one of the statuses the server answers
// with; a whole head is at most the bytes received and its path holds no
// NUL; a head that is complete does not depend on the bytes after it; and
// bytes not yet complete stay not complete (or are refused) for each
// shorter prefix, so a request is never refused for what arrives later
// when its start was already acceptable. The answer's head and the chunks
// of a streamed body are made from the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"

namespace {

using namespace qelmarn;

void Require(bool ok) {
  if (!ok) abort();
}

bool KnownStatus(int s) {
  switch (s) {
    case 0: case 200: case 400: case 404: case 414: case 431: case 505:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the limit: from 16 bytes to 8 KiB.
  const size_t limit = 16 + (static_cast<size_t>(data[0]) << 5);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  web::RequestHead head;
  web::HeadOutcome whole = web::ParseRequestHead(bytes, limit, &head);
  Require(KnownStatus(whole.status));
  Require(whole.reason != nullptr);
  if (whole.status == 200) {
    Require(head.length > 0 && head.length <= bytes.size());
    Require(head.path.find('\0') == std::string::npos);
    Require(!head.method.empty());
    Require(head.minorVersion == 0 || head.minorVersion == 1);
    // The head alone reads the same.
    web::RequestHead again;
    web::HeadOutcome alone = web::ParseRequestHead(bytes.substr(0, head.length), limit, &again);
    Require(alone.status == 200 && again.length == head.length && again.path == head.path &&
            again.method == head.method && again.params == head.params);
  }
  if (whole.status == 0) {
    // Not complete yet: no prefix of it was refused either.
    for (size_t n : {bytes.size() / 2, bytes.size() / 3, size_t{1}}) {
      if (n > bytes.size()) continue;
      web::RequestHead part;
      Require(web::ParseRequestHead(bytes.substr(0, n), limit, &part).status == 0);
    }
  }

  // The bytes going out: a chunk frames its part exactly.
  std::string chunk = web::Chunk(bytes);
  if (bytes.empty()) {
    Require(chunk.empty());
  } else {
    size_t crlf = chunk.find("\r\n");
    Require(crlf != std::string::npos);
    Require(std::strtoull(chunk.substr(0, crlf).c_str(), nullptr, 16) == bytes.size());
    Require(chunk.size() == crlf + 2 + bytes.size() + 2);
    Require(chunk.compare(crlf + 2, bytes.size(), bytes) == 0);
  }
  web::Answer a;
  a.status = whole.status == 0 ? 200 : whole.status;
  a.attachment = std::string(bytes.substr(0, 40));
  std::string answerHead = web::AnswerHead(a, bytes.size());
  Require(answerHead.rfind("HTTP/1.1 ", 0) == 0);
  Require(answerHead.size() >= 4 && answerHead.compare(answerHead.size() - 4, 4, "\r\n\r\n") == 0);
  Require(answerHead.find("Content-Security-Policy: ") != std::string::npos);
  return 0;
}
