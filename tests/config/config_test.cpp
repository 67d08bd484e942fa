#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/builtins.hpp"
#include "config/state_file.hpp"
#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScratchDir;

const std::filesystem::path kFixtures =
    std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "config/fixtures/config";

// Loads a fixture as config.json of a fresh data directory.
Config load_fixture(const std::string& name, ScratchDir& scratch) {
  std::filesystem::copy_file(kFixtures / name, scratch / "config.json");
  return load(scratch.path());
}

core::UtcTime utc(std::int64_t unix_seconds, std::chrono::nanoseconds fraction = {}) {
  return core::UtcTime(std::chrono::seconds(unix_seconds)) + fraction;
}

TEST(ConfigLoad, MissingOrUnreadableFilesGiveTheDefaultsSilently) {
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  ScratchDir scratch;
  log::ScopedCapture capture;
  EXPECT_EQ(load(scratch.path()), defaults());
  EXPECT_FALSE(std::filesystem::exists(scratch / "config.json"));

  std::filesystem::create_directory(scratch / "config.json");  // a folder can't be read as text
  EXPECT_EQ(load(scratch.path()), defaults());
  std::filesystem::remove(scratch / "config.json");

  EXPECT_EQ(load_fixture("not_utf8.json", scratch), defaults());
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(ConfigLoad, TheDefaults) {
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  const Config config = defaults();
  EXPECT_EQ(config.api_base, kBuiltinApiBase);
  EXPECT_EQ(config.api_base.size(), 40u);
  EXPECT_TRUE(config.api_base.starts_with("https://"));
  EXPECT_EQ(config.anon_key, std::string(kBuiltinAnonKey));
  EXPECT_EQ(config.anon_key->size(), 46u);
  EXPECT_TRUE(config.keep_awake);
  EXPECT_EQ(config.pace_per_hour, 12u);
  EXPECT_FALSE(config.pace_chosen_here);
  EXPECT_EQ(config.max_holds, 2u);
  EXPECT_EQ(config.device_id, std::nullopt);
  EXPECT_EQ(config.panel_position, std::nullopt);
  EXPECT_EQ(config.update_snoozed, std::nullopt);
}

TEST(ConfigLoad, AFileThatDoesNotParseGivesEveryDefaultWithOneWarning) {
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"pace_negative.json", "invalid value: integer `-1`, expected u32"},
      {"pace_fraction.json", "invalid type: floating point `1.5`, expected u32"},
      {"pace_string.json", "invalid type: string \"12\", expected u32"},
      {"pace_too_big.json", "expected u32"},
      {"position_one_number.json", "invalid length 1"},
      {"position_three_numbers.json", ""},
      {"position_out_of_range.json", "expected i32"},
      {"api_base_twice.json", "duplicate field `api_base`"},
      {"keep_awake_null.json", "invalid type: null, expected a boolean"},
      {"snooze_one_value.json", "invalid length 1"},
      {"snooze_bad_time.json", "tomorrow"},
      {"trailing_value.json", "trailing characters"},
      {"truncated.json", ""},
      {"empty.json", ""},
      {"array_too_long.json", ""},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    log::ScopedCapture capture;
    // The pairing identifiers of the damaged file do not survive either.
    EXPECT_EQ(load_fixture(c.file, scratch), defaults()) << c.file;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << c.file;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "ombrel_worker_lib::config");
    EXPECT_TRUE(records[0].message.starts_with("config unreadable, falling back to defaults: ")) << c.file;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << c.file << ": " << records[0].message;
    EXPECT_NE(records[0].message.find(" at line "), std::string::npos)
        << c.file << ": " << records[0].message;
  }
}

TEST(ConfigLoad, ReadsWhatIsThereAndDefaultsTheRest) {
  ScopedEnv key(kAnonKeyVariable, "env-key");
  ScratchDir scratch;
  {
    const auto config = load_fixture("keep_awake_only.json", scratch);
    Config expected = defaults();
    expected.keep_awake = false;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(config.anon_key, "env-key");
  }
  {
    ScratchDir other;
    const auto config = load_fixture("anon_key_null.json", other);
    EXPECT_EQ(config.anon_key, std::nullopt);
    EXPECT_EQ(config.device_id, "dev-1");
  }
  {
    ScratchDir other;
    const auto config = load_fixture("unknown_keys.json", other);
    EXPECT_EQ(config.pace_per_hour, 20u);
  }
  {
    ScratchDir other;
    const auto config = load_fixture("position_negative.json", other);
    EXPECT_EQ(config.panel_position, (PanelPosition{-40, 25}));
    EXPECT_EQ(config.max_holds, 18'446'744'073'709'551'615u);
  }
  {
    ScratchDir other;
    const auto config = load_fixture("snooze_with_offset.json", other);
    ASSERT_TRUE(config.update_snoozed);
    EXPECT_EQ(config.update_snoozed->version, "1.2.3");
    EXPECT_EQ(config.update_snoozed->until, utc(1'748'772'000, 500ms));  // 2025-06-01T10:00:00.5Z
  }
  {
    ScratchDir other;
    const auto config = load_fixture("array_form.json", other);
    EXPECT_EQ(config.api_base, "https://a.example");
    EXPECT_EQ(config.anon_key, std::nullopt);
    EXPECT_FALSE(config.keep_awake);
    EXPECT_EQ(config.pace_per_hour, 6u);
    EXPECT_EQ(config.max_holds, 2u);
  }
}

TEST(ConfigLoad, TheKeyFromTheEnvironmentIsTakenExactly) {
  ScratchDir scratch;
  {
    ScopedEnv key(kAnonKeyVariable, "");
    EXPECT_EQ(load(scratch.path()).anon_key, "");
  }
  {
    ScopedEnv key(kAnonKeyVariable, std::nullopt);
    EXPECT_EQ(load(scratch.path()).anon_key, std::string(kBuiltinAnonKey));
  }
}

Config full_config() {
  Config config;
  config.api_base = "https://a.example";
  config.anon_key = std::nullopt;
  config.keep_awake = false;
  config.pace_per_hour = 20;
  config.pace_chosen_here = true;
  config.max_holds = 3;
  config.device_id = "dev-\"1\"";
  config.account_id = "acc-\xC3\xA9";
  config.onboarding_seen = true;
  config.panel_position = PanelPosition{-40, 25};
  config.update_snoozed = UpdateSnooze{"1.2.3", utc(1'748'772'000, 500ms)};
  return config;
}

TEST(ConfigSave, WritesTheExactPrettyLayoutAndReadsItBack) {
  ScratchDir scratch;
  const auto dir = scratch / "not/yet/made";
  save(full_config(), dir);
  EXPECT_EQ(read_text(dir / "config.json"), read_text(kFixtures / "saved_full.json"));
  EXPECT_EQ(load(dir), full_config());
}

TEST(ConfigSave, OnceSavedTheEnvironmentNoLongerChangesTheKey) {
  ScratchDir scratch;
  {
    ScopedEnv key(kAnonKeyVariable, "first");
    save(load(scratch.path()), scratch.path());
  }
  ScopedEnv key(kAnonKeyVariable, "second");
  EXPECT_EQ(load(scratch.path()).anon_key, "first");
}

TEST(ConfigSave, AFailedWriteLogsAndKeepsThePreviousFile) {
  ScratchDir scratch;
  save(full_config(), scratch.path());
  std::filesystem::create_directory(temp_path_for(scratch / "config.json"));
  log::ScopedCapture capture;
  save(defaults(), scratch.path());
  EXPECT_TRUE(capture.sink().contains("could not write config: "));
  EXPECT_EQ(load(scratch.path()), full_config());
}

TEST(ConfigSave, AnInterruptedWriteLeavesTheSettingsReadable) {
  ScratchDir scratch;
  save(full_config(), scratch.path());
  WriteSteps interrupted;
  interrupted.replace = [](const auto&, const auto&) { return std::make_error_code(std::errc::io_error); };
  ASSERT_FALSE(write_file_atomic(scratch / "config.json", serialise(defaults()), interrupted));
  log::ScopedCapture capture;
  EXPECT_EQ(load(scratch.path()), full_config());
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace ombrel::config
