// corvane-sign-feed keygen SECRET_KEY_FILE
//     Makes an Ed25519 key pair: the secret key goes to the file (readable by its owner only), the
//     public key is printed for -DCORVANE_UPDATE_PUBLIC_KEY=...
// corvane-sign-feed sign SECRET_KEY_FILE VERSION BUILD ARCHIVE_URL ARCHIVE
//     Prints the signed feed naming ARCHIVE (its size and SHA-256) at ARCHIVE_URL.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/UpdateFeed.h"

namespace {

// The encoded length counts the terminating NUL that sodium writes, so pop_back drops it: 32 bytes
// need a buffer of 45 and yield 44 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// Exit status 2 marks a wrong command line, while failed operations return 1.
int usage() {
    std::cerr << "usage: corvane-sign-feed keygen SECRET_KEY_FILE\n"
                 "       corvane-sign-feed sign SECRET_KEY_FILE VERSION BUILD ARCHIVE_URL ARCHIVE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) return 1;
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) {
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        // O_EXCL makes the call fail if the file exists, so a second keygen cannot overwrite a key
        // already in use. The mode is given at creation, so the file is never open to others
        // first.
        const int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            std::perror(argv[2]);
            return 1;
        }
        const std::string text = base64(secretKey.data(), secretKey.size()) + "\n";
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        sodium_memzero(secretKey.data(), secretKey.size());
        // close comes first in the condition so that the descriptor is released even after a
        // failed write, and because it can itself report a write error.
        if (close(fd) != 0 || !written) {
            std::perror(argv[2]);
            return 1;
        }
        // The public key is printed only once its secret half has been written, so a failed run
        // leaves no key to build in.
        std::cout << base64(publicKey.data(), publicKey.size()) << "\n";
        return 0;
    }
    if (command == "sign" && argc == 7) {
        std::string keyText;
        // Extraction stops at whitespace, which drops the newline keygen adds. An unreadable file
        // leaves the text empty, and the length check below rejects it.
        std::ifstream(argv[2]) >> keyText;
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
        std::size_t length = 0;
        // With no ignored characters and no end pointer, sodium fails on any stray character.
        // Shorter valid base64 still decodes, hence the separate length comparison.
        if (sodium_base642bin(secretKey.data(), secretKey.size(), keyText.data(), keyText.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            length != secretKey.size()) {
            std::cerr << argv[2] << ": not a secret key made by keygen\n";
            return 1;
        }
        std::ifstream archive(argv[6], std::ios::binary);
        std::stringstream bytes;
        bytes << archive.rdbuf();
        // A file that did not open puts the archive stream in a failed state; an empty one is
        // caught by the second test.
        if (!archive || bytes.str().empty()) {
            std::cerr << argv[6] << ": cannot read the archive\n";
            return 1;
        }
        // Size and hash come from the same bytes in memory, so they agree even if the file changes
        // meanwhile.
        const corvane::UpdateFeed feed{.version = argv[3],
                                       .build = argv[4],
                                       .url = argv[5],
                                       .size = bytes.str().size(),
                                       .sha256 = corvane::sha256Hex(bytes.str())};
        const std::string document = corvane::signFeed(feed, secretKey);
        corvane::PublicKey publicKey{};
        // An Ed25519 secret key in sodium's format contains its public key, so no second key file
        // is needed. This has to run before the secret is wiped.
        crypto_sign_ed25519_sk_to_pk(publicKey.data(), secretKey.data());
        sodium_memzero(secretKey.data(), secretKey.size());
        // The feed must read back as the updater reads it (version and build forms included).
        const auto read = corvane::readSignedFeed(document, publicKey);
        if (const auto* error = std::get_if<corvane::UpdateError>(&read)) {
            std::cerr << error->message << "\n";
            return 1;
        }
        // Standard output receives only a feed that passed the read-back, and errors go to
        // standard error, so the output can be redirected to a file.
        std::cout << document;
        return 0;
    }
    // Unknown commands and wrong argument counts both end up here.
    return usage();
}
