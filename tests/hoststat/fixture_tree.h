// A temporary directory standing in for "/" in host-statistics tests: files
// under proc/ and sys/ are written from fixtures or inline text, and links are
// made the way the kernel presents them. Removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace omra::testing {

// Contents of tests/fixtures/hoststat/<name>.
inline std::string HoststatFixture(const std::string& name) {
  std::ifstream in(std::string(OMRA_FIXTURES_DIR) + "/hoststat/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FixtureTree {
 public:
  FixtureTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "omra-root-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(root_.empty()) << "mkdtemp failed";
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& path) const { return root_ + path; }

  // Writes text to root + path (an absolute path such as "/proc/stat").
  void Put(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(Path(path)).parent_path());
    std::ofstream(Path(path), std::ios::binary | std::ios::trunc) << text;
  }
  void PutFixture(const std::string& path, const std::string& fixture) const {
    Put(path, HoststatFixture(fixture));
  }
  void Link(const std::string& path, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(Path(path)).parent_path());
    std::filesystem::create_symlink(target, Path(path));
  }
  void Remove(const std::string& path) const { std::filesystem::remove(Path(path)); }

 private:
  std::string root_;
};

}  // namespace omra::testing
