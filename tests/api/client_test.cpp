// ApiError's texts, the failure line, the back-off delay, storage links and idempotency keys.
#include "api/client.hpp"

#include <gtest/gtest.h>

#include <set>

#include "api/api_error.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::api {
namespace {

using namespace std::chrono_literals;

TEST(ApiErrorText, DisplayCodeAndDebugTexts) {
  struct Case {
    ApiError error;
    std::string display;
    std::string code;
    std::string debug;
  };
  // The quotes inside the third message must come out escaped in the debug text, and an absent
  // message prints as None. Malformed has no code of its own and reports E_INTERNAL.
  const Case cases[] = {
      {ApiError::unreachable(), "unreachable", "E_UNREACHABLE", "Unreachable"},
      {ApiError::malformed(), "malformed response", "E_INTERNAL", "Malformed"},
      {ApiError::coded("E_HOLD_CLOSED", 409, "closed \"now\""), "E_HOLD_CLOSED", "E_HOLD_CLOSED",
       R"(Coded { code: "E_HOLD_CLOSED", status: 409, message: Some("closed \"now\"") })"},
      {ApiError::coded("E_DEVICE_TOKEN_INVALID", 401), "E_DEVICE_TOKEN_INVALID", "E_DEVICE_TOKEN_INVALID",
       R"(Coded { code: "E_DEVICE_TOKEN_INVALID", status: 401, message: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.code_text(), c.code);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ApiErrorText, OnlyTransportFailuresTooManyRequestsAndServerErrorsAreRetryable) {
  EXPECT_TRUE(ApiError::unreachable().is_retryable());
  EXPECT_FALSE(ApiError::malformed().is_retryable());
  for (std::uint16_t status : {429, 500, 502, 503, 599})
    EXPECT_TRUE(ApiError::coded("E", status).is_retryable());
  // 428 and 430 sit on either side of 429, so a range check around it would fail here.
  for (std::uint16_t status : {400, 401, 403, 404, 409, 428, 430, 302}) {
    EXPECT_FALSE(ApiError::coded("E", status).is_retryable()) << status;
  }
}

TEST(FailureLine, JoinsNameStatusCodeMessageAndStringDetail) {
  std::string long_detail;
  // Each ü takes two bytes in UTF-8, so the detail is 250 characters but 500 bytes. The expected
  // line keeps 400 bytes, which is 200 characters: the limit counts characters, not bytes.
  for (int i = 0; i < 250; ++i) long_detail += "ü";
  struct Case {
    std::optional<std::string> message;
    std::optional<nlohmann::json> detail;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "worker-hold/refill: 409 C"},
      {"M", std::nullopt, "worker-hold/refill: 409 C — M"},
      {"M", nlohmann::json("D"), "worker-hold/refill: 409 C — M (D)"},
      {std::nullopt, nlohmann::json("D"), "worker-hold/refill: 409 C (D)"},
      {"M", nlohmann::json::object({{"a", 1}}), "worker-hold/refill: 409 C — M"},
      {"M", nlohmann::json(42), "worker-hold/refill: 409 C — M"},
      {std::nullopt, nlohmann::json(long_detail),
       "worker-hold/refill: 409 C (" + long_detail.substr(0, 400) + ")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_log_line("worker-hold/refill", 409, "C", c.message, c.detail), c.line);
}

TEST(CutChars, KeepsWholeCharactersWhateverTheirLength) {
  EXPECT_EQ(cut_chars("abc", 2), "ab");
  EXPECT_EQ(cut_chars("abc", 5), "abc");
  // Five characters here are 2 + 2 + 3 + 3 + 4 = 14 bytes, so the cut must step by whole UTF-8
  // sequences of differing length.
  EXPECT_EQ(cut_chars("éé€€😀😀", 5), "éé€€😀");
  EXPECT_EQ(cut_chars("", 5), "");
  // The lead byte F0 announces four bytes but only two are left, so a step that trusts it would
  // run past the end.
  EXPECT_EQ(cut_chars("a\xF0\x9F", 2), "a\xF0\x9F") << "a cut-off sequence at the end stays within the text";
}

TEST(Backoff, CapsDoubleFromOneSecondToAMinute) {
  // The cap is 1000 ms doubled per attempt: attempt 5 gives 32000, while attempt 6 would give
  // 64000 and is held at 60000. Attempts 40 and 4,000,000,000 catch arithmetic that overflows
  // before the limit applies.
  const std::pair<std::uint32_t, std::chrono::milliseconds> caps[] = {
      {0, 1000ms},  {1, 2000ms},  {4, 16000ms},  {5, 32000ms},
      {6, 60000ms}, {7, 60000ms}, {40, 60000ms}, {4'000'000'000u, 60000ms}};
  for (const auto& [attempt, cap] : caps) {
    EXPECT_EQ(backoff_cap(attempt), cap) << attempt;
    // The draw receives the cap in milliseconds and picks the delay. A draw of cap + 5 must be
    // brought back down to the cap.
    EXPECT_EQ(backoff_delay(attempt, [](std::uint64_t c) { return c; }), cap) << attempt;
    EXPECT_EQ(backoff_delay(attempt, [](std::uint64_t) { return 0; }), 0ms) << attempt;
    EXPECT_EQ(backoff_delay(attempt, [](std::uint64_t c) { return c + 5; }), cap)
        << "a draw never exceeds the cap";
  }
}

TEST(Backoff, TheSystemDrawReachesBothEndsAndStaysWithin) {
  const auto draw = system_jitter();
  std::set<std::uint64_t> seen;
  // The bound is inclusive, so draw(2) can give 0, 1 or 2. The loop ends once all three were seen;
  // for an even draw, 2000 tries make missing one practically impossible.
  for (int i = 0; i < 2000 && seen.size() < 3; ++i) {
    const auto value = draw(2);
    ASSERT_LE(value, 2u);
    seen.insert(value);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
  for (int i = 0; i < 200; ++i) {
    EXPECT_LE(backoff_delay(0), 1000ms);
    EXPECT_LE(backoff_delay(40), 60000ms);
  }
}

TEST(StorageUrl, AlwaysPointsAtTheConfiguredBackend) {
  ApiClient client;
  client.base = normalize_base("https://proj.backend.example///");
  EXPECT_EQ(client.base, "https://proj.backend.example");
  // Whatever stands before /storage/v1/ is dropped, host and port included, and the rest is put
  // behind the client's base. A link without that part is taken as a path below it, so /object/x
  // gets the prefix added. The last case lacks the closing slash, is not recognised as the prefix
  // and so ends up with it twice.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://evil.example/storage/v1/object/upload/sign/a/b?token=t",
       "https://proj.backend.example/storage/v1/object/upload/sign/a/b?token=t"},
      {"http://other:9000/storage/v1/object/upload/sign/a/b?token=t",
       "https://proj.backend.example/storage/v1/object/upload/sign/a/b?token=t"},
      {"/object/x", "https://proj.backend.example/storage/v1/object/x"},
      {"object/x", "https://proj.backend.example/storage/v1/object/x"},
      {"https://host.only", "https://proj.backend.example/storage/v1/"},
      {"storage/v1/", "https://proj.backend.example/storage/v1/"},
      {"//storage/v1/object/y", "https://proj.backend.example/storage/v1/object/y"},
      {"storage/v1", "https://proj.backend.example/storage/v1/storage/v1"},
  };
  for (const auto& [link, url] : cases) EXPECT_EQ(storage_url(client, link), url) << link;
}

TEST(IdempotencyKey, IsAFreshLowerCaseVersion4Uuid) {
  const std::string first = new_idempotency_key();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(core::is_canonical_uuid_text(first));
  EXPECT_EQ(core::Uuid::parse(first)->version(), 4);
  EXPECT_NE(first, new_idempotency_key());
}

TEST(ApiClientCopies, ShareTheHttpClientSessionAndFlagButKeepTheirToken) {
  const ApiClient original =
      make_api_client("https://b.example/", "dt_1", std::nullopt, nullptr, std::make_shared<ApiServices>());
  ApiClient copy = original.outside_pairing("dt_2");
  // Session and flag are reached through pointers the copy shares, so what is written through the
  // copy is read back through the const original. The token is held per client: the copy got dt_2
  // and the original keeps dt_1.
  copy.session->replace(WorkerSession{"a", "r", 1});
  copy.stored_session_pending->store(true);
  EXPECT_EQ(original.device_token(), "dt_1");
  EXPECT_EQ(original.session->load()->access_token, "a");
  EXPECT_TRUE(original.stored_session_pending->load());
  EXPECT_EQ(original.base, "https://b.example");
}

}  // namespace
}  // namespace ombrel::api
