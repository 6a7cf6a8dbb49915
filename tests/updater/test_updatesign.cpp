#include "shell.h"
#include "testsupport.h"
#include "updatesign.h"
#include "updatetestkit.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace nelvo;
using nelvo::test::signingKeys;

namespace {

class UpdateSign : public ::testing::Test
{
protected:
    test::TempDir dir;
    std::string folder = dir.path() + "/_NelvoUpdate";

    void makeSigned()
    {
        test::makeUpdate(folder, "#!/bin/bash\necho updating\n",
                         {{"Nelvo", std::string("\x7f"
                                                "ELF\0\1binary",
                                                12)},
                          {"data/voices/en.dat", "voice"}});
    }
    bool verify(std::string& error, const std::string& key = signingKeys().publicKey)
    {
        return update::verifyFolder(folder, key, error);
    }
};

TEST_F(UpdateSign, SignedFolderVerifiesAndManifestSuitsSha256sum)
{
    makeSigned();
    std::string error;
    EXPECT_TRUE(verify(error)) << error;

    std::ifstream in(folder + "/" + update::kManifestName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(66));
    EXPECT_EQ(lines, (std::vector<std::string>{"Nelvo", "data/voices/en.dat", "nelvoupdate.sh"}));
    EXPECT_EQ(fs::file_size(folder + "/" + update::kSignatureName), 64u);
    EXPECT_EQ(shell::run("sh -c " + shell::quote("cd " + shell::quote(folder) + " && sha256sum --quiet -c " +
                                                 update::kManifestName)),
              0);
}

TEST_F(UpdateSign, AnyChangeAfterSigningIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> tamper;
        const char* reason;
    };
    const Case cases[] = {
        {"script changed",
         [](const std::string& f) {
             test::writeTree(f, {{"nelvoupdate.sh", "reboot\n"}});
         },
         "changed file: nelvoupdate.sh"},
        {"payload changed",
         [](const std::string& f) {
             test::writeTree(f, {{"data/voices/en.dat", "Voice"}});
         },
         "changed file: data/voices/en.dat"},
        {"file added",
         [](const std::string& f) {
             test::writeTree(f, {{"extra.sh", "x"}});
         },
         "unsigned file: extra.sh"},
        {"file removed", [](const std::string& f) { fs::remove(f + "/Nelvo"); }, "missing file: Nelvo"},
        {"link added", [](const std::string& f) { fs::create_symlink("/etc/shadow", f + "/data/link"); },
         "not a plain file: data/link"},
        {"manifest edited",
         [](const std::string& f) {
             std::ofstream(f + "/nelvoupdate.manifest", std::ios::app) << std::string(64, '0') << "  more\n";
         },
         "bad signature"},
        {"signature truncated", [](const std::string& f) { fs::resize_file(f + "/nelvoupdate.sig", 63); },
         "no valid nelvoupdate.sig"},
        {"signature removed", [](const std::string& f) { fs::remove(f + "/nelvoupdate.sig"); },
         "no valid nelvoupdate.sig"},
        {"manifest removed", [](const std::string& f) { fs::remove(f + "/nelvoupdate.manifest"); },
         "no readable nelvoupdate.manifest"},
        {"signed by a stranger",
         [](const std::string& f) {
             std::string error;
             ASSERT_TRUE(
                 update::signFolder(f, test::strangerKeys().privateKey, test::strangerKeys().passphrase, error));
         },
         "bad signature"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        makeSigned();
        c.tamper(folder);
        std::string error;
        EXPECT_FALSE(verify(error)) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
}

TEST_F(UpdateSign, SignedButUnsafeManifestsAreRefused)
{
    const std::string hash(64, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {hash + "  ../etc/passwd\n", "manifest names an unsafe path: ../etc/passwd"},
        {hash + "  /etc/passwd\n", "manifest names an unsafe path: /etc/passwd"},
        {hash + "  a//b\n", "manifest names an unsafe path: a//b"},
        {hash + "  ./nelvoupdate.sh\n", "manifest names an unsafe path: ./nelvoupdate.sh"},
        {hash + "  nelvoupdate.sig\n", "manifest names an unsafe path: nelvoupdate.sig"},
        {hash + "  x\n" + hash + "  x\n", "manifest names a file twice: x"},
        {std::string(64, 'A') + "  x\n", "malformed manifest line"},
        {hash + " x\n", "malformed manifest line"},
        {hash + "  x", "manifest does not end with a newline"},
        {"", "the signed files hold no nelvoupdate.sh"},
    };
    for (const auto& [manifest, reason] : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        test::signRaw(folder, manifest, signingKeys());
        std::string error;
        EXPECT_FALSE(verify(error)) << manifest;
        EXPECT_EQ(error, reason) << manifest;
    }
}

TEST_F(UpdateSign, OnlyAnEd25519PublicKeyIsAccepted)
{
    makeSigned();
    const std::string ecKey = dir.path() + "/ec.pub";
    ASSERT_EQ(shell::run("sh -c " + shell::quote("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                                                 "2>/dev/null | openssl pkey -pubout -out " +
                                                 ecKey)),
              0);
    std::ofstream(dir.path() + "/garbage.pub") << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    const std::pair<std::string, std::string> cases[] = {
        {dir.path() + "/none.pub", "no update key at " + dir.path() + "/none.pub"},
        {dir.path() + "/garbage.pub", "unreadable update key " + dir.path() + "/garbage.pub"},
        {ecKey, "update key is not an Ed25519 key: " + ecKey},
        {test::strangerKeys().publicKey, "bad signature"},
    };
    for (const auto& [key, reason] : cases) {
        std::string error;
        EXPECT_FALSE(verify(error, key)) << key;
        EXPECT_EQ(error, reason);
    }
}

TEST_F(UpdateSign, SigningRefusesWhatCouldNotBeVerified)
{
    std::string error;
    test::writeTree(folder, {{"readme.txt", "no script"}});
    EXPECT_FALSE(update::signFolder(folder, signingKeys().privateKey, signingKeys().passphrase, error));
    EXPECT_EQ(error, "the folder has no nelvoupdate.sh");

    test::writeTree(folder, {{"nelvoupdate.sh", "true\n"}});
    EXPECT_FALSE(update::signFolder(folder, signingKeys().privateKey, "wrong", error));
    EXPECT_NE(error.find("wrong passphrase"), std::string::npos) << error;

    fs::create_symlink("/bin/sh", folder + "/sh");
    EXPECT_FALSE(update::signFolder(folder, signingKeys().privateKey, signingKeys().passphrase, error));
    EXPECT_EQ(error, "not a plain file: sh");
    EXPECT_FALSE(fs::exists(folder + "/nelvoupdate.sig"));
}

TEST_F(UpdateSign, StagingCopiesVerifiesAndCleansUp)
{
    makeSigned();
    const std::string tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    std::string staged, error;
    ASSERT_TRUE(update::stageVerifiedFolder(folder, signingKeys().publicKey, tmp, staged, error)) << error;
    EXPECT_EQ(fs::path(staged).parent_path(), fs::path(tmp));
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream in(staged + "/data/voices/en.dat");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "voice");
    update::removeStaged(staged);
    EXPECT_TRUE(fs::is_empty(tmp));

    test::writeTree(folder, {{"nelvoupdate.sh", "evil\n"}});
    EXPECT_FALSE(update::stageVerifiedFolder(folder, signingKeys().publicKey, tmp, staged, error));
    EXPECT_EQ(error, "changed file: nelvoupdate.sh");
    EXPECT_TRUE(staged.empty());
    EXPECT_TRUE(fs::is_empty(tmp)) << "a refused copy is removed";

    fs::remove_all(folder);
    makeSigned();
    fs::create_symlink("/etc", folder + "/etc");
    EXPECT_FALSE(update::stageVerifiedFolder(folder, signingKeys().publicKey, tmp, staged, error));
    EXPECT_EQ(error, "not a plain file: etc");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The tool as a maintainer runs it.
TEST_F(UpdateSign, ToolMakesKeysSignsAndVerifies)
{
    const std::string tool = NELVO_SIGN_TOOL;
    const std::string pass = dir.path() + "/pass";
    std::ofstream(pass) << "correct horse\n";
    const std::string priv = dir.path() + "/update.key", pub = dir.path() + "/update_key.pem";
    auto run = [&](const std::string& args) { return shell::run(shell::quote(tool) + " " + args + " 2>/dev/null"); };
    auto q = [](const std::string& s) { return shell::quote(s); };

    ASSERT_EQ(run("genkey --passphrase-file " + q(pass) + " " + q(priv) + " " + q(pub)), 0);
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream keyIn(priv);
    std::string first;
    std::getline(keyIn, first);
    EXPECT_EQ(first, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
    EXPECT_NE(run("genkey --passphrase-file " + q(pass) + " " + q(priv) + " " + q(pub)), 0) << "never overwrites";

    test::makeUpdate(folder, "echo hi\n", {{"payload.bin", "123"}}, nullptr);
    EXPECT_NE(run("verify " + q(pub) + " " + q(folder)), 0);
    ASSERT_EQ(run("sign --passphrase-file " + q(pass) + " " + q(priv) + " " + q(folder)), 0);
    EXPECT_EQ(run("verify " + q(pub) + " " + q(folder)), 0);
    std::string error;
    EXPECT_TRUE(update::verifyFolder(folder, pub, error)) << error;

    test::writeTree(folder, {{"payload.bin", "124"}});
    EXPECT_EQ(run("verify " + q(pub) + " " + q(folder)), 1);
    std::ofstream(pass) << "wrong\n";
    EXPECT_EQ(run("sign --passphrase-file " + q(pass) + " " + q(priv) + " " + q(folder)), 1);
    EXPECT_EQ(run("frobnicate"), 2);
    EXPECT_EQ(run("sign onlyone"), 2);
}

} // namespace
