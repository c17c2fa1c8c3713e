// Socket helpers: byte order, dotted-quad addresses and the controller's host name and
// addresses. [SysSock] HostName= and HostAddresses= (comma list, may be empty) replace the
// machine's; FailGetHostName=1 and FailGetHostByName=1 make the calls fail. No DNS lookups.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "rts.h"

namespace {

// Answers address and host name questions from the settings first and from the machine second.
// Addresses travel as 32-bit values whose four bytes stand in network order, so parsing and
// printing copy bytes and never swap them. HostName supplies both the name that is reported and
// the name the lookup accepts as its own, which keeps the two in agreement. The lookup tries a
// literal address, then localhost, then the own name, and the first match decides.
const char* kUnset = "\x01";

std::string HostName() {
    std::string n = host::SettingsGet("SysSock", "HostName", "");
    if (!n.empty()) return n;
    char buf[256] = {0};
    // One byte is held back in a zeroed buffer, so the name is terminated even when the call cuts
    // it.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// Accepts exactly four decimal parts of one to three digits and nothing around them. Leading zeros
// do not mean octal: "010" reads as ten. *out is written only on success.
bool ParseQuad(const char* s, RTS_UI32* out) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) {
        if (*s < '0' || *s > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (unsigned)(*s++ - '0');
            if (++digits > 3) return false;
        }
        if (v > 255) return false;
        b[i] = (unsigned char)v;
        if (i < 3 && *s++ != '.') return false;
    }
    if (*s) return false;
    std::memcpy(out, b, 4);
    return true;
}

// Adds the IPv4 address of each interface, loopback included. If the list cannot be read, nothing
// is added and the caller sees an empty result, not an error.
void MachineAddresses(std::vector<RTS_UI32>* out) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            struct sockaddr_in in;
            std::memcpy(&in, i->ifa_addr, sizeof in);
            out->push_back(in.sin_addr.s_addr);
        }
    freeifaddrs(list);
}

}  // namespace

extern "C" {

RTS_UI16 SysSockHtons(RTS_UI16 value) { return htons(value); }

RTS_UI16 SysSockNtohs(RTS_UI16 value) { return ntohs(value); }

RTS_RESULT SysSockInetAddr(const char* pszAddress, RTS_UI32* pInAddr) {
    if (!pszAddress || !pInAddr) return ERR_PARAMETER;
    RTS_UI32 a;
    if (!ParseQuad(pszAddress, &a)) return ERR_PARAMETER;
    *pInAddr = a;
    return ERR_OK;
}

RTS_RESULT SysSockInetNtoa(const RTS_UI32* pInAddr, char* pszAddress, RTS_I32 addressSize) {
    if (!pInAddr || !pszAddress || addressSize <= 0) return ERR_PARAMETER;
    unsigned char b[4];
    std::memcpy(b, pInAddr, 4);
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (n + 1 > addressSize) {
        pszAddress[0] = '\0';
        return ERR_BUFFERSIZE;
    }
    std::memcpy(pszAddress, buf, (size_t)n + 1);
    return ERR_OK;
}

RTS_RESULT SysSockGetHostName(char* pszHostName, RTS_I32 nameLen) {
    if (!pszHostName || nameLen <= 0) return ERR_PARAMETER;
    if (host::SettingsGetInt("SysSock", "FailGetHostName", 0)) return ERR_FAILED;
    std::string n = HostName();
    if (n.empty()) return ERR_FAILED;
    // A name that does not fit is not cut, and the caller's buffer stays as it was.
    if (n.size() + 1 > (size_t)nameLen) return ERR_BUFFERSIZE;
    std::memcpy(pszHostName, n.c_str(), n.size() + 1);
    return ERR_OK;
}

RTS_RESULT SysSockGetHostByName(const char* pszHostName, SOCK_HOSTENT* pHost) {
    if (!pszHostName || !pHost) return ERR_PARAMETER;
    if (host::SettingsGetInt("SysSock", "FailGetHostByName", 0)) return ERR_FAILED;
    std::vector<RTS_UI32> addrs;
    RTS_UI32 a;
    if (ParseQuad(pszHostName, &a)) {
        addrs.push_back(a);
    } else if (CMUtlStrICmp(pszHostName, "localhost") == 0) {
        addrs.push_back(htonl(INADDR_LOOPBACK));
    } else if (CMUtlStrICmp(pszHostName, HostName().c_str()) == 0) {
        // The marker tells a missing setting from an empty one: missing means ask the machine,
        // empty means a host without addresses, which still gives ERR_OK with count 0.
        std::string list = host::SettingsGet("SysSock", "HostAddresses", kUnset);
        if (list == kUnset) {
            MachineAddresses(&addrs);
        } else {
            size_t pos = 0;
            while (pos <= list.size()) {
                size_t comma = list.find(',', pos);
                std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
                if (b != std::string::npos && ParseQuad(item.substr(b, e - b + 1).c_str(), &a)) addrs.push_back(a);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
    } else {
        return ERR_NO_OBJECT;
    }
    std::memset(pHost, 0, sizeof *pHost);
    for (RTS_UI32 x : addrs) {
        // The result holds eight addresses; further ones are dropped and the call still succeeds.
        if (pHost->count == 8) break;
        pHost->addr[pHost->count++] = x;
    }
    return ERR_OK;
}

RTS_RESULT SysSockFdZero(SOCKET_FD_SET* pSet) {
    if (!pSet) return ERR_PARAMETER;
    pSet->fd_count = 0;
    return ERR_OK;
}

}  // extern "C"
