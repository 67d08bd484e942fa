#include "crashlog/file_logger.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "crashlog/local_time.hpp"
#include "support/scratch.hpp"

namespace ombrel::crashlog {
namespace {

using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using namespace std::chrono_literals;

// 2024-03-05 14:07:09.123 UTC.
std::chrono::system_clock::time_point fixed_instant() {
  return date::sys_days{date::year{2024} / 3 / 5} + 14h + 7min + 9s + 123ms;
}

// A logger writing to worker.log in a test folder, with a file standing in for standard error.
class LoggerFixture : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::filesystem::path stderr_path() const { return dir_.path() / "stderr.txt"; }
  std::string stderr_text() const { return read_text(stderr_path()); }
  std::string log_text() const { return read_text(logs() / "worker.log"); }

  std::shared_ptr<FileLogger> make_logger(log::Level level, bool with_file = true) {
    if (stderr_fd_ < 0)
      stderr_fd_ = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(stderr_fd_, 0);
    FileLogger::Options options;
    options.max_level = level;
    options.logs_dir = logs();
    options.stderr_fd = stderr_fd_;
    options.now = [] { return fixed_instant(); };
    if (with_file) {
      auto opened = open_log_file(logs());
      EXPECT_TRUE(opened.has_value());
      if (opened) options.file = std::move(*opened);
    }
    return std::make_shared<FileLogger>(std::move(options));
  }

  void TearDown() override {
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }

  ScratchDir dir_;
  int stderr_fd_ = -1;
};

// Installs a logger behind the facade for one test and puts the earlier sink back afterwards.
class ScopedInstall {
 public:
  ScopedInstall(std::shared_ptr<log::Sink> sink, log::Level level)
      : previous_(log::installed_sink()), previous_level_(log::max_level()) {
    log::install(std::move(sink));
    log::set_max_level(level);
  }
  ~ScopedInstall() {
    log::install(previous_);
    log::set_max_level(previous_level_);
  }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  std::shared_ptr<log::Sink> previous_;
  log::Level previous_level_;
};

TEST_F(LoggerFixture, WritesTheSameLineByteForByteToBothSinks) {
  struct Case {
    log::Level level;
    std::string_view expected;
  };
  const Case cases[] = {
      {log::Level::Error, "[2024-03-05T14:07:09.123] ERROR ombrel_worker_lib::worker: pulled 3 picks\n"},
      {log::Level::Warn, "[2024-03-05T14:07:09.123] WARN  ombrel_worker_lib::worker: pulled 3 picks\n"},
      {log::Level::Info, "[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib::worker: pulled 3 picks\n"},
      {log::Level::Debug, "[2024-03-05T14:07:09.123] DEBUG ombrel_worker_lib::worker: pulled 3 picks\n"},
      {log::Level::Trace, "[2024-03-05T14:07:09.123] TRACE ombrel_worker_lib::worker: pulled 3 picks\n"},
  };
  auto logger = make_logger(log::Level::Trace);
  std::string expected;
  for (const auto& c : cases) {
    logger->write_log_line({c.level, log::target::kWorker, "pulled 3 picks"});
    expected += c.expected;
  }
  EXPECT_EQ(log_text(), expected);
  EXPECT_EQ(stderr_text(), expected);
  EXPECT_EQ(logger->bytes_written(), expected.size());
}

// A value from outside may carry a line feed: it must not start a line that looks like the logger's own.
TEST_F(LoggerFixture, ControlCharactersAreEscapedSoNoValueForgesALine) {
  struct Case {
    std::string message;
    std::string_view written;
  };
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  const Case cases[] = {
      {"box b1\n[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib::lockbox: forged",
       R"(box b1\n[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib::lockbox: forged)"},
      {"over\rwritten", R"(over\rwritten)"},
      {std::string("nul\0, escape \x1b[2J, delete \x7f", 27), R"(nul\x00, escape \x1b[2J, delete \x7f)"},
      {"tab\tstays, é stays", "tab\tstays, é stays"},
      {"reply\n" + jwt, R"(reply\n[redacted-jwt])"},  // redacted as logged, then escaped
  };
  auto logger = make_logger(log::Level::Info);
  std::string expected;
  for (const auto& c : cases) {
    logger->write_log_line({log::Level::Info, log::target::kLockbox, c.message});
    expected +=
        "[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib::lockbox: " + std::string(c.written) + "\n";
  }
  EXPECT_EQ(log_text(), expected);
  EXPECT_EQ(stderr_text(), expected);
}

TEST(LocalTime, FormatsTheInstantInTheZoneWithMilliseconds) {
  struct Case {
    const char* zone;  // nullptr: UTC
    std::chrono::system_clock::time_point instant;
    std::string_view expected;
  };
  const auto midnight = date::sys_days{date::year{2024} / 7 / 1};
  const Case cases[] = {
      {nullptr, fixed_instant(), "2024-03-05T14:07:09.123"},
      {"Europe/Paris", fixed_instant(), "2024-03-05T15:07:09.123"},
      {"Europe/Paris", midnight, "2024-07-01T02:00:00.000"},
      {"America/New_York", midnight, "2024-06-30T20:00:00.000"},
      {"Asia/Kolkata", midnight + 999'999us, "2024-07-01T05:30:00.999"},
      {nullptr, midnight - 1ms, "2024-06-30T23:59:59.999"},
  };
  for (const auto& c : cases) {
    const date::time_zone* zone = c.zone ? date::locate_zone(c.zone) : nullptr;
    EXPECT_EQ(local_time_text(c.instant, zone), c.expected) << (c.zone ? c.zone : "UTC");
  }
}

TEST(LocalTime, TakesTheZoneFromTzWhenItNamesOne) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ASSERT_NE(local_zone(), nullptr);
  EXPECT_EQ(local_zone()->name(), "Asia/Tokyo");
  ::setenv("TZ", ":Europe/Paris", 1);
  ASSERT_NE(local_zone(), nullptr);
  EXPECT_EQ(local_zone()->name(), "Europe/Paris");
  ::setenv("TZ", "Not/A_Zone", 1);
  EXPECT_NO_THROW(local_zone());  // the system's zone, or UTC
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(LevelFilter, KeychainLayerPassesOnlyAtWarnAndAbove) {
  struct Case {
    log::Level max;
    log::Level level;
    std::string_view target;
    bool passes;
  };
  const std::string_view layer = log::target::kKeychainAccess;
  const std::string sub_target = std::string(layer) + "::item";
  const std::string look_alike = std::string(layer) + "_cache";
  const Case cases[] = {
      {log::Level::Info, log::Level::Info, log::target::kApi, true},
      {log::Level::Info, log::Level::Debug, log::target::kApi, false},
      {log::Level::Trace, log::Level::Trace, log::target::kApi, true},
      {log::Level::Off, log::Level::Error, log::target::kApi, false},
      {log::Level::Error, log::Level::Warn, layer, false},
      {log::Level::Error, log::Level::Error, layer, true},
      {log::Level::Trace, log::Level::Warn, layer, true},
      {log::Level::Trace, log::Level::Info, layer, false},
      {log::Level::Trace, log::Level::Debug, sub_target, false},
      {log::Level::Trace, log::Level::Warn, sub_target, true},
      {log::Level::Trace, log::Level::Debug, look_alike, true},
      {log::Level::Trace, log::Level::Debug, log::target::kKeychain, true},  // the worker's own module
      {log::Level::Trace, log::Level::Off, log::target::kApi, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_enabled(c.max, c.level, c.target), c.passes)
        << log::level_name(c.max) << " " << log::level_name(c.level) << " " << c.target;
  }
}

TEST_F(LoggerFixture, DropsFilteredRecordsFromBothSinks) {
  auto logger = make_logger(log::Level::Warn);
  logger->write_log_line({log::Level::Info, log::target::kApi, "dropped info"});
  logger->write_log_line({log::Level::Info, log::target::kKeychainAccess, "dropped keychain info"});
  logger->write_log_line({log::Level::Warn, log::target::kApi, "kept warn"});
  EXPECT_EQ(stderr_text(), log_text());
  EXPECT_EQ(log_text(), "[2024-03-05T14:07:09.123] WARN  ombrel_worker_lib::api: kept warn\n");

  auto silent = make_logger(log::Level::Off);
  ScopedInstall installed(silent, log::Level::Off);
  log::error(log::target::kApi, "never written");
  silent->write_log_line({log::Level::Error, log::target::kApi, "never written"});
  EXPECT_EQ(log_text().find("never written"), std::string::npos);
  EXPECT_EQ(stderr_text().find("never written"), std::string::npos);
}

TEST_F(LoggerFixture, NoSecretReachesEitherSink) {
  const std::string jwt =
      "eyJhbGciOiJSUzI1NiJ9.eyJyb2xlIjoiYXV0aGVudGljYXRlZCJ9.c2lnbmF0dXJlLXdpdGgtdXJsLXNhZmUtY2hhcnM";
  const std::string device_token = "odt_9fQx2LmN7pR4sT6v";
  auto logger = make_logger(log::Level::Trace);
  ScopedInstall installed(logger, log::Level::Trace);
  log::info(log::target::kApi, "paired with token {}", device_token);
  log::info(log::target::kApi, "header X-Ombrel-Device-Token: {}", device_token);
  log::debug(log::target::kApi, "reply {{\"device_token\":\"{}\",\"access_token\":\"{}\"}}", device_token,
             jwt);
  log::warn(log::target::kApi, "Authorization=Bearer:{}", jwt);
  log::info(log::target::kApi, "bearer {}", jwt);
  log::error(log::target::kApi, "engine said\n{}", jwt);
  log::info(log::target::kApi, "tokens={},{}", device_token, device_token);
  log::info(log::target::kApi, "résumé «{}» sent", jwt);
  log::info(log::target::kApi, "kept as they are: worker.log.1 v0.1.43 abc.def.ghi eyJa+b.c.d");

  for (const auto& text : {log_text(), stderr_text()}) {
    EXPECT_EQ(text.find("9fQx2LmN7pR4sT6v"), std::string::npos) << text;
    EXPECT_EQ(text.find("eyJhbGciOiJSUzI1NiJ9"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2lnbmF0dXJl"), std::string::npos) << text;
    EXPECT_NE(text.find("paired with token odt_[redacted]\n"), std::string::npos);
    EXPECT_NE(text.find("reply {\"device_token\":\"odt_[redacted]\",\"access_token\":\"[redacted-jwt]\"}"),
              std::string::npos);
    EXPECT_NE(text.find("résumé «[redacted-jwt]» sent"), std::string::npos);
    EXPECT_NE(text.find("kept as they are: worker.log.1 v0.1.43 abc.def.ghi eyJa+b.c.d\n"),
              std::string::npos);
  }
  EXPECT_EQ(log_text(), stderr_text());
}

TEST_F(LoggerFixture, WithoutAFileLinesReachStandardErrorOnly) {
  auto logger = make_logger(log::Level::Info, /*with_file=*/false);
  logger->write_log_line({log::Level::Info, log::target::kLib, "starting"});
  EXPECT_FALSE(logger->has_file());
  EXPECT_EQ(stderr_text(), "[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib: starting\n");
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(LoggerFixture, AFailedFileWriteCountsNothingAndLoggingGoesOn) {
  ASSERT_TRUE(open_log_file(logs()).has_value());
  const int read_only = ::open((logs() / "worker.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  stderr_fd_ = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  FileLogger::Options options;
  options.logs_dir = logs();
  options.stderr_fd = stderr_fd_;
  options.now = [] { return fixed_instant(); };
  options.file = OpenedLog{LogFile(read_only), 100};
  FileLogger logger(std::move(options));
  logger.write_log_line({log::Level::Info, log::target::kLib, "first"});
  logger.write_log_line({log::Level::Info, log::target::kLib, "second"});
  EXPECT_EQ(logger.bytes_written(), 100u);
  EXPECT_TRUE(logger.has_file());
  EXPECT_EQ(stderr_text(),
            "[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib: first\n"
            "[2024-03-05T14:07:09.123] INFO  ombrel_worker_lib: second\n");
}

}  // namespace
}  // namespace ombrel::crashlog
