// TLS contexts (OpenSSL server contexts) for TLS socket instances.
// The files of a configuration "<name>" come from section [Tls.<name>], keys Certificate and PrivateKey
// (PEM; the certificate file may hold the chain), else from section [CmpTls] with the same keys.
// Relative paths are relative to the settings file.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

#include "host.h"
#include "net_internal.h"

namespace host {
namespace net {
namespace {

std::mutex g_ctxLock;
std::map<RTS_HANDLE, SSL_CTX*> g_contexts;
RTS_HANDLE g_nextContext = 0x7100;

std::string TlsSetting(const std::string& name, const char* key) {
    std::string path = host::SettingsPath("Tls." + name, key);
    if (path.empty()) path = host::SettingsPath("CmpTls", key);
    return path;
}

void LogTls(const char* what, const std::string& name, const std::string& file) {
    char err[256] = "";
    unsigned long e = ERR_peek_last_error();
    if (e) ERR_error_string_n(e, err, sizeof err);
    ERR_clear_error();
    std::string text = what;
    if (!file.empty()) text += " " + file;
    if (*err) text += std::string(": ") + err;
    host::LogHost(4, "TLS: configuration \"%s\": %s", name.c_str(), text.c_str());
}

SSL_CTX* NewServerContext(const std::string& name) {
    std::string cert = TlsSetting(name, "Certificate");
    std::string key = TlsSetting(name, "PrivateKey");
    if (cert.empty() || key.empty()) {
        LogTls("no Certificate or PrivateKey configured", name, "");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
        LogTls("cannot use certificate", name, cert);
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        LogTls("cannot use private key", name, key);
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        LogTls("private key does not match the certificate", name, key);
    } else {
        return ctx;
    }
    SSL_CTX_free(ctx);
    return nullptr;
}

}  // namespace

SSL_CTX* TlsContextAcquire(RTS_HANDLE hContext) {
    std::lock_guard<std::mutex> g(g_ctxLock);
    auto it = g_contexts.find(hContext);
    if (it == g_contexts.end()) return nullptr;
    SSL_CTX_up_ref(it->second);
    return it->second;
}

}  // namespace net
}  // namespace host

extern "C" {

RTS_HANDLE TlsCreateContext(const char* pszConfigName, RTS_RESULT* pResult) {
    using namespace host::net;
    auto fail = [pResult](RTS_RESULT r) {
        if (pResult) *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (!pszConfigName || !*pszConfigName) return fail(ERR_PARAMETER);
    RTS_RESULT injected = CurrentFaults().failTlsContext;
    if (injected) return fail(injected);
    SSL_CTX* ctx = NewServerContext(pszConfigName);
    if (!ctx) return fail(ERR_FAILED);
    std::lock_guard<std::mutex> g(g_ctxLock);
    RTS_HANDLE h = g_nextContext++;
    g_contexts[h] = ctx;
    if (pResult) *pResult = ERR_OK;
    return h;
}

// Sockets made over the context keep their own reference.
RTS_RESULT TlsFreeContext(RTS_HANDLE hContext) {
    using namespace host::net;
    SSL_CTX* ctx;
    {
        std::lock_guard<std::mutex> g(g_ctxLock);
        auto it = g_contexts.find(hContext);
        if (it == g_contexts.end()) return ERR_PARAMETER;
        ctx = it->second;
        g_contexts.erase(it);
    }
    SSL_CTX_free(ctx);
    return ERR_OK;
}

}  // extern "C"
