/*
 * Starts the cloud simulator as a node child process with a fixture, optional TLS certificates and
 * storage folders. It waits for the READY line and reads the HTTP, HTTPS and control ports from
 * the start-up output. Deployment turns those ports into a client configuration. Control posts
 * JSON to the control port with libcurl and parses the reply, and Requests and Fail build on it to
 * read the recorded API requests and to queue failures for a path. The other calls use the ports
 * that Start reads, so Start must succeed first.
 */
#include "tests/sdk/cloud/cloudsim_harness.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A fail-safe: a loaded machine can take many seconds to start node.
constexpr int kStartTimeoutMs = 60000;

// libcurl write callback: it appends each chunk to the std::string given as write data. Returning
// the full size tells libcurl that the chunk was taken; any other count would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The number after "<name> " in the simulator's start-up lines, or 0.
int PortOf(const std::string& text, const std::string& name) {
  // The name is searched together with its trailing space, so "HTTP " does not match inside "HTTPS
  // 41524", while "HTTP 41523" gives 41523.
  size_t at = text.find(name + " ");
  // atoi stops at the first non-digit, so the rest of the line is ignored; a name that is not
  // found gives 0.
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + name.size() + 1);
}

}  // namespace

// CLOUD_TEST_DATA is a build-time macro holding the fixture folder.
std::string CloudFixture(const std::string& name) { return std::string(CLOUD_TEST_DATA) + "/" + name; }

bool CloudSim::Start(const std::string& fixture, Options options) {
  // Loopback requests never go through a proxy of the environment.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  std::vector<std::string> args = {"node", std::string(CLOUDSIM_DIR) + "/cloudsim.js", "--fixture", fixture,
                                   "--watch-stdin"};
  if (options.https) {
    // Certificates are made in the harness's temporary folder only for an HTTPS run; if that
    // fails, node is never started.
    if (!ca_.Make(dir_.path())) {
      std::fprintf(stderr, "openssl could not make the test certificates\n");
      return false;
    }
    args.insert(args.end(), {"--cert", ca_.server_cert, "--key", ca_.server_key});
  }
  // Each storage folder becomes its own "--storage <folder>" pair of arguments.
  for (const std::string& s : options.storage) args.insert(args.end(), {"--storage", s});
  if (!process_.Start(args)) return false;
  // An empty line means READY did not appear within 60 s; the output gathered so far is printed to
  // show why, and Stop ends the child.
  if (process_.WaitForLine("READY", kStartTimeoutMs).empty()) {
    std::fprintf(stderr, "cloudsim did not start: %s\n", process_.Output().c_str());
    Stop();
    return false;
  }
  std::string text = process_.Output();
  http_port_ = PortOf(text, "HTTP");
  https_port_ = PortOf(text, "HTTPS");
  control_port_ = PortOf(text, "CONTROL");
  // The HTTPS port may be 0 on a plain run, so only the HTTP and control ports must have been
  // found.
  return http_port_ > 0 && control_port_ > 0;
}

CloudDeployment CloudSim::Deployment() const {
  CloudDeployment d;
  // Production uses TLS when the simulator has an HTTPS port; every other environment uses plain
  // HTTP.
  d.entry_points[kEnvProduction] = https_port_ ? HttpsBase() : HttpBase();
  d.entry_points[kEnvTest] = HttpBase();
  d.entry_points[kEnvPreRelease] = HttpBase();
  d.uuid_service[0] = HttpBase();
  // The second UUID service entry is written as host:port without a scheme.
  d.uuid_service[1] = "127.0.0.1:" + std::to_string(http_port_);
  // Fixed state-server addresses, including an empty third entry; tests expect them back unchanged
  // when a device record has none of its own.
  d.state_servers[0] = "127.0.0.1:18081";
  d.state_servers[1] = "127.0.0.2";
  d.state_servers[2] = "";
  d.connect_timeout_ms = 3000;
  d.request_timeout_ms = 10000;
  return d;
}

JsonHolder CloudSim::Control(const std::string& path, const std::string& body) const {
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Setting POSTFIELDS makes libcurl send a POST, even with an empty body.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // A fail-safe: the simulator answers at once, but a loaded machine can hold it for seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  // NOSIGNAL stops libcurl from using signals for its timeout, which matters when several threads
  // use libcurl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // A transport error or any status other than 200 is reported on stderr and returns an empty
  // holder, so callers read it as no JSON.
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "cloudsim control %s failed: %d %ld %s\n", path.c_str(), rc, status, reply.c_str());
    return JsonHolder();
  }
  // cJSON_Parse gives null for a reply that is not JSON, so the holder then holds no item.
  return JsonHolder(cJSON_Parse(reply.c_str()), false);
}

JsonHolder CloudSim::Requests() const {
  JsonHolder all = Control("/requests");
  // Detaching moves the array out of the parsed reply, so it outlives `all` when that is destroyed
  // here.
  cJSON* list = all.Item() ? cJSON_DetachItemFromObject(all.Item(), "requests") : nullptr;
  // A control request that failed (said on stderr) reads as no requests, not as a null list.
  return JsonHolder(list ? list : cJSON_CreateArray(), false);
}

void CloudSim::Fail(const std::string& path, const std::string& failure_json) const {
  // failure_json must parse to an object, because "path" is added to it to say which API path the
  // failure is for.
  JsonHolder f(cJSON_Parse(failure_json.c_str()), false);
  cJSON_AddStringToObject(f.Item(), "path", path.c_str());
  char* text = cJSON_PrintUnformatted(f.Item());
  Control("/fail", text);
  // cJSON_PrintUnformatted allocates the text, so it is freed once the control request has been
  // sent.
  cJSON_free(text);
}
