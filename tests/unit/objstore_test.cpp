// The parts of the object store that need no server: Signature V4 against
// the published examples, HMAC-SHA256 against RFC 4231, the XML reader, the
// region taken from an endpoint and the refusal of unusable endpoints.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "loopback_http_server.hpp"
#include "objstore/sigv4.hpp"
#include "objstore/store.hpp"
#include "objstore/xml.hpp"
#include "test_http_server.hpp"

namespace zun::objstore {
namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

TEST(HmacSha256, MatchesRfc4231) {
    auto short_key = HmacSha256("Jefe", "what do ya want for nothing?");
    ASSERT_TRUE(short_key) << short_key.error().message();
    EXPECT_EQ(hex(*short_key), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the block is hashed first.
    auto long_key = HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First");
    ASSERT_TRUE(long_key) << long_key.error().message();
    EXPECT_EQ(hex(*long_key), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningCase {
    const char* name;
    SignedRequest request;
    const char* signature;
};

// The examples of Amazon's S3 Signature V4 documentation.
TEST(SigV4, MatchesTheDocumentedExamples) {
    const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
    const std::string amz_date = "20130524T000000Z";
    const std::string host = "examplebucket.s3.amazonaws.com";
    const SigningCase cases[] = {
        {"GET object with a range",
         {"GET",
          "/test.txt",
          {},
          {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", amz_date}},
          kEmptyHash},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object with an encoded key",
         {"PUT",
          "/" + UriEncode("test$file.text", true),
          {},
          {{"Host", host},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
           {"x-amz-date", amz_date},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket with a query in another order",
         {"GET",
          "/",
          {{"prefix", "J"}, {"max-keys", "2"}},
          {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", amz_date}},
          kEmptyHash},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto authorization = Authorization(credentials, c.request, amz_date);
        ASSERT_TRUE(authorization) << authorization.error().message();
        EXPECT_TRUE(authorization->starts_with(
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders="))
            << *authorization;
        EXPECT_TRUE(authorization->ends_with(std::string(", Signature=") + c.signature)) << *authorization;
        EXPECT_EQ(authorization->find(credentials.secret_key), std::string::npos);
    }
}

TEST(SigV4, EncodesKeysAndQueries) {
    EXPECT_EQ(UriEncode("proj/2026 backup+1~x.zip", true), "proj/2026%20backup%2B1~x.zip");
    EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(UriEncode("é", false), "%C3%A9");
    EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(CanonicalQuery({{"uploadId", "x/y=z"}, {"partNumber", "2"}}), "partNumber=2&uploadId=x%2Fy%3Dz");
}

TEST(Xml, ReadsElementsOfStoreAnswers) {
    const std::string listing =
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.example/doc/\"><IsTruncated>true</IsTruncated>"
        "<Contents><Key>p/a&amp;b.zip</Key><Size>12</Size></Contents>"
        "<Contents><Key>p/&#x3C;c&#62;.zip</Key><Size>3</Size></Contents>"
        "<NextContinuationToken>tok/+=</NextContinuationToken><Prefix/></ListBucketResult>";
    auto contents = Elements(listing, "Contents");
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(ElementText(contents[0], "Key"), "p/a&b.zip");
    EXPECT_EQ(ElementText(contents[1], "Key"), "p/<c>.zip");
    EXPECT_EQ(ElementText(listing, "IsTruncated"), "true");
    EXPECT_EQ(ElementText(listing, "NextContinuationToken"), "tok/+=");
    EXPECT_EQ(ElementText(listing, "Prefix"), "");
    EXPECT_EQ(ElementText(listing, "Missing"), std::nullopt);
    // "<Key" must not match "<KeyMarker>".
    EXPECT_EQ(ElementText("<KeyMarker>x</KeyMarker><Key>y</Key>", "Key"), "y");
    EXPECT_EQ(XmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
    EXPECT_EQ(XmlDecode("&bogus; &amp"), "&bogus; &amp");
}

TEST(RegionOf, TakesTheRegionFromAnS3Host) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://s3.us-west-004.backblazeb2.com", "us-west-004"},
        {"s3.eu-central-003.backblazeb2.com", "eu-central-003"},
        {"https://s3.eu-west-1.amazonaws.com:443/", "eu-west-1"},
        {"https://s3.amazonaws.com", "us-east-1"},
        {"http://127.0.0.1:9000", "us-east-1"},
        {"https://minio.example.lan", "us-east-1"},
    };
    for (const auto& [endpoint, region] : cases) EXPECT_EQ(RegionOf(endpoint), region) << endpoint;
}

Settings settingsFor(std::string endpoint, std::string bucket) {
    Settings settings;
    settings.endpoint = std::move(endpoint);
    settings.access_key = "key";
    settings.secret_key = "hunter2";
    settings.bucket = std::move(bucket);
    return settings;
}

TEST(Store, RefusesUnusableEndpointsWithoutEchoingSecrets) {
    const std::filesystem::path missing = "/nonexistent/backup.zip";
    struct Case {
        const char* endpoint;
        const char* error;
    };
    const Case cases[] = {
        {"https://key:hunter2@s3.example.lan", "the object store endpoint must not hold a user name or password"},
        {"ftp://s3.example.lan", "the object store endpoint must be http or https"},
        {"https://", "the object store endpoint has no host"},
        {"https://s3.example.lan/sub",
         "the object store endpoint must be a scheme and host only: https://s3.example.lan"},
    };
    for (const auto& c : cases) {
        Settings settings = settingsFor(c.endpoint, "bucket");
        auto uploaded = Upload(settings, "p/a.zip", missing);
        ASSERT_FALSE(uploaded) << c.endpoint;
        EXPECT_EQ(uploaded.error().message(), c.error);
    }
    Settings no_bucket = settingsFor("https://s3.example.lan", "");
    auto listed = List(no_bucket, "p/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "no bucket is set for the object store");
}

// What S3 answers to a request signed with the wrong secret; s3rver does not check V4 signatures.
TEST(Store, AStoreErrorAnswerGivesItsCodeAndMessageOnly) {
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
        "signature we calculated does not match the signature you provided. Check your key and signing "
        "method.</Message><AWSAccessKeyId>key</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n...</StringToSign>"
        "<CanonicalRequest>GET\n/backups\n...</CanonicalRequest><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    test::LoopbackServer server({
        {"/backups?list-type=2&prefix=p%2F",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
             std::to_string(document.size()) + "\r\n\r\n" + document},
        {"/backups?list-type=2&prefix=q%2F", "HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n"},
    });
    Settings settings = settingsFor(server.url(""), "backups");
    settings.retry_delay_ms = 5;
    auto listed = List(settings, "p/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "cannot list backups/p/: SignatureDoesNotMatch: The request signature we calculated does not match the "
              "signature you provided. Check your key and signing method.");
    auto bare = List(settings, "q/");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "cannot list backups/q/: the object store answered with status 503");
}

// Stores answer 503 "SlowDown" when busy and expect the request again; a 4xx is final.
TEST(Store, SendsAgainAfterABusyAnswerOnly) {
    struct Case {
        int failures;  // answers of `status` before a listing
        int status;
        bool lists;
        int requests;
    };
    const Case cases[] = {
        {2, 503, true, 3},   // within the three attempts
        {3, 503, false, 3},  // one too many
        {1, 500, true, 2},
        {1, 403, false, 1},  // never repeated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.failures << " x " << c.status);
        std::atomic<int> requests = 0;
        auto server = testing::Server::Tcp([&](testing::Peer& peer) {
            for (;;) {
                testing::HttpRequest request;
                if (!testing::readRequest(peer, request)) return;
                const bool fail_now = requests++ < c.failures;
                const std::string body =
                    fail_now ? "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"
                             : "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/a.zip</Key>"
                               "<Size>5</Size></Contents></ListBucketResult>";
                if (!peer.write(testing::httpReply(fail_now ? c.status : 200, body))) return;
            }
        });
        Settings settings = settingsFor("http://127.0.0.1:" + std::to_string(server->port()), "backups");
        settings.retry_delay_ms = 5;
        auto listed = List(settings, "p/");
        EXPECT_EQ(listed.has_value(), c.lists) << (listed ? "" : listed.error().message());
        if (listed) {
            ASSERT_EQ(listed->size(), 1u);
            EXPECT_EQ(listed->front().key, "p/a.zip");
        } else {
            EXPECT_EQ(listed.error().message(), "cannot list backups/p/: SlowDown: Please reduce your request rate.");
        }
        EXPECT_EQ(requests.load(), c.requests);
    }
}

}  // namespace
}  // namespace zun::objstore
