/*
 * Holds the JSON form of picks, resume renditions and cached holds to exact texts, in both
 * directions. Reading accepts an object with keys in any order or an array with values by
 * position, fills in defaults and names what is wrong; writing puts out every key in a fixed
 * order. Three rendition keys, on_this_device, sync_state and used_for_applications, are derived:
 * they are written but ignored on reading, so a round trip gives back an equal value only while
 * they hold their defaults.
 */
#include "records/pick.hpp"

#include <gtest/gtest.h>

#include "core/json/outcome.hpp"
#include "records/cached_hold.hpp"
#include "records/pick_json.hpp"
#include "support/scratch.hpp"

namespace ombrel::records {
namespace {

std::string fixture(const std::string& name) { return testing::fixture("records/fixtures/" + name); }

// The three derived fields stay at their defaults, which is what a rendition looks like after
// reading.
ResumeRendition rendition(std::string id, std::string name, std::int64_t version, std::string sha256,
                          std::string format, bool chosen) {
  ResumeRendition r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.version = version;
  r.sha256 = std::move(sha256);
  r.format = std::move(format);
  r.chosen = chosen;
  return r;
}

// Only pick_id and job have to be there. An absent mode reads as \"fill\", which is not a handoff.
TEST(PullPick, AbsentKeysTakeTheirDefaults) {
  const auto pick = read_pull_pick(fixture("pick_minimal.json"));
  ASSERT_TRUE(pick) << pick.error().text();
  EXPECT_EQ(pick->pick_id, "p-1");
  EXPECT_EQ(pick->job, (PullJob{"Acme", "Engineer", "https://acme.example/jobs/1", "workday"}));
  EXPECT_TRUE(pick->approved_texts.empty());
  EXPECT_TRUE(pick->link_bank.empty());
  EXPECT_TRUE(pick->identity.empty());
  EXPECT_TRUE(pick->bank_by_key.empty());
  EXPECT_EQ(pick->record_version, 0);
  EXPECT_TRUE(pick->resume_renditions.empty());
  EXPECT_FALSE(pick->auto_mode);
  EXPECT_EQ(pick->mode, "fill");
  EXPECT_FALSE(pick->is_handoff());
}

TEST(PullPick, ReadsEveryKeyInAnyOrderAndSkipsUnknownOnes) {
  const auto pick = read_pull_pick(fixture("pick_full.json"));
  ASSERT_TRUE(pick) << pick.error().text();
  EXPECT_TRUE(pick->is_handoff());
  EXPECT_EQ(pick->job.ats, "greenhouse");
  EXPECT_EQ(pick->approved_texts, (std::vector<std::string>{"I like it", "Yes"}));
  EXPECT_EQ(pick->identity.at("first_name"), "Ada");
  EXPECT_EQ(pick->bank_by_key.at("visa"), "no");
  EXPECT_EQ(pick->record_version, -3);
  EXPECT_TRUE(pick->auto_mode);
  ASSERT_EQ(pick->resume_renditions.size(), 2u);
  // The derived keys are never read, whatever the input says.
  const auto& first = pick->resume_renditions[0];
  EXPECT_EQ(first.format, "");
  EXPECT_FALSE(first.chosen);
  EXPECT_FALSE(first.on_this_device);
  EXPECT_EQ(first.sync_state, "");
  // Comparing the whole rendition also proves that its derived fields were left at their defaults.
  EXPECT_FALSE(first.used_for_applications);
  // The array form holds the six read keys in order.
  EXPECT_EQ(pick->resume_renditions[1], rendition("r-2", "cv.docx", 1, "cd", "docx", true));
}

// Values in an array go by position, so only keys at the end can be left out; here the mode is
// absent and falls back to \"fill\".
TEST(PullPick, ArrayFormLeavesOutTrailingDefaults) {
  const auto pick = read_pull_pick(fixture("pick_array_form.json"));
  ASSERT_TRUE(pick) << pick.error().text();
  EXPECT_EQ(pick->job.company, "Gamma");
  EXPECT_EQ(pick->approved_texts, std::vector<std::string>{"t"});
  EXPECT_EQ(pick->mode, "fill");
}

TEST(PullPick, RefusalsNameWhatFailed) {
  struct Case {
    const char* file;
    const char* message;
  };
  // A default stands in for an absent key, not for a wrong value: a null record_version is
  // refused, while leaving the key out gives 0. The short array fails because its one value leaves
  // no job.
  const Case cases[] = {
      {"pick_without_pick_id.json", "missing field `pick_id`"},
      {"pick_without_job.json", "missing field `job`"},
      {"job_without_ats.json", "missing field `ats`"},
      {"record_version_null.json", "invalid type: null, expected i64"},
      {"identity_number.json", "invalid type: integer `30`, expected a string"},
      {"pick_id_twice.json", "duplicate field `pick_id`"},
      {"pick_array_too_short.json", "invalid length 1, expected struct PullPick with 10 elements"},
      {"pick_as_string.json", "invalid type: string \"p-5\", expected struct PullPick"},
      {"rendition_without_version.json", "missing field `version`"},
  };
  for (const auto& c : cases) {
    const auto pick = read_pull_pick(fixture(c.file));
    ASSERT_FALSE(pick) << c.file;
    // Only the message is compared here; the next test covers the position.
    EXPECT_EQ(pick.error().message, c.message) << c.file;
  }
}

TEST(PullPick, RefusalsSayWhere) {
  constexpr std::string_view kJob = R"({"company":"Acme","title":"Dev","url":"https://x","ats":"workday"})";
  // The fixed start takes up 89 columns, so the columns expected below can be counted from there:
  // the key record_version fills 90 to 105, the colon is 106 and null ends at 110.
  const auto pick = [&](std::string_view extra) {
    return R"({"pick_id":"p1","job":)" + std::string(kJob) + "," + std::string(extra) + "}";
  };
  const std::string inputs[] = {
      R"({"pick_id":"p1"})",
      pick(R"("record_version":null)"),
      pick(R"("mode":null)"),
      pick(R"("resume_renditions":[{"id":"r","name":"cv.pdf","version":1}])"),
  };
  // A wrong value is reported at its last character, but a missing key shows only at the closing
  // brace and is reported one column before it. The first input has its brace at column 16 and so
  // gives 15.
  const std::string_view expected[] = {
      "missing field `job` at line 1 column 15",
      "invalid type: null, expected i64 at line 1 column 110",
      "invalid type: null, expected a string at line 1 column 100",
      "missing field `sha256` at line 1 column 147",
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i)
    EXPECT_EQ(json::testing::outcome<PullPick>(inputs[i]), expected[i]) << inputs[i];
}

TEST(ResumeRendition, ArrayFormHoldsTheSixReadKeys) {
  using json::testing::outcome;
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3,"ab","pdf",true])"), "accepted");
  // The six read keys fill the array, so a seventh value is refused where it begins, at column 33.
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3,"ab","pdf",true,false])"),
            "trailing characters at line 1 column 33");
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3])"),
            "invalid length 3, expected struct ResumeRendition with 6 elements at line 1 column 15");
}

TEST(CachedHold, HoldsOneRequiredPick) {
  using json::testing::outcome;
  EXPECT_EQ(outcome<CachedHold>(R"({"pick":{"pick_id":"p","job":["A","T","U","ats"]}})"), "accepted");
  EXPECT_EQ(outcome<CachedHold>("{}"), "missing field `pick` at line 1 column 1");
  EXPECT_EQ(outcome<CachedHold>("[]"),
            "invalid length 0, expected struct CachedHold with 1 element at line 1 column 1");
  CachedHold hold;
  hold.pick.pick_id = "p";
  // Only the start is compared, enough to show that the pick sits under its key and that an unset
  // job is still written, with empty texts.
  EXPECT_TRUE(json::write(hold).starts_with(R"({"pick":{"pick_id":"p","job":{"company":"",)"));
}

TEST(PullPick, WritesEveryKeyInDeclaredOrderAndReadsBack) {
  PullPick pick;
  pick.pick_id = "p-9";
  pick.job = {"Acme \"Co\"", "Engineer", "https://a.example", "workday"};
  // Given as z then a, but written as a then z: the entries come out sorted by key, so the text
  // does not depend on the order in which they were added.
  pick.identity = {{"z", "last"}, {"a", "first"}};
  pick.resume_renditions.push_back(rendition("r", "cv.pdf", 4, "ff", "", false));
  const auto text = write_pull_pick(pick);
  EXPECT_EQ(
      text,
      R"({"pick_id":"p-9","job":{"company":"Acme \"Co\"","title":"Engineer","url":"https://a.example",)"
      R"("ats":"workday"},"approved_texts":[],"link_bank":[],"identity":{"a":"first","z":"last"},)"
      R"("bank_by_key":{},"record_version":0,"resume_renditions":[{"id":"r","name":"cv.pdf","version":4,)"
      R"("sha256":"ff","format":"","on_this_device":false,"sync_state":"","used_for_applications":false,)"
      R"("chosen":false}],"auto_mode":false,"mode":"fill"})");
  // Equality holds because the rendition above leaves its derived fields at their defaults; values
  // set there would be lost on reading.
  EXPECT_EQ(read_pull_pick(text).value(), pick);
}

TEST(ResumeKit, WrittenRowsCarryNineKeysAndReadBackWithoutTheDerivedOnes) {
  std::vector<ResumeRendition> kit{rendition("r-1", "cv.pdf", 1, "aa", "pdf", true)};
  // All three derived fields are moved away from their defaults, so the checks after reading can
  // show that they were dropped while chosen, which is a read key, survives.
  kit[0].on_this_device = true;
  kit[0].sync_state = "synced";
  kit[0].used_for_applications = true;
  const auto text = write_resume_kit(kit);
  EXPECT_EQ(text,
            R"([{"id":"r-1","name":"cv.pdf","version":1,"sha256":"aa","format":"pdf","on_this_device":true,)"
            R"("sync_state":"synced","used_for_applications":true,"chosen":true}])");
  const auto back = read_resume_kit(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_FALSE((*back)[0].on_this_device);
  EXPECT_EQ((*back)[0].sync_state, "");
  EXPECT_FALSE((*back)[0].used_for_applications);
  EXPECT_TRUE((*back)[0].chosen);
  // An empty kit is still a list, and anything but a list is refused on reading, even an empty
  // object.
  EXPECT_EQ(write_resume_kit({}), "[]");
  EXPECT_FALSE(read_resume_kit("{}"));
}

}  // namespace
}  // namespace ombrel::records
