/*
 * Runs fetch and head against an ovtest::HttpServer, a port that refuses connections and files in
 * a temporary folder, and checks which texts count as valid URLs. Each request passes the same
 * short time-out, so a silent server costs a fraction of a second. The checks keep two outcomes
 * apart: a reply with status 404 is still an ok result whose isSuccess() is false, while a refused
 * connection, a time-out, an absent file or an oversized body is an error.
 */
#include "plat/net.h"

#include <gtest/gtest.h>

#include <chrono>

#include "http_server.h"
#include "plat/system.h"

using namespace std::chrono_literals;

namespace {

plat::net::RequestOptions shortTimeout() {
  plat::net::RequestOptions o;
  o.timeout = 200ms;
  return o;
}

TEST(NetFetch, ServedNotFoundAndHead) {
  ovtest::HttpServer server;
  server.serve("/ctl.txt", "[A]\nZQV=1\n");
  auto ok = plat::net::fetch(server.url("/ctl.txt"), shortTimeout());
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[A]\nZQV=1\n");
  EXPECT_TRUE(ok->isSuccess());

  auto missing = plat::net::fetch(server.url("/none"), shortTimeout());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->isSuccess());

  auto h = plat::net::head(server.url("/ctl.txt"), shortTimeout());
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
  // The server lists requests in order, the 404 one included, so the third entry, at index 2, is
  // the HEAD. It shows that head() sends a real HEAD and not a GET whose body is dropped.
  auto seen = server.methods();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "HEAD /ctl.txt");
}

TEST(NetFetch, RefusedAndSilentServersEndInErrors) {
  auto refused = plat::net::fetch("http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/x", shortTimeout());
  EXPECT_FALSE(refused.ok());

  ovtest::HttpServer server;
  server.route("/slow", {200, "", true});
  auto start = std::chrono::steady_clock::now();
  auto silent = plat::net::fetch(server.url("/slow"), shortTimeout());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_LT(took, 5s);  // the time-out is 200 ms; generous margin
  auto silentHead = plat::net::head(server.url("/slow"), shortTimeout());
  EXPECT_FALSE(silentHead.ok());
}

TEST(NetFetch, FileUrlsAndRefusedSchemes) {
  auto dir = plat::makeTempDirectory("net-test");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/c.txt";
  ASSERT_TRUE(plat::writeFileAtomic(path, "hello").ok());
  auto f = plat::net::fetch("file://" + path, shortTimeout());
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->body, "hello");
  EXPECT_TRUE(f->isSuccess());
  // An absent file is an error, unlike the HTTP 404, which comes back as a result with a status.
  EXPECT_FALSE(plat::net::fetch("file://" + *dir + "/absent", shortTimeout()).ok());
  EXPECT_FALSE(plat::net::fetch("ftp://127.0.0.1/x", shortTimeout()).ok());
  EXPECT_FALSE(plat::net::fetch("", shortTimeout()).ok());
  (void)plat::removeTree(*dir);
}

TEST(NetFetch, BodyOverTheLimitIsAnError) {
  ovtest::HttpServer server;
  server.serve("/big", std::string(5000, 'x'));
  auto o = shortTimeout();
  // 5000 bytes against a limit of 1000 must fail outright instead of giving a shortened body; the
  // word "longer" tells this error from a time-out.
  o.maxBodyBytes = 1000;
  auto r = plat::net::fetch(server.url("/big"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("longer"), std::string::npos);
}

TEST(NetUrl, Validity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"https://www.example.org/a?b=1", true}, {"mailto:x@y", true}, {"file:///tmp/x", true},
      {"http://a b", false},   {"no scheme", false}, {"://x", false}, {"1http://x", false},
      {"", false},             {"http:", false},     {"http://x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::net::isValidUrl(c.text), c.valid) << c.text;
}

}  // namespace
