#include "updatetestkit.h"

#include "testsupport.h"
#include "updatesign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nelvo::test {
namespace {

SigningKeys makeKeys(const std::string& name)
{
    static TempDir dir;
    SigningKeys keys{dir.path() + "/" + name + ".key", dir.path() + "/" + name + ".pub", "pass of " + name};
    std::string error;
    if (!update::generateKeyPair(keys.privateKey, keys.publicKey, keys.passphrase, error))
        throw std::runtime_error(error);
    return keys;
}

} // namespace

const SigningKeys& signingKeys()
{
    static const SigningKeys keys = makeKeys("maker");
    return keys;
}

const SigningKeys& strangerKeys()
{
    static const SigningKeys keys = makeKeys("stranger");
    return keys;
}

void writeTree(const std::string& folder, const std::map<std::string, std::string>& files)
{
    for (const auto& [rel, content] : files) {
        const fs::path p = fs::path(folder) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
}

void makeUpdate(const std::string& folder, const std::string& script, const std::map<std::string, std::string>& files,
                const SigningKeys* keys)
{
    fs::create_directories(folder);
    auto all = files;
    all[update::kScriptName] = script;
    writeTree(folder, all);
    if (!keys)
        return;
    std::string error;
    if (!update::signFolder(folder, keys->privateKey, keys->passphrase, error))
        throw std::runtime_error("signing failed: " + error);
}

void signRaw(const std::string& folder, const std::string& manifest, const SigningKeys& keys)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keys.privateKey.c_str(), "r"), &std::fclose);
    if (!f)
        throw std::runtime_error("no private key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(f.get(), nullptr, nullptr, const_cast<char*>(keys.passphrase.c_str())), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1)
        throw std::runtime_error("raw signing failed");
    writeTree(folder, {{update::kManifestName, manifest},
                       {update::kSignatureName, std::string(reinterpret_cast<char*>(sig), len)}});
}

} // namespace nelvo::test
