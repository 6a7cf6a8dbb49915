#pragma once
// Signed update folders. A folder carries "nelvoupdate.manifest" (one line
// per file, "<sha256 hex>  <relative path>", the format sha256sum -c reads)
// and "nelvoupdate.sig" (the raw 64-byte Ed25519 signature of the manifest).
// The manifest must name every regular file of the folder, so nothing
// unsigned can ride along with a signed script.
#include <string>

namespace nelvo::update {

inline constexpr const char* kScriptName = "nelvoupdate.sh";
inline constexpr const char* kManifestName = "nelvoupdate.manifest";
inline constexpr const char* kSignatureName = "nelvoupdate.sig";

// The manifest text of a folder (manifest and signature themselves left out).
// False with a reason when the folder holds something that cannot be signed:
// links, devices, names with a newline or a backslash.
bool buildManifest(const std::string& folder, std::string& manifest, std::string& error);

// A new Ed25519 key pair: the private key encrypted with the passphrase
// (PKCS#8, AES-256) and readable by its owner only, the public key as PEM.
bool generateKeyPair(const std::string& privateKeyFile, const std::string& publicKeyFile, const std::string& passphrase,
                     std::string& error);

// Writes the manifest and signature into the folder. An empty passphrase
// reads an unencrypted key, or asks on the terminal for an encrypted one.
bool signFolder(const std::string& folder, const std::string& privateKeyFile, const std::string& passphrase,
                std::string& error);

// True only when the signature matches the manifest under the public key
// and the folder's files are exactly those the manifest names, unchanged.
bool verifyFolder(const std::string& folder, const std::string& publicKeyFile, std::string& error);

// Copies the folder's directories and regular files into a new private
// folder under tmpBase and verifies the copy, so that what runs is what was
// checked even if the key changes underneath. On success `staged` is the
// copy; on failure nothing is left behind.
bool stageVerifiedFolder(const std::string& folder, const std::string& publicKeyFile, const std::string& tmpBase,
                         std::string& staged, std::string& error);

// Removes a folder made by stageVerifiedFolder.
void removeStaged(const std::string& staged);

} // namespace nelvo::update
