#include "hardware/board.h"

#include <utility>

#include "absl/status/status.h"

namespace omra::hardware {

ExecResult BoardContext::Run(const std::string& name, const std::vector<std::string>& args) const {
  if (runner == nullptr) {
    return ExecResult{"", absl::FailedPreconditionError("no command runner")};
  }
  return runner->Exec(command_timeout, name, args);
}

bool IsDevicePath(std::string_view path) {
  constexpr std::string_view kDev = "/dev/";
  if (path.size() <= kDev.size() || path.substr(0, kDev.size()) != kDev) return false;
  for (char c : path) {
    // Printable ASCII without the blank: no whitespace, control bytes or NUL.
    if (c <= ' ' || c > '~') return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

BoardContext NewBoardContext(std::string ip, log::Log logger, ToolPaths tools) {
  BoardContext context;
  context.ip = std::move(ip);
  context.runner = std::make_shared<CMD>(logger.With({log::String("Service", "cmd")}));
  context.logger = std::move(logger);
  context.tools = std::move(tools);
  return context;
}

Lsi::Lsi(BoardContext context)
    : context_(std::move(context)), infos_(std::make_shared<const std::vector<Info>>()) {}

std::shared_ptr<const std::vector<Info>> Lsi::infos() const {
  std::lock_guard lock(mu_);
  return infos_;
}

void Lsi::SetInfos(std::vector<Info> infos) {
  auto next = std::make_shared<const std::vector<Info>>(std::move(infos));
  std::shared_ptr<const std::vector<Info>> previous;  // released outside the lock
  std::lock_guard lock(mu_);
  previous = std::exchange(infos_, std::move(next));
}

bool Lsi::prepare() const { return !infos()->empty(); }

void Lsi::Stage(std::vector<Info> infos) {
  auto next = std::make_shared<const std::vector<Info>>(std::move(infos));
  std::lock_guard lock(mu_);
  staged_ = std::move(next);
}

std::shared_ptr<const std::vector<Info>> Lsi::newest() const {
  std::lock_guard lock(mu_);
  return staged_ != nullptr ? staged_ : infos_;
}

void Lsi::CompleteAndPublish(const std::function<void(std::vector<Info>&)>& complete) {
  std::shared_ptr<const std::vector<Info>> base;
  {
    std::lock_guard lock(mu_);
    base = staged_ != nullptr ? std::exchange(staged_, nullptr) : infos_;
  }
  std::vector<Info> infos = *base;
  struct PublishOnExit {
    Lsi* lsi;
    std::vector<Info>* infos;
    ~PublishOnExit() { lsi->SetInfos(std::move(*infos)); }
  } publish{this, &infos};
  complete(infos);
}

bool OnceSet::First(const std::string& key) {
  std::lock_guard lock(mu_);
  return seen_.insert(key).second;
}

}  // namespace omra::hardware
