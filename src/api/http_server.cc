#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "absl/strings/ascii.h"
#include "base/str_util.h"

namespace omra::api {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What a lingering close reads and discards at most before it gives up.
constexpr std::size_t kLingerBytes = 16 << 20;
// A pause in accepting after the process ran out of descriptors, so that the
// still readable listening socket does not spin the loop.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Polled before the connections: the wake eventfd, the listening socket and
// the stop descriptor.
constexpr std::size_t kFixedFds = 3;

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Field values: visible characters, blanks, tabs and bytes >= 0x80.
bool IsFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// The body of the answers the server gives on its own.
std::string ErrorText(int status) {
  switch (status) {
    case 400: return "400 bad request";
    case 408: return "408 request timeout";
    case 411: return "411 length required: send the body with a Content-Length";
    case 413: return "413 request body too large";
    case 414: return "414 request line too long";
    case 431: return "431 request header fields too large";
    case 503: return "503 service unavailable, try again later";
    case 505: return "505 http version not supported";
    default: return Cat(status);
  }
}

// Headers that the server itself writes; a handler's own are dropped.
bool ServerOwned(std::string_view name) {
  for (std::string_view owned : {"Content-Length", "Connection", "Keep-Alive", "Transfer-Encoding"}) {
    if (EqualsIgnoreCase(name, owned)) return true;
  }
  return false;
}

// The bytes of an answer. A header whose name or value could break the
// framing (no token, a line break) is left out.
std::string Serialize(const HttpResponse& res, bool head_only, bool keep_alive, bool http10,
                      std::chrono::milliseconds keep_alive_time) {
  const int status = res.status >= 200 && res.status <= 599 ? res.status : 500;
  const bool has_body = status != 204 && status != 304;
  std::string out;
  out.reserve(256 + res.body.size());
  out += Cat("HTTP/1.1 ", status, " ", Reason(status), "\r\n");
  for (const auto& [name, value] : res.headers) {
    if (!IsHttpToken(name) || !IsFieldValue(value) || ServerOwned(name)) continue;
    out += Cat(name, ": ", value, "\r\n");
  }
  if (has_body) out += Cat("Content-Length: ", res.body.size(), "\r\n");
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else {
    if (http10) out += "Connection: keep-alive\r\n";
    const auto seconds = std::max<std::int64_t>(1, (keep_alive_time.count() + 999) / 1000);
    out += Cat("Keep-Alive: timeout=", seconds, "\r\n");
  }
  out += "\r\n";
  if (has_body && !head_only) out += res.body;
  return out;
}

std::string ErrorAnswer(int status) {
  HttpResponse res;
  res.status = status;
  res.SetContent(ErrorText(status), "text/plain");
  return Serialize(res, false, false, false, {});
}

// Where the request head ends in `buffer` (the index after its empty line),
// or npos. The search starts at `from`: what lies before was searched already.
std::size_t HeadEnd(std::string_view buffer, std::size_t from) {
  std::size_t pos = from;
  while ((pos = buffer.find('\n', pos)) != std::string_view::npos) {
    ++pos;
    if (pos < buffer.size() && buffer[pos] == '\n') return pos + 1;
    if (pos + 1 < buffer.size() && buffer[pos] == '\r' && buffer[pos + 1] == '\n') return pos + 2;
  }
  return std::string_view::npos;
}

// The answer to a head larger than the limit: 414 when the request line
// alone is, 431 otherwise.
int OversizeStatus(std::string_view head, std::size_t limit) {
  const std::size_t line_end = head.find('\n');
  return line_end == std::string_view::npos || line_end > limit ? 414 : 431;
}

void SetDeadline(Clock::time_point& deadline, std::chrono::milliseconds after) {
  deadline = Clock::now() + after;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and answers.

bool HttpRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::string HttpRequest::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [name](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

void HttpResponse::SetContent(std::string content, std::string_view content_type) {
  body = std::move(content);
  SetHeader("Content-Type", std::string(content_type));
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

ParsedHead ParseRequestHead(std::string_view head, const HttpServerOptions& limits) {
  ParsedHead parsed;
  HttpRequest& req = parsed.request;
  const auto fail = [&parsed](int status) {
    parsed.error = status;
    return parsed;
  };
  if (head.size() > limits.max_header_bytes) {
    return fail(OversizeStatus(head, limits.max_header_bytes));
  }

  // Lines end with LF; a CR is allowed only right before it.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return fail(400);
    start = end + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return fail(400);

  // The request line: method SP target SP version.
  const std::string_view line = lines[0];
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400);
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsHttpToken(method) || std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return fail(400);
  }
  req.method = std::string(method);
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
      })) {
    return fail(400);
  }
  req.target = std::string(target);
  const std::size_t question = target.find('?');
  req.path = PercentDecode(target.substr(0, question));
  if (question != std::string_view::npos) req.query = PercentDecode(target.substr(question + 1));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                             absl::ascii_isdigit(static_cast<unsigned char>(version[5])) &&
                             version[6] == '.' &&
                             absl::ascii_isdigit(static_cast<unsigned char>(version[7]));
    return fail(well_formed ? 505 : 400);
  }
  req.version = std::string(version);

  // Header fields: name ":" OWS value OWS; no line folding.
  if (lines.size() - 1 > limits.max_headers) return fail(431);
  bool close = false;
  bool keep_alive_asked = false;
  bool has_length = false;
  bool has_transfer_encoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsHttpToken(field.substr(0, colon))) return fail(400);
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = TrimBlanks(field.substr(colon + 1));
    if (!IsFieldValue(value)) return fail(400);
    req.headers.emplace_back(std::string(name), std::string(value));

    if (EqualsIgnoreCase(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
            return absl::ascii_isdigit(static_cast<unsigned char>(c));
          })) {
        return fail(400);
      }
      std::size_t length = 0;
      bool too_large = false;
      for (char c : value) {
        if (length > limits.max_body_bytes) {
          too_large = true;  // beyond the limit; stop before it overflows
          break;
        }
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      if (too_large || length > limits.max_body_bytes) {
        // Judged after the rest of the head is known to be sound.
        length = limits.max_body_bytes + 1;
      }
      if (has_length && length != parsed.content_length) return fail(400);
      has_length = true;
      parsed.content_length = length;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
    } else if (EqualsIgnoreCase(name, "Connection")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view option = TrimBlanks(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        if (EqualsIgnoreCase(option, "close")) close = true;
        if (EqualsIgnoreCase(option, "keep-alive")) keep_alive_asked = true;
      }
    } else if (EqualsIgnoreCase(name, "Expect")) {
      parsed.expect_continue = EqualsIgnoreCase(value, "100-continue");
    }
  }
  const bool http10 = req.version == "HTTP/1.0";
  parsed.keep_alive = !close && (!http10 || keep_alive_asked);
  if (http10) parsed.expect_continue = false;
  // A body framed both ways is the classic way to smuggle a second request
  // past a proxy: refused outright.
  if (has_transfer_encoding) return fail(has_length ? 400 : 411);
  if (parsed.content_length > limits.max_body_bytes) return fail(413);
  return parsed;
}

// ---------------------------------------------------------------------------
// The server.

struct HttpServer::Connection {
  enum class State { kReading, kHandling, kWriting, kLingering, kClosed };

  int fd = -1;
  State state = State::kReading;
  std::string peer;
  int peer_port = 0;
  Clock::time_point deadline;
  std::string in;            // received and not yet consumed
  std::size_t scanned = 0;   // `in` up to here holds no end of the head
  bool started = false;      // `in` holds part of a request
  bool have_head = false;    // `head` holds the parsed head of that request
  ParsedHead head;
  std::string out;           // the answer being written
  std::size_t written = 0;
  bool keep_alive = false;   // after `out`
  bool linger = false;       // after `out`: read what the client still sends
  std::size_t discarded = 0;
  std::size_t* bodies_bytes = nullptr;  // the server's count of body bytes
  std::size_t reserved = 0;             // this connection's part of it

  void Reserve(std::size_t n) {
    *bodies_bytes += n;
    reserved += n;
  }
  void Release() {
    *bodies_bytes -= reserved;
    reserved = 0;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    state = State::kClosed;
    Release();
  }
};

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpServer::~HttpServer() {
  Stop();
  {
    std::unique_lock lock(mu_);
    listen_cv_.wait(lock, [this] { return !listening_; });
  }
  StopWorkers();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HttpServer::Get(std::string path, Handler handler) {
  Handle("GET", std::move(path), std::move(handler));
}

void HttpServer::Post(std::string path, Handler handler) {
  Handle("POST", std::move(path), std::move(handler));
}

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

absl::Status HttpServer::Bind(const std::string& host, int port) {
  if (listen_fd_ >= 0) return absl::FailedPreconditionError("already bound");
  if (port < 0 || port > 65535) return absl::InvalidArgumentError("invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints,
                                   &found);
      rc != 0) {
    return absl::InvalidArgumentError(::gai_strerror(rc));
  }
  int error = 0;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) {
    return absl::UnavailableError(error != 0 ? std::strerror(error) : "cannot bind");
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = addr.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  return absl::OkStatus();
}

void HttpServer::Stop() {
  stop_ = true;
  Wake();
}

void HttpServer::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

bool HttpServer::Listen() {
  {
    std::lock_guard lock(mu_);
    if (listening_ || listen_fd_ < 0 || wake_fd_ < 0) return false;
    listening_ = true;
  }
  running_ = true;
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  Clock::time_point accept_pause_until{};
  Clock::time_point stop_deadline{};  // once stopping
  bool stopping = false;
  bool failed = false;
  // When a connection's time is up; a stop shortens what is left of it.
  const auto due = [&](const Connection& conn) {
    return stopping ? std::min(conn.deadline, stop_deadline) : conn.deadline;
  };

  while (true) {
    if (!stopping && stop_.load()) {
      stopping = true;
      stop_deadline = Clock::now() + options_.stop_timeout;
      ::close(listen_fd_);
      listen_fd_ = -1;
      for (auto& conn : conns) {
        if (conn->state == Connection::State::kReading ||
            conn->state == Connection::State::kLingering) {
          conn->Close();
        }
      }
    }
    std::erase_if(conns, [](const auto& c) { return c->state == Connection::State::kClosed; });
    if (stopping && conns.empty()) break;

    // What to wait for, and until when.
    const Clock::time_point now = Clock::now();
    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool accepting =
        !stopping && conns.size() < options_.max_connections && now >= accept_pause_until;
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    fds.push_back({stopping ? -1 : options_.stop_fd, POLLIN, 0});
    std::optional<Clock::time_point> next;
    if (!stopping && !accepting && conns.size() < options_.max_connections) {
      next = accept_pause_until;
    }
    for (auto& conn : conns) {
      short events = 0;
      switch (conn->state) {
        case Connection::State::kReading:
        case Connection::State::kLingering: events = POLLIN; break;
        case Connection::State::kWriting: events = POLLOUT; break;
        default: continue;  // a handler has it
      }
      fds.push_back({conn->fd, events, 0});
      polled.push_back(conn.get());
      if (!next || due(*conn) < *next) next = due(*conn);
    }
    int timeout = -1;
    if (next) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      failed = true;
      stop_ = true;
      continue;
    }

    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof(count));
      std::vector<Done> done;
      {
        std::lock_guard lock(mu_);
        done.swap(done_);
      }
      for (Done& d : done) Finish(*d.conn, std::move(d));
    }
    if (fds[2].revents != 0) stop_ = true;  // acted on at the top of the loop
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short revents = fds[i + kFixedFds].revents;
      Connection& conn = *polled[i];
      if (revents == 0) continue;
      if (conn.state == Connection::State::kReading || conn.state == Connection::State::kLingering) {
        OnReadable(conn);
      } else if (conn.state == Connection::State::kWriting) {
        OnWritable(conn);
      }
    }
    if (fds[1].revents != 0 && listen_fd_ >= 0) {
      if (!Accept(conns)) accept_pause_until = Clock::now() + kAcceptPause;
    }

    // Time-outs.
    const Clock::time_point after = Clock::now();
    for (auto& conn : conns) {
      if (conn->state == Connection::State::kHandling || conn->state == Connection::State::kClosed ||
          after < due(*conn)) {
        continue;
      }
      if (conn->state == Connection::State::kReading && conn->started) {
        // One attempt to say why, then the connection goes.
        HttpRequest request = conn->have_head ? conn->head.request : HttpRequest{};
        request.remote_addr = conn->peer;
        request.remote_port = conn->peer_port;
        const std::string answer = ErrorAnswer(408);
        [[maybe_unused]] const ssize_t n =
            ::send(conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        LogOwnAnswer(request, 408);
      }
      conn->Close();
    }
  }

  StopWorkers();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  running_ = false;
  {
    std::lock_guard lock(mu_);
    listening_ = false;
  }
  listen_cv_.notify_all();
  return !failed;
}

bool HttpServer::Accept(std::vector<std::unique_ptr<Connection>>& conns) {
  while (conns.size() < options_.max_connections) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->bodies_bytes = &bodies_bytes_;
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv,
                      sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      conn->peer = host;
      conn->peer_port = std::atoi(serv);
    }
    SetDeadline(conn->deadline, options_.keep_alive);
    conns.push_back(std::move(conn));
  }
  return true;
}

void HttpServer::OnReadable(Connection& conn) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(conn.fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    conn.Close();  // the client went away (or the connection broke)
    return;
  }
  if (conn.state == Connection::State::kLingering) {
    conn.discarded += static_cast<std::size_t>(n);
    if (conn.discarded > kLingerBytes) conn.Close();
    return;
  }
  conn.in.append(buf, static_cast<std::size_t>(n));
  Advance(conn);
}

void HttpServer::Advance(Connection& conn) {
  if (!conn.have_head) {
    // Empty lines before a request line are ignored.
    const std::size_t first = conn.in.find_first_not_of("\r\n");
    conn.in.erase(0, first == std::string::npos ? conn.in.size() : first);
    if (conn.in.empty()) return;
    if (!conn.started) {
      conn.started = true;
      SetDeadline(conn.deadline, options_.request_timeout);
    }
    const std::size_t end = HeadEnd(conn.in, conn.scanned);
    if (end == std::string::npos) {
      // The end is an LF followed by LF or CRLF: keep the last two bytes in
      // the next search.
      conn.scanned = conn.in.size() > 2 ? conn.in.size() - 2 : 0;
      if (conn.in.size() > options_.max_header_bytes) {
        Reject(conn, HttpRequest{}, OversizeStatus(conn.in, options_.max_header_bytes));
      }
      return;
    }
    conn.head = ParseRequestHead(std::string_view(conn.in).substr(0, end), options_);
    conn.in.erase(0, end);
    if (conn.head.error != 0) {
      Reject(conn, conn.head.request, conn.head.error);
      return;
    }
    if (bodies_bytes_ + conn.head.content_length > options_.max_bodies_bytes) {
      Reject(conn, conn.head.request, 503);
      return;
    }
    conn.Reserve(conn.head.content_length);
    conn.have_head = true;
    if (conn.head.expect_continue && conn.in.size() < conn.head.content_length) {
      // Nothing of ours is unsent at this point, so the short line fits the
      // socket buffer; a connection that cannot take it is broken.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(conn.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(kContinue.size())) {
        conn.Close();
        return;
      }
    }
  }
  if (conn.in.size() < conn.head.content_length) return;
  Dispatch(conn);
}

void HttpServer::Reject(Connection& conn, const HttpRequest& request, int status) {
  conn.Release();
  HttpRequest logged = request;
  logged.remote_addr = conn.peer;
  logged.remote_port = conn.peer_port;
  LogOwnAnswer(logged, status);
  conn.in.clear();
  conn.in.shrink_to_fit();
  conn.have_head = false;
  conn.scanned = 0;
  conn.out = ErrorAnswer(status);
  conn.written = 0;
  conn.keep_alive = false;
  conn.linger = true;
  conn.state = Connection::State::kWriting;
  SetDeadline(conn.deadline, options_.write_timeout);
  OnWritable(conn);
}

void HttpServer::LogOwnAnswer(const HttpRequest& request, int status) {
  if (!logger_) return;
  HttpResponse res;
  res.status = status;
  res.SetContent(ErrorText(status), "text/plain");
  try {
    logger_(request, res, std::chrono::microseconds(0));
  } catch (...) {
    // The log is best effort; serving goes on.
  }
}

void HttpServer::Dispatch(Connection& conn) {
  Job job{&conn, std::move(conn.head.request), conn.head.keep_alive, Clock::now()};
  if (conn.in.size() == conn.head.content_length) {
    job.request.body = std::move(conn.in);
    conn.in.clear();
  } else {
    job.request.body = conn.in.substr(0, conn.head.content_length);
    conn.in.erase(0, conn.head.content_length);
  }
  job.request.remote_addr = conn.peer;
  job.request.remote_port = conn.peer_port;
  conn.have_head = false;
  conn.started = false;
  conn.scanned = 0;
  conn.head = ParsedHead{};
  conn.state = Connection::State::kHandling;
  bool spawned_none = false;
  {
    std::lock_guard lock(mu_);
    ReapWorkers();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_workers_ && workers_.size() < options_.max_workers) {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread(&HttpServer::RunWorker, this, &worker);
      } catch (const std::system_error&) {
        workers_.pop_back();
        spawned_none = workers_.empty();
      }
    }
    if (spawned_none) jobs_.pop_back();
  }
  if (spawned_none) {
    // No thread could be started and none runs: answer here rather than
    // leave the request waiting forever.
    Reject(conn, HttpRequest{}, 503);
    return;
  }
  work_cv_.notify_one();
}

void HttpServer::Finish(Connection& conn, Done done) {
  conn.Release();
  conn.out = std::move(done.bytes);
  conn.written = 0;
  conn.keep_alive = done.keep_alive && !stop_.load();
  conn.linger = false;
  conn.state = Connection::State::kWriting;
  SetDeadline(conn.deadline, options_.write_timeout);
  OnWritable(conn);
}

void HttpServer::OnWritable(Connection& conn) {
  while (conn.written < conn.out.size()) {
    const ssize_t n = ::send(conn.fd, conn.out.data() + conn.written, conn.out.size() - conn.written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll says when to go on
      if (errno == EINTR) continue;
      conn.Close();
      return;
    }
    conn.written += static_cast<std::size_t>(n);
  }
  AfterAnswer(conn);
}

void HttpServer::AfterAnswer(Connection& conn) {
  conn.out.clear();
  if (conn.out.capacity() > 64 * 1024) conn.out.shrink_to_fit();
  if (conn.in.capacity() > 64 * 1024 && conn.in.size() < 64 * 1024) conn.in.shrink_to_fit();
  if (conn.keep_alive && !stop_.load()) {
    conn.state = Connection::State::kReading;
    SetDeadline(conn.deadline, options_.keep_alive);
    if (!conn.in.empty()) Advance(conn);  // a pipelined request waits
    return;
  }
  if (!conn.linger && conn.in.empty() && !stop_.load()) {
    char probe;
    const ssize_t n = ::recv(conn.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    conn.linger = n > 0;
  }
  if (!conn.linger || stop_.load()) {
    ::shutdown(conn.fd, SHUT_WR);
    conn.Close();
    return;
  }
  // Closing with unread input would reset the connection and could destroy
  // the answer before the client reads it: send our end's FIN and read what
  // still comes for a while.
  ::shutdown(conn.fd, SHUT_WR);
  conn.in.clear();
  conn.in.shrink_to_fit();
  conn.state = Connection::State::kLingering;
  SetDeadline(conn.deadline, options_.linger);
}

// ---------------------------------------------------------------------------
// Workers.

void HttpServer::RunWorker(Worker* self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (workers_stop_) break;
      ++idle_workers_;
      const bool woken = work_cv_.wait_for(lock, options_.worker_idle,
                                           [this] { return !jobs_.empty() || workers_stop_; });
      --idle_workers_;
      if (!woken) break;  // idle long enough: the thread ends
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Done done = Answer(job);
    lock.lock();
    done_.push_back(std::move(done));
    Wake();
  }
  self->done = true;
}

HttpServer::Done HttpServer::Answer(Job& job) {
  const HttpRequest& req = job.request;
  HttpResponse res;
  try {
    RouteRequest(req, res);
  } catch (const std::exception& e) {
    Fail(req, res, e.what());
  } catch (...) {
    Fail(req, res, "unknown failure");
  }
  if (logger_) {
    try {
      logger_(req, res,
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - job.received));
    } catch (...) {
      // The log is best effort; the answer goes out.
    }
  }
  // A server that is stopping says so on the answers still going out.
  const bool keep_alive = job.keep_alive && !stop_.load();
  return Done{job.conn,
              Serialize(res, req.method == "HEAD", keep_alive, req.version == "HTTP/1.0",
                        options_.keep_alive),
              keep_alive};
}

void HttpServer::RouteRequest(const HttpRequest& req, HttpResponse& res) {
  if (filter_ && filter_(req, res)) return;
  const auto it = routes_.find({req.method == "HEAD" ? std::string("GET") : req.method, req.path});
  if (it != routes_.end()) {
    it->second(req, res);
    return;
  }
  if (not_found_) {
    not_found_(req, res);
  } else {
    res.status = 404;
  }
}

void HttpServer::Fail(const HttpRequest& req, HttpResponse& res, std::string_view what) {
  if (on_failure_) {
    try {
      on_failure_(req, res, what);
      return;
    } catch (...) {
      // Fall back to the plain failure answer.
    }
  }
  HttpResponse failed;
  failed.status = 500;
  res = std::move(failed);
}

void HttpServer::ReapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // it has left the lock for good: ending
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::StopWorkers() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers_stop_ = true;
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace omra::api
