// TLS contexts and TLS socket instances (class 103) against an OpenSSL client on loopback.
// The certificate is made by scripts/make-cert.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host_net_test_util.h"

using namespace nettest;

namespace {

// Runs a TLS server built from socket instances and an OpenSSL client in a single thread, so
// neither side may block and the helpers alternate short waits with attempts. The suite makes its
// certificates once in a temporary directory shared by the tests, and the settings file is written
// there too. A connection needs Listen, ConnectAndAccept and Handshake in that order. After that
// ServerRead and ClientRead move plain text, and the server's share of the handshake is done
// inside its recv calls.
std::string g_dir;

// Cuts the path of this source file before its last "/tests/unit/", so "/w/tests/unit/a.cpp" gives
// "/w". Without that marker the whole path comes back.
std::string SourceRoot() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/tests/unit/"));
}

void WriteSettings(const std::string& body) {
    std::string path = g_dir + "/net.ini";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before SettingsLoad reads it.
    std::ofstream(path) << body;
    ASSERT_TRUE(host::SettingsLoad(path, nullptr));
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/brisa-tls-XXXXXX";
        g_dir = mkdtemp(tmpl);
        // The second run makes a separate pair named "other", whose key does not match the first
        // certificate.
        std::string cmd = SourceRoot() + "/scripts/make-cert.sh " + g_dir + " && " + SourceRoot() +
                          "/scripts/make-cert.sh " + g_dir + " other";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + g_dir).c_str());
    }
    void SetUp() override {
        host::net::ResetFaults();
        // Written anew for each test, because a test may load settings of its own.
        WriteSettings("[Tls.WebServer]\nCertificate=brisa-demo.crt\nPrivateKey=brisa-demo.key\n");
    }
    void TearDown() override {
        if (ssl) SSL_free(ssl);
        if (cctx) SSL_CTX_free(cctx);
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it
        // is closed here.
        if (fd >= 0) ::close(fd);
        Close(conn);
        Close(listener);
        EXPECT_EQ(host::net::OpenSocketCount(), 0u);
        host::net::ResetFaults();
    }

    // TLS listener over the "WebServer" context; the context is freed at once (the sockets keep it).
    void Listen() {
        RTS_RESULT res = 1;
        RTS_HANDLE ctx = TlsCreateContext("WebServer", &res);
        ASSERT_EQ(res, 0);
        SOCKET_CREATE_TLS b = {2, ctx};
        listener = Listener(CLASSID_CCmpTls, &b);
        ASSERT_NE(listener.inst, nullptr);
        EXPECT_EQ(TlsFreeContext(ctx), 0);
    }

    // TCP connect, then accept: accept returns before any TLS byte was exchanged.
    void ConnectAndAccept() {
        fd = Connect(host::net::LocalPort(listener.h));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitReadable(listener, listener.h));
        conn.inst = static_cast<RTS_INSTANCE*>(host::SockCreateInstance(CLASSID_CCmpTls, nullptr));
        conn.inst->classId = CLASSID_CCmpTls;
        conn.itf = Itf(conn.inst);
        SOCKADDRESS a{};
        RTS_I32 len = sizeof a;
        RTS_RESULT res = 1;
        conn.h = listener.itf->accept(listener.itf, CLASSID_CCmpTls, listener.h, &a, &len, &res);
        conn.inst->hOs = conn.h;
        ASSERT_EQ(res, 0);
        char c;
        // The client has sent nothing yet, so this first recv has to return at once with
        // ERR_WOULD_BLOCK instead of waiting for a handshake.
        EXPECT_EQ(conn.itf->recv(conn.h, &c, 1, 0, &res), 0);
        EXPECT_EQ(res, ERR_WOULD_BLOCK);
        // Set only now, because Connect relies on a blocking connect. From here SSL_connect and
        // SSL_read must return when they need the server, which runs in this same thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A test that connects twice keeps its client context. Only the SSL object is made anew.
        if (!cctx) cctx = SSL_CTX_new(TLS_client_method());
        // The server's own certificate is the client's trust anchor, so with peer verification on,
        // the handshake fails if another certificate is presented.
        ASSERT_EQ(SSL_CTX_load_verify_locations(cctx, (g_dir + "/brisa-demo.crt").c_str(), nullptr), 1);
        SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
    }

    // Client handshake, interleaved with the server's non-blocking recv (which must answer 518).
    bool Handshake() {
        // Each round lets the client go as far as it can, then gives the server up to 50 ms for
        // input, so the loop ends after about 10 seconds at worst.
        for (int i = 0; i < 200; ++i) {
            int r = SSL_connect(ssl);
            // The client can finish while its last message is still unread by the server. The next
            // recv on that side completes the handshake.
            if (r == 1) return true;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
            if (WaitReadable(conn, conn.h, 50)) {
                char c;
                RTS_RESULT res = 0;
                // No application data exists yet, so plain text or another code here means the
                // handshake went wrong.
                if (conn.itf->recv(conn.h, &c, 1, 0, &res) != 0 || res != ERR_WOULD_BLOCK) return false;
            }
        }
        return false;
    }

    // Server side: reads exactly n bytes (bounded), in reads of at most chunk bytes.
    std::string ServerRead(size_t n, RTS_I32 chunk = 4096) {
        // chunk must not exceed the size of buf. ERR_WOULD_BLOCK does not end the loop, since
        // readable bytes may be handshake data or only part of a record.
        std::string got;
        char buf[4096];
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            if (!WaitReadable(conn, conn.h, 50)) continue;
            RTS_RESULT res = 1;
            RTS_I32 k = conn.itf->recv(conn.h, buf, chunk, 0, &res);
            if (k > 0) got.append(buf, static_cast<size_t>(k));
            else if (res != ERR_WOULD_BLOCK) break;
        }
        return got;
    }

    std::string ClientRead(size_t n) {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            // Reads before it polls: decrypted bytes may already wait inside the SSL object, where
            // poll on the descriptor cannot see them. The result can be longer than n, because a
            // read takes up to 4096 bytes.
            int k = SSL_read(ssl, buf, sizeof buf);
            if (k > 0) {
                got.append(buf, static_cast<size_t>(k));
                continue;
            }
            if (SSL_get_error(ssl, k) != SSL_ERROR_WANT_READ) break;
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 50);
        }
        return got;
    }

    Socket listener, conn;
    int fd = -1;
    SSL_CTX* cctx = nullptr;
    SSL* ssl = nullptr;
};

TEST_F(TlsTest, ContextNeedsGoodFiles) {
    // The good cases are a section for the context itself and the general [CmpTls] section. The
    // bad ones are a key of another pair, a missing file, no key entry and a section for another
    // name.
    struct Case {
        const char* settings;
        bool ok;
    } cases[] = {
        {"[Tls.WebServer]\nCertificate=brisa-demo.crt\nPrivateKey=brisa-demo.key\n", true},
        {"[CmpTls]\nCertificate=brisa-demo.crt\nPrivateKey=brisa-demo.key\n", true},
        {"[Tls.WebServer]\nCertificate=brisa-demo.crt\nPrivateKey=other.key\n", false},
        {"[Tls.WebServer]\nCertificate=missing.crt\nPrivateKey=brisa-demo.key\n", false},
        {"[Tls.WebServer]\nCertificate=brisa-demo.crt\n", false},
        {"[Tls.Other]\nCertificate=brisa-demo.crt\nPrivateKey=brisa-demo.key\n", false},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        // Neither success nor a value the test expects, so the call itself has to set it.
        RTS_RESULT res = 99;
        RTS_HANDLE h = TlsCreateContext("WebServer", &res);
        EXPECT_EQ(res == 0, c.ok) << c.settings;
        EXPECT_EQ(RTS_HANDLE_VALID(h), c.ok) << c.settings;
        if (c.ok) {
            EXPECT_EQ(TlsFreeContext(h), 0);
            // A freed handle must be refused the second time.
            EXPECT_NE(TlsFreeContext(h), 0);
        }
    }
    host::net::Faults f;
    f.failTlsContext = 1;
    host::net::SetFaults(f);
    RTS_RESULT res = 0;
    EXPECT_EQ(TlsCreateContext("WebServer", &res), RTS_INVALID_HANDLE);
    EXPECT_NE(res, 0);
}

TEST_F(TlsTest, HandshakeInsideRecvThenDataBothWays) {
    Listen();
    ConnectAndAccept();
    ASSERT_TRUE(Handshake());
    ASSERT_EQ(SSL_write(ssl, "GET /KorvelWS", 13), 13);
    EXPECT_EQ(ServerRead(13), "GET /KorvelWS");
    RTS_RESULT res = 1;
    std::string reply(100000, 'r');
    size_t sent = 0;
    std::string got;
    // Sending and reading take turns because 100000 bytes may not fit in the buffers, and nobody
    // else would drain them.
    for (int i = 0; i < 2000 && got.size() < reply.size(); ++i) {
        if (sent < reply.size()) {
            RTS_I32 n = conn.itf->send(conn.h, reply.data() + sent, static_cast<RTS_I32>(reply.size() - sent), 0, &res);
            // Taking nothing is allowed only together with ERR_WOULD_BLOCK. A short count moves
            // the offset, and the next send starts there.
            ASSERT_TRUE(n > 0 || res == ERR_WOULD_BLOCK);
            ASSERT_FALSE(n == 0 && res == 0);
            sent += static_cast<size_t>(n);
        }
        // Asking for 1 byte returns as soon as a piece has arrived, which gives the sender its
        // next turn.
        got += ClientRead(1);
    }
    EXPECT_EQ(got, reply);
}

TEST_F(TlsTest, SelectSeesPlaintextBufferedInTls) {
    Listen();
    ConnectAndAccept();
    ASSERT_TRUE(Handshake());
    ASSERT_EQ(SSL_write(ssl, "0123456789", 10), 10);
    // Reading 3 of the 10 bytes decrypts the whole record. The other 7 are no longer in the kernel
    // socket, so a select on the descriptor alone would time out although data is waiting.
    EXPECT_EQ(ServerRead(3, 3), "012");
    EXPECT_EQ(SelectOne(conn, conn.h, 0, 0), 0);  // the rest waits inside the TLS layer
    EXPECT_EQ(ServerRead(7), "3456789");
    // Two records that arrive together: the second must not stall.
    ASSERT_EQ(SSL_write(ssl, "AAAA", 4), 4);
    ASSERT_EQ(SSL_write(ssl, "BBBB", 4), 4);
    EXPECT_EQ(ServerRead(8), "AAAABBBB");
    // With everything consumed, select must stop reporting the handle, or a caller would spin on
    // it.
    EXPECT_EQ(SelectOne(conn, conn.h, 0, 0), ERR_TIMEOUT);
}

TEST_F(TlsTest, CloseNotifyAndGarbageEndTheConnection) {
    Listen();
    ConnectAndAccept();
    ASSERT_TRUE(Handshake());
    // Sends close_notify but leaves the TCP connection open, so the end seen by the server comes
    // from the TLS layer.
    SSL_shutdown(ssl);
    ASSERT_TRUE(WaitReadable(conn, conn.h));
    char buf[16];
    RTS_RESULT res = 0;
    RTS_I32 n = 1;
    // The last handshake message may be read first and answer ERR_WOULD_BLOCK, so recv is repeated
    // until it gives another answer, up to 100 times.
    for (int i = 0; i < 100 && (n = conn.itf->recv(conn.h, buf, sizeof buf, 0, &res)) == 0 && res == ERR_WOULD_BLOCK;
         ++i)
        WaitReadable(conn, conn.h, 50);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(res, 1);
    Close(conn);
    // The client side is replaced by the next ConnectAndAccept, which overwrites ssl and fd
    // without releasing them.
    SSL_free(ssl);
    ssl = nullptr;
    ::close(fd);

    // A plain-text client on the TLS port.
    ConnectAndAccept();
    // These bytes are not a TLS record, so the first recv must fail for good and not wait for more
    // input.
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitReadable(conn, conn.h));
    n = conn.itf->recv(conn.h, buf, sizeof buf, 0, &res);
    EXPECT_EQ(n, 0);
    EXPECT_NE(res, 0);
    EXPECT_NE(res, ERR_WOULD_BLOCK);
    // The failure sticks: a send on the broken connection also reports an error, not
    // ERR_WOULD_BLOCK.
    EXPECT_EQ(conn.itf->send(conn.h, "x", 1, 0, &res), 0);
    EXPECT_NE(res, 0);
    EXPECT_NE(res, ERR_WOULD_BLOCK);
}

TEST_F(TlsTest, DataQueuedAtCloseStillReachesASlowReader) {
    Listen();
    ConnectAndAccept();
    ASSERT_TRUE(Handshake());
    std::string block(8192, 'q'), sent;
    RTS_RESULT res = 0;
    for (int i = 0; i < 1000; ++i) {
        RTS_I32 n = conn.itf->send(conn.h, block.data(), static_cast<RTS_I32>(block.size()), 0, &res);
        if (n == 0) break;
        // Only the part that send accepted is recorded, so sent holds exactly what the client must
        // receive.
        sent.append(block, 0, static_cast<size_t>(n));
    }
    ASSERT_EQ(res, ERR_WOULD_BLOCK);  // the peer does not read: kernel buffers and the TLS queue are full
    EXPECT_EQ(conn.itf->shutdown(conn.h, SOCKET_SHUT_RDWR), 0);
    // From here the test has no handle for the connection, yet the queued bytes must still be
    // delivered. The loop below selects only on the listener.
    Close(conn);
    std::string got;
    char buf[16384];
    // Declared outside the loop because the last check needs the result of the final SSL_read.
    int k = 0;
    for (int i = 0; i < 2000; ++i) {
        SelectOne(listener, listener.h, 0, 0);  // the service cycle goes on selecting
        k = SSL_read(ssl, buf, sizeof buf);
        if (k > 0) {
            got.append(buf, static_cast<size_t>(k));
            continue;
        }
        if (SSL_get_error(ssl, k) != SSL_ERROR_WANT_READ) break;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    EXPECT_EQ(got.size(), sent.size());
    // Zero-return means the stream ended with close_notify. A connection cut off early would give
    // a different error.
    EXPECT_EQ(SSL_get_error(ssl, k), SSL_ERROR_ZERO_RETURN);  // close_notify came last
}

}  // namespace
