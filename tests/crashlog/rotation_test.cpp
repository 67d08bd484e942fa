#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashlog/file_logger.hpp"
#include "crashlog/log_file.hpp"
#include "support/scratch.hpp"

namespace ombrel::crashlog {
namespace {

using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

// Every line of these tests: "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: " + message + "\n".
constexpr std::size_t kLineOverhead = 52;

class RotationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd_, 0);
  }
  void TearDown() override { ::close(null_fd_); }

  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::filesystem::path log_path(int number = 0) const {
    return logs() / (number == 0 ? std::string("worker.log") : "worker.log." + std::to_string(number));
  }

  // Makes worker.log `size` bytes long (sparse filler, its last byte a line feed).
  void prepare_log(std::uint64_t size) {
    std::filesystem::create_directories(logs());
    if (!std::filesystem::exists(log_path())) write_text(log_path(), "");
    std::filesystem::resize_file(log_path(), size - 1);
    std::ofstream(log_path(), std::ios::app) << '\n';
  }

  static bool is_filler(const std::string& line) { return line.find_first_not_of('\0') == std::string::npos; }

  std::unique_ptr<FileLogger> open_logger() {
    auto opened = open_log_file(logs());
    EXPECT_TRUE(opened.has_value());
    FileLogger::Options options;
    options.logs_dir = logs();
    options.stderr_fd = null_fd_;
    options.now = [] { return std::chrono::system_clock::time_point{std::chrono::hours(24 * 10957)}; };
    if (opened) options.file = std::move(*opened);
    return std::make_unique<FileLogger>(std::move(options));
  }

  static void log_line(FileLogger& logger, std::string_view message) {
    logger.write_log_line({log::Level::Info, log::target::kLib, message});
  }

  std::set<std::string> files_in_logs() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs()))
      names.insert(entry.path().filename());
    return names;
  }

  static std::string last_line(const std::string& text) {
    const auto end = text.size() - 1;
    return text.substr(text.rfind('\n', end - 1) + 1);
  }

  ScratchDir dir_;
  int null_fd_ = -1;
};

TEST_F(RotationFixture, OpenCreatesPrivateFoldersAndReportsTheLength) {
  auto opened = open_log_file(logs());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->length, 0u);
  struct stat info {};
  ASSERT_EQ(::stat(logs().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_text(log_path(), "twelve bytes");
  auto reopened = open_log_file(logs());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->length, 12u);
  reopened->file.append("!");
  EXPECT_EQ(read_text(log_path()), "twelve bytes!");  // appended, never truncated

  const auto deep = dir_.path() / "a" / "b" / "logs";
  ASSERT_TRUE(open_log_file(deep).has_value());
  ASSERT_EQ(::stat((dir_.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RotationFixture, OpenFailsWhenTheFolderCannotBeMade) {
  write_text(dir_.path() / "plain", "a file where a folder should be");
  const auto opened = open_log_file(dir_.path() / "plain" / "logs");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message().empty());
}

TEST_F(RotationFixture, TheLinePastTheLimitEndsTheOldFile) {
  const std::string message(40, 'm');
  const std::uint64_t line_size = kLineOverhead + message.size();
  // A count that lands exactly on the limit does not rotate; one byte more does.
  prepare_log(kRotateAfterBytes - line_size);
  auto logger = open_logger();
  log_line(*logger, message);
  EXPECT_EQ(logger->bytes_written(), kRotateAfterBytes);
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"worker.log"}));

  log_line(*logger, "the line that tips it over");
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"worker.log", "worker.log.1"}));
  EXPECT_EQ(std::filesystem::file_size(log_path(1)), kRotateAfterBytes + kLineOverhead + 26);
  EXPECT_EQ(last_line(read_text(log_path(1))),
            "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: the line that tips it over\n");
  EXPECT_EQ(logger->bytes_written(), 0u);
  EXPECT_EQ(std::filesystem::file_size(log_path()), 0u);

  log_line(*logger, "fresh");
  EXPECT_EQ(read_text(log_path()), "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: fresh\n");
  EXPECT_EQ(logger->bytes_written(), kLineOverhead + 5);
}

TEST_F(RotationFixture, KeepsExactlyThreeOlderFiles) {
  prepare_log(kRotateAfterBytes);
  auto logger = open_logger();
  // Each generation gets one marker line that takes the count past the limit, then the file is
  // refilled to just under the limit so that the next marker rotates again.
  for (int generation = 1; generation <= 5; ++generation) {
    log_line(*logger, "generation " + std::to_string(generation));
    ASSERT_TRUE(logger->has_file());
    ASSERT_EQ(logger->bytes_written(), 0u);
    prepare_log(kRotateAfterBytes);
    logger = open_logger();
  }
  EXPECT_EQ(files_in_logs(),
            (std::set<std::string>{"worker.log", "worker.log.1", "worker.log.2", "worker.log.3"}));
  EXPECT_EQ(last_line(read_text(log_path(1))),
            "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: generation 5\n");
  EXPECT_EQ(last_line(read_text(log_path(2))),
            "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: generation 4\n");
  EXPECT_EQ(last_line(read_text(log_path(3))),
            "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: generation 3\n");
}

TEST_F(RotationFixture, FailedRenamesKeepEveryLineInTheSameFile) {
  // Non-empty folders in place of the older logs make the delete and every rename fail.
  for (int number = 1; number <= 3; ++number) {
    std::filesystem::create_directories(log_path(number) / "blocker");
  }
  prepare_log(kRotateAfterBytes + 1);
  auto logger = open_logger();
  log_line(*logger, "one");
  log_line(*logger, "two");
  EXPECT_TRUE(logger->has_file());
  // The same large file was reopened after each attempt, so every line is still in it.
  EXPECT_EQ(logger->bytes_written(), kRotateAfterBytes + 1 + 2 * (kLineOverhead + 3));
  const auto text = read_text(log_path());
  EXPECT_TRUE(
      text.ends_with("[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: one\n"
                     "[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: two\n"));

  // Once the way is clear, the next line rotates.
  for (int number = 1; number <= 3; ++number) std::filesystem::remove_all(log_path(number));
  log_line(*logger, "three");
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"worker.log", "worker.log.1"}));
  EXPECT_EQ(logger->bytes_written(), 0u);
  EXPECT_TRUE(read_text(log_path(1)).ends_with("ombrel_worker_lib: three\n"));
}

TEST_F(RotationFixture, AFailedReopenEndsFileLoggingForGood) {
  prepare_log(kRotateAfterBytes);
  auto logger = open_logger();
  // The logs folder moves away while the file is open; a plain file takes its place.
  const auto moved = dir_.path() / "moved-logs";
  std::filesystem::rename(logs(), moved);
  write_text(logs(), "not a folder");

  log_line(*logger, "last line in the file");
  EXPECT_FALSE(logger->has_file());
  log_line(*logger, "after");
  std::filesystem::remove(logs());
  log_line(*logger, "still after");
  EXPECT_FALSE(logger->has_file());
  EXPECT_FALSE(std::filesystem::exists(logs()));
  EXPECT_TRUE(read_text(moved / "worker.log").ends_with("ombrel_worker_lib: last line in the file\n"));
}

TEST_F(RotationFixture, ConcurrentWritersLandEachLineWholeInExactlyOneFile) {
  prepare_log(kRotateAfterBytes - 4000);
  auto logger = open_logger();
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < kLinesEach; ++i)
          log_line(*logger, "writer " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
  }
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"worker.log", "worker.log.1"}));
  std::multiset<std::string> seen;
  for (const auto& path : {log_path(1), log_path()}) {
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);) {
      if (is_filler(line)) continue;
      ASSERT_TRUE(line.starts_with("[2000-01-01T00:00:00.000] INFO  ombrel_worker_lib: writer ")) << line;
      seen.insert(line.substr(kLineOverhead - 1));
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      EXPECT_EQ(seen.count("writer " + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace ombrel::crashlog
