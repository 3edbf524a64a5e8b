// The image archive download of baseupdate, checked against the checksum
// published beside it.

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "image_archive_fixture.hpp"
#include "incus_test_server.hpp"
#include "project/image_download.hpp"

namespace zun::project {
namespace {

using incus::testing::Reply;
using incus::testing::Request;
using incus::testing::Server;

std::string sha256Hex(const std::string& data) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
    std::string hex;
    for (unsigned char byte : sum) hex += fmt::format("{:02x}", byte);
    return hex;
}

using zun::testing::archiveBytes;
using zun::testing::TempFile;

struct DownloadCase {
    const char* name;
    int checksum_status;  // answer to <url>.sha256
    bool good_sum;
    const char* outcome;  // "verified", "unpublished" or the start of the error
};

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, ChecksumBesideTheArchiveDecides) {
    const DownloadCase& c = GetParam();
    const std::string data = archiveBytes();
    const std::string sum = c.good_sum ? sha256Hex(data) : sha256Hex(data + "x");
    Server server(Server::Tcp{}, [&](const Request& request) {
        if (request.path() == "/file/zun-images/odoo-noble_incus_amd64.tar.xz") return Reply{200, data, {}};
        if (request.path() == "/file/zun-images/odoo-noble_incus_amd64.tar.xz.sha256") {
            return Reply{
                c.checksum_status, c.checksum_status == 200 ? sum + "  odoo-noble_incus_amd64.tar.xz\n" : "no", {}};
        }
        return Reply{404, "no", {}};
    });
    TempFile file;
    auto check = DownloadImageArchive(server.baseURL() + "/file/zun-images/odoo-noble_incus_amd64.tar.xz", file.fd);
    std::string outcome = c.outcome;
    if (outcome == "verified" || outcome == "unpublished") {
        ASSERT_TRUE(check) << check.error().message();
        EXPECT_EQ(*check, outcome == "verified" ? ArchiveCheck::Verified : ArchiveCheck::NoChecksumPublished);
        EXPECT_TRUE(file.content() == data);
    } else {
        ASSERT_FALSE(check);
        EXPECT_TRUE(check.error().message().starts_with(outcome)) << check.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageDownload, Download,
    ::testing::Values(DownloadCase{"verified", 200, true, "verified"},
                      DownloadCase{"mismatch", 200, false, "checksum mismatch for http://127.0.0.1:"},
                      DownloadCase{"none_published", 404, true, "unpublished"},
                      DownloadCase{"checksum_server_error", 500, true, "cannot fetch checksum http://127.0.0.1:"}),
    [](const ::testing::TestParamInfo<DownloadCase>& param_info) { return std::string(param_info.param.name); });

TEST(ImageDownload, ChecksumFileFirstWordMustBeSha256) {
    EXPECT_EQ(ParseChecksumFile("  ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789 file\n"),
              "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(ParseChecksumFile("abc file"), std::nullopt);
    EXPECT_EQ(ParseChecksumFile(""), std::nullopt);
    EXPECT_EQ(ParseChecksumFile("g" + std::string(63, 'a')), std::nullopt);
}

}  // namespace
}  // namespace zun::project
