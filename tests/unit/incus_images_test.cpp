// Image store operations: alias lookup, deletion, the streamed upload.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "image_archive_fixture.hpp"
#include "incus/images.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

using zun::testing::archiveBytes;
using zun::testing::TempFile;

TEST(Images, UploadStreamsTheFileWithAliasAndFilename) {
    TempFile archive;
    const std::string data = archiveBytes();
    ASSERT_EQ(::write(archive.fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::lseek(archive.fd, 0, SEEK_SET);

    Server server([](const Request& request) {
        if (request.target == "/1.0") return testing::sync("{}");
        if (request.path() == "/1.0/operations/up-1/wait") {
            return testing::operationDone("up-1", 400, "Failure", "Image with same fingerprint already exists");
        }
        return testing::async("up-1");
    });
    Settings settings{"unix", server.socketPath(), "http://localhost", {}, {}};
    auto connection = Connect(settings);
    ASSERT_TRUE(connection);
    std::uint64_t last_progress = 0;
    auto operation = CreateImage(*connection, {"odoo-noble.tar.xz", "odoo-noble"}, archive.fd, data.size(),
                                 [&last_progress](std::uint64_t done, std::uint64_t) { last_progress = done; });
    ASSERT_TRUE(operation) << operation.error().message();
    EXPECT_EQ(operation->id, "up-1");
    auto waited = connection->Wait(*operation);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "operation failed: Image with same fingerprint already exists");

    auto requests = server.apiRequests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/1.0/images");
    EXPECT_EQ(upload.header("content-type"), "application/octet-stream");
    EXPECT_EQ(upload.header("x-incus-filename"), "odoo-noble.tar.xz");
    EXPECT_EQ(upload.header("x-incus-aliases"), "alias=odoo-noble");
    EXPECT_TRUE(upload.body == data) << "uploaded " << upload.body.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(last_progress, data.size());
    EXPECT_EQ(server.connections(), 1);  // connect check, upload and wait on one connection
}

TEST(Images, AliasLookupAndDelete) {
    Server server([](const Request& request) {
        if (request.target == "/1.0") return testing::sync("{}");
        if (request.path() == "/1.0/images/aliases/odoo-jammy")
            return testing::sync(R"({"name":"odoo-jammy","target":"f00d"})");
        if (request.path() == "/1.0/images/f00d" && request.method == "DELETE") return testing::async("del-1");
        return testing::errorEnvelope(404, "Image alias not found");
    });
    auto connection = Connect(Settings{"unix", server.socketPath(), "http://localhost", {}, {}});
    ASSERT_TRUE(connection);
    auto target = GetImageAliasTarget(*connection, "odoo-jammy");
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target, "f00d");
    auto missing = GetImageAliasTarget(*connection, "pgdg-trixie");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Image alias not found");

    auto deletion = DeleteImage(*connection, "f00d");
    ASSERT_TRUE(deletion) << deletion.error().message();
    ASSERT_TRUE(deletion->has_value());
    EXPECT_EQ((*deletion)->id, "del-1");
}

}  // namespace
}  // namespace zun::incus
