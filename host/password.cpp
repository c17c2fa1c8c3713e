// Salted password hashes (PBKDF2-HMAC-SHA256) and the runtime's user check.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <string>
#include <vector>

#include "host.h"
#include "iec_password.h"

namespace host {

namespace {

// Turns a password into a self-describing text record and later checks a password against such a
// record. PasswordHash writes scheme, iteration count, salt and hash separated by '$';
// PasswordMatches splits that text, repeats the derivation with the stored salt and count, and
// compares the results. The exported check at the end looks up the user's record through FindUser
// and hands it to PasswordMatches.
constexpr unsigned kMaxIterations = 10000000;

bool FromHex(const std::string& hex, std::vector<unsigned char>* out) {
    if (hex.empty() || hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string byte = hex.substr(i, 2);
        long v = std::strtol(byte.c_str(), &end, 16);
        if (!end || *end) return false;
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string ToHex(const unsigned char* p, size_t n) {
    std::string r;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        r += b;
    }
    return r;
}

bool Derive(const std::string& password, const std::vector<unsigned char>& salt, unsigned iterations, size_t len,
            std::vector<unsigned char>* out) {
    out->assign(len, 0);
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(len), out->data()) == 1;
}

}  // namespace

bool PasswordMatches(const std::string& password, const std::string& stored) {
    const std::string prefix = "pbkdf2-sha256$";
    if (stored.compare(0, prefix.size(), prefix) != 0) return false;
    size_t a = prefix.size();
    size_t b = stored.find('$', a);
    // Carries npos through when the second '$' is missing, so the one test below covers both
    // separators. With "pbkdf2-sha256$1000$" and a 32-digit salt, a is 14, b is 18 and c is 51.
    size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
    if (c == std::string::npos) return false;
    char* end = nullptr;
    std::string iterText = stored.substr(a, b - a);
    unsigned long iterations = std::strtoul(iterText.c_str(), &end, 10);
    // strtoul yields its maximum on overflow, which the upper bound also rejects; the bound keeps
    // the later casts to unsigned and int lossless.
    if (iterText.empty() || !end || *end || iterations < 1 || iterations > kMaxIterations) return false;
    std::vector<unsigned char> salt, hash, derived;
    if (!FromHex(stored.substr(b + 1, c - b - 1), &salt) || !FromHex(stored.substr(c + 1), &hash)) return false;
    // The stored hash's own length sets how many bytes are derived, so both buffers compared below
    // have equal size.
    if (hash.size() < 16 || hash.size() > 64) return false;
    if (!Derive(password, salt, static_cast<unsigned>(iterations), hash.size(), &derived)) return false;
    // CRYPTO_memcmp takes time independent of where the bytes differ, unlike memcmp.
    return CRYPTO_memcmp(derived.data(), hash.data(), hash.size()) == 0;
}

// Returns an empty string if the random salt or the derivation fails, so callers must check before
// storing it.
std::string PasswordHash(const std::string& password, unsigned iterations) {
    std::vector<unsigned char> salt(16), derived;
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
    if (!Derive(password, salt, iterations, 32, &derived)) return std::string();
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + ToHex(salt.data(), salt.size()) + "$" +
           ToHex(derived.data(), derived.size());
}

// The user's stored hash from [Users] User.N=name:hash (names case-insensitive).
static bool FindUser(const std::string& user, std::string* hash) {
    // Numbering must be contiguous: an empty User.3 ends the search before User.4, while an entry
    // without a colon is merely skipped. The first matching name wins.
    for (int i = 1; i <= 1000; ++i) {
        std::string entry = SettingsGet("Users", "User." + std::to_string(i), "");
        if (entry.empty()) return false;
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string name = entry.substr(0, colon);
        // Without the length test, the entry "ann" would match the user "Anna", as only three
        // characters are compared.
        if (name.size() == user.size() && strncasecmp(name.c_str(), user.c_str(), name.size()) == 0) {
            *hash = entry.substr(colon + 1);
            return true;
        }
    }
    return false;
}

}  // namespace host

extern "C" RTS_RESULT SysParameterSettings_VerifyPassword(const char* pszUser, const char* pszPassword) {
    if (!pszUser || !pszPassword) return ERR_PARAMETER;
    std::string hash;
    // An unknown user and a wrong password give the same result code.
    if (!host::FindUser(pszUser, &hash)) return ERR_FAILED;
    return host::PasswordMatches(pszPassword, hash) ? ERR_OK : ERR_FAILED;
}
