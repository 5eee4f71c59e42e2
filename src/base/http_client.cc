#include "base/http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/str_util.h"

namespace omra {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the cancel flag.
constexpr milliseconds kCancelCheck{200};
// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 64 << 10;
// Longest chunk-size line of a chunked body (the size and its extensions).
constexpr std::size_t kMaxChunkLine = 4096;

// A short, printable excerpt of what a peer sent, for an error text.
std::string Excerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (s.size() > 64) out += "...";
  return out;
}

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof(buf));
}

// Calls fn(token) for every comma-separated element of a list header value.
template <typename Fn>
void ForEachListElement(std::string_view value, Fn fn) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    fn(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The deadline and cancel flag of one exchange, and the peer for error texts.
struct Budget {
  Clock::time_point deadline;
  milliseconds timeout;
  const std::atomic<bool>* cancel;
  std::string peer;

  absl::Status Expired(std::string_view doing) const {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return absl::CancelledError(Cat("cancelled while ", doing, " (", peer, ")"));
    }
    if (Clock::now() >= deadline) {
      return absl::DeadlineExceededError(Cat("timed out after ", timeout.count(),
                                                      " ms while ", doing, " (", peer, ")"));
    }
    return absl::OkStatus();
  }

  // Waits until fd reports one of events (or an error, which the next call
  // on it shows), the deadline passes or the cancel flag turns true.
  absl::Status Wait(int fd, short events, std::string_view doing) const {
    for (;;) {
      if (absl::Status s = Expired(doing); !s.ok()) return s;
      milliseconds left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (cancel != nullptr) left = std::min(left, kCancelCheck);
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 1)));
      if (rc > 0) return absl::OkStatus();
      if (rc < 0 && errno != EINTR) {
        return absl::UnavailableError(Cat("poll: ", ErrnoText(errno)));
      }
    }
  }
};

}  // namespace

namespace http_internal {

// What arrived on the connection and is not consumed yet. Room for a read is
// added without being cleared first (the read fills it), and the memory stays
// with the client from exchange to exchange, so a short answer costs no
// allocation and no clearing of a 64 KiB read area.
class RecvBuffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void Clear() { size_ = 0; }
  void EraseFront(std::size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  // Where n more bytes go after the ones held; Grow then counts those written.
  char* Room(std::size_t n) {
    if (capacity_ - size_ < n) {
      const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void Grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace http_internal

namespace {

using http_internal::RecvBuffer;

// The socket side of one exchange: sends the request, buffers what arrives.
class Wire {
 public:
  // buf is the client's: emptied here, its memory kept for the next exchange.
  Wire(int fd, const Budget& budget, RecvBuffer& buf) : fd_(fd), budget_(budget), buf_(buf) {
    buf_.Clear();
  }

  absl::Status Send(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<std::size_t>(2 - first);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (absl::Status s = budget_.Wait(fd_, POLLOUT, "sending the request"); !s.ok()) {
            return s;
          }
          continue;
        }
        const int err = errno;
        lost_ = err == EPIPE || err == ECONNRESET;
        return absl::UnavailableError(
            Cat("send to ", budget_.peer, ": ", ErrnoText(err)));
      }
      for (std::size_t done = static_cast<std::size_t>(n); first < 2 && done > 0;) {
        const std::size_t step = std::min(done, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        done -= step;
        if (iov[first].iov_len == 0) ++first;
      }
    }
    return absl::OkStatus();
  }

  // Reads at least one more byte into the buffer, or notes the end of the
  // stream (eof()).
  absl::Status Fill() {
    if (pos_ == buf_.size()) {
      buf_.Clear();
      pos_ = 0;
    } else if (pos_ >= kReadSize) {
      buf_.EraseFront(pos_);
      pos_ = 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.Room(kReadSize), kReadSize, 0);
      if (n > 0) {
        buf_.Grow(static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return absl::OkStatus();
      }
      if (n == 0) {
        eof_ = true;
        return absl::OkStatus();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (absl::Status s = budget_.Wait(
                fd_, POLLIN, received_ == 0 ? "waiting for the answer" : "reading the answer");
            !s.ok()) {
          return s;
        }
        continue;
      }
      const int err = errno;
      lost_ = err == ECONNRESET;
      return absl::UnavailableError(
          Cat("receive from ", budget_.peer, ": ", ErrnoText(err)));
    }
  }

  // Fills until the buffer holds a line ending in "\n" and returns it without
  // its line end ("\r\n" or "\n"). Fails for a line longer than limit. The
  // text stays valid until the next read.
  absl::StatusOr<std::string_view> Line(std::size_t limit, std::string_view what) {
    for (std::size_t scanned = 0;;) {
      const std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
      const std::size_t nl = avail.find('\n', scanned);
      if (nl != std::string_view::npos) {
        std::string_view line = avail.substr(0, nl);
        pos_ += nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      if (avail.size() > limit) {
        return Malformed(Cat(what, " longer than ", limit, " bytes"));
      }
      scanned = avail.size();
      if (absl::Status s = Fill(); !s.ok()) return s;
      if (eof_) return Closed(what);
    }
  }

  // Fills until the buffer holds the status line and headers; returns them
  // without the empty line that ends them. The text stays valid until the
  // next read.
  absl::StatusOr<std::string_view> Head(std::size_t limit) {
    for (std::size_t scanned = 0;;) {
      const std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
      // The end is an empty line: "\n\n" or "\n\r\n".
      for (std::size_t nl = avail.find('\n', scanned); nl != std::string_view::npos;
           nl = avail.find('\n', nl + 1)) {
        std::size_t next = nl + 1;
        if (next < avail.size() && avail[next] == '\r') ++next;
        if (next < avail.size() && avail[next] == '\n') {
          pos_ += next + 1;
          return avail.substr(0, nl);
        }
      }
      if (avail.size() > limit) {
        return absl::ResourceExhaustedError(
            Cat("answer headers from ", budget_.peer, " longer than ", limit, " bytes"));
      }
      // The last two bytes may begin the empty line.
      scanned = avail.size() >= 2 ? avail.size() - 2 : 0;
      if (absl::Status s = Fill(); !s.ok()) return s;
      if (eof_) return Closed(received_ == 0 ? "" : "answer headers");
    }
  }

  // Up to max bytes that are buffered, filling when nothing is; empty at the end of the stream.
  absl::StatusOr<std::string_view> Some(std::size_t max) {
    if (pos_ == buf_.size()) {
      if (absl::Status s = Fill(); !s.ok()) return s;
      if (eof_) return std::string_view();
    }
    const std::size_t n = std::min(max, buf_.size() - pos_);
    std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    return out;
  }

  absl::Status Malformed(std::string_view what) const {
    return absl::UnavailableError(Cat("malformed answer from ", budget_.peer, ": ", what));
  }
  // The peer ended the connection before `what` was complete ("" = before any answer).
  absl::Status Closed(std::string_view what) {
    lost_ = true;
    if (what.empty()) {
      return absl::UnavailableError(
          Cat(budget_.peer, " closed the connection without answering"));
    }
    return absl::UnavailableError(
        Cat(budget_.peer, " closed the connection in the middle of the ", what));
  }

  bool eof() const { return eof_; }
  bool lost() const { return lost_; }
  std::size_t received() const { return received_; }
  bool drained() const { return pos_ == buf_.size(); }

 private:
  const int fd_;
  const Budget& budget_;
  RecvBuffer& buf_;
  std::size_t pos_ = 0;        // start of what is not consumed yet
  std::size_t received_ = 0;   // answer bytes read from the socket
  bool eof_ = false;
  bool lost_ = false;          // the peer closed or reset the connection
};

// Where the body goes: kept in the response up to the cap, or handed to the
// sink.
class BodyOut {
 public:
  BodyOut(const HttpRequest& request, HttpResponse* response)
      : request_(request), response_(response) {}

  absl::Status Put(std::string_view piece) {
    if (request_.body_sink) return request_.body_sink(*response_, piece);
    if (piece.size() > request_.max_answer_bytes - response_->body.size()) return TooLong();
    response_->body.append(piece);
    return absl::OkStatus();
  }
  absl::Status TooLong() const {
    return absl::ResourceExhaustedError(
        Cat("answer body longer than ", request_.max_answer_bytes, " bytes"));
  }

 private:
  const HttpRequest& request_;
  HttpResponse* const response_;
};

enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct Head {
  int minor_version = 1;
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;
  bool keep_alive = true;
};

bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Status line and headers; the framing of the body that follows.
absl::Status ParseHead(std::string_view text, bool head_request, HttpResponse* response,
                       Head* head, const Wire& wire) {
  const std::size_t eol = text.find('\n');
  std::string_view status_line = text.substr(0, eol);
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  // "HTTP/1.x SSS[ reason]"
  std::uint64_t status = 0;
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[7] < '0' ||
      status_line[7] > '9' || status_line[8] != ' ' ||
      !ParseDecimal(status_line.substr(9, 3), &status) || status < 100 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return wire.Malformed(Cat("bad status line \"", Excerpt(status_line), "\""));
  }
  response->status = static_cast<int>(status);
  head->minor_version = status_line[7] - '0';
  response->headers.clear();

  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  int line_number = 1;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsHttpToken(line.substr(0, colon))) {
      return wire.Malformed(Cat("bad header line ", line_number));
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return wire.Malformed(Cat("bad header line ", line_number));
    }
    response->headers.emplace_back(line.substr(0, colon), value);
  }

  // Framing (RFC 9112, section 6.3).
  head->keep_alive = head->minor_version >= 1;
  bool has_length = false;
  bool chunked = false;
  bool has_transfer_coding = false;
  for (const auto& [name, value] : response->headers) {
    if (EqualsIgnoreCase(name, "Connection")) {
      ForEachListElement(value, [&](std::string_view option) {
        if (EqualsIgnoreCase(option, "close")) head->keep_alive = false;
        if (EqualsIgnoreCase(option, "keep-alive") && head->minor_version == 0) head->keep_alive = true;
      });
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Only the last coding decides whether the body is chunked.
      ForEachListElement(value, [&](std::string_view coding) {
        if (coding.empty()) return;
        has_transfer_coding = true;
        chunked = EqualsIgnoreCase(coding, "chunked");
      });
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      bool bad = false;
      ForEachListElement(value, [&](std::string_view v) {
        std::uint64_t n = 0;
        if (!ParseDecimal(v, &n) || (has_length && n != head->length)) bad = true;
        head->length = n;
        has_length = true;
      });
      if (bad) return wire.Malformed("bad Content-Length");
    }
  }
  if (head_request || status < 200 || status == 204 || status == 304) {
    head->framing = Framing::kNone;
  } else if (has_transfer_coding) {
    head->framing = chunked ? Framing::kChunked : Framing::kUntilClose;
    // A length beside a transfer coding is ignored, and the connection is
    // not trusted with another exchange.
    if (has_length || !chunked) head->keep_alive = false;
  } else if (has_length) {
    head->framing = Framing::kLength;
  } else {
    head->framing = Framing::kUntilClose;
  }
  if (head->framing == Framing::kUntilClose) head->keep_alive = false;
  return absl::OkStatus();
}

absl::Status ReadLength(Wire& wire, BodyOut& out, std::uint64_t length) {
  std::uint64_t left = length;
  while (left > 0) {
    absl::StatusOr<std::string_view> piece = wire.Some(left);
    if (!piece.ok()) return piece.status();
    if (piece->empty()) return wire.Closed("answer body");
    if (absl::Status s = out.Put(*piece); !s.ok()) return s;
    left -= piece->size();
  }
  return absl::OkStatus();
}

absl::Status ReadChunked(Wire& wire, BodyOut& out, std::size_t max_trailer_bytes) {
  for (;;) {
    absl::StatusOr<std::string_view> line = wire.Line(kMaxChunkLine, "chunk size line");
    if (!line.ok()) return line.status();
    // chunk-size [ BWS ";" extensions ]
    const std::string_view digits = TrimBlanks(line->substr(0, line->find(';')));
    std::uint64_t size = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || digits.size() > 15 || ec != std::errc() ||
        ptr != digits.data() + digits.size() || digits.front() == '+' || digits.front() == '-') {
      return wire.Malformed(Cat("bad chunk size \"", Excerpt(*line), "\""));
    }
    if (size == 0) break;
    if (absl::Status s = ReadLength(wire, out, size); !s.ok()) return s;
    absl::StatusOr<std::string_view> end = wire.Line(2, "chunk end");
    if (!end.ok()) return end.status();
    if (!end->empty()) return wire.Malformed("chunk data longer than its size");
  }
  // Trailer fields, up to the blank line; they are read and left out.
  std::size_t trailer_bytes = 0;
  for (;;) {
    absl::StatusOr<std::string_view> line = wire.Line(max_trailer_bytes, "trailer line");
    if (!line.ok()) return line.status();
    if (line->empty()) return absl::OkStatus();
    trailer_bytes += line->size();
    if (trailer_bytes > max_trailer_bytes) {
      return wire.Malformed(Cat("trailers longer than ", max_trailer_bytes, " bytes"));
    }
  }
}

absl::Status ReadUntilClose(Wire& wire, BodyOut& out) {
  for (;;) {
    absl::StatusOr<std::string_view> piece = wire.Some(kReadSize);
    if (!piece.ok()) return piece.status();
    if (piece->empty()) return absl::OkStatus();
    if (absl::Status s = out.Put(*piece); !s.ok()) return s;
  }
}

std::string PercentEncodeTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<HttpUrl> ParseHttpUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return absl::InvalidArgumentError("URL without a scheme; only http:// URLs are supported");
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!EqualsIgnoreCase(scheme, "http")) {
    return absl::InvalidArgumentError(Cat("unsupported URL scheme \"", Excerpt(scheme),
                                                   "\": only http:// URLs are supported"));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return absl::InvalidArgumentError("user information in a URL is not supported");
  }
  HttpUrl out;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return absl::InvalidArgumentError("URL with an unclosed [");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return absl::InvalidArgumentError("URL with text after the ] of its address");
    }
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.host.find_first_of(" \t\r\n") != std::string::npos) {
    return absl::InvalidArgumentError("URL without a valid host");
  }
  if (!port_text.empty()) {
    std::uint64_t port = 0;
    if (!ParseDecimal(port_text, &port) || port == 0 || port > 65535) {
      return absl::InvalidArgumentError(
          Cat("URL with a bad port \"", Excerpt(port_text), "\""));
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  out.authority = std::string(authority);
  if (out.authority.ends_with(":")) out.authority.pop_back();
  target = target.substr(0, target.find('#'));
  out.target = target.empty() || target.front() != '/' ? "/" : "";
  out.target += PercentEncodeTarget(target);
  return out;
}

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), recv_(std::make_unique<RecvBuffer>()) {}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  peer_.clear();
}

namespace {

// Whether an idle connection can carry another request. A server that closed
// it made it readable (end of stream); anything readable now is not the
// answer to a request not yet sent.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle) : max_idle_(max_idle) {}

HttpConnectionPool::~HttpConnectionPool() {
  for (const Connection& c : idle_) ::close(c.fd);
}

std::size_t HttpConnectionPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

int HttpConnectionPool::Borrow(const std::string& peer, milliseconds max_idle,
                               Clock::time_point* idle_since) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].peer != peer) continue;
    const Connection c = idle_[i];
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - c.idle_since < max_idle && StillOpen(c.fd)) {
      *idle_since = c.idle_since;
      return c.fd;
    }
    ::close(c.fd);
  }
  return -1;
}

void HttpConnectionPool::GiveBack(std::string peer, int fd, Clock::time_point idle_since) {
  int evicted = -1;
  {
    std::lock_guard lock(mu_);
    if (max_idle_ == 0) {
      evicted = fd;
    } else {
      if (idle_.size() >= max_idle_) {
        evicted = idle_.front().fd;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Connection{std::move(peer), fd, idle_since});
    }
  }
  if (evicted >= 0) ::close(evicted);
}

bool HttpClient::IdleConnectionUsable(const std::string& peer) const {
  if (fd_ < 0 || peer != peer_ || Clock::now() - idle_since_ >= options_.max_idle) return false;
  return StillOpen(fd_);
}

bool HttpClient::BorrowFromPool(const std::string& peer) {
  const int fd = options_.pool->Borrow(peer, options_.max_idle, &idle_since_);
  if (fd < 0) return false;
  fd_ = fd;
  peer_ = peer;
  return true;
}

void HttpClient::GiveBackToPool() {
  if (options_.pool == nullptr || fd_ < 0) return;
  options_.pool->GiveBack(std::move(peer_), fd_, idle_since_);
  fd_ = -1;
  peer_.clear();
}

absl::Status HttpClient::Connect(const HttpUrl& url, Clock::time_point deadline,
                                 const HttpRequest& request) {
  const Budget budget{deadline, request.timeout, request.cancel, peer_};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return absl::UnavailableError(Cat("resolve host \"", url.host, "\": ",
                                               rc == EAI_SYSTEM ? ErrnoText(errno)
                                                                : gai_strerror(rc)));
  }
  int last_error = ECONNREFUSED;
  absl::Status result;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      result = budget.Wait(fd, POLLOUT, "connecting");
      if (!result.ok()) {
        ::close(fd);
        break;
      }
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      fd_ = fd;
      break;
    }
    last_error = err;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (!result.ok()) return result;
  if (fd_ < 0) {
    return absl::UnavailableError(Cat("connect to ", peer_, ": ", ErrnoText(last_error)));
  }
  return absl::OkStatus();
}

absl::StatusOr<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  const Clock::time_point deadline = Clock::now() + request.timeout;
  absl::StatusOr<HttpUrl> url = ParseHttpUrl(request.url);
  if (!url.ok()) return url.status();
  if (!IsHttpToken(request.method)) return absl::InvalidArgumentError("bad HTTP method");

  std::string head = Cat(request.method, " ", url->target, " HTTP/1.1\r\nHost: ",
                                  url->authority, "\r\n");
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) return absl::InvalidArgumentError("bad HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return absl::InvalidArgumentError(
          Cat("value of HTTP header ", name, " holds a line break"));
    }
    head += Cat(name, ": ", value, "\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    head += Cat("Content-Length: ", request.body.size(), "\r\n");
  }
  head += "\r\n";

  const std::string peer = url->host.find(':') == std::string::npos
                               ? Cat(url->host, ":", url->port)
                               : Cat("[", url->host, "]:", url->port);
  for (int attempt = 0;; ++attempt) {
    // A pooled client borrows for its first attempt only: a request sent
    // again goes on a new connection, as below.
    const bool reused = options_.pool != nullptr ? attempt == 0 && BorrowFromPool(peer)
                                                 : IdleConnectionUsable(peer);
    if (!reused) {
      Close();
      peer_ = peer;
      if (absl::Status s = Connect(*url, deadline, request); !s.ok()) {
        Close();
        return s;
      }
    }
    Loss loss = Loss::kNone;
    std::size_t answer_bytes = 0;
    absl::StatusOr<HttpResponse> response =
        Attempt(request, head, deadline, &loss, &answer_bytes);
    if (response.ok()) {
      GiveBackToPool();
      return response;
    }
    Close();
    // The server closed a connection that had been idle before anything of
    // an answer came back: it dropped the connection rather than the request
    // having failed. Once, on a new connection.
    if (!(reused && attempt == 0 && loss == Loss::kClosed && answer_bytes == 0)) {
      return response.status();
    }
  }
}

absl::StatusOr<HttpResponse> HttpClient::Attempt(const HttpRequest& request,
                                                 std::string_view head,
                                                 Clock::time_point deadline, Loss* loss,
                                                 std::size_t* answer_bytes) {
  const Budget budget{deadline, request.timeout, request.cancel, peer_};
  Wire wire(fd_, budget, *recv_);
  HttpResponse response;
  Head framing;
  auto fail = [&](absl::Status status) -> absl::StatusOr<HttpResponse> {
    *loss = wire.lost() ? Loss::kClosed : Loss::kNone;
    *answer_bytes = wire.received();
    return status;
  };
  if (absl::Status s = budget.Expired("sending the request"); !s.ok()) return fail(s);
  if (absl::Status s = wire.Send(head, request.body); !s.ok()) return fail(s);
  const bool head_request = request.method == "HEAD";
  for (;;) {
    absl::StatusOr<std::string_view> text = wire.Head(options_.max_header_bytes);
    if (!text.ok()) return fail(text.status());
    if (absl::Status s = ParseHead(*text, head_request, &response, &framing, wire); !s.ok()) {
      return fail(s);
    }
    if (response.status == 101) {
      return fail(wire.Malformed("unexpected 101 Switching Protocols"));
    }
    if (response.status >= 200) break;  // 1xx: an interim answer, the real one follows
  }
  BodyOut out(request, &response);
  absl::Status read;
  switch (framing.framing) {
    case Framing::kNone:
      break;
    case Framing::kLength:
      if (!request.body_sink && framing.length > request.max_answer_bytes) {
        read = out.TooLong();
      } else {
        read = ReadLength(wire, out, framing.length);
      }
      break;
    case Framing::kChunked:
      read = ReadChunked(wire, out, options_.max_header_bytes);
      break;
    case Framing::kUntilClose:
      read = ReadUntilClose(wire, out);
      break;
  }
  if (!read.ok()) return fail(read);
  if (framing.keep_alive && wire.drained()) {
    idle_since_ = Clock::now();
  } else {
    Close();
  }
  return response;
}

}  // namespace omra
