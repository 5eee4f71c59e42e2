// A CommandRunner for tests: answers command lines from a table of recorded
// results and remembers every call. Thread-safe.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/command.h"

namespace omra::hardware::testing {

// Reads a fixture under tests/fixtures/hardware/; throws when it is missing so
// a misspelt name fails the test loudly.
inline std::string ReadFixture(const std::string& name) {
  const std::string path = std::string(OMRA_FIXTURES_DIR) + "/hardware/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class FakeRunner : public CommandRunner {
 public:
  // The command line is the name and the arguments joined by single blanks.
  void On(const std::string& command_line, std::string output, absl::Status error = {}) {
    std::lock_guard lock(mu_);
    results_[command_line] = ExecResult{std::move(output), std::move(error)};
  }

  ExecResult Exec(std::chrono::milliseconds, const std::string& name,
                  const std::vector<std::string>& args) const override {
    std::string line = name;
    for (const std::string& arg : args) line += " " + arg;
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    auto it = results_.find(line);
    if (it == results_.end()) {
      return ExecResult{"", absl::NotFoundError("exec: \"" + name + "\": not started")};
    }
    return it->second;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, ExecResult> results_;  // guarded by mu_
  mutable std::vector<std::string> calls_;     // guarded by mu_
};

}  // namespace omra::hardware::testing
