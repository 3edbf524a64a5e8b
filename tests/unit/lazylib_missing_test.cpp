// When libcurl or libgit2 cannot be loaded, every forwarded function fails
// the way the library itself reports failure, the texts callers show name the
// missing file, and nothing crashes. The libraries are looked up under names
// no system has, set before any test runs.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "lazylib/lazylib.hpp"

namespace {

// The lambda runs while this namespace-scope constant is initialised, so the library names are in
// place before main starts the tests. The returned true merely gives the initialiser a value to
// store, and the first test asserts it.
const bool namesChosen = [] {
    zun::lazylib::useLibraryNames({"libzun-absent-curl.so.0", "libzun-absent-git2.so.0", "libzun-absent-crypto.so.0"});
    return true;
}();

// The file names in these prefixes must match the ones passed to useLibraryNames above. Nothing
// after the colon and space is compared, which is why the tests use starts_with instead of
// equality.
const std::string kCurlMissing = "cannot load libzun-absent-curl.so.0: ";
const std::string kGitMissing = "cannot load libzun-absent-git2.so.0: ";
const std::string kCryptoMissing = "cannot load libzun-absent-crypto.so.0: ";

TEST(MissingCurl, EasyTransferFailsNamingTheLibrary) {
    ASSERT_TRUE(namesChosen);
    EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
    EXPECT_FALSE(zun::lazylib::curlLoaded());
    // A handle comes back even though curl_global_init has just failed. Callers that stop at a
    // null handle would otherwise have no error text to show.
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);  // so that the caller reaches the call reporting the error
    // Zero-filled, so the buffer reads as an empty string unless curl_easy_perform writes the
    // message into it. It has to be registered before the transfer is run.
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 100L);

    CURLcode code = curl_easy_perform(easy);
    EXPECT_EQ(code, CURLE_FAILED_INIT);
    EXPECT_TRUE(std::string(errors).starts_with(kCurlMissing)) << errors;
    EXPECT_TRUE(std::string(curl_easy_strerror(code)).starts_with(kCurlMissing));
    // A failed curl_easy_getinfo must leave its output alone: -1 is no HTTP status, so finding it
    // again shows that nothing was stored.
    long status = -1;
    EXPECT_NE(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, -1);
    curl_easy_cleanup(easy);
}

TEST(MissingCurl, MultiTransferFailsNamingTheLibrary) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    ASSERT_NE(headers, nullptr);
    // Header lists have to work without the library: appending to null makes the head, and a
    // second append returns that same head with the new node linked at next.
    ASSERT_EQ(curl_slist_append(headers, "Expect:"), headers);
    ASSERT_NE(headers->next, nullptr);
    EXPECT_STREQ(headers->next->data, "Expect:");
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    ASSERT_NE(easy, nullptr);
    ASSERT_NE(multi, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLMcode code = curl_multi_add_handle(multi, easy);
    EXPECT_NE(code, CURLM_OK);
    EXPECT_TRUE(std::string(curl_multi_strerror(code)).starts_with(kCurlMissing));
    // Both counters start at 1, so reading 0 afterwards proves that the failing calls wrote them.
    // A caller looping until running reaches 0 therefore stops.
    int running = 1, queued = 1;
    EXPECT_NE(curl_multi_perform(multi, &running), CURLM_OK);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(curl_multi_info_read(multi, &queued), nullptr);
    EXPECT_EQ(queued, 0);
    EXPECT_NE(curl_multi_remove_handle(multi, easy), CURLM_OK);
    // The header list is freed last because libcurl keeps the caller's pointer for
    // CURLOPT_HTTPHEADER and does not copy the list.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}

TEST(MissingCurl, UrlFailsNamingTheLibrary) {
    CURLU* url = curl_url();
    ASSERT_NE(url, nullptr);
    CURLUcode code = curl_url_set(url, CURLUPART_URL, "http://127.0.0.1/", 0);
    EXPECT_NE(code, CURLUE_OK);
    EXPECT_TRUE(std::string(curl_url_strerror(code)).starts_with(kCurlMissing));
    // Starts as a non-null pointer, so the null check below proves that the failing call reset it.
    // Otherwise curl_free would be handed the URL handle itself.
    char* part = reinterpret_cast<char*>(url);
    EXPECT_NE(curl_url_get(url, CURLUPART_URL, &part, 0), CURLUE_OK);
    EXPECT_EQ(part, nullptr);
    curl_free(part);
    curl_url_cleanup(url);
}

TEST(MissingGit2, RepositoryFailsNamingTheLibrary) {
    EXPECT_LT(git_libgit2_init(), 0);
    EXPECT_FALSE(zun::lazylib::git2Loaded());
    // Its address serves as a non-null starting value for repo and is not meant to be read as a
    // repository. The failed open must replace it with null.
    int placeholder = 0;
    auto* repo = reinterpret_cast<git_repository*>(&placeholder);
    EXPECT_EQ(git_repository_open_ext(&repo, "/", GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), GIT_ERROR);
    EXPECT_EQ(repo, nullptr);
    const git_error* error = git_error_last();
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error->message, nullptr);
    EXPECT_TRUE(std::string(error->message).starts_with(kGitMissing)) << error->message;
    git_reference* ref = nullptr;
    // repo is null by now, so the lookup has to report failure without touching it. The same null
    // then goes to git_repository_free.
    EXPECT_EQ(git_reference_lookup(&ref, repo, "HEAD"), GIT_ERROR);
    EXPECT_EQ(ref, nullptr);
    git_repository_free(repo);
    EXPECT_LT(git_libgit2_shutdown(), 0);
}

TEST(MissingCrypto, DigestAndKeyDerivationFailNamingTheLibrary) {
    EXPECT_EQ(EVP_sha256(), nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EXPECT_EQ(context, nullptr);
    // Both the context and the digest are null here, as they would be for a caller that skipped
    // its checks. The calls must return 0, OpenSSL's failure value, and freeing the null context
    // must do nothing.
    EXPECT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 0);
    EXPECT_EQ(EVP_DigestUpdate(context, "abc", 3), 0);
    EVP_MD_CTX_free(context);
    const unsigned char salt[] = {1, 2, 3, 4};
    unsigned char key[16] = {};
    EXPECT_EQ(PKCS5_PBKDF2_HMAC("secret", 6, salt, sizeof salt, 1000, EVP_sha512(), sizeof key, key), 0);
    // RAND_bytes reports success as 1 and failure as 0 or -1, so comparing with 1 covers both
    // failures.
    EXPECT_NE(RAND_bytes(key, sizeof key), 1);
    EXPECT_FALSE(zun::lazylib::cryptoLoaded());

    // The code is taken first and the queue is cleared before the text is asked for, so the number
    // alone must be enough to find the message.
    unsigned long code = ERR_get_error();
    EXPECT_NE(code, 0u);
    ERR_clear_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    EXPECT_TRUE(std::string(text).starts_with(kCryptoMissing)) << text;
}

}  // namespace
