#include "storage/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tv::storage {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string SignatureOf(const std::string& auth) { return auth.substr(auth.rfind("Signature=") + 10); }

const AwsCredentials kDocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

TEST(SigV4Test, UriEncodeKeepsUnreservedAndOptionallySlash) {
  EXPECT_EQ(UriEncode("aZ09-._~", false), "aZ09-._~");
  EXPECT_EQ(UriEncode("a b+c/d=é*", false), "a%20b%2Bc%2Fd%3D%C3%A9%2A");
  EXPECT_EQ(UriEncode("dir/a b", true), "dir/a%20b");
}

TEST(SigV4Test, CanonicalHeadersAreLowerCasedTrimmedSortedAndJoined) {
  SigningRequest req{"GET",
                     "/",
                     {{"b", "2"}, {"a", ""}},
                     {{"X-B", "  two   words "}, {"Host", "h"}, {"x-b", "c"}},
                     "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(CanonicalRequest(req), "GET\n/\na=&b=2\nhost:h\nx-b:two words,c\n\nhost;x-b\nUNSIGNED-PAYLOAD");
}

// The S3 examples of the signing documentation (host-style bucket, empty body).
TEST(SigV4Test, S3DocumentationExamples) {
  const std::string empty = HexSha256("");
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string signed_headers, signature;
  } cases[] = {
      {"/test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"/",
       {{"lifecycle", ""}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SigningRequest req{"GET", c.path, c.query, {{"Host", "examplebucket.s3.amazonaws.com"}}, empty};
    for (const auto& h : c.extra) req.headers.push_back(h);
    std::string auth = SignRequest(req, kDocCreds, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 0), true);
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.path;
  }
}

// "get-vanilla" of the signature test suite: no content-sha256 header.
TEST(SigV4Test, GetVanillaSuiteCase) {
  SigningRequest req{"GET", "/", {}, {{"Host", "example.amazonaws.com"}}, HexSha256("")};
  AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  std::string auth = SignRequest(req, creds, "us-east-1", "service", At(2015, 8, 30, 12, 36, 0), false);
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Expected values computed once with an independent signer (botocore's
// S3SigV4Auth) for an UploadPart-like PUT: encoded key, query parameters,
// session token, Content-MD5, and both a hashed and an unsigned payload.
TEST(SigV4Test, PutWithQueryAndSessionTokenMatchesIndependentSigner) {
  AwsCredentials creds{"AKIDTESTKEY", "sEcReT/KeY+with=chars", "FwoGZXIvYXdzEXAMPLE//token=="};
  struct Case {
    std::string payload_hash;
    bool content_type;
    std::string signature;
  } cases[] = {
      {HexSha256("hello world"), true, "3b77a16ffedf2c17aca1dd902eda387638ff9c9acdadcf106d543885ed272620"},
      {std::string(kUnsignedPayload), false, "5c5138b2f9c4bb9586c05a4ce888f8394740d5169822557428ca1a30b7482ef3"},
  };
  for (const Case& c : cases) {
    SigningRequest req{"PUT",
                       "/my-bucket/" + UriEncode("dir/a b+c~ü.txt", true),
                       {{"partNumber", "3"}, {"uploadId", "2~abc/def="}},
                       {{"Host", "127.0.0.1:9000"}, {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}},
                       c.payload_hash};
    if (c.content_type) req.headers.emplace_back("Content-Type", "application/octet-stream");
    std::string auth = SignRequest(req, creds, "eu-west-2", "s3", At(2024, 3, 9, 17, 4, 5), true);
    EXPECT_EQ(SignatureOf(auth), c.signature) << c.payload_hash;
    EXPECT_NE(auth.find("Credential=AKIDTESTKEY/20240309/eu-west-2/s3/aws4_request"), std::string::npos);
  }
}

TEST(SigV4Test, SignAddsDateContentHashAndTokenHeaders) {
  SigningRequest req{"GET", "/b/k", {}, {{"host", "h"}}, std::string(kUnsignedPayload)};
  AwsCredentials creds{"AK", "SK", "TOKEN"};
  std::string auth = SignRequest(req, creds, "r", "s3", At(2024, 1, 2, 3, 4, 5), true);
  std::vector<std::pair<std::string, std::string>> want = {{"host", "h"},
                                                           {"x-amz-date", "20240102T030405Z"},
                                                           {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                                           {"x-amz-security-token", "TOKEN"}};
  EXPECT_EQ(req.headers, want);
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"), std::string::npos);
}

}  // namespace
}  // namespace tv::storage
