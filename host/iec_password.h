// Salted password hashes: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
#ifndef HOST_IEC_PASSWORD_H
#define HOST_IEC_PASSWORD_H

#include <string>

namespace host {

// True when the password matches the stored hash; a malformed hash never matches.
bool PasswordMatches(const std::string& password, const std::string& storedHash);
// A new hash with a random salt.
std::string PasswordHash(const std::string& password, unsigned iterations = 100000);

}  // namespace host

#endif
