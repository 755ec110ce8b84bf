// The diagnostic log: a log over 1 MB is moved to orvo-manager.log.1 when it is opened,
// replacing the older one; a smaller one is appended to.
#include "base/diag_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class DiagLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvo-diag-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    log = dir / "orvo-manager.log";
  }
  void TearDown() override {
    diag::open(dir / "closing.log");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir, log;
};

TEST_F(DiagLog, LogOverOneMegabyteMovesAsideAtStart) {
  EXPECT_EQ(diag::kRotateBytes, 1024u * 1024u);
  EXPECT_EQ(diag::rotated_file(log), dir / "orvo-manager.log.1");
  struct Case {
    std::size_t size;
    bool moved;
  };
  const Case cases[] = {{diag::kRotateBytes, false}, {diag::kRotateBytes + 1, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string old_log(c.size, 'o');
    write(log, old_log);
    write(diag::rotated_file(log), "the older one");
    diag::open(log);
    diag::info("after start");
    diag::flush();
    const std::string now = read(log);
    if (c.moved) {
      EXPECT_EQ(read(diag::rotated_file(log)), old_log);
      // Only the new line: it starts the file and ends it.
      EXPECT_EQ(now.find("INFO after start"), now.size() - std::string("INFO after start\n").size());
      EXPECT_LT(now.size(), 64u);
    } else {
      EXPECT_EQ(read(diag::rotated_file(log)), "the older one");
      EXPECT_EQ(now.substr(0, c.size), old_log);
      EXPECT_NE(now.find("INFO after start", c.size), std::string::npos);
    }
  }
}

// The log cannot be moved (its ".1" name is a folder): logging goes on in the big file and
// says why.
TEST_F(DiagLog, LogThatCannotBeMovedIsKeptAndSaysWhy) {
  write(log, std::string(diag::kRotateBytes + 1, 'o'));
  fs::create_directory(diag::rotated_file(log));
  fs::create_directory(diag::rotated_file(log) / "inside");
  diag::open(log);
  diag::info("after start");
  diag::flush();
  const std::string now = read(log);
  EXPECT_GT(now.size(), diag::kRotateBytes);
  EXPECT_NE(now.find("ERROR the log could not be moved to", diag::kRotateBytes), std::string::npos);
  EXPECT_NE(now.find("INFO after start", diag::kRotateBytes), std::string::npos);
}

}  // namespace
