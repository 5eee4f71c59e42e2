// Shared set-up for the board tests: a context whose commands go to a
// FakeRunner, whose log goes to memory, and whose tool paths point at empty
// files in a temporary directory (so the ".bak" fallbacks see them exist).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hardware/board.h"
#include "hardware_boards/fake_runner.h"
#include "log/log.h"
#include "nlohmann/json.hpp"

namespace omra::hardware::testing {

class BoardTestEnv {
 public:
  BoardTestEnv() {
    char pattern[] = "/tmp/omra-boards-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made == nullptr ? "/tmp" : made;
    context_.ip = "10.1.2.3";
    context_.logger = log::Log(sink_, log::Level::kDebug);
    context_.runner = runner_;
    context_.tools.storcli = Touch("storcli64");
    context_.tools.perccli = Touch("perccli64");
    context_.tools.smartctl = Touch("smartctl");
  }
  ~BoardTestEnv() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Creates an empty file in the temporary directory; returns its path.
  std::string Touch(const std::string& name) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path).put('\n');
    return path;
  }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  // Parsed log entries whose "msg" is exactly msg.
  std::vector<nlohmann::json> Logged(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink_->Lines()) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == msg) out.push_back(entry);
    }
    return out;
  }
  // True when msg was logged at error level with an "error" field.
  bool LoggedError(const std::string& msg) const {
    for (const nlohmann::json& entry : Logged(msg)) {
      if (entry.value("level", "") == "error" && entry.contains("error")) return true;
    }
    return false;
  }
  std::string LogText() const { return sink_->Text(); }

  BoardContext& context() { return context_; }
  const BoardContext& context() const { return context_; }
  FakeRunner& runner() { return *runner_; }

 private:
  std::string dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  BoardContext context_;
};

}  // namespace omra::hardware::testing
