// URL parser, method names, dates, and the request head the writer sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sdk/net/http_client.h"
#include "tests/sdk/net/net_test_util.h"

using namespace nettest;

namespace {

struct UrlCase {
  const char* url;
  int result;
  int scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* path;
};

TEST(HttpUrl, ParseTable) {
  const std::string long_host = "http://" + std::string(96, 'h') + "/";
  const std::string max_host = "http://" + std::string(95, 'h') + "/";
  const std::string long_user = "http://" + std::string(32, 'u') + ":p@h/";
  const UrlCase cases[] = {
      {"wss://push.example/?a=1", 1, kSchemeWss, "", "", "push.example", 443, "/?a=1"},
      {"ws://h", 1, kSchemeWs, "", "", "h", 80, ""},
      {"https://h:8443/a/b", 1, kSchemeHttps, "", "", "h", 8443, "/a/b"},
      {"http://h:8080", 1, kSchemeHttp, "", "", "h", 8080, ""},
      {"http://bob:s3cret@h:81/x", 1, kSchemeHttp, "bob", "s3cret", "h", 81, "/x"},
      {"http://h/p@q:r", 1, kSchemeHttp, "", "", "h", 80, "/p@q:r"},  // "@" after the first "/"
      {"http://h?x=1", 1, kSchemeHttp, "", "", "h", 80, "?x=1"},
      {max_host.c_str(), 1, kSchemeHttp, "", "", nullptr, 80, "/"},
      {"ftp://h/", 0, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"h/x", 0, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {long_host.c_str(), kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {long_user.c_str(), kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h:99999/", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h:80x/", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h:/", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http:///x", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h/a b", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h/a\r\nX: y", kNetBadUrl, 0, nullptr, nullptr, nullptr, 0, nullptr},
  };
  for (const UrlCase& c : cases) {
    int scheme = -1, port = -1;
    char user[kUrlUserSize], password[kUrlUserSize], host[kUrlHostSize];
    const char* path = nullptr;
    int r = http_parse_url(c.url, &scheme, user, password, host, &port, &path);
    ASSERT_EQ(c.result, r) << c.url;
    if (r != 1) continue;
    EXPECT_EQ(c.scheme, scheme) << c.url;
    EXPECT_STREQ(c.user, user) << c.url;
    EXPECT_STREQ(c.password, password) << c.url;
    if (c.host) {
      EXPECT_STREQ(c.host, host) << c.url;
    }
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_STREQ(c.path, path) << c.url;
  }
  EXPECT_EQ(kNetBadUrl, http_parse_url(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, http_parse_url("http://only/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(HttpUrl, MethodNamesAndDate) {
  const char* names[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "CONNECT", "OPTIONS", "", ""};
  for (int m = 0; m < 9; ++m) EXPECT_STREQ(names[m], HttpMethodName(m == 8 ? -1 : m));
  char date[64];
  HttpDate(784111777, date, sizeof(date));  // RFC 7231's example
  EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", date);
}

// Sends one request to a listener and returns the head it received.
std::string CapturedHead(const std::string& url_path, int method, const HttpRequestOptions* options,
                         const std::string& body, std::string* got_body = nullptr) {
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + url_path;
  TcpConn conn;
  TcpConnInit(&conn);
  int sent = HttpWriteRequest(&conn, method, url.c_str(), options, body.data(), static_cast<int>(body.size()), 2000);
  int peer = listener.Accept(2000);
  std::string got = ReadUntil(peer, "\r\n\r\n", 2000);
  size_t end = got.find("\r\n\r\n");
  std::string head = got.substr(0, end + 4);
  if (got_body) {
    std::string rest = got.substr(end + 4);
    if (rest.size() < body.size()) rest += ReadUntil(peer, body.substr(body.size() - 1), 2000);
    *got_body = rest;
  }
  EXPECT_GE(sent, static_cast<int>(head.size()));
  close(peer);
  TcpConnReset(&conn);
  return head;
}

TEST(HttpRequestHead, GetWithPortAndDefaultPath) {
  std::string head = CapturedHead("", kHttpGet, nullptr, "");
  EXPECT_EQ(0u, head.find("GET / HTTP/1.1\r\nHost: 127.0.0.1:")) << head;
  EXPECT_NE(std::string::npos, head.find("\r\nDate: ")) << head;
  EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
}

TEST(HttpRequestHead, PostWithBodyCredentialsAndExtraHeaders) {
  std::string body = "{\"uuid\":\"X\" }";
  std::string got_body;
  HttpRequestOptions opt{};
  opt.extra_headers = "Content-Type: application/json;charset=utf-8\r\n";
  opt.content_type = 1;
  opt.user = "opt";
  opt.password = "pw";
  std::string head = CapturedHead("/api/uuid/p2p/info", kHttpPost, &opt, body, &got_body);
  EXPECT_EQ(0u, head.find("POST /api/uuid/p2p/info HTTP/1.1\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(body.size()) + "\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Content-Type: application/x-www-form-urlencoded\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Authorization: Basic b3B0OnB3\r\n")) << head;  // "opt:pw"
  EXPECT_NE(std::string::npos, head.find("Content-Type: application/json;charset=utf-8\r\n\r\n")) << head;
  EXPECT_EQ(body, got_body);
}

TEST(HttpRequestHead, UrlCredentialsWinAndDateCanBeGiven) {
  HttpRequestOptions opt{};
  opt.extra_headers = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  opt.user = "opt";
  opt.password = "pw";
  Listener listener;
  std::string url = "http://bob:s3cret@127.0.0.1:" + std::to_string(listener.port()) + "/x";
  TcpConn conn;
  TcpConnInit(&conn);
  ASSERT_GT(HttpWriteRequest(&conn, kHttpDelete, url.c_str(), &opt, nullptr, 0, 2000), 0);
  int peer = listener.Accept(2000);
  std::string head = ReadUntil(peer, "\r\n\r\n", 2000);
  EXPECT_NE(std::string::npos, head.find("Authorization: Basic Ym9iOnMzY3JldA==\r\n")) << head;  // "bob:s3cret"
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (size_t p = head.find("Date:"); p != std::string::npos; p = head.find("Date:", p + 1)) ++n;
    return n;
  }()) << head;
  EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
  close(peer);
  TcpConnReset(&conn);
}

TEST(HttpRequestHead, ChunkedHostCallbackAndOverlongHead) {
  HttpRequestOptions opt{};
  opt.chunked = 1;
  opt.host_cb = [](const char* name, char* host, int size, void*) { snprintf(host, static_cast<size_t>(size), "renamed"); };
  std::string head = CapturedHead("/up", kHttpPut, &opt, "");
  EXPECT_NE(std::string::npos, head.find("Host: renamed:")) << head;
  EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked\r\n")) << head;

  std::string big(3000, 'h');
  HttpRequestOptions opt2{};
  std::string extra = "X-Big: " + big + "\r\n";
  opt2.extra_headers = extra.c_str();
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  TcpConn conn;
  TcpConnInit(&conn);
  EXPECT_EQ(kNetProtocol, HttpWriteRequest(&conn, kHttpGet, url.c_str(), &opt2, nullptr, 0, 2000));
  EXPECT_EQ(-1, conn.socket);
}

}  // namespace

TEST(HttpUrl, LogFormHidesQueryAndCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"wss://push.example:443/socket.io/?sid=TOKEN&EIO=3", "wss://push.example:443/socket.io/?..."},
      {"http://user:secret@host/path", "http://host/path"},
      {"https://host/a#frag", "https://host/a?..."},
      {"http://host/plain", "http://host/plain"},
      {"nosuch://x?token=1", "nosuch://x?..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.url), c.shown) << c.url;
  EXPECT_EQ(UrlForLog(nullptr), "");
}
