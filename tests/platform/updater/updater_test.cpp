// The Linux self-updater against a feed on this computer, with keys made for the test and packages signed
// by minisign itself, so the verifier is checked against an independent signer.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <thread>

#include "config/config.hpp"
#include "core/encoding/base64.hpp"
#include "core/log/capture_sink.hpp"
#include "core/process/child.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "platform/updater/linux_updater.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/version.hpp"
#include "platform/window_shell.hpp"
#include "support/scratch.hpp"
#include "update/updates.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

constexpr std::string_view kFeedPath = "/storage/v1/object/public/downloads/updater/latest.json";

// Runs minisign; fails the test when it does.
void run_minisign(const std::vector<std::string>& args) {
  core::Command command("minisign");
  for (const auto& a : args) command.arg(a);
  // With no stdin, minisign can't sit waiting for typed input and hang the suite.
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Pipe);
  auto child = core::Child::spawn(command);
  // ASSERT leaves only this helper: the test is marked as failed, but the caller goes on to its
  // next line.
  ASSERT_TRUE(child.has_value()) << "minisign is not installed: " << child.error().message;
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value() && status->success()) << "minisign failed";
}

// `secret` is a path, handed to minisign with -s, while `public_file` is the text of the .pub file
// and not its path.
struct KeyPair {
  fs::path secret;
  std::string public_file;
};

// Two key pairs for the whole suite: making one takes minisign a moment.
class Keys {
 public:
  // The static is built on first use, once even when threads race for it, and lives until the
  // program ends, so the secret key files in dir_ stay available to each test.
  static Keys& get() {
    static Keys keys;
    return keys;
  }
  KeyPair main;
  KeyPair other;

 private:
  // The pairs are made in the body and not in an initialiser list, because make() needs dir_,
  // which is declared after them. By the time the body runs, every member has been constructed.
  Keys() {
    main = make("main");
    other = make("other");
  }
  KeyPair make(const std::string& name) {
    const fs::path pub = dir_ / (name + ".pub");
    const fs::path sec = dir_ / (name + ".key");
    // -G makes a pair and -W leaves the secret key without a password, so that later signing asks
    // for none.
    run_minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    return {sec, read_text(pub)};
  }
  ScratchDir dir_;
};

// `link` serves both kinds of link: with AE_IFLNK it is a symlink's target, with AE_IFREG it turns
// the entry into a hard link to that path.
struct Entry {
  std::string path;
  unsigned type = AE_IFREG;
  std::string content;
  std::string link;
  int mode = 0755;
  // A sparse file of this size whose only data is `content`, at its start.
  std::int64_t sparse_size = 0;
};

Entry dir(std::string path) { return {std::move(path), AE_IFDIR, "", "", 0755}; }
Entry file(std::string path, std::string content, int mode = 0755) {
  return {std::move(path), AE_IFREG, std::move(content), "", mode};
}
Entry symlink(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, "", std::move(target), 0777};
}
// Tar has no file type of its own for hard links in libarchive's terms, so the entry is a regular
// file with a non-empty `link`; make_package tells it apart by that.
Entry hardlink(std::string path, std::string target) {
  return {std::move(path), AE_IFREG, "", std::move(target), 0755};
}
Entry special(std::string path, unsigned type) { return {std::move(path), type, "", "", 0644}; }
Entry sparse(std::string path, std::string content, std::int64_t size) {
  return {std::move(path), AE_IFREG, std::move(content), "", 0644, size};
}

// "d/d/…/f", `levels` names in all.
std::string deep_path(std::size_t levels) {
  std::string path;
  // Counting from 1 leaves room for the final "f": deep_path(3) is "d/d/f", and deep_path(100) has
  // 99 folders and the file.
  for (std::size_t i = 1; i < levels; ++i) path += "d/";
  return path + "f";
}

// A .tar.gz of the entries, written with libarchive.
std::string make_package(const std::vector<Entry>& entries) {
  // libarchive writes into this fixed buffer and can't enlarge it, so the compressed archive must
  // stay below 1 MiB. The large entries in these tests are zeros, which gzip shrinks to very
  // little.
  std::string bytes(1 << 20, '\0');
  std::size_t used = 0;
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  // The pax format can record long paths and the map of a sparse file, both of which the tests
  // need.
  archive_write_set_format_pax(out);
  archive_write_open_memory(out, bytes.data(), bytes.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A device entry needs a device number; 1, 3 is the null device on Linux.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    // Only a regular file that is no hard link has contents of its own; everything else is
    // declared with size 0.
    archive_entry_set_size(
        entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
    // Replaces the size with the declared one and marks only the real data as present.
    // sparse("holes", "data", 1 << 30) thus claims 1 GiB while it carries four bytes, so a tiny
    // package can announce a huge file.
    if (e.sparse_size > 0) {
      archive_entry_set_size(entry, e.sparse_size);
      archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(out, entry);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes gzip's last bytes into the buffer, so `used` is final only after it, and the
  // string is cut to that length afterwards.
  archive_write_close(out);
  archive_write_free(out);
  bytes.resize(used);
  return bytes;
}

// The program's text contains the version, so a test can tell by reading it which install it came
// from. The link target is relative to sidecar/, so sidecar/python3 leads to
// sidecar/engine/gate.py, inside the package.
std::vector<Entry> good_entries(const std::string& version) {
  return {dir("./"), file("ombrel-worker", "#!/bin/sh\necho " + version + "\n"), dir("sidecar/"),
          file("sidecar/engine/gate.py", "print('gate')\n", 0644),
          symlink("sidecar/python3", "engine/gate.py")};
}

// Flips one bit in the decoded bytes and encodes them again, so the line remains valid base64 of
// the same length. A refusal then has to come from the signature check and not from the parsing.
std::string flip_base64_byte(const std::string& line, std::size_t index) {
  auto bytes = core::base64_decode(line).value();
  bytes[index] ^= 0x01;
  return core::base64_encode(bytes);
}

// One line of a signature file replaced.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(signature);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Lines count from 0: untrusted comment, signature, trusted comment, global signature. at()
  // throws for an index past the end, so a short signature file can't go unnoticed.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A server on this computer whose every answer is 200 and a body that never ends: a few bytes at a time,
// faster than the stall rate, until the test closes it.
class DripServer {
 public:
  DripServer() {
    // The pattern matches every GET path, so one server can play both the feed and the package
    // address.
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      // A chunked body announces no length, so the client can't tell how much is still to come and
      // only its own limits end the transfer.
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this](std::size_t offset, httplib::DataSink& sink) { return drip(offset, sink); });
    });
    // The port is bound here, before the listening thread starts, so url() is right as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~DripServer() {
    // The bodies are ended first, since a running one would keep its connection busy; then stop()
    // ends the listening, and only then can the thread be joined.
    close();
    server_.stop();
    listener_.join();
  }
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Blocks until `count` bodies have begun to flow, or the deadline passes; true when they have.
  bool wait_for_bodies(int count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the wait too, so bodies that began earlier count and none is
    // missed.
    return changed_.wait_for(lock, deadline, [&] { return bodies_ >= count; });
  }

  // Ends every body, so that a transfer without an end of its own returns.
  void close() {
    {
      // The flag is set under the lock, so a drip() between its look at closed_ and its wait can't
      // miss the wake-up.
      const std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  // A body begins at offset 0; a sink's address is no mark of a new body, since the next answer's sink
  // may stand where the last one stood.
  bool drip(std::size_t offset, httplib::DataSink& sink) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (offset == 0) {
      ++bodies_;
      changed_.notify_all();
    }
    // The write may block on the socket, and close() and wait_for_bodies() need the mutex
    // meanwhile.
    lock.unlock();
    // A failed write means the client has gone, which ends this body.
    if (!sink.write(std::string(64, 'x').data(), 64)) return false;
    // Held again for the timed wait: a close() during it wakes the drip at once, and the false
    // returned then ends the body.
    lock.lock();
    // The pace of the drip, about 3 KB/s; not a wait for anything.
    return !changed_.wait_for(lock, 20ms, [this] { return closed_; });
  }

  httplib::Server server_;
  std::thread listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int bodies_ = 0;
};

// Runs the call; when it has not returned long after it should have, closes the server so that it does,
// and fails the test.
template <typename F>
auto within_bounds(DripServer& server, F call) {
  // The call runs on a thread of its own so this one can time it. The future's destructor and
  // get() both wait for the call to end, so without the close() below a download that never ends
  // would hang the test instead of failing it.
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the download went on past its end";
    server.close();
  }
  return running.get();
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  // Every test begins with 0.1.43 installed, current and running; some then call place_running()
  // again to change that.
  SelfUpdaterTest() { place_running("0.1.43"); }

  // An install that runs from versions/FOLDER, which is current (as `link` names it, when given).
  void place_running(const std::string& folder, const std::string& link = {}) {
    const fs::path version = root() / "versions" / folder;
    fs::create_directories(version);
    write_text(version / "ombrel-worker", "#!/bin/sh\necho old\n");
    fs::permissions(version / "ombrel-worker", fs::perms::owner_all);
    // A link can't be created where one exists, so the old one goes first. fs::remove takes away
    // the link itself and not the folder behind it, and a missing link is no error.
    fs::remove(root() / "current");
    // The target is relative, as in "versions/0.1.43", and so resolves from the install's root.
    // `link` changes only what `current` says, so `current` and the running folder can be made to
    // disagree.
    fs::create_directory_symlink(link.empty() ? fs::path("versions") / folder : fs::path(link),
                                 root() / "current");
    running_ = folder;
  }

  fs::path root() const { return scratch_ / "install"; }

  // The file name has to agree with the one comment_for() writes, because the updater compares the
  // two before it downloads.
  std::string package_url(const std::string& version) const {
    return backend_.base_url() + "/storage/v1/object/public/downloads/updater/ombrel-worker-" + version +
           "-linux-x86_64.tar.gz";
  }

  // Signs the bytes as minisign does for a file of that name.
  std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false,
                   const KeyPair* key = nullptr) {
    // One fixed name is used for every package and overwritten each time. The package's real name
    // gets into the signature only through `comment`.
    const fs::path file = scratch_ / "to-sign.tar.gz";
    const fs::path sig = scratch_ / "to-sign.tar.gz.minisig";
    write_text(file, bytes);
    std::vector<std::string> args = {
        "-S",         "-s",          (key ? key : &Keys::get().main)->secret.string(),
        "-m",         file.string(), "-x",
        sig.string(), "-t",          comment};
    // Goes in right after "-S", giving "-S -l -s …", which asks minisign for its legacy signature.
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(args);
    return read_text(sig);
  }

  std::string comment_for(const std::string& version) const {
    // Tab-separated fields. The file name and the version in them are what binds a signature to
    // one release, as the refusals tested below show.
    return "timestamp:1767000000\tfile:ombrel-worker-" + version + "-linux-x86_64.tar.gz\tversion:" + version;
  }

  // Serves a manifest offering `version` with this package and signature.
  void serve(const std::string& version, const std::string& package, const std::string& signature,
             std::optional<std::string> url = std::nullopt) {
    const std::string address = url.value_or(package_url(version));
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster fills. Fewer prompts."},
        {"pub_date", "2026-03-01T09:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", address}, {"signature", signature}}}}}};
    backend_.reply(std::string(kFeedPath), {.body = manifest.dump()});
    // Cuts off as many characters as base_url() has, to get the path to serve. A custom address
    // must be at least that long, or substr throws.
    const auto path = address.substr(backend_.base_url().size());
    backend_.reply(path, {.body = package, .content_type = "application/gzip"});
  }

  void serve_good(const std::string& version) {
    const std::string package = make_package(good_entries(version));
    // Package, signature, comment and manifest all name the same version, so nothing about this
    // offer gives cause to refuse it.
    serve(version, package, sign(package, comment_for(version)));
  }

  // The install found from the running program's path, as the running program finds it.
  LinuxUpdaterSettings settings() const {
    LinuxUpdaterSettings s;
    s.endpoint = backend_.base_url() + std::string(kFeedPath);
    s.key = minisign::parse_public_key(Keys::get().main.public_file).value();
    // Looks up the install from disk, so place_running() has to come first; value() throws when no
    // install is found there.
    s.layout = find_install(root() / "versions" / running_ / "ombrel-worker").value();
    // Fixed whatever the folder is called: the version that runs and the name of its folder are
    // separate facts, and some tests set them apart.
    s.running_version = "0.1.43";
    return s;
  }

  LinuxSelfUpdater updater(const std::function<void(LinuxUpdaterSettings&)>& adjust = {}) const {
    // Settings are read afresh for each updater, so it sees the install as it is now, and `adjust`
    // changes only this one copy.
    auto s = settings();
    if (adjust) adjust(s);
    return LinuxSelfUpdater(std::move(s));
  }

  std::string current() const { return current_folder({root(), "ombrel-worker", running_}); }

  std::vector<std::string> version_folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "versions")) names.push_back(e.path().filename());
    // A directory iterator gives names in no set order, so they are sorted to compare with a list.
    std::ranges::sort(names);
    return names;
  }

  // Nothing of a failed install is left beside the versions.
  void expect_only_the_old_version() const {
    EXPECT_EQ(current(), running_);
    EXPECT_EQ(version_folders(), std::vector<std::string>{running_});
    // An install refused early may never have made .incoming; where the folder exists, it must be
    // empty.
    if (fs::exists(root() / ".incoming")) {
      EXPECT_TRUE(fs::is_empty(root() / ".incoming"));
    }
  }

  ScratchDir scratch_;
  fakes::FakeBackend backend_;
  std::string running_;
};

TEST_F(SelfUpdaterTest, AGoodPackageIsInstalledAndMadeCurrent) {
  serve_good("0.1.44");
  auto self = updater();
  // An empty stop token can never ask for a stop, so the check runs to its end.
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.44");
  EXPECT_EQ((*found)->notes, "Faster fills. Fewer prompts.");

  const auto installed = self.download_and_install(**found, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "0.1.44");
  EXPECT_EQ(read_text(root() / "current" / "ombrel-worker"), "#!/bin/sh\necho 0.1.44\n");
  // Read through the link, so this shows both that the link was unpacked as one and that it leads
  // to the right file.
  EXPECT_EQ(read_text(root() / "current" / "sidecar" / "python3"), "print('gate')\n");
  EXPECT_EQ(fs::status(root() / "current" / "ombrel-worker").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(root() / "versions" / "0.1.43" / "ombrel-worker")) << "the running version stays";
  // The downloaded archive is not kept once it has been unpacked.
  EXPECT_FALSE(fs::exists(root() / ".incoming" / "package.tar.gz"));
  // The running program's path is still in 0.1.43, but the restart has to go through `current` to
  // reach the new version.
  EXPECT_EQ(restart_path(root() / "versions" / "0.1.43" / "ombrel-worker"),
            root() / "current" / "ombrel-worker");
}

TEST_F(SelfUpdaterTest, AnOfferThatIsNotTheSignersIsRefusedAtTheCheck) {
  const std::string package = make_package(good_entries("0.1.44"));
  const std::string signature = sign(package, comment_for("0.1.44"));
  std::istringstream lines(signature);
  std::vector<std::string> line(4);
  // Takes the signature apart into its four lines, so that each can be damaged on its own.
  for (auto& l : line) std::getline(lines, l);
  struct Case {
    const char* what;
    std::string signature;
    std::optional<std::string> url;
    const char* error;
  };
  // The global signature covers the signature bytes and the trusted comment together, so a change
  // to either shows up without the package. Byte 20 of the decoded signature line lies past the
  // 2-byte algorithm and 8-byte key id, so the key still matches and only the signature itself is
  // wrong.
  const Case cases[] = {
      {"a flipped byte of the signature", with_line(signature, 1, flip_base64_byte(line[1], 20)),
       std::nullopt, "trusted comment does not verify"},
      {"a changed trusted comment", with_line(signature, 2, line[2] + "x"), std::nullopt,
       "trusted comment does not verify"},
      {"a flipped byte of the global signature", with_line(signature, 3, flip_base64_byte(line[3], 5)),
       std::nullopt, "trusted comment does not verify"},
      {"another key", sign(package, comment_for("0.1.44"), false, &Keys::get().other), std::nullopt,
       "is signed with key"},
      {"the legacy algorithm", sign(package, comment_for("0.1.44"), true), std::nullopt, "legacy form"},
      {"a comment naming another version", sign(package, comment_for("0.1.42")), std::nullopt,
       "is for \"ombrel-worker-0.1.42-linux-x86_64.tar.gz\""},
      {"a comment naming only another version",
       sign(package, "file:ombrel-worker-0.1.44-linux-x86_64.tar.gz version:0.1.45"), std::nullopt,
       "is for version \"0.1.45\", not \"0.1.44\""},
      {"an http address", signature, "http://updates.example.com/ombrel-worker-0.1.44-linux-x86_64.tar.gz",
       "not an https address"},
      {"not a signature", "untrusted comment: x\n", std::nullopt, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    serve("0.1.44", package, c.signature, c.url);
    // Only check() runs here, so each refusal has to come from the manifest alone, before any
    // package is downloaded.
    const auto found = updater().check({});
    ASSERT_FALSE(found.has_value()) << c.what;
    EXPECT_NE(found.error().find(c.error), std::string::npos) << c.what << ": " << found.error();
  }
}

TEST_F(SelfUpdaterTest, ASignatureMayEndInBlankLinesAndNothingElse) {
  const std::string signature = sign(make_package(good_entries("0.1.44")), comment_for("0.1.44"));
  // The appended text makes blank lines only if the signature already ends its last line, so that
  // is made sure of first.
  ASSERT_TRUE(signature.ends_with("\n"));
  std::string blank_inside = signature;
  // Puts the empty line right after the untrusted comment, between two lines that belong together.
  blank_inside.insert(blank_inside.find('\n') + 1, "\n");
  struct Case {
    const char* what;
    std::string signature;
    bool accepted;
  };
  const Case cases[] = {
      {"blank lines after it", signature + "\n\n", true},
      {"blank lines with CR LF, spaces and tabs", signature + "\r\n \t\n\t", true},
      {"a line of text after the blank ones", signature + "\n\nx\n", false},
      {"a blank line inside", blank_inside, false},
      {"a blank line before it", "\n" + signature, false},
  };
  for (const auto& c : cases) {
    // The offer is built by hand and checked directly, without server or manifest, so the
    // signature's text is all that differs between the cases.
    const AvailableUpdate offer{"0.1.44", std::nullopt, "", package_url("0.1.44"), c.signature};
    const auto checked =
        check_offer_signature(minisign::parse_public_key(Keys::get().main.public_file).value(), offer);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what << ": " << (checked ? "" : checked.error());
  }
}

TEST_F(SelfUpdaterTest, AnOlderOrEqualVersionIsNothingNewer) {
  // Each offer is properly signed for its own version, so only the comparison with the running
  // 0.1.43 can turn it down. 0.1.43-rc.1 counts as older, since a pre-release comes before its
  // release.
  for (const std::string version : {"0.1.43", "0.1.42", "0.0.99", "0.1.43-rc.1"}) {
    const std::string package = make_package(good_entries(version));
    serve(version, package, sign(package, comment_for(version)));
    const auto found = updater().check({});
    ASSERT_TRUE(found.has_value()) << found.error();
    // Nothing newer is a successful check with an empty result, not an error.
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(SelfUpdaterTest, APackageThatFailsLeavesTheOldVersionCurrent) {
  // With packages of at most 256 KiB, what unpacks to more than 512 KiB is refused.
  constexpr std::uint64_t kPackageCap = 256 << 10;
  // The static_assert below holds the factor at 2: 2 * 262144 is 524288, the number the expected
  // message names.
  constexpr std::uint64_t kUnpackedCap = kUnpackedPerPackageByte * kPackageCap;
  static_assert(kUnpackedCap == 512 << 10);
  const std::string too_large = fmt::format("unpacks to more than {} bytes", kUnpackedCap);
  // An upper bound for what the good entries write: the program has 22 bytes for 0.1.44 and
  // gate.py has 14, so 36 in all.
  constexpr std::uint64_t kGoodEntriesBytes = 64;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
    // Bytes of file contents written before the refusal.
    std::uint64_t written_at_most = UINT64_MAX;
  };
  // The bad entries come after the good ones, so part of the package may already be on disk when
  // the refusal comes, and that part has to be cleaned up.
  auto with = [](std::vector<Entry> extra) {
    auto entries = good_entries("0.1.44");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Sizes are judged as declared, before the contents are written. 600 KiB is over the 512 KiB cap
  // by itself, so at most the good entries are written. Of two 300 KiB files the first fits and
  // the second would bring the total past 600 KiB, so only the first may reach the disk.
  const Case cases[] = {
      {"a path with ..", with({file("sidecar/../../escaped", "x")}), "a path with \"..\""},
      {"an absolute path", with({file("/tmp/ombrel-escaped", "x")}), "an absolute path"},
      {"a link out", with({symlink("sidecar/out", "../../../etc")}), "a link that points outside"},
      {"an absolute link", with({symlink("sidecar/abs", "/etc/passwd")}), "a link that points outside"},
      {"a file under a link", with({symlink("through", "sidecar"), file("through/x", "x")}), "under a link"},
      {"a file under a link beside folders just written",
       with({symlink("sidecar/engine/here", "."), file("sidecar/engine/here/x", "x")}), "under a link"},
      {"a hard link", with({hardlink("hard", "ombrel-worker")}), "a hard link"},
      {"a device file", with({special("sidecar/null", AE_IFCHR)}), "a device or special file"},
      {"a fifo", with({special("sidecar/pipe", AE_IFIFO)}), "a device or special file"},
      {"a file twice", with({file("ombrel-worker", "again")}), "twice"},
      {"no program", {file("sidecar/engine/gate.py", "x")}, "holds no program at ombrel-worker"},
      {"a path deeper than the cap", with({file(deep_path(100), "x")}), "a path more than 64 levels deep"},
      {"an entry declaring more than the cap", with({file("sidecar/zeros", std::string(600 << 10, '\0'))}),
       too_large, kGoodEntriesBytes},
      {"a sparse entry declaring more than the cap", with({sparse("sidecar/holes", "data", 1 << 30)}),
       too_large, kGoodEntriesBytes},
      {"entries that together pass the cap",
       with({file("sidecar/a", std::string(300 << 10, '\0')),
             file("sidecar/b", std::string(300 << 10, '\0'))}),
       too_large, kGoodEntriesBytes + (300 << 10)},
  };
  for (const auto& c : cases) {
    const std::string package = make_package(c.entries);
    serve("0.1.44", package, sign(package, comment_for("0.1.44")));
    std::uint64_t written = 0;
    auto self = updater([&written](LinuxUpdaterSettings& s) {
      s.package_limits.max_bytes = kPackageCap;
      // Does the real write and counts what got through, which shows how far the unpacking went
      // before the refusal.
      s.unpack.write = [&written](int fd, const void* data, std::size_t size) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) written += static_cast<std::uint64_t>(n);
        return n;
      };
    });
    const auto found = self.check({});
    // The check has to accept each of these offers: they are properly signed, and what is wrong
    // with them lies inside the package.
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.what;
    const auto installed = self.download_and_install(**found, {});
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.what << ": " << installed.error();
    EXPECT_LE(written, c.written_at_most) << c.what;
    expect_only_the_old_version();
  }
  // Looked for once after all cases, as a file that got outside the install would still be lying
  // there.
  EXPECT_FALSE(fs::exists("/tmp/ombrel-escaped"));
  EXPECT_FALSE(fs::exists(scratch_ / "escaped"));
}

TEST_F(SelfUpdaterTest, AFlippedByteOfThePackageIsRefusedBeforeUnpacking) {
  std::string package = make_package(good_entries("0.1.44"));
  // Signed before the byte is changed, so the signature belongs to the intact package. The length
  // stays the same, so only the contents can give the change away.
  const std::string signature = sign(package, comment_for("0.1.44"));
  package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
  serve("0.1.44", package, signature);
  auto self = updater();
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto installed = self.download_and_install(**found, {});
  ASSERT_FALSE(installed.has_value());
  // The message is about the signature and not about a broken archive, which shows that the
  // package is verified before it is unpacked.
  EXPECT_EQ(installed.error(), "the package does not match its signature");
  expect_only_the_old_version();
}

TEST_F(SelfUpdaterTest, AFullDiskWhileUnpackingLeavesTheOldVersionCurrent) {
  serve_good("0.1.44");
  // Less than the program's 22 bytes, so the disk fills up in the middle of the first file.
  std::size_t room = 16;  // bytes left on the "disk"
  const auto full_disk = [&room](int fd, const void* data, std::size_t size) -> ssize_t {
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    // A short write is allowed for write(), so the unpacker has to carry on with the rest: at most
    // 16 bytes go through, and the next call then fails with ENOSPC.
    const std::size_t n = std::min(room, size);
    room -= n;
    return ::write(fd, data, n);
  };
  auto self = updater([&full_disk](LinuxUpdaterSettings& s) { s.unpack.write = full_disk; });
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto installed = self.download_and_install(**found, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("No space left on device"), std::string::npos) << installed.error();
  expect_only_the_old_version();
}

TEST_F(SelfUpdaterTest, TheUnpackedTreeIsMadeDurableOnceBeforeItIsInstalled) {
  serve_good("0.1.44");
  // What each sync found: the whole package written, and the version not yet installed.
  struct Sync {
    bool all_written;
    bool installed;
  };
  std::vector<Sync> syncs;
  // Makes an updater whose sync first notes the state of the tree, then does the real syncfs for 0
  // or fails with the given errno.
  auto watching = [&](int error) {
    return updater([&, error](LinuxUpdaterSettings& s) {
      s.unpack.sync = [&, error](int folder) {
        // `folder` is an open descriptor of the tree being unpacked, so the paths are looked up
        // from it, wherever the tree lies. The link is examined with NOFOLLOW, so that it counts
        // by itself and not by its target.
        struct stat link {};
        syncs.push_back({::faccessat(folder, "ombrel-worker", F_OK, 0) == 0 &&
                             ::faccessat(folder, "sidecar/engine/gate.py", F_OK, 0) == 0 &&
                             ::fstatat(folder, "sidecar/python3", &link, AT_SYMLINK_NOFOLLOW) == 0,
                         fs::exists(root() / "versions" / "0.1.44")});
        if (error == 0) return ::syncfs(folder);
        errno = error;
        return -1;
      };
    });
  };

  // The failing sync is tried first: an install whose files might not be on disk must not be made
  // current, even though every file was written.
  auto failing = watching(EIO);
  const auto found = failing.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto refused = failing.download_and_install(**found, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "could not unpack the update: could not write the unpacked files to disk: "
            "Input/output error");
  expect_only_the_old_version();

  // Forgets the failed try, so that the count below is that of the good install alone.
  syncs.clear();
  const auto installed = watching(0).download_and_install(**found, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "0.1.44");
  ASSERT_EQ(syncs.size(), 1U) << "one sync for the whole tree";
  EXPECT_TRUE(syncs[0].all_written);
  EXPECT_FALSE(syncs[0].installed);
}

TEST_F(SelfUpdaterTest, AnOversizedPackageIsCutOff) {
  serve_good("0.1.44");
  auto limited = settings();
  // Only the package has this limit; the manifest has limits of its own, so the check still
  // succeeds and the cut comes with the download.
  limited.package_limits.max_bytes = 64;
  LinuxSelfUpdater self(std::move(limited));
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto installed = self.download_and_install(**found, {});
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("larger than 64 bytes"), std::string::npos) << installed.error();
  expect_only_the_old_version();
}

TEST_F(SelfUpdaterTest, AnInstallKeepsTheRunningVersionsFolderWhateverItsName) {
  fs::create_directories(root() / "versions" / "0.1.40");  // left from an older install
  place_running("0.1.43-linux");
  // Drops the folder the fixture made, so that the running version is found only under a name that
  // isn't a plain version.
  fs::remove_all(root() / "versions" / "0.1.43");
  serve_good("0.1.44");
  auto self = updater();
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto installed = self.download_and_install(**found, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "0.1.44");
  // The install clears out 0.1.40, which is neither running nor current, but has to keep the
  // running folder by its path, since its name "0.1.43-linux" differs from the running version
  // "0.1.43".
  EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.1.43-linux", "0.1.44"}));
  EXPECT_EQ(read_text(root() / "versions" / "0.1.43-linux" / "ombrel-worker"), "#!/bin/sh\necho old\n");
}

TEST_F(SelfUpdaterTest, TheRunningFolderIsNeverReplacedWhenItIsNamedLikeTheOffer) {
  // A pre-release of 0.1.44 running from a folder named after the release, which is then offered.
  struct Case {
    const char* what;
    std::string current;
  };
  const Case cases[] = {
      {"current names the running folder", "versions/0.1.44"},
      {"current names it with a trailing slash", "versions/0.1.44/"},
      {"current names another version", "versions/0.1.43"},
  };
  serve_good("0.1.44");
  for (const auto& c : cases) {
    fs::remove_all(root());
    place_running("0.1.43");
    // The second call makes 0.1.44 the running folder; the case's text then decides what `current`
    // says about it.
    place_running("0.1.44", c.current);
    const fs::path running = root() / "versions" / "0.1.44";
    // The inode number is noted, as it identifies the folder itself: a new folder with the same
    // name and contents would have another one.
    struct stat before {};
    ASSERT_EQ(::stat(running.c_str(), &before), 0);
    // 0.1.44-rc.1 is older than 0.1.44, so the release is offered although a folder of that name
    // is already running.
    auto self = updater([](LinuxUpdaterSettings& s) { s.running_version = "0.1.44-rc.1"; });
    const auto found = self.check({});
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.what;

    // A second install before the restart finds the first one current and changes nothing.
    for (int install = 1; install <= 2; ++install) {
      const auto installed = self.download_and_install(**found, {});
      ASSERT_TRUE(installed.has_value()) << c.what << ": " << installed.error();
      struct stat after {};
      ASSERT_EQ(::stat(running.c_str(), &after), 0) << c.what << ": the running folder is gone";
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": the running folder was replaced";
      EXPECT_EQ(read_text(running / "ombrel-worker"), "#!/bin/sh\necho old\n") << c.what;
      // The name 0.1.44 is taken by the running folder, so the new one gets "+2", which
      // folder_version() leaves out again. The second pass must still find "+2" and not go on to
      // another number.
      EXPECT_EQ(current(), "0.1.44+2") << c.what;
      EXPECT_EQ(folder_version(current()), "0.1.44") << c.what;
      EXPECT_EQ(read_text(root() / "current" / "ombrel-worker"), "#!/bin/sh\necho 0.1.44\n") << c.what;
      EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.1.44", "0.1.44+2"})) << c.what;
    }
  }
}

TEST_F(SelfUpdaterTest, ACurrentLinkNamingTheOfferIsTrustedOnlyForACompleteInstall) {
  // Leaves a program with the given text and permissions, so that a case can make an install that
  // looks complete or one that can't run.
  const auto program = [](const fs::path& folder, const std::string& text, fs::perms perms) {
    write_text(folder / "ombrel-worker", text);
    fs::permissions(folder / "ombrel-worker", perms);
  };
  // Differs from the text of the packaged program, so reading the result tells whether the earlier
  // install was kept or a new one was made.
  const std::string earlier = "#!/bin/sh\necho earlier 0.1.44\n";
  // Each case leaves `current` naming 0.1.44, as a try ended before its restart might, in some shape.
  struct Case {
    const char* what;
    std::string current;
    // The folder the install goes to and `current` then names, beside the running one.
    std::string installed;
    std::function<void(const fs::path& versions)> shape;
  };
  // A new install takes the plain name when nothing in versions/ has it, and "+2" when something
  // does, however broken. The link cases matter because a program that is really the running one
  // is no new version, though it exists and can be run.
  const Case cases[] = {
      {"a missing folder", "versions/0.1.44", "0.1.44", [](const fs::path&) {}},
      {"an empty folder", "versions/0.1.44", "0.1.44+2",
       [](const fs::path& v) { fs::create_directory(v / "0.1.44"); }},
      {"a link to the running folder", "versions/0.1.44", "0.1.44+2",
       [](const fs::path& v) { fs::create_directory_symlink("0.1.43", v / "0.1.44"); }},
      {"a program that can't run", "versions/0.1.44", "0.1.44+2",
       [&](const fs::path& v) { program(v / "0.1.44", earlier, fs::perms::owner_read); }},
      {"a link to the running program", "versions/0.1.44", "0.1.44+2",
       [](const fs::path& v) {
         fs::create_directory(v / "0.1.44");
         fs::create_symlink("../0.1.43/ombrel-worker", v / "0.1.44" / "ombrel-worker");
       }},
      {"a hard link of the running program", "versions/0.1.44", "0.1.44+2",
       [](const fs::path& v) {
         fs::create_directory(v / "0.1.44");
         fs::create_hard_link(v / "0.1.43" / "ombrel-worker", v / "0.1.44" / "ombrel-worker");
       }},
      {"a complete install outside the versions", "elsewhere/0.1.44", "0.1.44",
       [&](const fs::path& v) {
         program(v.parent_path() / "elsewhere" / "0.1.44", earlier, fs::perms::owner_all);
       }},
  };
  serve_good("0.1.44");
  for (const auto& c : cases) {
    fs::remove_all(root());
    place_running("0.1.43");
    // The shape is set up while `current` still names 0.1.43; only then is the link replaced by
    // the case's own.
    c.shape(root() / "versions");
    fs::remove(root() / "current");
    fs::create_directory_symlink(c.current, root() / "current");
    auto self = updater();
    const auto found = self.check({});
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.what;
    const auto installed = self.download_and_install(**found, {});
    ASSERT_TRUE(installed.has_value()) << c.what << ": " << installed.error();
    EXPECT_EQ(current(), c.installed) << c.what;
    EXPECT_EQ(read_text(root() / "current" / "ombrel-worker"), "#!/bin/sh\necho 0.1.44\n") << c.what;
    // Whatever stood at versions/0.1.44 is gone when the install went to "+2", so broken remains
    // don't pile up.
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.1.43", c.installed})) << c.what;
    // Writing through one of the links would have changed the running program, so its text is
    // checked too.
    EXPECT_EQ(read_text(root() / "versions" / "0.1.43" / "ombrel-worker"), "#!/bin/sh\necho old\n") << c.what;
  }

  // An install made before and not yet restarted into is taken as it is.
  fs::remove_all(root());
  place_running("0.1.43");
  // A real folder with a program of its own that can be run: the counterpart to the cases above.
  program(root() / "versions" / "0.1.44", earlier, fs::perms::owner_all);
  fs::remove(root() / "current");
  fs::create_directory_symlink("versions/0.1.44", root() / "current");
  auto self = updater();
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto installed = self.download_and_install(**found, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "0.1.44");
  // Still the earlier text, so the package was not unpacked over it.
  EXPECT_EQ(read_text(root() / "current" / "ombrel-worker"), earlier);
  EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.1.43", "0.1.44"}));
}

TEST_F(SelfUpdaterTest, AFailedSwitchOfCurrentLeavesNoNewFolder) {
  serve_good("0.1.44");
  auto self = updater();
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  // A link can't be renamed over a folder.
  fs::remove(root() / "current");
  fs::create_directory(root() / "current");
  // Repeated because each try must remove the folder it made. Leftovers would otherwise add up
  // under new names such as 0.1.44+2.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto installed = self.download_and_install(**found, {});
    ASSERT_FALSE(installed.has_value()) << attempt;
    EXPECT_NE(installed.error().find("could not switch to the new version"), std::string::npos)
        << installed.error();
    EXPECT_EQ(version_folders(), std::vector<std::string>{"0.1.43"}) << attempt;
  }
  EXPECT_EQ(read_text(root() / "versions" / "0.1.43" / "ombrel-worker"), "#!/bin/sh\necho old\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root())) beside.push_back(e.path().filename());
  std::ranges::sort(beside);
  // Only the working folder and the lock file may remain beside what was there before; a half-made
  // link for the switch would show up here.
  EXPECT_EQ(beside, (std::vector<std::string>{".incoming", ".install.lock", "current", "versions"}));
}

// Two installs of one offer started together, again and again: each reports success (the later one finds
// the earlier one's install current, or makes its own), and `current` names a complete folder of the new
// version, beside the running one and nothing else.
TEST_F(SelfUpdaterTest, TwoInstallsAtOnceLeaveOneCompleteCurrentVersion) {
  serve_good("0.1.44");
  const auto found = updater().check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  const AvailableUpdate offer = **found;
  // Each call builds an updater of its own, so two installs share no objects and have only the
  // install folder and what lies in it to coordinate by.
  const auto install = [&] {
    const auto installed = updater().download_and_install(offer, {});
    return installed ? std::string("installed") : installed.error();
  };
  const auto expect_one_complete_version = [&](const std::string& what) {
    // The folder may be called 0.1.44 or carry a suffix, depending on how the two installs met, so
    // its version is compared and not its name.
    const std::string name = current();
    EXPECT_EQ(folder_version(name), "0.1.44") << what;
    EXPECT_EQ(read_text(root() / "current" / "ombrel-worker"), "#!/bin/sh\necho 0.1.44\n") << what;
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.1.43", name})) << what;
    EXPECT_EQ(read_text(root() / "versions" / "0.1.43" / "ombrel-worker"), "#!/bin/sh\necho old\n") << what;
  };
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string what = fmt::format("threads, round {}", round);
    fs::remove_all(root());
    place_running("0.1.43");
    // Holds each thread until both have arrived, so that the installs overlap instead of running
    // one after the other.
    std::latch together(2);
    const auto started = [&] {
      together.arrive_and_wait();
      return install();
    };
    auto first = std::async(std::launch::async, started);
    auto second = std::async(std::launch::async, started);
    EXPECT_EQ(first.get(), "installed") << what;
    EXPECT_EQ(second.get(), "installed") << what;
    expect_one_complete_version(what);
  }
  // The same again between processes, since a lock that keeps threads apart need not keep
  // processes apart, nor the other way round.
  for (int round = 1; round <= kRounds; ++round) {
    const std::string what = fmt::format("processes, round {}", round);
    fs::remove_all(root());
    place_running("0.1.43");
    const pid_t child = ::fork();
    // _exit ends the child without running destructors or exit handlers; otherwise its copy of the
    // fixture could delete the scratch folder the parent is still using. The exit status carries
    // the child's result.
    if (child == 0) ::_exit(install() == "installed" ? 0 : 1);
    ASSERT_GT(child, 0) << what;
    EXPECT_EQ(install(), "installed") << what;
    int status = -1;
    // waitpid() has no time limit, so it runs on another thread and the future is waited on
    // instead. After a kill it returns, and get() below can't hang.
    auto waited = std::async(std::launch::async, [&] { return ::waitpid(child, &status, 0); });
    if (waited.wait_for(60s) != std::future_status::ready) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << what << ": the other process's install did not end";
    }
    ASSERT_EQ(waited.get(), child) << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << what << ": the other process's install failed";
    expect_one_complete_version(what);
  }
}

TEST_F(SelfUpdaterTest, AnUnpackEndsAtTheStopRequest) {
  serve_good("0.1.44");
  std::stop_source stop;
  auto self = updater([&stop](LinuxUpdaterSettings& s) {
    // The quit comes while the first file is written.
    s.unpack.write = [&stop](int fd, const void* data, std::size_t size) {
      // Asked again with each write, which changes nothing after the first. The write itself still
      // succeeds, so the install can end only because of the token and not because of a disk
      // error.
      stop.request_stop();
      return ::write(fd, data, size);
    };
  });
  const auto found = self.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Only the install gets the token; the check above ran with an empty one.
  const auto installed = self.download_and_install(**found, stop.get_token());
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "could not unpack the update: the unpacking was stopped");
  expect_only_the_old_version();
}

TEST_F(SelfUpdaterTest, AFailedInstallLeavesNoPartialVersionAndKeepsTheUpdatePending) {
  // Takes in what the failed installs log, so that expected errors stay out of the test's output.
  const log::ScopedCapture quiet;
  // Both packages begin with a proper program, so a plausible partial version exists when the
  // second entry is refused: one for 100 levels where 64 are allowed, the other for declaring 1
  // TiB.
  const std::vector<Entry> packages[] = {
      {file("ombrel-worker", "#!/bin/sh\n"), file(deep_path(100), "x")},
      {file("ombrel-worker", "#!/bin/sh\n"), sparse("holes", "data", std::int64_t{1} << 40)},
  };
  for (const auto& entries : packages) {
    const std::string package = make_package(entries);
    serve("0.1.44", package, sign(package, comment_for("0.1.44")));
    const auto found = updater().check({});
    ASSERT_TRUE(found.has_value() && found->has_value());

    core::ManualClock clock;
    core::Guarded<worker::WorkerState> state(
        worker::new_state(config::Config{}, api::ApiClient{}, clock, scratch_ / "data"));
    update::PendingSlot pending;
    *pending.lock() = **found;
    int restarts = 0;
    const update::UpdateContext context{state, pending,
                                        [this]() -> Result<std::unique_ptr<SelfUpdater>> {
                                          return std::make_unique<LinuxSelfUpdater>(settings());
                                        },
                                        [] {}, [&restarts] { ++restarts; }};
    const auto installed = update::install_update(context);
    ASSERT_FALSE(installed.has_value());
    // The caller gets one general message, not the unpacker's own error.
    EXPECT_EQ(installed.error(), update::kUpdateInstallFailed);
    // The offer stays in its slot, so the same update can be tried again without another check.
    EXPECT_EQ(*pending.lock(), **found);
    EXPECT_EQ(restarts, 0);
    expect_only_the_old_version();
  }
}

TEST_F(SelfUpdaterTest, DownloadsEndAtTheirDeadline) {
  DripServer drip;
  // Built by hand, because this server never finishes a manifest. The trusted comment names the
  // right file and version, so the offer passes its check and the download begins; the signed
  // bytes don't matter, as no body ever ends.
  const AvailableUpdate offer{"0.1.44", std::nullopt, "",
                              drip.url("/ombrel-worker-0.1.44-linux-x86_64.tar.gz"),
                              sign("never sent in full", comment_for("0.1.44"))};
  auto self = updater([&drip](LinuxUpdaterSettings& s) {
    s.endpoint = drip.url(kFeedPath);
    // Two different limits, so the times in the messages show that each download obeys its own.
    s.manifest_limits.deadline = 200ms;
    s.package_limits.deadline = 300ms;
  });

  // Bytes keep coming at a steady pace, so a limit on stalls would not end this; only the limit on
  // the whole transfer can.
  const auto checked = within_bounds(drip, [&self] { return self.check({}); });
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            "could not fetch the release manifest: the download did not finish within 0.2 s");

  const auto installed = within_bounds(drip, [&] { return self.download_and_install(offer, {}); });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "could not download the update: the download did not finish within 0.3 s");
  expect_only_the_old_version();
}

TEST_F(SelfUpdaterTest, DownloadsEndAtTheStopRequest) {
  log::ScopedCapture capture;
  DripServer drip;
  const AvailableUpdate offer{"0.1.44", std::nullopt, "",
                              drip.url("/ombrel-worker-0.1.44-linux-x86_64.tar.gz"),
                              sign("never sent in full", comment_for("0.1.44"))};
  // The deadlines are the real ones, a minute and an hour: only the stop request ends these downloads.
  auto drip_settings = [this, &drip] {
    // Deadlines are left at their defaults. Both the updater called directly and those made
    // through the context use these settings.
    auto s = settings();
    s.endpoint = drip.url(kFeedPath);
    return s;
  };
  LinuxSelfUpdater self(drip_settings());

  core::ManualClock clock;
  core::Guarded<worker::WorkerState> state(
      worker::new_state(config::Config{}, api::ApiClient{}, clock, scratch_ / "data"));
  update::PendingSlot pending;
  int pushes = 0;
  const update::UpdateContext context{state, pending,
                                      [&drip_settings]() -> Result<std::unique_ptr<SelfUpdater>> {
                                        return std::make_unique<LinuxSelfUpdater>(drip_settings());
                                      },
                                      [&pushes] { ++pushes; }, [] {}};

  struct Case {
    const char* what;
    std::function<std::string(std::stop_token)> run;
    std::string error;
  };
  // Turns results of different types into one string, so that the table can compare them all in
  // the same way.
  auto error_of = [](const auto& result) { return result ? std::string("(none)") : result.error(); };
  const Case cases[] = {
      {"the manifest", [&](std::stop_token stop) { return error_of(self.check(stop)); },
       "could not fetch the release manifest: the download was stopped"},
      {"the package", [&](std::stop_token stop) { return error_of(self.download_and_install(offer, stop)); },
       "could not download the update: the download was stopped"},
      {"the check task's check",
       [&](std::stop_token stop) {
         // Gives no error to compare, so "(none)" stands in for one. What the check did is read
         // after the loop from the log, the pushes and the pending slot.
         update::check_once(context, stop);
         return std::string("(none)");
       },
       "(none)"},
  };
  // Counts over all cases, as the server's own count does: the third case waits for the third
  // body.
  int bodies = 0;
  for (const auto& c : cases) {
    std::stop_source stop;
    // Runs on another thread, so that this one is free to ask for the stop in the middle of the
    // transfer.
    auto running = std::async(std::launch::async, [&] { return c.run(stop.get_token()); });
    // The stop comes only once the body flows, so it ends a transfer, not a connection attempt.
    const bool flowing = drip.wait_for_bodies(++bodies, 20s);
    EXPECT_TRUE(flowing) << c.what;
    stop.request_stop();
    // Closing the server ends the body, so a call that ignores the stop fails the test and doesn't
    // hang in get() below.
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << c.what << " went on past the stop request";
      drip.close();
    }
    EXPECT_EQ(running.get(), c.error) << c.what;
    // Without this body the two counts no longer agree, and the later cases would wait for one
    // that may not come.
    if (!flowing) break;
  }
  expect_only_the_old_version();
  // A check ended by the stop request is no failed check: no warning, nothing pushed, no offer.
  EXPECT_FALSE(capture.sink().contains("update check failed"));
  EXPECT_EQ(pushes, 0);
  EXPECT_FALSE(pending.lock()->has_value());
}

TEST(InstallLayout, OnlyAPerUserInstallThisUserMayWriteUpdatesItself) {
  ScratchDir scratch;
  const fs::path root = scratch / "ombrel";
  // The program sits one folder further down here, so the layout has to keep its whole path inside
  // the version and not just its name. No program file is made: the install is recognised by its
  // folders.
  fs::create_directories(root / "versions" / "0.1.43" / "bin");
  fs::create_directory_symlink("versions/0.1.43", root / "current");
  const auto layout = find_install(root / "versions" / "0.1.43" / "bin" / "ombrel-worker");
  ASSERT_TRUE(layout.has_value()) << layout.error();
  EXPECT_EQ(layout->root, root);
  EXPECT_EQ(layout->executable, fs::path("bin/ombrel-worker"));
  EXPECT_EQ(current_folder(*layout), "0.1.43");
  fs::remove(root / "current");
  // The last component of "versions/0.1.43/" is empty for std::filesystem, so the folder's name
  // can't simply be read off the end.
  fs::create_directory_symlink("versions/0.1.43/", root / "current");
  EXPECT_EQ(current_folder(*layout), "0.1.43") << "with a trailing slash";

  const auto system = find_install("/usr/bin/ombrel-worker");
  ASSERT_FALSE(system.has_value());
  EXPECT_NE(system.error().find("is not in a per-user install"), std::string::npos);
  // Outside a per-user install there is no `current` to go through, so the program restarts as
  // itself.
  EXPECT_EQ(restart_path("/usr/bin/ombrel-worker"), fs::path("/usr/bin/ombrel-worker"));

  if (::geteuid() != 0) {  // root may write anywhere
    // Takes away write permission only; the folder must stay searchable, or the paths below it
    // could not be looked up at all.
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    const auto read_only = find_install(root / "versions" / "0.1.43" / "bin" / "ombrel-worker");
    ASSERT_FALSE(read_only.has_value());
    EXPECT_NE(read_only.error().find("is not writable by this user"), std::string::npos);
  }
}

// The exit status of a child that restarts into `environment` as the running program does.
int status_of_restart(const ProcessEnvironment& environment) {
  // A restart replaces the process that asks for it, so a child does it, and its exit status is
  // that of the program that took its place.
  const pid_t child = ::fork();
  if (child == 0) restart_now(environment);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  // A death by signal is told as 128 plus the signal's number, as shells do, which keeps it apart
  // from the statuses 43, 44 and 1 used below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Restart, StartsTheCurrentVersionElseTheRunningOneAndFailsWhenNeitherStarts) {
  ScratchDir scratch;
  const fs::path root = scratch / "ombrel";
  // Each program exits with a number of its own, so the status tells which one was started.
  const auto program = [&](const std::string& folder, int status) {
    write_text(root / "versions" / folder / "ombrel-worker", fmt::format("#!/bin/sh\nexit {}\n", status));
    fs::permissions(root / "versions" / folder / "ombrel-worker", fs::perms::owner_all);
  };
  program("0.1.43", 43);
  program("0.1.44", 44);
  // A version folder that exists but holds no program.
  fs::create_directory(root / "versions" / "0.1.45");
  const fs::path running = root / "versions" / "0.1.43" / "ombrel-worker";
  struct Case {
    const char* what;
    std::string current;
    fs::path executable;
    int status;
  };
  // 44 means the restart went through `current`, 43 that it fell back to the running program, and
  // 1 that neither could be started.
  const Case cases[] = {
      {"current holds the program", "versions/0.1.44", running, 44},
      {"current holds no program", "versions/0.1.45", running, 43},
      {"current names a missing folder", "versions/0.1.46", running, 43},
      {"neither holds a program", "versions/0.1.45", root / "versions" / "0.1.45" / "ombrel-worker", 1},
  };
  for (const auto& c : cases) {
    fs::remove(root / "current");
    fs::create_directory_symlink(c.current, root / "current");
    EXPECT_EQ(status_of_restart({c.executable, {"--restarted"}}), c.status) << c.what;
  }
}

TEST(Minisign, TheBuildsKeyFormsAllReadAsOneKey) {
  const std::string file = Keys::get().main.public_file;
  const auto from_file = minisign::parse_public_key(file);
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  // The whole text of the .pub file, comment line included, encoded once more as base64.
  const auto from_base64 = minisign::parse_public_key(core::base64_encode(core::as_bytes(file)));
  ASSERT_TRUE(from_base64.has_value()) << from_base64.error();
  // The key line alone. It encodes 42 bytes (2 for the algorithm, 8 for the id, 32 for the key),
  // which base64 turns into 56 characters.
  const auto key_line = file.substr(file.find('\n') + 1, 56);
  const auto from_line = minisign::parse_public_key(key_line);
  ASSERT_TRUE(from_line.has_value()) << from_line.error();
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_file->id, from_line->id);
  // minisign writes the id into the comment of the .pub file, so the text form can be compared
  // with its own.
  EXPECT_NE(file.find(minisign::key_id_text(from_file->id)), std::string::npos)
      << "the id as minisign prints it";
  // One generated id in sixteen starts with a zero digit, which minisign leaves out.
  minisign::KeyId leading_zeros{};
  // The id is printed from its last byte to its first: 00 0C, five zero bytes and AB give
  // 000C0000000000AB, and without the leading zeros C0000000000AB.
  leading_zeros[0] = 0xAB;
  leading_zeros[6] = 0x0C;
  EXPECT_EQ(minisign::key_id_text(leading_zeros), "C0000000000AB");
  EXPECT_FALSE(minisign::parse_public_key("not a key").has_value());
}

TEST(ReleaseVersion, OrdersAsSemanticVersions) {
  // Neighbours show one rule each: 9 before 10 compares as numbers, "alpha" comes before "alpha.1"
  // because it has fewer parts, "alpha.1" before "alpha.beta" because numbers come before words,
  // and "rc.1" before the release itself.
  const char* ascending[] = {
      "0.1.9",        "0.1.10",        "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta",
      "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",  "0.2.0",         "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(parse_version(ascending[i]).value(), parse_version(ascending[i + 1]).value()) << ascending[i];
  }
  // Missing or extra parts, leading zeros, an empty pre-release and a "v" in front are all
  // refused. So is "+b", although semantic versioning allows it, so an offered version can't look
  // like a folder name with a suffix such as 0.1.44+2.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", "1.2.3+b"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ombrel::platform
