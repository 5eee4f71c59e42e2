// A CommandRunner that answers from a table of recorded outputs and records
// every call with its exact argument split.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/command.h"
#include "gtest/gtest.h"

namespace omra::hardware::testing {

using Argv = std::vector<std::string>;  // program name, then its arguments

inline std::string ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(OMRA_FIXTURES_DIR) + "/hardware/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FakeRunner : public CommandRunner {
 public:
  // The command answers with `output` and exits cleanly.
  void Answer(Argv argv, std::string output) {
    std::lock_guard lock(mu_);
    table_[std::move(argv)] = ExecResult{std::move(output), absl::OkStatus()};
  }
  // The command prints `output` and exits with a failure status.
  void Fail(Argv argv, std::string output = "") {
    std::lock_guard lock(mu_);
    table_[std::move(argv)] = ExecResult{std::move(output), absl::UnknownError("exit status 1")};
  }
  void Forget(const Argv& argv) {
    std::lock_guard lock(mu_);
    table_.erase(argv);
  }

  // A command that is not in the table behaves like a missing program.
  ExecResult Exec(std::chrono::milliseconds, const std::string& name,
                  const std::vector<std::string>& args) const override {
    Argv argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    auto it = table_.find(argv);
    if (it == table_.end()) return ExecResult{"", absl::NotFoundError("not started")};
    return it->second;
  }

  std::vector<Argv> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WasCalled(const Argv& argv) const {
    std::lock_guard lock(mu_);
    for (const Argv& call : calls_) {
      if (call == argv) return true;
    }
    return false;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<Argv, ExecResult> table_;  // guarded by mu_
  mutable std::vector<Argv> calls_;   // guarded by mu_
};

}  // namespace omra::hardware::testing
