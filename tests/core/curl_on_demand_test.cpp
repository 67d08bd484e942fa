/*
 * Tests the loading of libcurl at run time, first through try_open and its error texts, then
 * through real calls to the curl functions. The transfer test reads a local file by a file URL, so
 * it needs no network. It drives one easy handle through two transfers, each on a multi handle of
 * its own, and options set for the first stay in force for the second unless they are set again.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/curl/on_demand.hpp"
#include "support/scratch.hpp"

namespace ombrel::core::curl {
namespace {

using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

TEST(CurlOnDemand, TheBuildsLibraryHasEveryFunctionTheProgramCalls) {
  const auto opened = try_open(OMBREL_LIBCURL_SONAME);
  // The streamed error() is evaluated only when the expectation fails, so it is not called on a
  // successful result.
  EXPECT_TRUE(opened.has_value()) << opened.error();
}

TEST(CurlOnDemand, ALibraryThatCantServeSaysWhy) {
  const auto missing = try_open("libombrel-no-such-library.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("could not open libombrel-no-such-library.so.1"), std::string::npos)
      << missing.error();

  // The C library opens without trouble but has no curl functions, which separates a library that
  // is absent from one that lacks a needed function.
  const auto not_curl = try_open("libc.so.6");
  ASSERT_FALSE(not_curl.has_value());
  EXPECT_EQ(not_curl.error(), "libc.so.6 has no curl_global_init");
}

// A libcurl write callback has to return the number of bytes it was given; another number makes
// libcurl end the transfer with a write error. The data has no terminating zero, so the length is
// passed to append.
size_t keep(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One transfer the way the program makes them, through a multi handle.
CURLcode transfer(CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Starts at 1 so that curl_multi_perform runs at least once; that call then sets the real count.
  int running = 1;
  while (running > 0 && curl_multi_perform(multi, &running) == CURLM_OK) {
    // Waits up to 1000 ms for activity, so the loop does not spin while the transfer is pending.
    if (running > 0) (void)curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Stays the answer if the loop ended without a finished transfer, for example because
  // curl_multi_perform failed.
  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    // The result is copied out here because the message is no longer valid once the handle is
    // removed or the multi handle is cleaned up.
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  (void)curl_multi_remove_handle(multi, easy);
  (void)curl_multi_cleanup(multi);
  return result;
}

// Each kind of option (number, text, function, object, file offset) reaches libcurl as it was passed.
TEST(CurlOnDemand, OptionsAndInformationPassThroughWhole) {
  ScratchDir scratch;
  const auto file = scratch / "page.txt";
  write_text(file, "twelve bytes");
  const std::string url = "file://" + file.string();

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  ASSERT_NE(easy, nullptr);
  std::string body;
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keep), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body), CURLE_OK);
  // "twelve " takes seven bytes, so a start at offset 7 leaves "bytes". The value is passed as
  // curl_off_t because the option takes its argument through a variable argument list, where a
  // narrower integer would not be widened.
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_RESUME_FROM_LARGE, curl_off_t{7}), CURLE_OK);
  ASSERT_EQ(transfer(easy.get()), CURLE_OK);
  EXPECT_EQ(body, "bytes");
  // libcurl owns the text this will point to, so it is copied into a string for the comparison and
  // not freed.
  char* effective = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(std::string(effective), url);

  body.clear();
  // The handle keeps its options between transfers, so the earlier offset of 7 has to be undone
  // before the full length is asked for.
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_RESUME_FROM_LARGE, curl_off_t{0}), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L), CURLE_OK);
  ASSERT_EQ(transfer(easy.get()), CURLE_OK);
  EXPECT_EQ(body, "");
  // Begins at -1 so that 12, the size of "twelve bytes", can come only from the call below.
  curl_off_t length = -1;
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length), CURLE_OK);
  EXPECT_EQ(length, 12);
  EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
}

}  // namespace
}  // namespace ombrel::core::curl
