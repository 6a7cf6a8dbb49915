// nelvo-sign-update: makes the key pair for updates and signs update folders
// so that the device's Refitter will run them.
#include "updatesign.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr, "usage:\n"
                         "  nelvo-sign-update genkey [--passphrase-file FILE] PRIVATE_KEY PUBLIC_KEY\n"
                         "  nelvo-sign-update sign [--passphrase-file FILE] PRIVATE_KEY FOLDER\n"
                         "  nelvo-sign-update verify PUBLIC_KEY FOLDER\n"
                         "Without --passphrase-file the passphrase is asked on the terminal.\n"
                         "PUBLIC_KEY goes onto the device as /opt/nelvo/update_key.pem; FOLDER is the\n"
                         "_NelvoUpdate or _NelvoPostUpdate folder holding nelvoupdate.sh.\n");
}

// Only the first line of the file is the passphrase; a trailing carriage return is dropped so a
// file saved with CRLF endings gives the same passphrase. An empty file fails getline and returns
// false.
bool readPassphraseFile(const std::string& file, std::string& pass)
{
    std::ifstream in(file);
    if (!in || !std::getline(in, pass))
        return false;
    if (!pass.empty() && pass.back() == '\r')
        pass.pop_back();
    return true;
}

// EVP_read_pw_string returns 0 on success; with confirm set it asks twice and fails on a mismatch.
// The stack buffer is wiped after its text is copied into pass.
bool askPassphrase(bool confirm, std::string& pass)
{
    std::vector<char> buf(1024);
    if (EVP_read_pw_string(buf.data(), static_cast<int>(buf.size()),
                           "Passphrase for the signing key: ", confirm ? 1 : 0) != 0)
        return false;
    pass = buf.data();
    OPENSSL_cleanse(buf.data(), buf.size());
    return true;
}

} // namespace

// Exits with 2 for bad usage or an unknown verb, 1 when reading the passphrase, signing, verifying
// or key generation fails, and 0 on success.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string verb = args.front();
    args.erase(args.begin());

    std::string passFile;
    bool havePassFile = false;
    // The option is recognised only directly after the verb, so "sign KEY --passphrase-file F DIR"
    // is a usage error.
    if (args.size() >= 2 && args[0] == "--passphrase-file") {
        passFile = args[1];
        havePassFile = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    // Every verb takes exactly two operands; verify uses only the public key, so a passphrase file
    // with it is refused.
    if (args.size() != 2 || (verb == "verify" && havePassFile)) {
        usage();
        return 2;
    }

    std::string pass, error;
    if (havePassFile && !readPassphraseFile(passFile, pass)) {
        std::fprintf(stderr, "nelvo-sign-update: cannot read %s\n", passFile.c_str());
        return 1;
    }

    bool ok = false;
    if (verb == "genkey") {
        // Only genkey prompts here, with confirmation. For sign without a file, pass stays empty
        // and signFolder then gives OpenSSL no passphrase, so OpenSSL's own prompt asks for it.
        if (!havePassFile && !askPassphrase(true, pass)) {
            std::fprintf(stderr, "nelvo-sign-update: no passphrase\n");
            return 1;
        }
        ok = nelvo::update::generateKeyPair(args[0], args[1], pass, error);
        if (ok)
            std::printf("private key %s (keep it off the device), public key %s\n", args[0].c_str(), args[1].c_str());
    } else if (verb == "sign") {
        // The command line gives the key before the folder, while signFolder and verifyFolder take
        // the folder first.
        ok = nelvo::update::signFolder(args[1], args[0], pass, error);
        if (ok)
            std::printf("signed %s\n", args[1].c_str());
    } else if (verb == "verify") {
        ok = nelvo::update::verifyFolder(args[1], args[0], error);
        if (ok)
            std::printf("%s: good signature\n", args[1].c_str());
    } else {
        usage();
        return 2;
    }
    // Wipes the passphrase before main returns, whichever verb ran.
    if (!pass.empty())
        OPENSSL_cleanse(pass.data(), pass.size());
    if (!ok) {
        std::fprintf(stderr, "nelvo-sign-update: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
