#include "naming/registry/etcd/etcd_client.h"

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "etcd/rpc.grpc.pb.h"

namespace omra::naming::etcd {
namespace {

using Clock = std::chrono::system_clock;

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

// The server forgot the token (restart, expiry) or changed its user store.
bool TokenRejected(const absl::Status& status) {
  const std::string message(status.message());
  return status.code() == absl::StatusCode::kUnauthenticated ||
         message.find("invalid auth token") != std::string::npos ||
         message.find("auth store is old") != std::string::npos ||
         // Authentication was enabled after this client found it disabled.
         message.find("user name is empty") != std::string::npos;
}

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.mod_revision(), kv.lease()};
}

absl::Status CancelError(const etcdserverpb::WatchResponse& resp) {
  if (resp.compact_revision() > 0) {
    return absl::OutOfRangeError(
        "etcd watch: required revision has been compacted (compact revision " +
        std::to_string(resp.compact_revision()) + ")");
  }
  if (!resp.cancel_reason().empty()) return absl::CancelledError(resp.cancel_reason());
  return absl::CancelledError("etcd watch canceled by the server");
}

etcdserverpb::WatchRequest CreateRequest(const WatchOptions& options) {
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(options.key);
  create->set_range_end(options.range_end);
  create->set_start_revision(options.start_revision);
  create->set_prev_kv(options.prev_kv);
  create->set_progress_notify(options.progress_notify);
  return request;
}

// One response of a watch as its owner sees it (not a creation confirmation).
WatchResult ToWatchResult(const etcdserverpb::WatchResponse& resp) {
  WatchResult result;
  result.revision = resp.header().revision();
  if (resp.canceled()) {
    result.canceled = true;
    result.error = CancelError(resp);
    return result;
  }
  if (resp.compact_revision() > 0) result.error = CancelError(resp);
  for (const auto& ev : resp.events()) {
    WatchEvent event;
    event.type =
        ev.type() == mvccpb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
    event.kv = FromProto(ev.kv());
    event.has_prev_kv = ev.has_prev_kv();
    if (event.has_prev_kv) event.prev_kv = FromProto(ev.prev_kv());
    result.events.push_back(std::move(event));
  }
  return result;
}

}  // namespace

struct EtcdClient::Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

absl::StatusOr<std::string> EndpointTarget(const std::string& endpoint) {
  std::string target = endpoint;
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  target.erase(target.begin(), std::find_if(target.begin(), target.end(), not_space));
  target.erase(std::find_if(target.rbegin(), target.rend(), not_space).base(), target.end());
  if (target.rfind("http://", 0) == 0) {
    target.erase(0, 7);
  } else if (target.find("://") != std::string::npos) {
    return absl::InvalidArgumentError("etcd endpoint \"" + endpoint +
                                      "\": only plain http endpoints are supported");
  }
  while (!target.empty() && target.back() == '/') target.pop_back();
  if (target.empty() || target.find('/') != std::string::npos) {
    return absl::InvalidArgumentError("etcd endpoint \"" + endpoint + "\" is not host:port");
  }
  return target;
}

std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  // Increment the last byte that is not 0xff; a prefix of only 0xff bytes covers
  // everything above it, which etcd spells as "\0".
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// ---------------------------------------------------------------------------
// Streams

StreamRegistration::StreamRegistration(EtcdClient* client, grpc::ClientContext* context)
    : client_(client), context_(context) {
  client_->AddStream(context_);
}

StreamRegistration::~StreamRegistration() { client_->RemoveStream(context_); }

namespace {

class GrpcWatcher final : public Watcher {
 public:
  GrpcWatcher(EtcdClient* client, etcdserverpb::Watch::Stub& stub,
              const std::function<void(grpc::ClientContext&)>& prepare,
              const WatchOptions& options) {
    prepare(context_);
    registration_ = std::make_unique<StreamRegistration>(client, &context_);
    stream_ = stub.Watch(&context_);
    if (!stream_->Write(CreateRequest(options))) ended_ = true;
  }

  ~GrpcWatcher() override {
    Cancel();
    if (!finished_) {
      etcdserverpb::WatchResponse ignored;
      while (stream_->Read(&ignored)) {
      }
      stream_->Finish();
    }
  }

  bool Next(WatchResult* result) override {
    if (ended_) return End();
    etcdserverpb::WatchResponse resp;
    while (stream_->Read(&resp)) {
      if (resp.created() && !resp.canceled()) continue;  // the confirmation
      *result = ToWatchResult(resp);
      if (result->canceled) {
        // The server ended the watch; the stream itself stays open, so close it.
        std::lock_guard lock(mu_);
        status_ = result->error;
        ended_ = true;
      }
      return true;
    }
    return End();
  }

  absl::Status status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    context_.TryCancel();
  }

 private:
  bool End() {
    if (finished_) return false;
    context_.TryCancel();
    etcdserverpb::WatchResponse ignored;
    while (stream_->Read(&ignored)) {
    }
    const absl::Status finish = FromGrpc(stream_->Finish());
    finished_ = true;
    std::lock_guard lock(mu_);
    if (status_.ok()) {
      if (cancelled_) {
        status_ = absl::CancelledError("etcd watch cancelled");
      } else if (!finish.ok()) {
        status_ = finish;
      } else {
        status_ = absl::UnavailableError("etcd watch stream closed by the server");
      }
    }
    return false;
  }

  grpc::ClientContext context_;
  std::unique_ptr<StreamRegistration> registration_;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      stream_;
  bool ended_ = false;  // only the reading thread touches ended_ and finished_
  bool finished_ = false;
  mutable std::mutex mu_;
  absl::Status status_;     // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

class GrpcLeaseKeepAlive final : public LeaseKeepAlive {
 public:
  GrpcLeaseKeepAlive(EtcdClient* client, etcdserverpb::Lease::Stub& stub,
                     const std::function<void(grpc::ClientContext&)>& prepare, std::int64_t lease,
                     std::chrono::milliseconds ttl, std::function<void(const absl::Status&)> on_end)
      : lease_(lease), ttl_(ttl), on_end_(std::move(on_end)) {
    prepare(context_);
    registration_ = std::make_unique<StreamRegistration>(client, &context_);
    stream_ = stub.LeaseKeepAlive(&context_);
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~GrpcLeaseKeepAlive() override {
    Cancel();
    reader_.join();
  }

  // Waits for the first answer; on failure the renewal is stopped and on_end never runs.
  absl::Status WaitFirstAnswer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return answered_ || ended_; });
    if (answered_) return absl::OkStatus();
    abandoned_ = true;
    const absl::Status why =
        ended_ ? end_status_
               : absl::DeadlineExceededError("etcd lease keep-alive: no answer from the server");
    lock.unlock();
    Cancel();
    return why;
  }

  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    }
    context_.TryCancel();
  }

 private:
  void ReadLoop() {
    std::thread writer([this] { WriteLoop(); });
    absl::Status why;
    etcdserverpb::LeaseKeepAliveResponse resp;
    while (stream_->Read(&resp)) {
      if (resp.ttl() <= 0) {
        why = absl::NotFoundError("etcd lease " + std::to_string(lease_) +
                                  " has expired or was revoked");
        break;
      }
      std::lock_guard lock(mu_);
      if (!abandoned_) answered_ = true;
      awaiting_ = false;
      last_answer_ = Clock::now();
      ttl_ = std::chrono::seconds(std::min<std::int64_t>(resp.ttl(), kMaxLeaseTtl.count()));
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    context_.TryCancel();
    writer.join();
    etcdserverpb::LeaseKeepAliveResponse ignored;
    while (stream_->Read(&ignored)) {
    }
    const absl::Status finish = FromGrpc(stream_->Finish());
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      if (why.ok()) {
        if (timed_out_) {
          why = absl::DeadlineExceededError(
              "etcd lease keep-alive: no answer within the lease time-to-live");
        } else if (cancelled_) {
          why = absl::CancelledError("etcd lease keep-alive cancelled");
        } else if (!finish.ok()) {
          why = finish;
        } else {
          why = absl::UnavailableError("etcd lease keep-alive stream closed by the server");
        }
      }
      end_status_ = why;
      notify = answered_;
      cv_.notify_all();
    }
    if (notify && on_end_) on_end_(why);
  }

  void WriteLoop() {
    etcdserverpb::LeaseKeepAliveRequest request;
    request.set_id(lease_);
    std::unique_lock lock(mu_);
    while (!ended_ && !cancelled_) {
      awaiting_ = true;
      const auto sent = Clock::now();
      const auto ttl = ttl_;
      lock.unlock();
      const bool written = stream_->Write(request);
      lock.lock();
      if (!written) break;
      // A lease whose renewals go unanswered for its whole TTL is as good as gone.
      if (!cv_.wait_until(lock, sent + ttl, [&] { return !awaiting_ || ended_ || cancelled_; })) {
        timed_out_ = true;
        lock.unlock();
        context_.TryCancel();
        return;
      }
      cv_.wait_until(lock, last_answer_ + ttl_ / 3, [&] { return ended_ || cancelled_; });
    }
  }

  const std::int64_t lease_;
  grpc::ClientContext context_;
  std::unique_ptr<StreamRegistration> registration_;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                           etcdserverpb::LeaseKeepAliveResponse>>
      stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds ttl_;  // guarded by mu_; the lease's time-to-live
  Clock::time_point last_answer_;  // guarded by mu_
  bool awaiting_ = false;          // guarded by mu_; a renewal is unanswered
  bool answered_ = false;          // guarded by mu_; the first answer came in time
  bool abandoned_ = false;         // guarded by mu_; the starter gave up waiting
  bool ended_ = false;             // guarded by mu_
  bool cancelled_ = false;         // guarded by mu_
  bool timed_out_ = false;         // guarded by mu_
  absl::Status end_status_;        // guarded by mu_
  std::function<void(const absl::Status&)> on_end_;
  std::thread reader_;  // started last: it uses everything above
};

}  // namespace

// ---------------------------------------------------------------------------
// Watch loop: many watches on one asynchronous stream, read by one thread.

class GrpcWatchLoop final : public WatchLoop {
 public:
  explicit GrpcWatchLoop(EtcdClient* client) : client_(client) {}

  ~GrpcWatchLoop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      WakeLocked();
    }
    if (thread_.joinable()) thread_.join();
    // The thread never started, or it has ended with no stream left: what
    // remains on the queue is the wake-up alarm at most.
    alarm_.Cancel();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  void Post(std::chrono::steady_clock::time_point when, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    const bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(work));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      return;
    }
    if (earliest) WakeLocked();
  }

  std::uint64_t Add(const WatchOptions& options, Handler handler) override {
    // A stream opened before the token changed (authentication came later, or
    // the token was renewed) would get the watch refused: a new one takes it.
    if (current_ == nullptr || current_->ending || current_->token != client_->token()) {
      Stream* old = current_;
      current_ = OpenStream();
      if (old != nullptr) CloseIfUnused(*old);
    }
    const std::uint64_t handle = ++last_handle_;
    watches_[handle] = Watch{std::move(handler), current_, -1};
    current_->creating.push_back(handle);
    Write(*current_, CreateRequest(options));
    return handle;
  }

  void Remove(std::uint64_t handle) override {
    auto it = watches_.find(handle);
    if (it == watches_.end()) return;
    Stream* stream = it->second.stream;
    const std::int64_t id = it->second.id;
    watches_.erase(it);
    // Not yet confirmed: the confirmation finds no watch and cancels it then.
    if (id >= 0) {
      stream->ids.erase(id);
      CancelOnServer(*stream, id);
    }
    CloseIfUnused(*stream);
  }

 private:
  struct Stream;
  // What a completion on the queue was for.
  struct Tag {
    enum class Kind { kStart, kRead, kWrite, kFinish };
    Kind kind;
    Stream* stream;
  };

  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<StreamRegistration> registration;
    std::unique_ptr<
        grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
        rw;
    etcdserverpb::WatchResponse response;            // being read
    std::deque<etcdserverpb::WatchRequest> outbox;   // front: being written
    grpc::Status status;                             // of Finish
    std::deque<std::uint64_t> creating;  // watches whose confirmation is due, in order
    std::map<std::int64_t, std::uint64_t> ids;  // server watch ID -> handle
    int in_flight = 0;   // operations whose completion is due
    bool started = false;
    bool writing = false;
    bool ending = false;  // no new watch goes to it any more
    bool status_known = false;  // Finish has completed
    std::string token;          // sent with the stream
    Tag start{Tag::Kind::kStart, this};
    Tag read{Tag::Kind::kRead, this};
    Tag write{Tag::Kind::kWrite, this};
    Tag finish{Tag::Kind::kFinish, this};
  };

  struct Watch {
    Handler handler;
    Stream* stream;
    std::int64_t id;  // the server's; -1 until confirmed
  };

  void WakeLocked() {
    if (wake_pending_ || !thread_.joinable()) return;
    wake_pending_ = true;
    alarm_.Set(&cq_, std::chrono::system_clock::now(), &wake_tag_);
  }

  void Run() {
    while (true) {
      std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() +
                                                   std::chrono::hours(1);
      bool stop = false;
      {
        std::unique_lock lock(mu_);
        stop = stopping_;
        while (!stop && !timers_.empty() &&
               timers_.begin()->first <= std::chrono::steady_clock::now()) {
          std::function<void()> work = std::move(timers_.begin()->second);
          timers_.erase(timers_.begin());
          lock.unlock();
          work();
          lock.lock();
          stop = stopping_;
        }
        if (stop) timers_.clear();
        if (!timers_.empty()) next = timers_.begin()->first;
      }
      if (stop) {
        if (!stopped_) {
          stopped_ = true;
          for (auto& [stream, owned] : streams_) stream->context.TryCancel();
        }
        if (streams_.empty()) return;
      }
      void* tag = nullptr;
      bool ok = false;
      const auto wait = next - std::chrono::steady_clock::now();
      const grpc::CompletionQueue::NextStatus status =
          cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + wait);
      if (status == grpc::CompletionQueue::SHUTDOWN) return;
      if (status == grpc::CompletionQueue::TIMEOUT) continue;
      if (tag == &wake_tag_) {
        std::lock_guard lock(mu_);
        wake_pending_ = false;
        continue;
      }
      Complete(*static_cast<Tag*>(tag), ok);
    }
  }

  Stream* OpenStream() {
    auto owned = std::make_unique<Stream>();
    Stream* s = owned.get();
    streams_[s] = std::move(owned);
    s->token = client_->token();
    client_->PrepareContext(s->context);
    s->registration = std::make_unique<StreamRegistration>(client_, &s->context);
    s->rw = client_->StreamEndpoint().watch->PrepareAsyncWatch(&s->context, &cq_);
    s->rw->StartCall(&s->start);
    ++s->in_flight;
    return s;
  }

  void Write(Stream& s, etcdserverpb::WatchRequest request) {
    s.outbox.push_back(std::move(request));
    WriteNext(s);
  }

  void WriteNext(Stream& s) {
    if (!s.started || s.writing || s.ending || s.outbox.empty()) return;
    s.writing = true;
    s.rw->Write(s.outbox.front(), &s.write);
    ++s.in_flight;
  }

  void CancelOnServer(Stream& s, std::int64_t id) {
    etcdserverpb::WatchRequest request;
    request.mutable_cancel_request()->set_watch_id(id);
    Write(s, std::move(request));
  }

  void Complete(Tag& tag, bool ok) {
    Stream& s = *tag.stream;
    --s.in_flight;
    switch (tag.kind) {
      case Tag::Kind::kStart:
        if (!ok) {
          Finish(s);
          break;
        }
        s.started = true;
        s.rw->Read(&s.response, &s.read);
        ++s.in_flight;
        WriteNext(s);
        break;
      case Tag::Kind::kWrite:
        s.writing = false;
        if (!s.outbox.empty()) s.outbox.pop_front();
        if (!ok) {
          // The stream is broken: the pending read fails, and that ends it.
          s.ending = true;
          s.context.TryCancel();
          break;
        }
        WriteNext(s);
        break;
      case Tag::Kind::kRead:
        if (!ok) {
          Finish(s);
          break;
        }
        Dispatch(s, s.response);
        s.rw->Read(&s.response, &s.read);
        ++s.in_flight;
        break;
      case Tag::Kind::kFinish:
        Ended(s);
        break;
    }
    if (s.in_flight == 0 && s.status_known) streams_.erase(&s);
  }

  void Finish(Stream& s) {
    s.ending = true;
    s.rw->Finish(&s.status, &s.finish);
    ++s.in_flight;
  }

  void Dispatch(Stream& s, const etcdserverpb::WatchResponse& resp) {
    if (resp.created()) {
      if (s.creating.empty()) return;
      const std::uint64_t handle = s.creating.front();
      s.creating.pop_front();
      auto it = watches_.find(handle);
      if (it == watches_.end()) {
        // Removed before the server confirmed it.
        if (!resp.canceled()) CancelOnServer(s, resp.watch_id());
        return;
      }
      if (!resp.canceled()) {
        it->second.id = resp.watch_id();
        s.ids[resp.watch_id()] = handle;
        return;
      }
      // A refused watch: reported as canceled, below.
      Deliver(handle, ToWatchResult(resp));
      return;
    }
    auto id = s.ids.find(resp.watch_id());
    if (id == s.ids.end()) return;  // cancelled by us, or not ours
    const std::uint64_t handle = id->second;
    WatchResult result = ToWatchResult(resp);
    if (result.canceled) s.ids.erase(id);
    Deliver(handle, std::move(result));
  }

  // Hands the result to the watch's handler; a canceled result ends the watch.
  void Deliver(std::uint64_t handle, WatchResult result) {
    auto it = watches_.find(handle);
    if (it == watches_.end()) return;
    Handler handler = it->second.handler;
    Stream* stream = it->second.stream;
    if (result.canceled) {
      watches_.erase(it);
      CloseIfUnused(*stream);
    }
    handler(result);
  }

  // A stream that new watches no longer go to ends with its last watch.
  void CloseIfUnused(Stream& s) {
    if (&s == current_ || s.ending) return;
    for (const auto& [handle, watch] : watches_) {
      if (watch.stream == &s) return;
    }
    s.ending = true;
    s.context.TryCancel();
  }

  // The stream has ended: every watch on it is canceled with the reason.
  void Ended(Stream& s) {
    s.status_known = true;
    if (current_ == &s) current_ = nullptr;
    absl::Status why = FromGrpc(s.status);
    if (why.ok()) why = absl::UnavailableError("etcd watch stream closed by the server");
    std::vector<std::uint64_t> ended;
    for (const auto& [handle, watch] : watches_) {
      if (watch.stream == &s) ended.push_back(handle);
    }
    // Stopping (or the client shut down): the owners are going away, and no
    // handler is called any more.
    const bool quiet = stopped_ || client_->ShutDown();
    for (std::uint64_t handle : ended) {
      if (quiet) {
        watches_.erase(handle);
        continue;
      }
      WatchResult result;
      result.canceled = true;
      result.error = why;
      Deliver(handle, std::move(result));
    }
  }

  EtcdClient* const client_;
  grpc::CompletionQueue cq_;
  grpc::Alarm alarm_;  // wakes the thread for new work or stop
  int wake_tag_ = 0;   // the alarm's tag

  std::mutex mu_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;  // mu_
  bool stopping_ = false;      // guarded by mu_
  bool wake_pending_ = false;  // guarded by mu_; the alarm is set
  std::thread thread_;         // guarded by mu_ until started

  // Loop thread only.
  bool stopped_ = false;  // the streams were cancelled for the stop
  std::map<Stream*, std::unique_ptr<Stream>> streams_;  // open or ending
  Stream* current_ = nullptr;                           // where new watches go
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t last_handle_ = 0;
};

// ---------------------------------------------------------------------------
// Client

EtcdClient::EtcdClient(ClientOptions options) : options_(std::move(options)) {}

EtcdClient::~EtcdClient() {
  Shutdown();
  if (auth_thread_.joinable()) auth_thread_.join();
}

std::chrono::milliseconds ReconnectDelay(int failures, std::chrono::milliseconds initial,
                                         std::chrono::milliseconds max) {
  double delay = static_cast<double>(initial.count());
  for (int i = 0; i < failures && delay < static_cast<double>(max.count()); ++i) delay *= 1.6;
  return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(delay)), max);
}

namespace {

// No server answered at all, as opposed to one that refused.
bool NoServerAnswered(const absl::Status& status) {
  return status.code() == absl::StatusCode::kUnavailable ||
         status.code() == absl::StatusCode::kDeadlineExceeded;
}

}  // namespace

absl::StatusOr<std::unique_ptr<EtcdClient>> EtcdClient::New(ClientOptions options) {
  if (options.endpoints.empty()) return absl::InvalidArgumentError("etcd: no endpoints configured");
  std::unique_ptr<EtcdClient> client(new EtcdClient(std::move(options)));
  if (absl::Status s = client->Dial(); !s.ok()) return s;
  const ClientOptions& o = client->options_;
  if (!o.username.empty() && !o.password.empty()) {
    client->authenticated_ = false;
    absl::Status s = client->Authenticate(Clock::now() + o.dial_timeout, /*one_round=*/true);
    if (!s.ok() && !NoServerAnswered(s)) {
      // A server answered and refused: the configuration is wrong.
      return absl::Status(s.code(), "etcd: authentication as \"" + o.username +
                                        "\" failed: " + std::string(s.message()));
    }
    if (!s.ok()) {
      // No server yet: whoever depends on the registry must not wait for it.
      if (o.diagnostics) {
        o.diagnostics("naming: etcd authentication as \"" + o.username +
                      "\" failed: " + std::string(s.message()) + "; retrying in the background");
      }
      client->auth_thread_ = std::thread([c = client.get()] { c->AuthenticateInBackground(); });
    }
  }
  return client;
}

bool EtcdClient::SleepUnlessShutDown(std::chrono::milliseconds d) {
  std::unique_lock lock(streams_mu_);
  return !shutdown_cv_.wait_for(lock, d, [&] { return shut_down_; });
}

void EtcdClient::AuthenticateInBackground() {
  std::string last_error;
  for (int refusals = 0;;) {
    // Waits for a connection while no server answers (that wait is what lets
    // gRPC complete a reconnection at once); a server that answered and
    // refused is asked again after the reconnect back-off.
    absl::Status s = Authenticate(Clock::now() + options_.dial_timeout);
    if (s.ok()) {
      if (options_.diagnostics) {
        options_.diagnostics("naming: etcd authenticated as \"" + options_.username + "\"");
      }
      return;
    }
    // One line per kind of failure, not one per attempt.
    std::string error(s.message());
    if (error != last_error && options_.diagnostics) {
      options_.diagnostics("naming: etcd authentication as \"" + options_.username +
                           "\" failed: " + error + "; retrying in the background");
    }
    last_error = std::move(error);
    if (NoServerAnswered(s)) {
      refusals = 0;
      if (ShutDown()) return;
      continue;
    }
    if (!SleepUnlessShutDown(ReconnectDelay(++refusals, options_.reconnect_backoff_initial,
                                            options_.reconnect_backoff_max))) {
      return;
    }
  }
}

absl::Status EtcdClient::Dial() {
  for (const std::string& endpoint : options_.endpoints) {
    absl::StatusOr<std::string> target = EndpointTarget(endpoint);
    if (!target.ok()) return target.status();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options_.keepalive_time.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(options_.keepalive_timeout.count()));
    // Keep pinging a quiet watch stream, so a dead server is noticed.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // Reconnect within seconds of a server's return, not after gRPC's default
    // back-off (growing to 120 s). One connection attempt may take up to the
    // dial time-out (gRPC's default is 20 s), so an address that swallows
    // connection attempts is retried soon. A handshake with a live server takes
    // milliseconds as long as some thread waits on the channel; calls that must
    // not fail during an outage wait for the connection (Wait::kUntilConnected).
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
                static_cast<int>(options_.reconnect_backoff_initial.count()));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
                static_cast<int>(options_.reconnect_backoff_max.count()));
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(options_.dial_timeout.count()));
    // A connection of our own, not one shared with other clients of the process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(-1);
    auto ep = std::make_unique<Endpoint>();
    ep->target = *target;
    ep->channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
    ep->kv = etcdserverpb::KV::NewStub(ep->channel);
    ep->watch = etcdserverpb::Watch::NewStub(ep->channel);
    ep->lease = etcdserverpb::Lease::NewStub(ep->channel);
    ep->auth = etcdserverpb::Auth::NewStub(ep->channel);
    endpoints_.push_back(std::move(ep));
  }
  return absl::OkStatus();
}

absl::Status EtcdClient::Authenticate(Clock::time_point deadline, bool one_round) {
  etcdserverpb::AuthenticateRequest request;
  request.set_name(options_.username);
  request.set_password(options_.password);
  absl::Status last = absl::DeadlineExceededError("etcd: no endpoint answered");
  const std::size_t n = endpoints_.size();
  // Round after round over the endpoints until one answers or time runs out.
  // Except in a single round (which must not wait for servers), each attempt
  // waits for its endpoint's connection, for at most one request time-out.
  for (std::size_t attempt = 0; Clock::now() < deadline && (!one_round || attempt < n);
       ++attempt) {
    const std::size_t index = (current_.load() + attempt) % n;
    grpc::ClientContext context;
    context.set_deadline(std::min(deadline, Clock::now() + options_.request_timeout));
    context.set_wait_for_ready(!one_round);
    etcdserverpb::AuthenticateResponse response;
    {
      StreamRegistration cancel_on_shutdown(this, &context);
      last = FromGrpc(endpoints_[index]->auth->Authenticate(&context, request, &response));
    }
    const bool disabled =
        last.code() == absl::StatusCode::kFailedPrecondition &&
        std::string(last.message()).find("authentication is not enabled") != std::string::npos;
    if (last.ok() || disabled) {
      {
        std::lock_guard lock(token_mu_);
        // A cluster without authentication takes requests without a token.
        if (disabled) {
          token_.clear();
        } else {
          token_ = response.token();
        }
        current_ = index;
      }
      {
        std::lock_guard lock(streams_mu_);
        authenticated_ = true;
      }
      shutdown_cv_.notify_all();
      return absl::OkStatus();
    }
    if (!NoServerAnswered(last) || ShutDown()) return last;
    if (!one_round && attempt + 1 >= n && last.code() == absl::StatusCode::kUnavailable &&
        !SleepUnlessShutDown(std::chrono::milliseconds(100))) {
      // Every endpoint refused at once (not a time-out): a short pause, not a busy loop.
      return last;
    }
  }
  return last;
}

void EtcdClient::PrepareContext(grpc::ClientContext& context) const {
  std::lock_guard lock(token_mu_);
  if (!token_.empty()) context.AddMetadata("token", token_);
}

std::string EtcdClient::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

absl::Status EtcdClient::Invoke(
    const std::function<absl::Status(Endpoint&, grpc::ClientContext&)>& call, Wait wait) {
  const std::size_t n = endpoints_.size();
  const std::size_t first = current_.load() % n;
  const bool can_authenticate = !options_.username.empty() && !options_.password.empty();
  const bool until_connected = wait == Wait::kUntilConnected;
  if (until_connected) WaitUntilAuthenticated(Clock::now() + options_.request_timeout);
  if (!authenticated_) {
    // Without a token every request would be refused; the background
    // authentication is still waiting for a server.
    return absl::UnavailableError("etcd: not authenticated yet as \"" + options_.username +
                                  "\"; retrying in the background");
  }
  bool renewed = false;
  absl::Status last;
  for (std::size_t attempt = 0; attempt < n;) {
    const std::size_t index = (first + attempt) % n;
    grpc::ClientContext context;
    context.set_deadline(Clock::now() + options_.request_timeout);
    PrepareContext(context);
    // Waiting for the connection also drives it: gRPC advances a connection
    // attempt only while some thread waits on the channel, else at its backup
    // poll every 5 s.
    context.set_wait_for_ready(until_connected);
    {
      StreamRegistration cancel_on_shutdown(this, &context);
      last = call(*endpoints_[index], context);
    }
    if (last.ok()) {
      current_ = index;
      return last;
    }
    if (can_authenticate && !renewed && TokenRejected(last)) {
      renewed = true;
      if (Authenticate(Clock::now() + options_.request_timeout).ok()) continue;
      return last;
    }
    // A waiting call that timed out found no connection: the next endpoint.
    if (last.code() != absl::StatusCode::kUnavailable &&
        !(until_connected && last.code() == absl::StatusCode::kDeadlineExceeded)) {
      return last;
    }
    ++attempt;
  }
  return last;
}

void EtcdClient::WaitUntilAuthenticated(Clock::time_point deadline) {
  std::unique_lock lock(streams_mu_);
  shutdown_cv_.wait_until(lock, deadline, [&] { return shut_down_ || authenticated_.load(); });
}

bool EtcdClient::ShutDown() {
  std::lock_guard lock(streams_mu_);
  return shut_down_;
}

template <typename Stub, typename Request, typename Response>
absl::Status EtcdClient::Unary(std::unique_ptr<Stub> Endpoint::*stub,
                               grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                            Response*),
                               const Request& request, Response* response, Wait wait) {
  return Invoke(
      [&](Endpoint& ep, grpc::ClientContext& context) {
        response->Clear();
        return FromGrpc(((*(ep.*stub)).*method)(&context, request, response));
      },
      wait);
}

absl::StatusOr<RangeResult> EtcdClient::Range(const std::string& key,
                                              const std::string& range_end, Wait wait) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  request.set_range_end(range_end);
  etcdserverpb::RangeResponse response;
  absl::Status s =
      Unary(&Endpoint::kv, &etcdserverpb::KV::Stub::Range, request, &response, wait);
  if (!s.ok()) return s;
  RangeResult result;
  result.revision = response.header().revision();
  result.kvs.reserve(static_cast<std::size_t>(response.kvs_size()));
  for (const auto& kv : response.kvs()) result.kvs.push_back(FromProto(kv));
  return result;
}

absl::StatusOr<std::int64_t> EtcdClient::Put(const std::string& key, const std::string& value,
                                             std::int64_t lease) {
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  etcdserverpb::PutResponse response;
  absl::Status s = Unary(&Endpoint::kv, &etcdserverpb::KV::Stub::Put, request, &response);
  if (!s.ok()) return s;
  return response.header().revision();
}

absl::StatusOr<std::int64_t> EtcdClient::Delete(const std::string& key) {
  etcdserverpb::DeleteRangeRequest request;
  request.set_key(key);
  etcdserverpb::DeleteRangeResponse response;
  absl::Status s = Unary(&Endpoint::kv, &etcdserverpb::KV::Stub::DeleteRange, request, &response);
  if (!s.ok()) return s;
  return response.header().revision();
}

absl::StatusOr<std::int64_t> EtcdClient::Grant(std::int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse response;
  absl::Status s =
      Unary(&Endpoint::lease, &etcdserverpb::Lease::Stub::LeaseGrant, request, &response);
  if (!s.ok()) return s;
  if (!response.error().empty())
    return absl::UnavailableError("etcd lease grant: " + response.error());
  return response.id();
}

EtcdClient::Endpoint& EtcdClient::StreamEndpoint() {
  return *endpoints_[current_.load() % endpoints_.size()];
}

std::unique_ptr<WatchLoop> EtcdClient::NewWatchLoop() {
  return std::make_unique<GrpcWatchLoop>(this);
}

std::unique_ptr<Watcher> EtcdClient::Watch(const WatchOptions& options) {
  return std::make_unique<GrpcWatcher>(
      this, *StreamEndpoint().watch, [this](grpc::ClientContext& c) { PrepareContext(c); },
      options);
}

absl::StatusOr<std::unique_ptr<LeaseKeepAlive>> EtcdClient::KeepAlive(
    std::int64_t lease, std::chrono::milliseconds ttl,
    std::function<void(const absl::Status&)> on_end) {
  auto keep_alive = std::make_unique<GrpcLeaseKeepAlive>(
      this, *StreamEndpoint().lease, [this](grpc::ClientContext& c) { PrepareContext(c); }, lease,
      ttl, std::move(on_end));
  if (absl::Status s = keep_alive->WaitFirstAnswer(options_.request_timeout); !s.ok()) return s;
  return std::unique_ptr<LeaseKeepAlive>(std::move(keep_alive));
}

void EtcdClient::AddStream(grpc::ClientContext* context) {
  std::lock_guard lock(streams_mu_);
  streams_.insert(context);
  if (shut_down_) context->TryCancel();
}

void EtcdClient::RemoveStream(grpc::ClientContext* context) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(context);
}

void EtcdClient::Shutdown() {
  std::lock_guard lock(streams_mu_);
  shut_down_ = true;
  for (grpc::ClientContext* context : streams_) context->TryCancel();
  shutdown_cv_.notify_all();
}

}  // namespace omra::naming::etcd
