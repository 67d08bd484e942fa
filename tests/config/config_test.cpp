/*
 * Tests how the settings are loaded from config.json in a data directory and saved back to it.
 * Loading always yields a usable Config: a field missing from the file takes its default, and a
 * file that cannot be used gives all defaults, with or without a warning depending on the cause.
 * Saving creates the directory if needed, moves a damaged file aside and leaves the old file in
 * place when the write fails. The default key depends on an environment variable, so tests that
 * compare against defaults() mostly pin that variable first.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/builtins.hpp"
#include "core/files/files.hpp"
#include "core/log/capture_sink.hpp"
#include "support/permissions.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScratchDir;

// Built from the source directory given at compile time, so the tests find the files from any
// working directory.
const std::filesystem::path kFixtures =
    std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "config/fixtures/config";

// Loads a fixture as config.json of a fresh data directory.
Config load_fixture(const std::string& name, ScratchDir& scratch) {
  // copy_file throws if the target exists, so the scratch directory must not hold a config.json
  // yet. That is why the tests below use a new ScratchDir for each fixture.
  std::filesystem::copy_file(kFixtures / name, scratch / "config.json");
  return load(scratch.path());
}

// Takes whole seconds since 1970 plus an optional fraction, so expected times can be exact below
// the second.
core::UtcTime utc(std::int64_t unix_seconds, std::chrono::nanoseconds fraction = {}) {
  return core::UtcTime(std::chrono::seconds(unix_seconds)) + fraction;
}

TEST(ConfigLoad, MissingOrNonTextFilesGiveTheDefaultsSilently) {
  // Unset for the whole test, so a key in the developer's own environment cannot change the
  // defaults.
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  ScratchDir scratch;
  log::ScopedCapture capture;
  EXPECT_EQ(load(scratch.path()), defaults());
  // Loading must not write: the first run leaves the directory as it was.
  EXPECT_FALSE(std::filesystem::exists(scratch / "config.json"));

  EXPECT_EQ(load_fixture("not_utf8.json", scratch), defaults());
  EXPECT_TRUE(capture.sink().records().empty());
}

// Unlike a missing file, this one exists and may hold settings, so falling back to the defaults
// has to be visible in the log.
TEST(ConfigLoad, AFileThatIsThereButCannotBeReadGivesTheDefaultsWithAWarning) {
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  ScratchDir scratch;
  std::filesystem::create_directory(scratch / "config.json");  // a folder can't be read as text
  log::ScopedCapture capture;
  EXPECT_EQ(load(scratch.path()), defaults());
  EXPECT_EQ(capture.sink().messages(log::Level::Warn),
            std::vector<std::string>{"config.json could not be read, using the defaults: Is a directory"});
}

TEST(ConfigLoad, TheDefaults) {
  ScopedEnv key(kAnonKeyVariable, std::nullopt);
  const Config config = defaults();
  EXPECT_EQ(config.api_base, kBuiltinApiBase);
  // The lengths catch a built-in value that was cut or changed, which comparing the constant with
  // itself would miss.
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
  // One bad field costs the whole file: nothing is kept from the fields that did parse. The reason
  // is a part of the message to look for, not all of it.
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
    // Exactly one record, and the checks below index it, so the test has to stop here if it is
    // missing.
    ASSERT_EQ(records.size(), 1u) << c.file;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "ombrel_worker_lib::config");
    EXPECT_TRUE(records[0].message.starts_with("config unreadable, falling back to defaults: ")) << c.file;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << c.file << ": " << records[0].message;
    // The message also has to say where in the file the parser stopped.
    EXPECT_NE(records[0].message.find(" at line "), std::string::npos)
        << c.file << ": " << records[0].message;
  }
}

TEST(ConfigLoad, ReadsWhatIsThereAndDefaultsTheRest) {
  // A key in the environment becomes part of the defaults, so the cases below can tell a key that
  // is missing from the file from one that is there as null.
  ScopedEnv key(kAnonKeyVariable, "env-key");
  ScratchDir scratch;
  {
    const auto config = load_fixture("keep_awake_only.json", scratch);
    // Starting from the defaults and changing one field proves that the other fields were left
    // alone.
    Config expected = defaults();
    expected.keep_awake = false;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(config.anon_key, "env-key");
  }
  {
    ScratchDir other;
    const auto config = load_fixture("anon_key_null.json", other);
    // An explicit null is a value of its own: it wins over env-key, where a missing field would
    // have taken it.
    EXPECT_EQ(config.anon_key, std::nullopt);
    EXPECT_EQ(config.device_id, "dev-1");
  }
  {
    ScratchDir other;
    const auto config = load_fixture("unknown_keys.json", other);
    // Keys the program does not know are skipped and do not make the file count as damaged.
    EXPECT_EQ(config.pace_per_hour, 20u);
  }
  {
    ScratchDir other;
    const auto config = load_fixture("position_negative.json", other);
    EXPECT_EQ(config.panel_position, (PanelPosition{-40, 25}));
    // This is 2^64 - 1, the largest unsigned 64-bit value, so the limit is read without overflow
    // or clamping.
    EXPECT_EQ(config.max_holds, 18'446'744'073'709'551'615u);
  }
  {
    ScratchDir other;
    const auto config = load_fixture("snooze_with_offset.json", other);
    ASSERT_TRUE(config.update_snoozed);
    EXPECT_EQ(config.update_snoozed->version, "1.2.3");
    // The time is compared as an instant in UTC, with its half second kept.
    EXPECT_EQ(config.update_snoozed->until, utc(1'748'772'000, 500ms));  // 2025-06-01T10:00:00.5Z
  }
  {
    ScratchDir other;
    // The same settings are accepted as an array, where the position of a value decides its field.
    const auto config = load_fixture("array_form.json", other);
    EXPECT_EQ(config.api_base, "https://a.example");
    EXPECT_EQ(config.anon_key, std::nullopt);
    EXPECT_FALSE(config.keep_awake);
    EXPECT_EQ(config.pace_per_hour, 6u);
    EXPECT_EQ(config.max_holds, 2u);
  }
}

// Whatever the variable holds becomes the key unchanged. When the variable is unset, the built-in
// key is used.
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

// The values differ from the defaults checked above, so a field lost in saving or loading shows up
// as a difference.
Config full_config() {
  Config config;
  config.api_base = "https://a.example";
  // A null key has to be written out as null; if it were left out, loading would fill in the
  // default key.
  config.anon_key = std::nullopt;
  config.keep_awake = false;
  config.pace_per_hour = 20;
  config.pace_chosen_here = true;
  config.max_holds = 3;
  // The quotes need escaping in JSON, and the two bytes in the account below are one UTF-8 letter,
  // so both kinds of text go through the round trip.
  config.device_id = "dev-\"1\"";
  config.account_id = "acc-\xC3\xA9";
  config.onboarding_seen = true;
  config.panel_position = PanelPosition{-40, 25};
  config.update_snoozed = UpdateSnooze{"1.2.3", utc(1'748'772'000, 500ms)};
  return config;
}

TEST(ConfigSave, WritesTheExactPrettyLayoutAndReadsItBack) {
  ScratchDir scratch;
  // None of these folders exist, so save() has to create the whole path.
  const auto dir = scratch / "not/yet/made";
  save(full_config(), dir);
  // Compares the text itself, so a change in field order, indentation or number format fails even
  // if it would still load.
  EXPECT_EQ(read_text(dir / "config.json"), read_text(kFixtures / "saved_full.json"));
  EXPECT_EQ(load(dir), full_config());
}

TEST(ConfigSave, OnceSavedTheEnvironmentNoLongerChangesTheKey) {
  ScratchDir scratch;
  {
    ScopedEnv key(kAnonKeyVariable, "first");
    // load() takes the key from the environment and save() writes it to the file. From then on the
    // field is present, and the file wins over the variable.
    save(load(scratch.path()), scratch.path());
  }
  ScopedEnv key(kAnonKeyVariable, "second");
  EXPECT_EQ(load(scratch.path()).anon_key, "first");
}

TEST(ConfigSave, AFailedWriteLogsAndKeepsThePreviousFile) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    const char* line;
  };
  // Mode 0555 forbids creating or replacing anything in the folder. In the second case the folder
  // is writable, so replacing the file would succeed whatever its own mode; save() has to notice
  // by itself that it cannot read the old one.
  const Case cases[] = {
      {"read-only data directory", 0555, 0644, "could not write config: Permission denied"},
      // Start-up read the defaults from it; saving those would wipe the pairing and every setting.
      {"file that cannot be read", 0777, 0000,
       "could not write config: the file there could not be read (Permission denied), so it was left as it "
       "is"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    save(full_config(), scratch.path());
    // Read before the modes change, as the second case makes the file unreadable.
    const auto saved = read_text(scratch / "config.json");
    ::chmod((scratch / "config.json").c_str(), c.file_mode);
    ::chmod(scratch.path().c_str(), c.folder_mode);
    // Permission bits do not stop root, so the save runs where they do apply. The result comes
    // back as a value and is checked out here.
    const auto outcome = testing::run_bound_by_permissions([&] {
      log::ScopedCapture capture;
      save(defaults(), scratch.path());
      const auto warnings = capture.sink().messages(log::Level::Warn);
      // Returning the count when it is not one lets the single comparison below check both the
      // number of warnings and the text.
      return warnings.size() == 1 ? warnings[0] : fmt::format("{} warnings", warnings.size());
    });
    if (!outcome) GTEST_SKIP() << "user namespaces are not available";
    ::chmod(scratch.path().c_str(), 0700);
    ::chmod((scratch / "config.json").c_str(), 0600);
    EXPECT_EQ(*outcome, c.line) << c.name;
    EXPECT_EQ(read_text(scratch / "config.json"), saved) << c.name;
    // The settings file is the one entry left, so the failed write did not leave a temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1) << c.name;
  }
}

TEST(ConfigSave, ADamagedFileIsKeptAsideBeforeTheSettingsAreWritten) {
  ScratchDir scratch;
  log::ScopedCapture capture;
  EXPECT_EQ(load_fixture("api_base_twice.json", scratch), defaults());
  // The damaged file is moved aside by the save, not by the load before it, so its content is
  // still there to recover after the new settings are written.
  save(full_config(), scratch.path());
  EXPECT_EQ(load(scratch.path()), full_config());
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    // Collects everything but the settings file, so a stray temporary file would also break the
    // count below.
    if (entry.path().filename() != "config.json") kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("config.json.damaged-")) << kept[0];
  EXPECT_EQ(read_text(kept[0]), read_text(kFixtures / "api_base_twice.json"));
  const auto warnings = capture.sink().messages(log::Level::Warn);
  // One warning comes from the first load and one from the save. The load after the save adds
  // none, as the new file is sound.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("config unreadable, falling back to defaults: "));
  EXPECT_EQ(warnings[1],
            "config.json was damaged; kept it as " + kept[0].filename().string() + " and starting a new one");
}

TEST(ConfigSave, AnInterruptedWriteLeavesTheSettingsReadable) {
  ScratchDir scratch;
  save(full_config(), scratch.path());
  core::WriteSteps interrupted;
  // Makes just the replacing step fail, which stands for a write broken off after the new content
  // was prepared but before it took the place of the old file.
  interrupted.replace = [](const auto&, const auto&) { return std::make_error_code(std::errc::io_error); };
  ASSERT_FALSE(core::write_file_atomic(scratch / "config.json", serialise(defaults()), interrupted));
  log::ScopedCapture capture;
  EXPECT_EQ(load(scratch.path()), full_config());
  // No warning either: the old file is whole, not merely good enough to fall back from.
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace ombrel::config
