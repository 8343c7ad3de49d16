#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::config {
namespace {

const std::string D{STORAGE_DOMAIN};
const std::string GLOBAL{STORAGE_GLOBAL_HOST};
constexpr std::string_view kApi = "https://api.corvane.test";

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string https(const std::string& host, const std::string& rest = "/footage/clip.mov") {
  return "https://" + host + rest;
}

TEST(ApiUrl, PlainConcatenation) {
  EXPECT_EQ(api_url("/v2/contractor/token"), std::string(API_BASE) + "/v2/contractor/token");
  EXPECT_EQ(api_url(""), std::string(API_BASE));
  EXPECT_EQ(api_url(kApi, "/v2/x"), "https://api.corvane.test/v2/x");
  EXPECT_EQ(api_url(kApi, "v2"), "https://api.corvane.testv2");
  EXPECT_EQ(api_url("https://b/", "/x"), "https://b//x");
}

TEST(ApiBase, IsAnOriginWithoutTrailingSlash) {
  EXPECT_TRUE(API_BASE.starts_with("https://"));
  EXPECT_FALSE(API_BASE.ends_with("/"));
  EXPECT_TRUE(STORAGE_DOMAIN.starts_with("."));
  EXPECT_EQ(STORAGE_GLOBAL_HOST, "s3" + D);
}

TEST(AllowList, Table) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {https(GLOBAL), true},
      {https(upper(GLOBAL)), true},
      {"HTTPS://" + upper("my-bucket.s3" + D) + "/K", true},
      {https("my-bucket.s3.eu-west-1" + D, "/k?X-Amz-Signature=abc&redirect=https://evil.com/"), true},
      {https("my-bucket.s3.eu-west-1" + D, "/k?host=evil.com#@evil.com"), true},
      {https("my-bucket.s3-accelerate" + D), true},
      {https("s3-eu-west-1" + D), true},
      {https("s3." + D.substr(1)), true},
      {https("my-bucket.s3" + D + "."), true},
      {https("my-bucket.s3" + D + "..."), true},
      {https("my-bucket.s3" + D + ":8443"), true},
      {https("user:pw@my-bucket.s3" + D), true},

      {"http://my-bucket.s3" + D + "/k", false},
      {"wss://my-bucket.s3" + D + "/k", false},
      {"ftp://my-bucket.s3" + D + "/k", false},
      {https("ec2-1-2-3-4.compute-1" + D), false},
      {https(D.substr(1)), false},
      {https(D), false},
      {https(GLOBAL + ".evil.com"), false},
      {https(GLOBAL + ".evil.com."), false},
      {https("evil-s3" + D), false},
      {https("evils3" + D), false},
      {https("s3" + D.substr(1)), false},
      {https("."), false},
      {https("..."), false},
      {"https://1.2.3.4/k", false},
      {"https://0x7f.1/k", false},
      {"https://[::1]/k", false},
      {"https://[2001:db8::1]:443/k", false},
      {"not a url", false},
      {"", false},
      {"https://", false},
      {"s3://my-bucket/k", false},
      {"file:///" + GLOBAL, false},

      // What a browser-grade parser makes of hostile texts.
      {"https://evil.com\\@" + GLOBAL + "/", false},
      {"https://" + GLOBAL + "@evil.com/", false},
      {"https://" + GLOBAL + ":443@evil.com/", false},
      {"https://evil.com#." + GLOBAL + "/", false},
      {"https://evil.com?." + GLOBAL + "/", false},
      {"https://evil.com%2F." + GLOBAL + "/", false},
      {"https://evil.com%40" + GLOBAL + "/", false},
      {"https://" + GLOBAL + "\\.evil.com/", true},
      {"https://evil.com\\." + GLOBAL + "/", false},
      {"https://evil.com@" + GLOBAL + "/", true},
      {"https://my-bucket.%73%33" + D + "/", true},
      {"https://\uff4d\uff59-\uff42\uff55\uff43\uff4b\uff45\uff54.\uff53\uff13" + D + "/", true},
      {"https://my-bucket\uff0es3\u3002" + D.substr(1) + "/", true},
      {"https://" + GLOBAL + "\uff0fevil.com/", false},
      {"https://my-bu\tcket.s3" + D + "\n/", true},
      {" \t https://" + GLOBAL + "/k \n", true},
      {"https://" + GLOBAL + " /", false},
      {"https:" + GLOBAL + "/k", true},
      {"https:\\\\" + GLOBAL + "\\k", true},
      {"https://my-bucket.s3" + D + ":65536/", false},
      {"https://my-bucket.s3" + D + ":x/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_upload_url(c.url, kApi), c.allowed) << c.url;
  }
}

TEST(AllowList, ApiHost) {
  EXPECT_TRUE(is_allowed_upload_url("https://api.corvane.test/upload/1", kApi));
  EXPECT_TRUE(is_allowed_upload_url("https://api.corvane.test", kApi));
  EXPECT_TRUE(is_allowed_upload_url("https://API.Corvane.TEST:9443/any/path?q=1", kApi));
  EXPECT_TRUE(is_allowed_upload_url("https://someone:secret@api.corvane.test/x", kApi));
  EXPECT_FALSE(is_allowed_upload_url("https://api.corvane.test./x", kApi));
  EXPECT_FALSE(is_allowed_upload_url("http://api.corvane.test/x", kApi));
  EXPECT_FALSE(is_allowed_upload_url("https://api.corvane.test.evil.com/x", kApi));
  EXPECT_FALSE(is_allowed_upload_url("https://evil.com/api.corvane.test", kApi));

  // The base is parsed like the URL, so both are compared in normal form.
  EXPECT_TRUE(is_allowed_upload_url("https://api.corvane.test/x", "https://API.corvane.test:8443"));
  EXPECT_TRUE(is_allowed_upload_url("https://0x7f.1:9/x", "https://127.0.0.1:18443"));
  EXPECT_FALSE(is_allowed_upload_url("https://127.0.0.2/x", "https://127.0.0.1:18443"));
  // An API base that does not parse admits nothing of its own.
  EXPECT_FALSE(is_allowed_upload_url("https://api.corvane.test/x", "api.corvane.test"));
  EXPECT_TRUE(is_allowed_upload_url(https(GLOBAL), "not a base"));

  // The one-argument form compares with the compiled-in base.
  EXPECT_TRUE(is_allowed_upload_url(api_url("/uploads/1")));
  EXPECT_TRUE(is_allowed_upload_url(https(GLOBAL)));
  EXPECT_FALSE(is_allowed_upload_url("https://evil.com/"));
}

TEST(UploadTarget, RebuildsFromTheApprovedHostWithTheBytesAsReceived) {
  struct Case {
    std::string url;
    std::string target;
    std::string host;
    std::uint16_t port;
  };
  const std::string bucket = "my-bucket.s3.eu-west-1" + D;
  const std::string signed_query =
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20260101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Signature=0a1b%2b%3D&partNumber=3&uploadId=a.b~c'd";
  const Case cases[] = {
      {https(bucket, "/key%2Fwith/%7eodd%20name" + signed_query), https(bucket, "/key%2Fwith/%7eodd%20name" + signed_query),
       bucket, 443},
      {"https://u:p@" + bucket + "/k", https(bucket, "/k"), bucket, 443},
      {https(bucket + ":8443", "/k"), https(bucket + ":8443", "/k"), bucket, 8443},
      {https(bucket + ":0443", "/k"), https(bucket, "/k"), bucket, 443},
      {"https://MY-BUCKET.%73%33" + D + "./k?q", https("my-bucket.s3" + D + ".", "/k?q"), "my-bucket.s3" + D + ".", 443},
      {https(GLOBAL, "/k?q=1#frag"), https(GLOBAL, "/k?q=1"), GLOBAL, 443},
      {"https://" + GLOBAL + "?x=1", https(GLOBAL, "/?x=1"), GLOBAL, 443},
      {"https://" + GLOBAL, https(GLOBAL, "/"), GLOBAL, 443},
      {https(GLOBAL, "/a/../b/./c"), https(GLOBAL, "/a/../b/./c"), GLOBAL, 443},
      {https(GLOBAL, "//evil.com/x"), https(GLOBAL, "//evil.com/x"), GLOBAL, 443},
      {"https://" + GLOBAL + "\\.evil.com/x", std::string(), "", 0},
      {"https://api.corvane.test:9443/upload/x?sig=1", "https://api.corvane.test:9443/upload/x?sig=1",
       "api.corvane.test", 9443},
  };
  for (const auto& c : cases) {
    auto target = upload_target(c.url, kApi);
    if (c.target.empty()) {
      EXPECT_FALSE(target.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.url;
    EXPECT_EQ(target->url, c.target);
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
}

TEST(UploadTarget, RefusesUnsendableBytesAndUnlistedHosts) {
  for (const std::string& url : {
           https(GLOBAL, "/k?a=b c"),
           https(GLOBAL, "/k y"),
           https(GLOBAL, "/a\tb"),
           https(GLOBAL, "/k?a=\nb"),
           https(GLOBAL, "/k?a=b\r"),
           https(GLOBAL, "/a\\b"),
           https(GLOBAL, "/k?a=\\"),
           https(GLOBAL, std::string("/k\x7f")),
           https(GLOBAL, std::string("/k\x01")),
           https(GLOBAL, "/caf\u00e9"),
           https(GLOBAL, "/k?a=\u00e9"),
           std::string("https://evil.com/k"),
           std::string("http://") + GLOBAL + "/k",
           std::string(""),
       }) {
    EXPECT_FALSE(upload_target(url, kApi).has_value()) << url;
  }
  // Control characters after the fragment mark are never sent.
  EXPECT_TRUE(upload_target(https(GLOBAL, "/k#a b"), kApi).has_value());
  // The one-argument form uses the compiled-in base.
  EXPECT_TRUE(upload_target(api_url("/upload/1")).has_value());
  EXPECT_FALSE(upload_target("https://evil.com/").has_value());
}

TEST(ServicePathSegment, EncodesOneSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  for (const auto& [id, segment] : {
           Case{"sess_01HZX-abc.def~1", "sess_01HZX-abc.def~1"},
           Case{"a/b", "a%2Fb"},
           Case{"../admin", "..%2Fadmin"},
           Case{"a b?c#d%e", "a%20b%3Fc%23d%25e"},
           Case{"x\\y\r\n", "x%5Cy%0D%0A"},
           Case{"caf\u00e9", "caf%C3%A9"},
           Case{"...", "..."},
           Case{"%2e", "%252e"},
       }) {
    auto got = service_path_segment(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(*got, segment);
  }
}

TEST(ServicePathSegment, RefusesEmptyAndDotSegments) {
  EXPECT_EQ(service_path_segment("").error(), "invalid service id \"\"");
  EXPECT_EQ(service_path_segment(".").error(), "invalid service id \".\"");
  EXPECT_EQ(service_path_segment("..").error(), "invalid service id \"..\"");
}

}  // namespace
}  // namespace ostrel::config
