#pragma once
// Signing keys and update folders shared by the updater tests.
#include <map>
#include <string>

namespace nelvo::test {

struct SigningKeys
{
    std::string privateKey; // encrypted PEM
    std::string publicKey;  // PEM
    std::string passphrase;
};

// One key pair per test program, made on first use.
const SigningKeys& signingKeys();
// A second, unrelated pair: signatures that must not be accepted.
const SigningKeys& strangerKeys();

// Writes the files (relative path -> content) into folder, making folders.
void writeTree(const std::string& folder, const std::map<std::string, std::string>& files);

// An update folder with the script and files; signed with keys unless null.
void makeUpdate(const std::string& folder, const std::string& script,
                const std::map<std::string, std::string>& files = {}, const SigningKeys* keys = &signingKeys());

// Signs arbitrary manifest bytes, for manifests the signing tool would never write.
void signRaw(const std::string& folder, const std::string& manifest, const SigningKeys& keys);

} // namespace nelvo::test
