// Cloud storage end to end: segments in a real S3-compatible object store (s3rver from npm) and behind nginx,
// storage credentials from cloudsim, downloads through the accessors and playback through the cloud player.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/cloudplay/cs_player.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/storage/oss_accessor.h"
#include "sdk/storage/oss_cacher.h"
#include "sdk/net/tls_config.h"
#include "util/helpers.h"
#include "tests/sdk/cloud/cloudsim_harness.h"
#include "tests/sdk/net/net_test_util.h"
#include "tools/cssegs/cssegs_lib.h"

namespace {

// Tests address segment n by KeyAt(kT0 + 5 * n), and the playback test expects restarts on that
// 5-second grid, so this start time and that stride must match what the segment writer produced.
constexpr int64_t kT0 = 1714996800;  // 2024-05-06 12:00:00 UTC
const char kUuid[] = "VLM-CS-000601";
const char kDesKey[] = "cs601key";
const char kDeviceId[] = "601";
constexpr int kSegments = 12;
// The writer is told to skip this index, so every store lacks the object for kT0 + 5 * 4 = kT0 +
// 20, and the tests expect kCsMissing there.
constexpr int kMissing = 4;  // segment index absent from the stores

// Builds keys through a COssCacher with the same uuid and key as the SDK, so test paths and
// requested objects name the same files the writer produced.
std::string KeyAt(int64_t t) {
  COssCacher c(kUuid, kDesKey);
  std::string key;
  c.KeyForTime(t, &key);
  return key;
}

// Object store, plain web server and service simulator, shared by the suite.
struct Peers {
  // Directory the writer fills with segments; s3peer serves it as the bucket and nginx serves it
  // as its root.
  nettest::TempDir objects;
  nettest::TempDir web;
  nettest::PeerProcess s3;
  nettest::Nginx nginx;
  CloudSim sim;
  // Port parsed from s3peer's output; 0 until the peer has announced it.
  int s3_port = 0;
  // Set only when every peer has started; SetUp fails each test on false, so a broken environment
  // gives one clear message rather than a crash.
  bool ok = false;

  // Each step returns early on failure and leaves ok false. The order matters: segments are
  // written before s3peer serves the directory, and cloudsim can only be configured once both
  // ports are known.
  Peers() {
    CsSegOptions o;
    o.out_dir = objects.path();
    o.uuid = kUuid;
    o.des_key = kDesKey;
    o.start = kT0;
    o.segments = kSegments;
    o.fps = 10;
    o.skip = {kMissing};
    // Twenty units with key frames at 0 and 10; each has its own length (2000 + i) and fill byte,
    // so a download that shifts or truncates the data fails the byte comparisons.
    std::vector<AccessUnit> units(20);
    for (size_t i = 0; i < units.size(); ++i) {
      units[i].key = i % 10 == 0;
      units[i].data.assign(2000 + i, static_cast<uint8_t>(i));
    }
    CsSegResult r;
    if (!CsSegWriteUnits(units, o, &r)) return;
    if (!s3.Start({"node", std::string(S3PEER_DIR) + "/s3peer.js", "--dir", objects.path(), "--watch-stdin"}))
      return;
    // s3peer prints "PORT <n>" once it listens; the wait gives up after 30000 ms with an empty
    // line.
    std::string line = s3.WaitForLine("PORT ", 30000);
    if (line.empty()) {
      std::fprintf(stderr, "s3peer did not start: %s\n", s3.Output().c_str());
      return;
    }
    // Reads the digits after "PORT "; for example "PORT 40123" gives 40123.
    s3_port = std::atoi(line.substr(line.find("PORT ") + 5).c_str());
    // nginx serves the same object directory as plain files, except under /<uuid>/err/, which
    // answers 500; FailedDownloadsKeepTheEarlierFile relies on that location.
    std::string blocks = "server {\n listen 127.0.0.1:%PORT%;\n root " + objects.path() +
                         ";\n location /" + std::string(kUuid) + "/err/ { return 500; }\n}\n";
    if (!nginx.Start(web.path(), blocks)) return;
    CloudSim::Options so;
    // Gives cloudsim both store addresses as NAME=host:port entries, which the "storage" fixture's
    // accounts use.
    so.storage = {"S3=s3.localhost:" + std::to_string(s3_port), "PLAIN=127.0.0.1:" + std::to_string(nginx.port())};
    if (!sim.Start(CloudFixture("storage"), so)) return;
    ok = true;
  }
};

class StorageE2E : public ::testing::Test {
 protected:
  // TZ is forced to UTC so that time-derived keys and record times do not depend on the machine's
  // zone. The proxy variables are removed because curl honours them and would route loopback
  // requests away from the peers. The peers are started once for the whole suite.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    peers_ = new Peers;
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  // Each test gets a fresh cache directory and a fresh login. A failed ASSERT here ends the test
  // before its body runs.
  void SetUp() override {
    ASSERT_TRUE(peers_ && peers_->ok) << "object store, nginx or cloudsim did not start";
    SetCacheRoot(cache_.path().c_str());
    CloudSetDeployment(peers_->sim.Deployment());
    ASSERT_EQ(server_.Init("", kEnvTest), 0);
    ASSERT_EQ(server_.Login("cloud@example.test", "cloud-pass-1"), 0);
  }
  // Disconnects and then restores a default deployment, so nothing carries cloudsim's addresses
  // past this test.
  void TearDown() override {
    server_.Disconnect();
    CloudSetDeployment(CloudDeployment());
  }
  // cloudsim's request log spans the whole suite, so callers take a count before an action and
  // compare the difference.
  int TokenRequests() {
    JsonHolder all = peers_->sim.Requests();
    int n = 0;
    for (int i = 0; i < all.Size(); ++i) n += std::string(all.At(i).Get("path").AsString()) == "/api/device/token";
    return n;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers must
  // check the pointer themselves.
  std::unique_ptr<COssAccessor> Accessor(uint32_t ossid) {
    std::unique_ptr<COssAccessor> a;
    EXPECT_EQ(CreateAccessor(&server_, kDeviceId, kUuid, ossid, &a), 0);
    return a;
  }

  static Peers* peers_;
  nettest::TempDir cache_;
  COrvelServer server_;
};
Peers* StorageE2E::peers_ = nullptr;

TEST_F(StorageE2E, EveryProviderDownloadsSegmentsAndReportsMissingOnes) {
  // Reference bytes for segment 1, read straight from the store's directory.
  const std::string want = nettest::ReadFile(peers_->objects.path() + KeyAt(kT0 + 5));
  ASSERT_FALSE(want.empty());
  struct Case {
    uint32_t ossid;
    int type;
  } cases[] = {{3, kCsProviderAws}, {4, kCsProviderCtyun}, {5, kCsProviderPlain}};
  for (const Case& c : cases) {
    auto a = Accessor(c.ossid);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetProviderType(), c.type);
    // Each provider writes under its own /p<ossid> prefix, so a file left by an earlier case
    // cannot satisfy a later one.
    std::string local = cache_.path() + "/p" + std::to_string(c.ossid) + KeyAt(kT0 + 5);
    EXPECT_EQ(a->Download(KeyAt(kT0 + 5).c_str(), local.c_str()), 0) << c.ossid;
    EXPECT_TRUE(nettest::ReadFile(local) == want) << c.ossid;
    std::string gone = cache_.path() + "/p" + std::to_string(c.ossid) + KeyAt(kT0 + 5 * kMissing);
    // The skipped segment must give kCsMissing and leave neither the target nor its .tmp behind.
    EXPECT_EQ(a->Download(KeyAt(kT0 + 5 * kMissing).c_str(), gone.c_str()), kCsMissing) << c.ossid;
    EXPECT_FALSE(nettest::FileExists(gone));
    EXPECT_FALSE(nettest::FileExists(gone + ".tmp"));
  }
  // The end point "http://velmora.s3.localhost:port" lost its scheme and bucket.
  auto aws = Accessor(3);
  EXPECT_EQ(aws->Credentials().end_point, "s3.localhost:" + std::to_string(peers_->s3_port));
  EXPECT_EQ(aws->ObjectUrl(KeyAt(kT0).c_str()),
            "http://velmora.s3.localhost:" + std::to_string(peers_->s3_port) + KeyAt(kT0));
  // Get on the full object URL must succeed, which shows the virtual-host name resolves and is
  // signed correctly.
  EXPECT_EQ(aws->Get(aws->ObjectUrl(KeyAt(kT0).c_str()).c_str()), 0);
}

// Our Signature Version 4 headers beside the aws4 package's for the same request.
TEST_F(StorageE2E, SigV4MatchesTheAws4Package) {
  auto a = Accessor(3);
  std::string url = a->ObjectUrl(KeyAt(kT0).c_str());
  // A fixed time, because the signature depends on the date and both signers must use the same
  // one.
  const time_t now = 1714996807;
  std::vector<std::string> lines = a->SignHeaders(url, now);
  // Four header lines; the Authorization line with Signature= is the last one.
  ASSERT_EQ(lines.size(), 4u);
  std::string ours = lines[3].substr(lines[3].find("Signature=") + 10);
  std::string host = "velmora.s3.localhost";
  // Describes the same request to aws4_sign.js: the same host, path, region, fixture keys and
  // session token, and the same formatted date.
  std::string json = "{\"host\":\"" + host + "\",\"path\":\"" + KeyAt(kT0) +
                     "\",\"region\":\"us-east-1\",\"accessKeyId\":\"S3RVER\",\"secretAccessKey\":\"S3RVER\","
                     "\"sessionToken\":\"sim-token-3\",\"amzDate\":\"" + FormatAmzDate(now) + "\"}";
  nettest::PeerProcess node;
  ASSERT_TRUE(node.Start({"node", std::string(S3PEER_DIR) + "/aws4_sign.js", json}));
  std::string out = node.WaitForExit(nettest::kPeerStartMs);
  size_t at = out.find("Signature=");
  ASSERT_NE(at, std::string::npos) << out;
  // Compares 64 characters, the length of a hex-encoded SHA-256 signature.
  EXPECT_EQ(out.substr(at + 10, 64), ours);
  // Both signers must sign the host, the payload hash and the security token headers.
  EXPECT_NE(out.find("SignedHeaders=host;x-amz-content-sha256;x-amz-security-token"), std::string::npos);
}

TEST_F(StorageE2E, ExpiredCredentialsAreRefreshedOnceAndTheDownloadRetried) {
  // The first storage token names a key the store does not know: 403 InvalidAccessKeyId.
  peers_->sim.Fail("/api/device/token", R"({"mode":"patch","count":1,"patch":{"AccessKeyId":"EXPIREDKEY"}})");
  int before = TokenRequests();
  auto a = Accessor(4);
  std::string local = cache_.path() + KeyAt(kT0);
  EXPECT_EQ(a->Download(KeyAt(kT0).c_str(), local.c_str()), 0);
  // Two token requests: one when the accessor is created and one refresh after the 403. That means
  // exactly one retry.
  EXPECT_EQ(TokenRequests() - before, 2);
  EXPECT_EQ(a->Credentials().key_id, "S3RVER");
  // Credentials that stay wrong give up after one refresh.
  before = TokenRequests();
  // Account 7's credentials are rejected even after a refresh, so the download ends with
  // kCsCredentials after the same two token requests and writes no file.
  auto bad = Accessor(7);
  EXPECT_EQ(bad->Download(KeyAt(kT0).c_str(), (local + "7").c_str()), kCsCredentials);
  EXPECT_EQ(TokenRequests() - before, 2);
  EXPECT_FALSE(nettest::FileExists(local + "7"));
}

// The service names another provider for an account whose accessor exists: the accessor is replaced, nothing
// is thrown, and downloads go on with the new signing.
TEST_F(StorageE2E, ProviderChangeReplacesTheAccessor) {
  auto a = Accessor(3);
  ASSERT_EQ(a->GetProviderType(), kCsProviderAws);
  peers_->sim.Fail("/api/device/token", R"({"mode":"patch","count":1,"patch":{"from":"ctyun","endPoint":"s3.localhost:)" +
                                            std::to_string(peers_->s3_port) + "\"}}");
  // Passes the same holder again; the accessor already held for account 3 is replaced by one of
  // the patched type.
  EXPECT_EQ(CreateAccessor(&server_, kDeviceId, kUuid, 3, &a), 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetProviderType(), kCsProviderCtyun);
  std::string local = cache_.path() + "/changed.data";
  EXPECT_EQ(a->Download(KeyAt(kT0).c_str(), local.c_str()), 0);
  // A refresh inside a download takes a changed type over as well.
  peers_->sim.Fail("/api/device/token", R"({"mode":"patch","count":1,"patch":{"from":"aws"}})");
  // A direct refresh gets a token whose patched "from" switches the type back.
  EXPECT_EQ(a->Refresh(), 0);
  EXPECT_EQ(a->GetProviderType(), kCsProviderAws);
}

TEST_F(StorageE2E, FailedDownloadsKeepTheEarlierFile) {
  auto a = Accessor(5);
  // A key under the location that nginx answers with 500.
  std::string key = std::string("/") + kUuid + "/err/x.data";
  std::string local = cache_.path() + "/x.data";
  // The earlier contents must survive the failure, which shows the download does not write into
  // the target.
  nettest::WriteFile(local, "earlier");
  // nginx answers 500 with an HTML page, not a storage error document: the status stays.
  EXPECT_EQ(a->Download(key.c_str(), local.c_str()), 500);
  EXPECT_EQ(nettest::ReadFile(local), "earlier");
  EXPECT_FALSE(nettest::FileExists(local + ".tmp"));
  // Unsigned downloads (thumbnails) map nothing.
  std::string url = "http://127.0.0.1:" + std::to_string(peers_->nginx.port()) + key;
  // An unsigned download also returns the raw HTTP status.
  EXPECT_EQ(DownloadUrlToFile(url.c_str(), local.c_str()), 500);
  url = "http://127.0.0.1:" + std::to_string(peers_->nginx.port()) + KeyAt(kT0);
  // The same helper succeeds on a real object and replaces the earlier file.
  EXPECT_EQ(DownloadUrlToFile(url.c_str(), local.c_str()), 0);
  EXPECT_TRUE(nettest::ReadFile(local) == nettest::ReadFile(peers_->objects.path() + KeyAt(kT0)));
  // A local file that cannot be made.
  EXPECT_EQ(a->Download(KeyAt(kT0).c_str(), "/proc/velmora/none.data"), kCsFileError);
}

// A PUT from memory into the object store, read back with a GET.
TEST_F(StorageE2E, PutFromMemoryThenGet) {
  LoadCurl();
  CURL* h = CurlEntryPoints()->easy_init();
  ASSERT_TRUE(h);
  // 100000 bytes cycling a to z, so a truncated or shifted read-back cannot compare equal.
  std::string body(100000, 'p');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string url = "http://velmora.s3.localhost:" + std::to_string(peers_->s3_port) + "/put/test.bin";
  CurlRecvSink put_sink;
  // kCsPut with no extra headers and the body sent from memory; the sink takes the store's reply.
  EXPECT_EQ(CurlRunRequest(h, kCsPut, url.c_str(), {}, body.data(), body.size(), &put_sink), 0);
  std::string local = cache_.path() + "/put.bin";
  // kCsProviderNone fetches the object back without signing.
  EXPECT_EQ(DownloadCloudFile(kCsProviderNone, h, url.c_str(), local.c_str(), {}), 0);
  EXPECT_TRUE(nettest::ReadFile(local) == body);
  CurlEntryPoints()->easy_cleanup(h);
}

// https storage follows the SDK's one certificate policy: verified by default (the test CA unknown, then
// given), unverified only after the explicit opt-out.
TEST_F(StorageE2E, HttpsDownloadsFollowTheCertificatePolicy) {
  nettest::TempDir dir;
  nettest::TestCa ca;
  ASSERT_TRUE(ca.Make(dir.path()));
  nettest::TempDir web;
  nettest::Nginx https;
  ASSERT_TRUE(https.Start(web.path(), "server {\n listen 127.0.0.1:%PORT% ssl;\n ssl_certificate " + ca.server_cert +
                                         ";\n ssl_certificate_key " + ca.server_key + ";\n root " +
                                         peers_->objects.path() + ";\n}\n"));
  std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + KeyAt(kT0);
  std::string local = cache_.path() + "/tls.data";
  // The test CA is not yet trusted, so verification fails and no file is created.
  EXPECT_EQ(DownloadUrlToFile(url.c_str(), local.c_str()), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(nettest::FileExists(local));
  // Verification on, with the test CA given; the same URL now succeeds.
  NetTlsConfigure(1, ca.ca_cert.c_str());
  EXPECT_EQ(DownloadUrlToFile(url.c_str(), local.c_str()), 0);
  // Verification off; the earlier file is removed so the check below shows that this download
  // wrote it.
  NetTlsConfigure(0, nullptr);
  std::remove(local.c_str());
  EXPECT_EQ(DownloadUrlToFile(url.c_str(), local.c_str()), 0);
  // Restores verification with no extra CA, so later tests start from the default policy.
  NetTlsConfigure(1, nullptr);
  EXPECT_TRUE(nettest::FileExists(local));
}

// A 2xx body that cannot be written (file size limit) fails and leaves no truncated file.
TEST_F(StorageE2E, WriteErrorUnderA2xxStatusIsAFailure) {
  auto a = Accessor(5);
  std::string local = cache_.path() + "/limited.data";
  nettest::WriteFile(local, "earlier");
  // The download runs in a child so the file-size limit and the ignored signal never reach the
  // test process; the child reports the result through its exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ at its default action, crossing RLIMIT_FSIZE kills the process; ignoring it
    // makes the write fail instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte cap, well below the segment's unit data (20 units of over 2000 bytes each).
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int r = a->Download(KeyAt(kT0).c_str(), local.c_str());
    // _exit skips the exit handlers and gtest teardown, which belong to the parent.
    _exit(r == CURLE_WRITE_ERROR ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(nettest::ReadFile(local), "earlier");
  EXPECT_FALSE(nettest::FileExists(local + ".tmp"));
}

// A recording sink for the player.
struct Sink {
  std::mutex mu;
  // Positions reported by kAvEventPlaybackRestart, in the order they arrived.
  std::vector<int32_t> positions;
  size_t video = 0;
  int releases = 0;
};
// Every callback gets the Sink back from the IAvRender pointer passed to Start, and each locks mu
// because the player calls in from its own threads. The first callback counts releases, the second
// records restart positions, the third counts frames whose type has 1 in its low 16 bits, and the
// rest do nothing.
const AvRenderOps kSinkOps = {
    [](IAvRender* s) {
      auto* k = reinterpret_cast<Sink*>(s);
      std::lock_guard<std::mutex> l(k->mu);
      k->releases++;
    },
    [](int32_t ev, int32_t v, IAvRender* s) {
      auto* k = reinterpret_cast<Sink*>(s);
      std::lock_guard<std::mutex> l(k->mu);
      if (ev == kAvEventPlaybackRestart) k->positions.push_back(v);
    },
    [](AvStreamType t, uint32_t, const void*, int32_t, int32_t, IAvRender* s) -> int32_t {
      auto* k = reinterpret_cast<Sink*>(s);
      std::lock_guard<std::mutex> l(k->mu);
      k->video += (t & 0xFFFF) == 1;
      return 0;
    },
    [](AvStreamType, IAvRender*) {},
    [](IAvRender*) {},
    [](IAvRender*) {},
    [](IAvRender*) { return false; },
    [](const char*, IAvRender*) { return true; },
    [](int32_t, int32_t, IAvRender*) {},
    [](const char*, IAvRender*) -> int32_t { return 0; },
    [](IAvRender*) {},
    [](IAvRender*) { return false; },
};

TEST_F(StorageE2E, CloudPlaybackFromTheServiceRecordListAndTheObjectStore) {
  std::vector<PlaybackSegment> list;
  // A window from 12 hours before to 12 hours after kT0; the fixture holds one record, starting at
  // kT0 on account 3.
  ASSERT_EQ(server_.GetVideoRecord(kDeviceId, kT0 - 12 * 3600, kT0 + 12 * 3600 - 1, &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].start, kT0);
  EXPECT_EQ(list[0].ossid, 3u);
  CsSegmentStore store(&server_, kDeviceId, kUuid, kDesKey);
  // A segment marked known-missing in the cache is not fetched.
  std::string marked;
  // Creates <path>.nofile beside segment 10's cache path (kT0 + 50), which marks it as
  // known-missing so playback must not fetch it.
  store.Cacher()->LocalPath(KeyAt(kT0 + 50), &marked);
  FILE* marker = FopenMkdirs((marked + ".nofile").c_str(), "wb");
  ASSERT_TRUE(marker);
  std::fclose(marker);
  Sink sink;
  {
    // The player is scoped so it is destroyed before the sink's totals and the release count are
    // checked.
    CCsPlayerFw player(&store);
    player.SetRecordList(&list);
    player.Start(&kSinkOps, reinterpret_cast<IAvRender*>(&sink));
    player.SetSpeed(3);
    // kT0 + 7 falls inside segment 1, so playback must start from that segment's beginning, kT0 +
    // 5.
    player.Locate(kT0 + 7);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    // Polls every 20 ms, for at most 30 s, until a restart has been seen and the player is idle.
    // Requiring a restart keeps the idle state before playback from ending the wait.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> l(sink.mu);
        started = started || !sink.positions.empty();
      }
      if (started && player.PlayerState() == kCsIdle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(player.PlayerState(), kCsIdle);
    player.Stop();
  }
  std::lock_guard<std::mutex> l(sink.mu);
  ASSERT_FALSE(sink.positions.empty());
  EXPECT_EQ(sink.positions.front(), kT0 + 5);
  EXPECT_EQ(sink.positions.back(), kT0 + 59);
  for (int32_t p : sink.positions) {
    // No restart may land inside the 5-second span of segment 4 (absent) or segment 10 (marked).
    EXPECT_FALSE(p >= kT0 + 5 * kMissing && p < kT0 + 5 * kMissing + 5) << p - kT0;
    EXPECT_FALSE(p >= kT0 + 50 && p < kT0 + 55) << p - kT0;
  }
  EXPECT_EQ(sink.video, 9u * 50u);  // items 1..11 without the missing and the marked one
  // Exactly one release, counted across Start, Stop and the player's destruction.
  EXPECT_EQ(sink.releases, 1);
  // The downloaded segments are in the cache: a store without a service finds them there.
  CsSegmentStore offline(nullptr, kDeviceId, kUuid, kDesKey);
  std::string path;
  // kT0 + 7 resolves to segment 1, which playback downloaded.
  EXPECT_EQ(offline.DownloadSegmentAt(3, kT0 + 7, &path), 0);
  EXPECT_TRUE(nettest::ReadFile(path) == nettest::ReadFile(peers_->objects.path() + KeyAt(kT0 + 5)));
  // The .nofile marker answers kCsMissing without any request.
  EXPECT_EQ(offline.DownloadSegmentAt(3, kT0 + 52, &path), kCsMissing);
  EXPECT_EQ(offline.DownloadSegmentAt(3, kT0, &path), -1);  // not cached, no accessor
}

}  // namespace
