// Files for end-to-end tests: whole-file reads and writes, and a work area per test program
// (a folder under the system's temporary folder, named after the program and its process, so
// parallel CTest runs never share one) that is removed when the program's tests are done.
//
//   const fs::path dir = test_support::work_area("velmora_sim_test").fresh("run");
#ifndef VELMORA_TEST_WORK_FILES_H
#define VELMORA_TEST_WORK_FILES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

class WorkArea {
 public:
  explicit WorkArea(const std::string& program)
      : root_(std::filesystem::temp_directory_path() / (program + "_" + std::to_string(getpid()))) {}
  const std::filesystem::path& root() const { return root_; }
  // An empty folder of that name in the work area.
  std::filesystem::path fresh(const std::string& name) const {
    const std::filesystem::path dir = root_ / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path root_;
};

namespace detail {

class WorkAreaCleanup : public ::testing::Environment {
 public:
  explicit WorkAreaCleanup(std::filesystem::path root) : root_(std::move(root)) {}
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace detail

// The test program's work area, made on first use and removed after its last test.
inline const WorkArea& work_area(const std::string& program) {
  static const WorkArea* const area = [&program] {
    auto* made = new WorkArea(program);
    ::testing::AddGlobalTestEnvironment(new detail::WorkAreaCleanup(made->root()));
    return made;
  }();
  return *area;
}

}  // namespace test_support

#endif
