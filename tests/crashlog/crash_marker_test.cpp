/*
 * Checks the crash marker, a JSON file in the data directory that records the last crash, and the
 * text helpers that can build it in a fixed buffer. Markers are written, read back and removed in
 * scratch directories, and both the parsed fields and the raw text are examined. The fixed-buffer
 * code has to agree byte for byte with the ordinary JSON and time formatters, so those serve as
 * the reference. A change to either side of such a pair has to be made in both.
 */
#include "crashlog/crash_marker.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/json/json.hpp"
#include "crashlog/local_time.hpp"
#include "crashlog/signal_safe.hpp"
#include "support/scratch.hpp"

namespace ombrel::crashlog {
namespace {

using namespace std::chrono_literals;
inline std::string read_file(const std::filesystem::path& p) { return ombrel::testing::read_text(p); }
using TestDir = ombrel::testing::ScratchDir;
inline void write_file(const std::filesystem::path& p, const std::string& t) {
  ombrel::testing::write_text(p, t);
}

core::UtcTime at(std::chrono::nanoseconds since_epoch) { return core::UtcTime(since_epoch); }

TEST(CrashMarker, AnEngineMarkerIsRedactedAndWrittenAsThePrettyRecordInAFreshDataDirectory) {
  TestDir dir;
  // Neither of these two folders exists yet, so the write has to create both levels.
  const auto data_dir = dir / "missing" / "worker";
  write_marker(data_dir, "sidecar", "sidecar slot 2 died or stopped responding odt_secretToken1", {},
               {"Traceback (most recent call last):", "  token=\"eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl\",",
                "bad \xff byte"});

  const std::string text = read_file(data_dir / "last-crash.json");
  const auto marker = read_marker(data_dir);
  ASSERT_TRUE(marker.has_value()) << text;
  EXPECT_EQ(marker->kind, "sidecar");
  EXPECT_EQ(marker->os, "macos");
  EXPECT_EQ(marker->app_version, identity::kVersion);
  EXPECT_EQ(marker->message, "sidecar slot 2 died or stopped responding odt_[redacted]");
  EXPECT_TRUE(marker->backtrace.empty());
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD) and the file stays
  // valid JSON text. Redaction covers the stderr lines as well as the message.
  EXPECT_EQ(marker->sidecar_stderr_tail,
            (std::vector<std::string>{"Traceback (most recent call last):", "  token=\"[redacted-jwt]\",",
                                      "bad \xef\xbf\xbd byte"}));
  EXPECT_TRUE(core::parse_rfc3339(marker->when).has_value());
  EXPECT_TRUE(marker->when.ends_with("+00:00"));
  // The text is exactly the JSON writer's pretty form: no final line feed, "[]" for the empty list.
  EXPECT_EQ(text, json::write_pretty(*marker));
  EXPECT_NE(text.find("\"backtrace\": [],"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat((data_dir / "last-crash.json").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. Only the owner may read or write the marker,
  // and only the owner may enter its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST(CrashMarker, TheSerialiserMatchesTheJsonWriterForAwkwardText) {
  // The message mixes characters with short JSON escapes, control characters, DEL and multi-byte
  // UTF-8, where two JSON writers most easily differ.
  const CrashMarker marker{"2026-03-01T09:00:00.5+00:00",
                           "0.1.43",
                           "macos",
                           "panic",
                           "quote \" backslash \\ tab \t nl \n cr \r bell \x07 del \x7f é ✓",
                           {"0: ombrel-worker(+0x1a) [0x5500001a]", "1: \x01"},
                           {}};
  // The buffer has to hold the whole document, since FixedText drops what does not fit and the
  // comparison would then fail.
  char buffer[4096];
  FixedText text(buffer, sizeof buffer);
  // These are views into marker's strings, so marker has to outlive them.
  std::vector<std::string_view> lines(marker.backtrace.begin(), marker.backtrace.end());
  append_marker_json(text,
                     {marker.when, marker.app_version, marker.os, marker.kind, marker.message, lines, {}});
  EXPECT_EQ(text.view(), json::write_pretty(marker));
  EXPECT_EQ(json::read<CrashMarker>(text.view()).value(), marker);
}

TEST(CrashMarker, EachWriteReplacesTheLastMarkerWhole) {
  TestDir dir;
  // The first marker is much longer than the second, so overwriting in place without truncation
  // would leave old bytes after the new JSON.
  write_marker(dir.path(), "sidecar", "first", {}, std::vector<std::string>(50, "a long engine line"));
  write_marker(dir.path(), "panic", "second", {"0: x"}, {});
  const auto marker = read_marker(dir.path());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->message, "second");
  EXPECT_TRUE(marker->sidecar_stderr_tail.empty());
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST(CrashMarker, AnUnwritableDataDirectoryIsReportedOnStandardErrorOnly) {
  TestDir dir;
  // A regular file takes the folder's name, so the directory cannot be created whatever the user's
  // permissions.
  write_file(dir / "worker", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  write_marker(dir / "worker", "sidecar", "gone", {}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("crashlog: could not write last-crash.json: "), std::string::npos) << err;
}

TEST(CrashMarker, ReadingRefusesAnythingButTheSevenKeysWithTheirTypes) {
  // The closing brace is left off so that a case can add further keys before ending the object.
  const std::string good = R"({"when":"2026-03-01T09:00:00+00:00","app_version":"0.1.43","os":"macos",)"
                           R"("kind":"panic","message":"m","backtrace":["a"],"sidecar_stderr_tail":[])";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Unknown keys are ignored, but a repeated key, a missing key, a wrong type or a second value
  // after the object makes the whole marker unreadable.
  const Case cases[] = {
      {"all seven", good + "}", true},
      {"an unknown key besides", good + R"(,"extra":{"x":[1,2]}})", true},
      {"a key twice", good + R"(,"kind":"sidecar"})", false},
      {"a key missing", R"({"when":"w","app_version":"v","os":"o","kind":"k","message":"m","backtrace":[]})",
       false},
      {"a wrong type",
       R"({"when":"w","app_version":"v","os":"o","kind":"k","message":7,"backtrace":[],)"
       R"("sidecar_stderr_tail":[]})",
       false},
      {"an array", "[]", false},
      {"two values", good + "} {}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so no file from an earlier row can be read.
    TestDir dir;
    write_file(dir / "last-crash.json", c.text);
    EXPECT_EQ(read_marker(dir.path()).has_value(), c.readable) << c.what;
  }
  TestDir empty;
  EXPECT_FALSE(read_marker(empty.path()).has_value());
  remove_marker(empty.path());  // nothing there: silently nothing
}

TEST(CrashMarker, ANewerMarkerSurvivesTheRemovalOfTheOneThatWasSent) {
  TestDir dir;
  write_marker(dir.path(), "panic", "sent", {}, {});
  // The exact text is kept as the identity of the marker that was sent. Removal compares it with
  // the file's present content, so the newer marker, whose kind and message differ, stays in
  // place.
  const auto sent = read_marker_text(dir.path()).value();
  write_marker(dir.path(), "sidecar", "newer", {}, {});
  remove_marker_if_unchanged(dir.path(), sent);
  EXPECT_EQ(read_marker(dir.path()).value().message, "newer");
  remove_marker_if_unchanged(dir.path(), read_marker_text(dir.path()).value());
  EXPECT_FALSE(std::filesystem::exists(dir / "last-crash.json"));
}

TEST(SignalSafeText, TimesMatchTheOrdinaryFormatters) {
  const std::chrono::nanoseconds instants[] = {
      0ns,
      1'709'647'629'000'000'000ns,  // whole second
      1'709'647'629'500'000'000ns,  // .5 → three digits
      1'709'647'629'123'456'000ns,  // six digits
      1'709'647'629'123'456'789ns,  // nine digits
      951'782'400'000'000'000ns,    // 2000-02-29
      4'102'444'799'999'000'000ns,  // 2099-12-31T23:59:59.999
  };
  const date::time_zone* zone = date::locate_zone("America/New_York");
  std::vector<ZoneStretch> stretches;
  // Builds the offset table for append_local_time. It starts one second before the epoch so that
  // instant 0 falls inside the first stretch, then jumps to each stretch's end, which is the first
  // second of the next one.
  for (auto t = date::sys_seconds(std::chrono::seconds(-1)); stretches.size() < 400;) {
    const auto info = zone->get_info(t);
    stretches.push_back(
        {info.begin.time_since_epoch().count(), static_cast<std::int32_t>(info.offset.count())});
    // Stops once the table reaches past 4,102,444,799 s, the latest instant tested. At about two
    // changes a year that comes well before the cap of 400.
    if (info.end.time_since_epoch().count() > 4'200'000'000) break;
    t = info.end;
  }
  for (const auto since_epoch : instants) {
    // Division and remainder split the count correctly only because no instant is negative; a
    // negative one could give a tv_nsec below zero.
    const timespec instant{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                           static_cast<long>(since_epoch.count() % 1'000'000'000)};
    char buffer[64];
    FixedText utc(buffer, sizeof buffer);
    append_utc_rfc3339(utc, instant);
    EXPECT_EQ(utc.view(), core::format_rfc3339(at(since_epoch), core::UtcMark::NumericOffset));

    char local_buffer[64];
    FixedText local(local_buffer, sizeof local_buffer);
    append_local_time(local, instant, stretches);
    // The system clock may tick more coarsely than nanoseconds, as on macOS, so the conversion has
    // to be explicit.
    const std::chrono::system_clock::time_point point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    EXPECT_EQ(local.view(), local_time_text(point, zone)) << since_epoch.count();
  }
}

TEST(SignalSafeText, AFullBufferDropsTheRestAndSaysSo) {
  char buffer[8];
  FixedText text(buffer, sizeof buffer);
  text.append("abcdef");
  EXPECT_FALSE(text.overflowed());
  // Six of the eight bytes are in use. The opening quote and x fill the last two, and y, z and the
  // closing quote are dropped.
  text.append_json_string("xyz");
  EXPECT_TRUE(text.overflowed());
  EXPECT_EQ(text.view(), "abcdef\"x");
  // c_str needs one of the eight bytes for the terminator, so x, which view still showed, is
  // missing here.
  EXPECT_STREQ(text.c_str(), "abcdef\"");
}

TEST(SignalSafeText, AFrameNamesTheModuleThatMapsIt) {
  char buffer[512];
  FixedText text(buffer, sizeof buffer);
  // read_marker is linked into this test program, so its address belongs to that module. The
  // offset depends on the build and is not compared.
  append_frame(text, reinterpret_cast<std::uintptr_t>(&read_marker));
  EXPECT_TRUE(text.view().starts_with("test_crashlog(+0x")) << text.view();
  FixedText unmapped(buffer, sizeof buffer);
  // No module is mapped at address 16, so only the bare address in hexadecimal is left.
  append_code_location(unmapped, 16);
  EXPECT_EQ(unmapped.view(), "0x10");
}

}  // namespace
}  // namespace ombrel::crashlog
