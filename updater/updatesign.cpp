/*
 * Signs and checks update folders with Ed25519 keys. buildManifest hashes every regular file below
 * a folder with SHA-256 and writes one "hex  path" line per file, sorted by path; signFolder signs
 * those exact bytes and stores the manifest and a 64-byte signature in the folder. verifyFolder
 * checks the signature over the stored manifest, then re-hashes the tree and demands that listed
 * and present files match exactly and include kScriptName. stageVerifiedFolder copies a folder
 * into a fresh private temporary folder and verifies the copy, so the checked bytes are the ones
 * left in staged.
 */
#include "updatesign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace nelvo::update {
namespace {

// 4 << 20 is 4194304 bytes (4 MiB), the largest manifest verifyFolder will read.
constexpr size_t kMaxManifestBytes = 4u << 20;
// Ed25519 signatures are always 64 bytes; both signing and reading check this size.
constexpr size_t kSignatureBytes = 64;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

File openFile(const std::string& name, const char* mode)
{
    return File(std::fopen(name.c_str(), mode), &std::fclose);
}

// Reads in 8 KiB chunks and fails as soon as the total passes maxBytes, so with a cap of 64 a
// 65-byte file fails. An empty file succeeds with empty out, so callers check the size themselves.
bool readWhole(const std::string& name, size_t maxBytes, std::string& out)
{
    File f = openFile(name, "rb");
    if (!f)
        return false;
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        out.append(buf, n);
        if (out.size() > maxBytes)
            return false;
    }
    return !std::ferror(f.get());
}

// Streams the file through SHA-256 in 64 KiB chunks and writes the 32-byte digest as 64 lowercase
// hex digits, high nibble first (byte 0x3f becomes "3f"), which is the form isHex64 accepts.
bool sha256File(const fs::path& file, std::string& hex)
{
    File f = openFile(file.string(), "rb");
    if (!f)
        return false;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1)
            return false;
    }
    if (std::ferror(f.get()))
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return false;
    static const char* digits = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return true;
}

bool isSignatureFile(const std::string& rel)
{
    // The names are compared with the whole relative path, not just its last component.
    return rel == kManifestName || rel == kSignatureName;
}

// Every regular file below folder with its hash; links and devices refuse the folder.
bool hashTree(const std::string& folder, std::map<std::string, std::string>& files, std::string& error)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link pointing at a folder is refused instead of
    // being walked.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        error = "not a folder: " + folder;
        return false;
    }
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) {
        error = "cannot list " + folder + ": " + ec.message();
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = "cannot list " + folder + ": " + ec.message();
            return false;
        }
        // The entry's own status is taken without following links, so a link, device or fifo fails
        // the regular-file test below and refuses the whole folder.
        const fs::file_status st = it->symlink_status(ec);
        // generic_string uses '/' separators, the form parseManifest and isSafeRelativePath
        // expect.
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (fs::is_directory(st))
            continue;
        if (!fs::is_regular_file(st)) {
            error = "not a plain file: " + rel;
            return false;
        }
        // A newline would split a manifest line and a backslash is refused by isSafeRelativePath
        // on verification, so signing refuses both up front.
        if (rel.find_first_of("\n\\") != std::string::npos) {
            error = "file name with a newline or backslash: " + rel;
            return false;
        }
        if (isSignatureFile(rel))
            continue;
        std::string hex;
        if (!sha256File(it->path(), hex)) {
            error = "cannot read " + rel;
            return false;
        }
        // std::map keeps paths sorted, so the same tree always gives the same manifest bytes.
        files[rel] = hex;
    }
    return true;
}

// Accepts only lowercase hex, as sha256File writes; a line with uppercase digits is malformed.
bool isHex64(const std::string& s)
{
    if (s.size() != 64)
        return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Splits on '/' and refuses a leading or trailing slash and any empty, "." or ".." part, plus NUL
// or backslash. For "a/../b" the second part is "..", so false; for "a//b" the part between the
// slashes is empty, so false.
bool isSafeRelativePath(const std::string& p)
{
    if (p.empty() || p.front() == '/' || p.back() == '/')
        return false;
    size_t start = 0;
    while (start <= p.size()) {
        const size_t slash = p.find('/', start);
        const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return p.find('\0') == std::string::npos && p.find('\\') == std::string::npos;
}

// Each line must be exactly 64 hex digits, two spaces and a path, so 67 characters is the shortest
// (a one-letter path). The text must end with a newline. An empty manifest gives an empty map and
// true; verifyFolder then fails when kScriptName is not listed.
bool parseManifest(const std::string& text, std::map<std::string, std::string>& files, std::string& error)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            error = "manifest does not end with a newline";
            return false;
        }
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0 || !isHex64(line.substr(0, 64))) {
            error = "malformed manifest line";
            return false;
        }
        const std::string rel = line.substr(66);
        if (!isSafeRelativePath(rel) || isSignatureFile(rel)) {
            error = "manifest names an unsafe path: " + rel;
            return false;
        }
        // emplace leaves the map unchanged and reports false when the path is already there, which
        // catches a repeated name.
        if (!files.emplace(rel, line.substr(0, 64)).second) {
            error = "manifest names a file twice: " + rel;
            return false;
        }
    }
    return true;
}

// Returns an empty key with error set when the file is absent, unreadable or not Ed25519, so a key
// of another type is never used for verification.
PKey readPublicKey(const std::string& file, std::string& error)
{
    PKey key(nullptr, &EVP_PKEY_free);
    File f = openFile(file, "r");
    if (!f) {
        error = "no update key at " + file;
        return key;
    }
    key.reset(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
    if (!key)
        error = "unreadable update key " + file;
    else if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "update key is not an Ed25519 key: " + file;
        key.reset();
    }
    return key;
}

bool copyRegularFile(const fs::path& from, const fs::path& to)
{
    File in = openFile(from.string(), "rb");
    if (!in)
        return false;
    // O_EXCL refuses a target that already exists, including a link left at that name; the copy
    // gets mode 0600.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    File out(fdopen(fd, "wb"), &std::fclose);
    if (!out) {
        ::close(fd);
        return false;
    }
    std::vector<char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
        if (std::fwrite(buf.data(), 1, n, out.get()) != n)
            return false;
    }
    if (std::ferror(in.get()))
        return false;
    // The output is closed by hand so that a failed final flush reports failure; on earlier
    // returns the deleter closes it unchecked.
    return std::fclose(out.release()) == 0;
}

} // namespace

// The result looks like "<64 hex>  sub/file.txt\n" per file, in path order, with the manifest and
// signature files left out.
bool buildManifest(const std::string& folder, std::string& manifest, std::string& error)
{
    std::map<std::string, std::string> files;
    if (!hashTree(folder, files, error))
        return false;
    manifest.clear();
    for (const auto& [rel, hex] : files)
        manifest += hex + "  " + rel + "\n";
    return true;
}

// Creates an Ed25519 pair and writes the private key as PKCS#8 encrypted with AES-256-CBC under
// the passphrase; an empty passphrase is refused. The private key file is created with O_EXCL and
// mode 0600, so an existing one is never overwritten, while the public key file is opened with "w"
// and replaced. A failure at the public key leaves the private key file already written.
bool generateKeyPair(const std::string& privateKeyFile, const std::string& publicKeyFile, const std::string& passphrase,
                     std::string& error)
{
    if (passphrase.empty()) {
        error = "a passphrase is needed for the private key";
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        error = "key generation failed";
        return false;
    }
    PKey key(raw, &EVP_PKEY_free);

    const int fd = ::open(privateKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + privateKeyFile + " (it must not exist yet)";
        return false;
    }
    File priv(fdopen(fd, "w"), &std::fclose);
    if (!priv) {
        ::close(fd);
        error = "cannot write " + privateKeyFile;
        return false;
    }
    std::vector<char> pass(passphrase.begin(), passphrase.end());
    const bool privOk = PEM_write_PKCS8PrivateKey(priv.get(), key.get(), EVP_aes_256_cbc(), pass.data(),
                                                  static_cast<int>(pass.size()), nullptr, nullptr) == 1;
    if (!privOk || std::fclose(priv.release()) != 0) {
        error = "cannot write " + privateKeyFile;
        return false;
    }
    File pub = openFile(publicKeyFile, "w");
    if (!pub || PEM_write_PUBKEY(pub.get(), key.get()) != 1 || std::fclose(pub.release()) != 0) {
        error = "cannot write " + publicKeyFile;
        return false;
    }
    return true;
}

bool signFolder(const std::string& folder, const std::string& privateKeyFile, const std::string& passphrase,
                std::string& error)
{
    std::string manifest;
    if (!buildManifest(folder, manifest, error))
        return false;
    // The search needs two spaces directly before the name, so a script in a subfolder ("
    // sub/name") does not match; only a top-level kScriptName counts, as verifyFolder demands.
    if (manifest.find(std::string("  ") + kScriptName + "\n") == std::string::npos) {
        error = std::string("the folder has no ") + kScriptName;
        return false;
    }
    File f = openFile(privateKeyFile, "r");
    if (!f) {
        error = "cannot open " + privateKeyFile;
        return false;
    }
    std::vector<char> pass(passphrase.begin(), passphrase.end());
    // OpenSSL takes the passphrase in u as a NUL-terminated string; with nullptr it falls back to
    // its own terminal prompt.
    pass.push_back('\0');
    PKey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, passphrase.empty() ? nullptr : pass.data()),
             &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "cannot read an Ed25519 private key from " + privateKeyFile + " (wrong passphrase?)";
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[kSignatureBytes];
    size_t sigLen = sizeof sig;
    // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
    // type; anything but 64 bytes is treated as failure.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1 ||
        sigLen != kSignatureBytes) {
        error = "signing failed";
        return false;
    }
    const std::string base = folder + "/";
    {
        // The manifest is stored byte for byte as signed, because verifyFolder checks the
        // signature over the stored bytes, not over a rebuilt manifest.
        std::ofstream out(base + kManifestName, std::ios::binary | std::ios::trunc);
        out << manifest;
        if (!out.flush()) {
            error = std::string("cannot write ") + kManifestName;
            return false;
        }
    }
    std::ofstream out(base + kSignatureName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sig), static_cast<std::streamsize>(sigLen));
    if (!out.flush()) {
        error = std::string("cannot write ") + kSignatureName;
        return false;
    }
    return true;
}

bool verifyFolder(const std::string& folder, const std::string& publicKeyFile, std::string& error)
{
    PKey key = readPublicKey(publicKeyFile, error);
    if (!key)
        return false;
    std::string manifest, sig;
    // The signature is checked before the manifest is parsed, so only signed text reaches
    // parseManifest.
    if (!readWhole(folder + "/" + kManifestName, kMaxManifestBytes, manifest)) {
        error = std::string("no readable ") + kManifestName;
        return false;
    }
    // readWhole's cap rejects a longer file and the size test rejects a shorter one.
    if (!readWhole(folder + "/" + kSignatureName, kSignatureBytes, sig) || sig.size() != kSignatureBytes) {
        error = std::string("no valid ") + kSignatureName;
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) != 1) {
        error = "bad signature";
        return false;
    }
    std::map<std::string, std::string> listed, present;
    if (!parseManifest(manifest, listed, error) || !hashTree(folder, present, error))
        return false;
    // Every listed file must exist with the same hash.
    for (const auto& [rel, hex] : listed) {
        const auto it = present.find(rel);
        if (it == present.end()) {
            error = "missing file: " + rel;
            return false;
        }
        if (it->second != hex) {
            error = "changed file: " + rel;
            return false;
        }
    }
    // Every file present must be listed, so a file added after signing refuses the folder.
    for (const auto& entry : present) {
        if (!listed.count(entry.first)) {
            error = "unsigned file: " + entry.first;
            return false;
        }
    }
    if (!listed.count(kScriptName)) {
        error = std::string("the signed files hold no ") + kScriptName;
        return false;
    }
    return true;
}

// mkdtemp makes a new folder with a unique name that only the owner can use. Every failure goes
// through fail, which deletes the partial copy, so staged is set only when the copy verified. The
// caller then owns that folder and removes it with removeStaged.
bool stageVerifiedFolder(const std::string& folder, const std::string& publicKeyFile, const std::string& tmpBase,
                         std::string& staged, std::string& error)
{
    staged.clear();
    std::string tmpl = tmpBase + "/nelvo-update-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error = "cannot make a staging folder under " + tmpBase;
        return false;
    }
    const std::string dest = tmpl;
    auto fail = [&](const std::string& why) {
        error = why;
        removeStaged(dest);
        return false;
    };

    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        return fail("not a folder: " + folder);
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec)
        return fail("cannot list " + folder);
    for (; it != end; it.increment(ec)) {
        if (ec)
            return fail("cannot list " + folder);
        const fs::file_status st = it->symlink_status(ec);
        // A recursive walk lists a folder before its contents, so each parent is made before the
        // files copied into it.
        const fs::path rel = it->path().lexically_relative(folder);
        const fs::path target = fs::path(dest) / rel;
        if (fs::is_directory(st)) {
            // mkdir fails if the target already exists.
            if (::mkdir(target.c_str(), 0700) != 0)
                return fail("cannot copy folder " + rel.string());
        } else if (fs::is_regular_file(st)) {
            if (!copyRegularFile(it->path(), target))
                return fail("cannot copy " + rel.string());
        } else {
            // Links, devices and other special files refuse the folder, as in hashTree.
            return fail("not a plain file: " + rel.string());
        }
    }
    std::string why;
    // Verifying the copy rather than the source means later changes to the source folder cannot
    // alter what staged holds.
    if (!verifyFolder(dest, publicKeyFile, why))
        return fail(why);
    // The script is run with bash by name; its own mode bits do not matter.
    staged = dest;
    return true;
}

void removeStaged(const std::string& staged)
{
    // An empty path is ignored, so calling this with a staged string never set is harmless;
    // removal errors are dropped.
    if (staged.empty())
        return;
    std::error_code ec;
    fs::remove_all(staged, ec);
}

} // namespace nelvo::update
