/*
 * Runs the Linux updater end to end against local servers: it fetches a release description over
 * HTTPS, compares its version with the running one, then downloads the archive it names, verifies
 * the minisign signature and installs into a temporary prefix. The servers, the certificate
 * authority and the signing key are shared by the suite, while the prefix and the cleared proxy
 * variables belong to one test. A typical test publishes a description, builds an updater from
 * config() with its address and calls check(); the UpdateInfo found there is what
 * download_and_install() takes. Failures are told apart by their error texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "minisign_signer.hpp"
#include "pellora/platform/updater.hpp"
#include "plain_http_server.hpp"
#include "scripted_https_server.hpp"
#include "tar_builder.hpp"
#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;
using test::MinisignTestKey;

// The release versions in the cases below are chosen around this one, so changing it shifts which
// of them count as newer.
constexpr const char* kRunning = "0.1.11";
// Has no leading slash because unique() puts its own folder in front, as in
// t1/pellora-light/updates/stable/linux-x86_64.json.
constexpr const char* kEndpointPath = "pellora-light/updates/stable/linux-x86_64.json";

// Maps every path below root, taken relative to it, to the file's content or to "<dir>". Comparing
// two such maps shows an entry that was added, removed or rewritten, empty folders included;
// permissions and times are not compared.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] =
        e.is_directory() ? "<dir>" : test::read_file(e.path());
  return out;
}

// One certificate authority and two servers for the whole suite: one whose certificate names
// 127.0.0.1, and one whose certificate names another host.
class UpdaterHttps : public ::testing::Test {
 protected:
  // The order follows what each object needs: the folder, then the authority placed in it, then
  // the certificates it issues, then the servers that present them. The scripted server shares the
  // loopback certificate, so a failure against it is not about the host name.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = new test::TestCertificateAuthority(dir_->path() / "ca");
    auto [cert, key] = ca_->issue("loopback", "IP:127.0.0.1");
    server_ = new test::TestHttpsServer(dir_->path() / "good", cert, key);
    // Issued by the same authority as the good one, so that the host name is the only thing wrong
    // with it.
    auto [other_cert, other_key] = ca_->issue("other", "DNS:updates.other.example");
    other_server_ = new test::TestHttpsServer(dir_->path() / "other", other_cert, other_key);
    scripted_ = new test::ScriptedHttpsServer(cert, key);
    key_ = new MinisignTestKey(MinisignTestKey::generate());
  }
  // The folder goes last, because the authority and two of the servers were given paths inside it.
  static void TearDownTestSuite() {
    delete scripted_;
    delete other_server_;
    delete server_;
    delete ca_;
    delete key_;
    delete dir_;
  }

  void SetUp() override {
    // A proxy set in the environment of whoever runs the tests would catch the loopback transfers.
    // The guards in env_ keep these variables cleared until the fixture is destroyed.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    // The prefix lies one level below tmp_, so a snapshot of tmp_ also catches files written
    // beside the prefix.
    prefix_ = tmp_.path() / "prefix";
    test::write_file(prefix_ / "bin/pellora-light", "old binary\n", 0755);
    test::write_file(prefix_ / "share/pellora-light/hooks/pellora-hook", "old hook\n", 0755);
  }

  // A unique path on the good server, so the tests never read each other's files.
  std::string unique(const std::string& name) {
    // Static, so the count goes on from test to test, as the server's contents do: the first call
    // gives t1/, the next t2/.
    static int n = 0;
    return "t" + std::to_string(++n) + "/" + name;
  }

  // Gives a configuration that should work with the suite's authority and key; tests then change
  // single fields of their copy. The platform must match the key that serve_release() writes under
  // "platforms", since the archive is looked up by it.
  UpdaterConfig config(const std::string& endpoint) {
    UpdaterConfig c;
    c.endpoints = {endpoint};
    c.pubkey = key_->public_key_base64();
    c.current_version = kRunning;
    c.platform = "linux-x86_64";
    c.install_prefix = prefix_;
    c.ca_file = ca_->ca_file();
    return c;
  }

  // Serves a release description naming an archive; returns the endpoint's address.
  std::string serve_release(const std::string& version, const std::string& archive_url,
                            const std::string& signature) {
    // Version, address and signature go in as given, so a test can publish a description that
    // contradicts its archive. The darwin entry is there to be passed over: picking it would yield
    // another url and signature than the ones passed in.
    nlohmann::json release = {
        {"version", version},
        {"notes", "Faster lamps"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", archive_url}, {"signature", signature}}},
          {"darwin-x86_64", {{"url", "https://127.0.0.1/none.tar.gz"}, {"signature", "x"}}}}}};
    std::string path = unique(kEndpointPath);
    server_->put(path, release.dump());
    return server_->url(path);
  }

  // A failed check is recorded as a test failure and then returned as nullopt, the same value as
  // "no update", so callers that need an update still assert on the result. The streamed error()
  // is evaluated only when the expectation fails.
  std::optional<UpdateInfo> check_ok(Updater& u) {
    auto r = u.check();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }

  static test::TempDir* dir_;
  static test::TestCertificateAuthority* ca_;
  static test::TestHttpsServer* server_;
  static test::TestHttpsServer* other_server_;
  static test::ScriptedHttpsServer* scripted_;
  static MinisignTestKey* key_;
  // GoogleTest builds a new fixture object for each test, so the members from here on start
  // afresh, unlike the static ones above.
  test::TempDir tmp_;
  fs::path prefix_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// These stay null until SetUpTestSuite() runs, so nothing may use them during static
// initialisation.
test::TempDir* UpdaterHttps::dir_ = nullptr;
test::TestCertificateAuthority* UpdaterHttps::ca_ = nullptr;
test::TestHttpsServer* UpdaterHttps::server_ = nullptr;
test::TestHttpsServer* UpdaterHttps::other_server_ = nullptr;
test::ScriptedHttpsServer* UpdaterHttps::scripted_ = nullptr;
MinisignTestKey* UpdaterHttps::key_ = nullptr;

TEST_F(UpdaterHttps, ReportsAnUpdateOnlyForANewerRelease) {
  // Measured against 0.1.11: 0.1.12-beta.1 is newer because its patch number is higher,
  // 0.1.11-rc.1 is older because a pre-release comes before its release, and 0.1.9 is older as a
  // number although it sorts later as text.
  const std::pair<const char*, bool> cases[] = {
      {"0.2.0", true},         {"0.1.12", true},       {"1.0.0", true},
      {"0.1.12-beta.1", true}, {"0.1.11", false},      {"0.1.10", false},
      {"0.1.9", false},        {"0.1.11-rc.1", false}, {"0.0.99", false},
  };
  for (const auto& [version, newer] : cases) {
    SCOPED_TRACE(version);
    // No archive is published at a.tar.gz: check() reads the description alone and hands the
    // address and the signature on as they stand.
    std::string endpoint = serve_release(version, server_->url("a.tar.gz"), "c2ln");
    auto updater = make_linux_updater(config(endpoint));
    auto found = check_ok(*updater);
    ASSERT_EQ(found.has_value(), newer);
    if (!found) continue;
    EXPECT_EQ(found->version, version);
    EXPECT_EQ(found->current_version, "0.1.11");
    EXPECT_EQ(found->body, "Faster lamps");
    EXPECT_EQ(found->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(found->url, server_->url("a.tar.gz"));
    EXPECT_EQ(found->signature, "c2ln");
  }
}

TEST_F(UpdaterHttps, UnreadableOrUnreachableDescriptionsFailWithTheFixedText) {
  // raw() takes the whole response, status line and headers included, while body() takes only the
  // content of an ordinary answer. Both return the address to check.
  auto raw = [&](const std::string& response) {
    std::string path = unique("release.json");
    server_->put_raw(path, response);
    return server_->url(path);
  };
  auto body = [&](const std::string& text) {
    std::string path = unique("release.json");
    server_->put(path, text);
    return server_->url(path);
  };
  std::string good = serve_release("0.2.0", server_->url("a.tar.gz"), "c2ln");
  std::string good_path = good.substr(good.find('/', 8) + 1);

  // Whether the content, the status, the certificate or the connection is at fault, the caller
  // must get the same fixed text.
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", body("this is no release")},
      {"empty object", body("{}")},
      {"short version", body(R"({"version":"0.2","platforms":{}})")},
      {"no platforms", body(R"({"version":"0.2.0"})")},
      {"platform without url",
       body(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"x"}}})")},
      {"not found",
       raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")},
      {"server error",
       raw("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")},
      {"certificate for another name", other_server_->url(good_path)},
      {"nothing listening", "https://127.0.0.1:1/" + good_path},
  };
  // The good copy of the same description is readable through the same server.
  ASSERT_TRUE(check_ok(*make_linux_updater(config(good))));
  for (const auto& [name, endpoint] : cases) {
    SCOPED_TRACE(name);
    auto r = make_linux_updater(config(endpoint))->check();
    ASSERT_FALSE(r);
    // Searched for rather than compared whole, because a more exact reason can follow the fixed
    // text.
    EXPECT_NE(r.error().message.find("Could not fetch a valid release JSON from the remote"),
              std::string::npos)
        << r.error().message;
  }
}

TEST_F(UpdaterHttps, TrustsOnlyTheConfiguredAuthorities) {
  std::string endpoint = serve_release("0.2.0", server_->url("a.tar.gz"), "c2ln");
  // Everything else is as in the checks that succeed, so dropping ca_file is the only cause of the
  // failure.
  auto c = config(endpoint);
  c.ca_file.reset();  // the system's authorities do not know the test authority
  auto r = make_linux_updater(c)->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kNoValidRelease), std::string::npos);
}

// A plain-HTTP server that would hand out a valid newer release is never contacted, neither
// directly nor through a redirect from the HTTPS endpoint.
TEST_F(UpdaterHttps, NeverSpeaksPlainHttp) {
  std::string release =
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a","signature":"x"}}})";
  test::PlainHttpServer plain(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(release.size()) +
      "\r\nConnection: close\r\n\r\n" + release);

  // A plain address in the configuration is refused for its scheme, with an error of its own. A
  // redirect is known only once the HTTPS server has answered, so that refusal comes out as the
  // general fetch error.
  auto direct = make_linux_updater(config(plain.url(kEndpointPath)))->check();
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message.find("not https"), std::string::npos) << direct.error().message;

  // The first hop is HTTPS in both uses; only the scheme of the target differs.
  auto redirect_to = [&](const std::string& target) {
    std::string path = unique("redirect.json");
    server_->put_raw(path, "HTTP/1.1 302 Found\r\nLocation: " + target +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return server_->url(path);
  };
  auto redirected = make_linux_updater(config(redirect_to(plain.url(kEndpointPath))))->check();
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error().message.find(kNoValidRelease), std::string::npos);
  // Counted after both attempts, since the error texts alone would not prove that no connection
  // was opened.
  EXPECT_EQ(plain.connections(), 0);

  // Redirects themselves are followed when they stay on https.
  std::string good = serve_release("0.2.0", server_->url("a.tar.gz"), "c2ln");
  auto followed = check_ok(*make_linux_updater(config(redirect_to(good))));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->version, "0.2.0");
}

TEST_F(UpdaterHttps, ANewerReleaseWithoutAnArchiveForThisPlatformFails) {
  std::string path = unique("release.json");
  server_->put(
      path,
      R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://x/a","signature":"x"}}})");
  // The description is well formed and newer, so the lack of an archive has to be an error that
  // names the platform, not a quiet "no update".
  auto r = make_linux_updater(config(server_->url(path)))->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("linux-x86_64"), std::string::npos) << r.error().message;
}

// Tallies the download's events and notes breaches of their order as they arrive. The recorder
// captures this, so the object must stay in place and outlive the download.
struct Events {
  int started = 0;
  int finished = 0;
  // Stays empty when the server announces no length.
  std::optional<std::uint64_t> total;
  // The sum of the chunk lengths. It equals the archive's size only if each event reports its own
  // piece and not a running total.
  std::uint64_t received = 0;
  bool finished_last = true;
  bool started_first = true;
  std::function<void(const DownloadEvent&)> recorder() {
    return [this](const DownloadEvent& e) {
      // Tested before the event is counted, so the first Finished does not clear the flag, but a
      // second one or a late chunk does.
      if (finished > 0) finished_last = false;
      switch (e.kind) {
        case DownloadEvent::Kind::Started:
          ++started;
          total = e.content_length;
          break;
        case DownloadEvent::Kind::Progress:
          if (started == 0) started_first = false;
          received += e.chunk_length;
          break;
        case DownloadEvent::Kind::Finished:
          ++finished;
          break;
      }
    };
  }
};

// Runs the whole update twice, with an announced length and with a chunked transfer, where the
// total is unknown.
TEST_F(UpdaterHttps, DownloadsVerifiesAndInstallsWithProgress) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked, no Content-Length" : "Content-Length");
    // The first round has replaced the program. Without putting the old one back, the check of its
    // text could pass in the second round with nothing installed.
    test::write_file(prefix_ / "bin/pellora-light", "old binary\n", 0755);
    // Big enough for several chunks of the transfer.
    auto entries = test::good_update_entries("0.2.0");
    std::string noise;
    // A fixed formula, so every run gets the same text: a, p, e and so on. The product fits a
    // 32-bit int, the largest being 199999 * 7919 = 1583792081; a count much above 271000 would
    // overflow.
    for (int i = 0; i < 200000; ++i) noise += static_cast<char>('a' + (i * 7919) % 26);
    entries.push_back({"share/pellora-light/big.bin", noise});
    std::string archive = test::make_tar_gz(entries);
    std::string archive_path = unique("pellora-light.tar.gz");
    chunked ? server_->put_chunked(archive_path, archive) : server_->put(archive_path, archive);

    // The signature covers the compressed bytes exactly as the server sends them, so it can be
    // made only once the archive is final.
    auto updater = make_linux_updater(
        config(serve_release("0.2.0", server_->url(archive_path), key_->sign_base64(archive))));
    auto found = check_ok(*updater);
    ASSERT_TRUE(found);
    Events events;
    auto r = updater->download_and_install(*found, events.recorder());
    ASSERT_TRUE(r) << r.error().message;

    EXPECT_EQ(events.started, 1);
    EXPECT_EQ(events.finished, 1);
    EXPECT_TRUE(events.started_first);
    EXPECT_TRUE(events.finished_last);
    EXPECT_EQ(events.received, archive.size());
    if (chunked) {
      EXPECT_FALSE(events.total.has_value());
    } else {
      // An empty optional is unequal to any number, so a length that was not reported fails here
      // too.
      EXPECT_EQ(events.total, archive.size());
    }
    // Covers both kinds of change: the program is a file that was replaced, and big.bin one that
    // the prefix did not have at first.
    EXPECT_EQ(test::read_file(prefix_ / "bin/pellora-light"), test::test_program("0.2.0"));
    EXPECT_EQ(test::read_file(prefix_ / "share/pellora-light/big.bin"), noise);
  }
}

// Each case breaks one link between description, signature, key, transfer and archive. It must
// fail with its own message and leave the folder as it was.
TEST_F(UpdaterHttps, InstallsNothingUnlessTheSignatureAndArchiveHold) {
  std::string good = test::make_tar_gz(test::good_update_entries("0.2.0"));
  // A well-formed archive in itself; what gives it away is a signature made over other bytes.
  std::string tampered = test::make_tar_gz(test::good_update_entries("6.6.6"));
  // This one and the escaping archive are signed correctly in their cases, so they pass the
  // signature and have to be stopped by the later checks on the program's version and on the entry
  // paths.
  std::string older = test::make_tar_gz(test::good_update_entries("0.1.0"));
  std::vector<test::TarEntry> escaping = test::good_update_entries("0.2.0");
  // Three steps up from share/pellora-light inside the prefix lead to the folder above it, so this
  // entry would land at tmp_/escaped.
  escaping.push_back({"share/pellora-light/../../../escaped", "x"});
  std::string escaping_archive = test::make_tar_gz(escaping);
  auto other_key = MinisignTestKey::generate();

  auto at = [&](const std::string& bytes) {
    std::string path = unique("pellora-light.tar.gz");
    server_->put(path, bytes);
    return server_->url(path);
  };
  std::string not_found = unique("none.tar.gz");
  server_->put_raw(not_found, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // From here on the variable holds the full address instead of the path, because the cases take
  // addresses.
  not_found = server_->url(not_found);
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    // The key the app is configured with, which need not be the one that signed.
    std::string pubkey;
    const char* error;
  };
  // The description says 0.2.0 in every case. The older archive therefore fails although its
  // signature is valid, and so does a signature over the right bytes whose signed comment names
  // 0.3.0.
  const Case cases[] = {
      {"tampered archive", at(tampered), key_->sign_base64(good), key_->public_key_base64(),
       "does not match"},
      {"signed by another key", at(good), other_key.sign_base64(good), key_->public_key_base64(),
       "different key"},
      {"app configured with another key", at(good), key_->sign_base64(good),
       other_key.public_key_base64(), "different key"},
      {"legacy signature, tampered", at(tampered), test::base64(key_->sign(good, false)),
       key_->public_key_base64(), "does not match"},
      {"an older release, validly signed, under a description of a newer one", at(older),
       key_->sign_base64(older), key_->public_key_base64(),
       "the update's program is version 0.1.0, not the release's 0.2.0"},
      {"signature naming another release", at(good),
       test::base64(key_->sign(good, true, "timestamp:1766000000\tversion:0.3.0")),
       key_->public_key_base64(),
       "the update's signature is for version 0.3.0, not the release's 0.2.0"},
      {"escaping entry, validly signed", at(escaping_archive), key_->sign_base64(escaping_archive),
       key_->public_key_base64(), "escapes the install folder"},
      {"signature that is no minisign text", at(good), test::base64("nonsense"),
       key_->public_key_base64(), "invalid minisign signature"},
      {"archive over plain http",
       "http://127.0.0.1:" + std::to_string(server_->port()) + "/x.tar.gz", key_->sign_base64(good),
       key_->public_key_base64(), "non-https"},
      {"archive not found", not_found, key_->sign_base64(good), key_->public_key_base64(),
       "update download failed: The requested URL returned error: 404"},
      {"archive from a server whose certificate names another host", other_server_->url("x.tar.gz"),
       key_->sign_base64(good), key_->public_key_base64(), "update download failed: SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case and over all of tmp_, so a partial download or a half-made install
    // left there would show.
    auto before = snapshot(tmp_.path());
    auto cfg = config(serve_release("0.2.0", c.url, c.signature));
    cfg.pubkey = c.pubkey;
    auto updater = make_linux_updater(cfg);
    // The check must succeed even for these releases, the plain-HTTP archive address included:
    // what is wrong with them comes out only in download_and_install().
    auto found = check_ok(*updater);
    ASSERT_TRUE(found);
    Events events;
    auto r = updater->download_and_install(*found, events.recorder());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // Messages have to stay on one line, also those that carry curl's own error text.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "escaped"));
}

// Scripts of servers that send without end, drip or announce too much.
test::ScriptedHttpsServer::Script endless(const std::string& headers) {
  // The headers are captured by value because the script runs after endless() has returned. The
  // loop ends only when send() reports failure, so it relies on the client hanging up.
  return [headers](test::ScriptedHttpsServer::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n")) return;
    // Four blocks fill the description limit of 65536 bytes exactly and the fifth exceeds it; for
    // the archive limit of 262144 bytes it is the seventeenth.
    const std::string block(16 * 1024, '{');
    while (c.send(block)) {
    }
  };
}

// The blank line that ends the headers is never sent, so no body begins and a limit on the body
// alone could not stop this. Each line has 10 + 1000 + 2 = 1012 bytes, so the 260th passes 262144.
test::ScriptedHttpsServer::Script endless_headers() {
  return [](test::ScriptedHttpsServer::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    while (c.send(line)) {
    }
  };
}

// The answer is correct but slow, with its true length announced: a body of 160 bytes takes 80
// seconds. A failed send or pause ends the script early.
test::ScriptedHttpsServer::Script dripping(const std::string& body) {
  return [body](test::ScriptedHttpsServer::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n"))
      return;
    for (std::size_t at = 0; at < body.size(); at += 2)
      if (!c.send(body.substr(at, 2)) || !c.pause(std::chrono::seconds(1))) return;
  };
}

// After the first few bytes the script falls silent for up to two minutes, so a prompt refusal has
// to come from the announced length, not from counting what arrived.
test::ScriptedHttpsServer::Script announcing_five_gigabytes() {
  return [](test::ScriptedHttpsServer::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\nConnection: close\r\n\r\n"
                "{\"version\""))
      return;
    c.pause(std::chrono::seconds(120));
  };
}

TEST_F(UpdaterHttps, LimitsOnSizeAndTimeFailTheCheckAndTheDownload) {
  // A valid description, so that in the dripping case slowness is the only thing that can fail it.
  const std::string description =
      R"({"version":"0.2.0","notes":"Faster lamps","platforms":{"linux-x86_64":)"
      R"({"url":"https://127.0.0.1/a.tar.gz","signature":"c2ln"}}})";
  std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  struct Case {
    const char* name;
    bool download;  // the script answers the archive's address, else the description's
    test::ScriptedHttpsServer::Script script;
    const char* error;
    // Only the limit a case is about is tight, so that no other one ends it first on a busy
    // machine.
    std::function<void(UpdateLimits&)> tighten = [](UpdateLimits&) {};
  };
  // The byte counts in these texts come from limits set in the loop, such as 64 * 1024 = 65536 for
  // a description, and the seconds from each case's own deadline. Change them together.
  const Case cases[] = {
      {"endless description", false, endless(""),
       "Could not fetch a valid release JSON from the remote: the answer is larger than the "
       "limit of 65536 bytes"},
      {"endless headers", false, endless_headers(),
       "Could not fetch a valid release JSON from the remote: the answer's headers are larger "
       "than the limit of 262144 bytes"},
      {"description dripping 2 bytes a second", false, dripping(description),
       "Could not fetch a valid release JSON from the remote: the transfer did not finish "
       "within 2 s",
       [](UpdateLimits& l) { l.check_deadline = std::chrono::seconds(2); }},
      {"description announcing 5 GB", false, announcing_five_gigabytes(),
       "Could not fetch a valid release JSON from the remote: the answer is larger than the "
       "limit of 65536 bytes"},
      {"endless archive", true, endless("Content-Type: application/octet-stream\r\n"),
       "update download failed: the answer is larger than the limit of 262144 bytes"},
      {"archive dripping 2 bytes a second", true, dripping(archive),
       "update download failed: Operation too slow",
       [](UpdateLimits& l) {
         // Two bytes a second stay below the floor of 100 for the whole window of 2 s, so curl
         // gives up as too slow.
         l.min_download_speed = 100;
         l.speed_window = std::chrono::seconds(2);
       }},
      {"archive dripping, no speed floor", true, dripping(archive),
       "update download failed: the transfer did not finish within 3 s",
       [](UpdateLimits& l) {
         // With a floor of 0 no speed is too low, which leaves the deadline of 3 s to end the
         // transfer.
         l.min_download_speed = 0;
         l.download_deadline = std::chrono::seconds(3);
       }},
      {"archive announcing 5 GB", true, announcing_five_gigabytes(),
       "update download failed: the answer is larger than the limit of 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot(tmp_.path());
    // Replaces the script of the case before. It has to be in place before check(), which in the
    // description cases already talks to this server.
    scripted_->serve(c.script);
    // A download case takes its description from the ordinary server, so the check passes and the
    // scripted one is asked only for the archive. Otherwise the scripted server answers for the
    // description itself.
    std::string endpoint =
        c.download ? serve_release("0.2.0", scripted_->url("a.tar.gz"), key_->sign_base64(archive))
                   : scripted_->url(kEndpointPath);
    auto cfg = config(endpoint);
    cfg.limits.max_description_bytes = 64 * 1024;
    cfg.limits.max_archive_bytes = 256 * 1024;
    cfg.limits.min_download_speed = 1;  // the drips send 2 bytes a second
    // Runs after the common limits are set, so that the case's own values win.
    c.tighten(cfg.limits);
    auto updater = make_linux_updater(cfg);
    auto checked = updater->check();
    std::string error;
    if (c.download) {
      // Two layers are tested: the check itself worked, and it found an update.
      ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error().message);
      // Without a handler the download runs all the same, only unreported.
      auto r = updater->download_and_install(**checked, nullptr);
      ASSERT_FALSE(r);
      error = r.error().message;
    } else {
      ASSERT_FALSE(checked);
      error = checked.error().message;
    }
    // With position 0, rfind() can match only at the very start, so this asks for a prefix, which
    // is stricter than the searches in the other tests.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
}

// What runs a transfer is the system's curl with the proxy settings and nothing else of the
// app's environment: not a curl found first on PATH, not curl's own variables.
TEST_F(UpdaterHttps, TransfersRunTheSystemsCurlWithOnlyTheProxySettings) {
  fs::path fake_bin = tmp_.path() / "fake-bin";
  fs::path ran = tmp_.path() / "fake-curl-ran";
  // This curl only leaves a mark and fails, so using it would show both in the file and in a
  // failed check.
  test::write_file(fake_bin / "curl", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n", 0755);
  // A curl that sees SSLKEYLOGFILE may write the session keys of its TLS connections there, so
  // this file must never appear.
  fs::path keys = tmp_.path() / "tls-secrets.log";
  // The usual folders stay on PATH behind the fake one, so other programs are still found. The
  // fallback is needed because a std::string must not be built from the null that getenv() gives
  // for an unset variable.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool own_authority;  // the updater trusts the test's authority
    bool found;
  };
  // CURL_CA_BUNDLE would make curl trust the test's authority, so that case must fail to show that
  // the variable is not passed on. The proxy cases prove the opposite for theirs: a dead proxy
  // breaks the check, and no_proxy mends it.
  const Case cases[] = {
      {"a curl first on PATH", {{"PATH", fake_bin.string() + ":" + path}}, true, true},
      {"SSLKEYLOGFILE set", {{"SSLKEYLOGFILE", keys.string()}}, true, true},
      {"CURL_CA_BUNDLE naming the test's authority",
       {{"CURL_CA_BUNDLE", ca_->ca_file().string()}},
       false,
       false},
      {"a proxy that is not there", {{"https_proxy", "http://127.0.0.1:1"}}, true, false},
      {"that proxy, but not for this host",
       {{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", "127.0.0.1"}},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the variables are put back before the next case starts.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    auto cfg = config(serve_release("0.2.0", server_->url("a.tar.gz"), "c2ln"));
    if (!c.own_authority) cfg.ca_file.reset();
    auto r = make_linux_updater(cfg)->check();
    // A failed check and a check without an update both count as not found.
    EXPECT_EQ(r && *r, c.found) << (r ? "no update" : r.error().message);
  }
  // Looked for once after the loop, since a file made in any of the cases would still be there.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(keys));
}

}  // namespace
}  // namespace pellora::platform
