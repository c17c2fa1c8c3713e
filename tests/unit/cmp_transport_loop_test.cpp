// The transport over loopback: a context with its listener, served in this thread, and raw clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "cmp_transport_util.h"
#include "kWS.h"

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the system choose a free port, which getsockname then reads. The socket
// is closed again so that the context can listen on that number.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, (sockaddr*)&a, &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Server and clients share one thread, so the server moves only while a test calls kWS_service. No
// client call may therefore block waiting for the server; Pump alternates between serving and
// looking at the client side.
struct Loop : ::testing::Test {
    kWS_PROTOCOL rows[3] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0},
                            {"KorvelWS", kwstest::RecordingCallback, 0, 1, 0, nullptr, 0},
                            {}};
    kWS_SERVER_SETTINGS settings{};
    kWS_CONTEXT* ctx = nullptr;
    int port = 0;

    // Called by the tests themselves and not from SetUp, because the client limit has to be in the
    // settings before the context is created.
    void Start(int maxClients = 30) {
        kwstest::BindRuntime();
        kwstest::Events().clear();
        port = FreePort();
        settings.WebServerPortNr = 8080;
        settings.PortNr = port;
        settings.MaxClients = maxClients;
        settings.protocols = rows;
        ctx = kWS_context_create(&settings);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { kWS_context_destroy(ctx); }

    // Serves until pred holds; false after 10 s.
    bool Pump(const std::function<bool()>& pred) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            // The predicate runs after each service round and may do work of its own, such as
            // reading from the client's socket. The wait of 0 and the short sleep keep both sides
            // moving in turn.
            kWS_service(ctx, 0);
            if (pred()) return true;
            usleep(200);
        }
        return false;
    }
    int Connect(int rcvbuf = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The buffer is set before connect because TCP fixes the window scaling during its
        // handshake. A small one fills soon and leaves the server with bytes it can't send.
        if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This returns before the server has accepted: the system completes the connection from
        // the listener's queue. Success here does not mean that the server will keep the client.
        EXPECT_EQ(::connect(fd, (sockaddr*)&a, sizeof a), 0);
        return fd;
    }
    // Reads what is there now (non-blocking); -1 at EOF or error.
    static int ReadSome(int fd, std::string* into) {
        pollfd p{fd, POLLIN, 0};
        // The socket is blocking, so recv is called only when something is there. Otherwise it
        // would stop the thread that has to produce the data.
        if (::poll(&p, 1, 0) <= 0) return 0;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        into->append(buf, (size_t)n);
        return (int)n;
    }
    static std::string Request(const std::string& protocol) {
        std::string r =
            "GET /KorvelWS HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        // The two blanks before the value and the one behind it make the server trim the header;
        // the name it stores and returns must be free of them. An empty protocol leaves the header
        // out.
        if (!protocol.empty()) r += "Sec-WebSocket-Protocol:  " + protocol + " \r\n";
        return r + "\r\n";
    }
    // Goes through the poll table and returns the first record that is not the listener. A null
    // result is how the tests see that the server has freed its connection.
    kWS_SOCKET* OnlyConnection() {
        for (int i = 0; i < ctx->iCountOfSockets; i++) {
            kWS_SOCKET* k = kWS_fromHandle(ctx, ctx->pollFds[i].fd);
            if (k && k->mode != kWS_MODE_LISTENER) return k;
        }
        return nullptr;
    }
    // Upgrade a new client; returns its fd and the response text.
    int Upgrade(const std::string& protocol, std::string* response, int rcvbuf = 0) {
        int fd = Connect(rcvbuf);
        std::string req = Request(protocol);
        size_t half = req.size() / 2;
        ::send(fd, req.data(), half, 0);
        // the second half comes after the server has seen the first
        for (int i = 0; i < 50; i++) {
            // 50 rounds with 200 microseconds each give the server about 10 ms to read the first
            // half, so the request really arrives in two pieces.
            kWS_service(ctx, 0);
            usleep(200);
        }
        ::send(fd, req.data() + half, req.size() - half, 0);
        // The response is collected over several rounds until the blank line that ends its header.
        // If the server closes instead, the predicate stays false and Pump gives up after its time
        // limit.
        EXPECT_TRUE(Pump([&] { return ReadSome(fd, response) >= 0 && response->find("\r\n\r\n") != std::string::npos; }));
        return fd;
    }
};

TEST_F(Loop, SplitRequestIsUpgradedWithTheVersionedSubProtocol) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS.V0.1", &resp);
    EXPECT_EQ(resp.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << resp;
    EXPECT_NE(resp.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << resp;
    EXPECT_NE(resp.find("Sec-WebSocket-Protocol: KorvelWS.V0.1\r\n\r\n"), std::string::npos) << resp;
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->protocol, &rows[1]);
    // The minor version from "V0.1" is kept in the connection. The row is shared by its
    // connections, so its own number must stay 0.
    EXPECT_EQ(k->protocolMinor, 1u);
    EXPECT_EQ(rows[1].minor, 0u);
    EXPECT_STREQ(k->hdrProtocol, "KorvelWS.V0.1");
    ASSERT_FALSE(kwstest::Events().empty());
    EXPECT_EQ(kwstest::Events()[0].reason, kWS_STATE_OPEN);
    ::close(fd);
    // No close frame is sent here; the end of the TCP connection alone must free the record and
    // still report CLOSED.
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    EXPECT_EQ(kwstest::Events().back().reason, kWS_STATE_CLOSED);
}

// Frames written faster than the peer reads arrive whole and in order.
TEST_F(Loop, SlowReaderGetsEveryFrameWholeAndInOrder) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp, 4096);
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    // The sizes lie around the changes of header form, and one round of eight adds up to 404327
    // bytes. Five rounds are about 2 MB, far more than the client's small buffer takes.
    const int sizes[] = {5, 125, 126, 3000, 65535, 65536, 70000, 200000};
    const int frames = 40;
    std::string expected;
    // The payload starts 18 bytes into the buffer in each kWS_write of these tests. A server
    // frame's header takes up to 10 bytes; keep the space in front when changing the buffer.
    std::vector<unsigned char> buf(18 + 200000 + 16);
    for (int i = 0; i < frames; i++) {
        int n = sizes[i % 8];
        // The buffer is filled anew right after each write, so an unsent rest has to live in a
        // copy of the transport's own. The pattern shifts with i, which makes frames of equal size
        // differ and a swapped order visible.
        for (int j = 0; j < n; j++) buf[18 + j] = (unsigned char)('A' + (i + j) % 26);
        std::string payload((char*)&buf[18], n);
        // The full length is returned even when the socket took less; the remainder is counted in
        // unsentLen and sent by later service rounds.
        ASSERT_EQ(kWS_write(k, &buf[18], n, kWS_WRITE_TEXT), n) << i;
        expected += payload;
    }
    ASSERT_GT(k->unsentLen, 0u);  // the peer's window is full by now
    // Read slowly, parse frames.
    std::string got, stream;
    size_t pos = 0;
    int seen = 0;
    ASSERT_TRUE(Pump([&] {
        std::string chunk;
        // A lost connection ends the wait at once, and the count of frames below then fails.
        if (ReadSome(fd, &chunk) < 0) return true;
        stream += chunk;
        for (;;) {
            // An incomplete header or payload leaves the loop with pos still at the start of the
            // frame. The next chunk is appended and the same header is read again.
            if (stream.size() - pos < 2) break;
            unsigned char b0 = stream[pos], b1 = stream[pos + 1];
            EXPECT_EQ(b0, 0x81);
            // Frames from a server must not be masked, so the payload follows the length directly.
            EXPECT_EQ(b1 & 0x80, 0);
            size_t len = b1 & 0x7f, hdr = 2;
            if (len == 126) {
                if (stream.size() - pos < 4) break;
                len = ((unsigned char)stream[pos + 2] << 8) | (unsigned char)stream[pos + 3];
                hdr = 4;
            } else if (len == 127) {
                if (stream.size() - pos < 10) break;
                len = 0;
                for (int i = 2; i < 10; i++) len = (len << 8) | (unsigned char)stream[pos + i];
                hdr = 10;
            }
            if (stream.size() - pos < hdr + len) break;
            EXPECT_EQ(len, (size_t)sizes[seen % 8]);
            got.append(stream, pos + hdr, len);
            pos += hdr + len;
            seen++;
        }
        return seen == frames;
    }));
    EXPECT_EQ(seen, frames);
    // Compared as a bool so that a failure does not print two texts of 2 MB.
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(k->unsentLen, 0u);
    ::close(fd);
}

TEST_F(Loop, MaxClientsRefusesTheNextConnection) {
    Start(1);
    std::string resp;
    int a = Upgrade("", &resp);
    EXPECT_NE(resp.find("101"), std::string::npos);
    EXPECT_EQ(resp.find("Sec-WebSocket-Protocol"), std::string::npos);
    // The connect itself succeeds, as the system accepts on the server's behalf. The refusal shows
    // as the end of the connection on the next reads.
    int b = Connect();
    std::string none;
    EXPECT_TRUE(Pump([&] { return ReadSome(b, &none) < 0; }));  // closed by the server
    ::close(a);
    ::close(b);
    // The place has to be free before the third client comes, or it would be refused as well.
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    std::string resp2;
    int c = Upgrade("", &resp2);
    EXPECT_NE(resp2.find("101"), std::string::npos);
    ::close(c);
}

TEST_F(Loop, CloseFromTheServerUsesAValidCode) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp);
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    // The record is passed by address since the call may free it. Here it stays, because the close
    // frame has gone out and the peer's answer is awaited.
    kWS_close_and_free_session(ctx, &k, kWS_CLOSE_SILENT);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->state, WSI_STATE_CLOSE_SENT);
    std::string got;
    ASSERT_TRUE(Pump([&] { ReadSome(fd, &got); return got.size() >= 4; }));
    EXPECT_EQ(got.substr(0, 4), std::string("\x88\x02\x03\xe9", 4));  // 1001
    // the peer's answer ends it
    const char answer[] = {(char)0x88, (char)0x82, 0, 0, 0, 0, 0x03, (char)0xe9};
    ::send(fd, answer, sizeof answer, 0);
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    ::close(fd);
}

// A close that waits for a rest the peer never takes ends after its own time-out.
TEST_F(Loop, FlushBeforeCloseIsBounded) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp, 4096);
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    std::vector<unsigned char> buf(18 + 500000);
    ASSERT_EQ(kWS_write(k, &buf[18], 500000, kWS_WRITE_TEXT), 500000);
    ASSERT_GT(k->unsentLen, 0u);
    kWS_close_and_free_session(ctx, &k, kWS_CLOSE_SILENT);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->state, WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE);
    EXPECT_EQ(k->timeoutReason, kWS_TIMEOUT_FLUSH);
    for (int i = 0; i < 20; i++) kWS_service(ctx, 0);
    ASSERT_EQ(OnlyConnection(), k);  // still flushing: nobody reads
    // Moves the deadline into the past instead of waiting for it. One millisecond is taken off
    // because a deadline equal to the current time has not expired yet.
    k->timeoutDeadlineMs = SysTimeGetMs() - 1;
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    EXPECT_EQ(kwstest::Events().back().reason, kWS_STATE_CLOSED);
    ::close(fd);
}

// The server's end of a client's connection (both live in this process): its fd, or -1.
int ServerEnd(int client) {
    // The two ends of a connection mirror each other: the server's local port is the client's peer
    // port and the other way round. The listener has the same local port but no peer, so
    // getpeername fails for it and it is passed over.
    sockaddr_in mine{}, peer{};
    socklen_t l = sizeof mine;
    ::getsockname(client, (sockaddr*)&mine, &l);
    l = sizeof peer;
    ::getpeername(client, (sockaddr*)&peer, &l);
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (fd == client || ::getsockname(fd, (sockaddr*)&a, &la) != 0 || ::getpeername(fd, (sockaddr*)&b, &lb) != 0)
            continue;
        if (a.sin_family == AF_INET && a.sin_port == peer.sin_port && b.sin_port == mine.sin_port) return fd;
    }
    return -1;
}

// Bytes received on fd and not read yet.
int Unread(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A close asked for while a rest is pending sends its close frame once the rest is out. The peer's frames
// are not read until then; then they are, in order, and its close answer among them ends the connection.
TEST_F(Loop, CloseFrameFollowsTheUnsentRest) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp, 4096);
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    int srv = ServerEnd(fd);
    ASSERT_GE(srv, 0);
    const int n = 500000;
    std::vector<unsigned char> buf(18 + n);
    for (int j = 0; j < n; j++) buf[18 + j] = (unsigned char)('a' + j % 26);
    ASSERT_EQ(kWS_write(k, &buf[18], n, kWS_WRITE_TEXT), n);
    ASSERT_GT(k->unsentLen, 0u);
    kWS_close_and_free_session(ctx, &k, kWS_CLOSE_SILENT);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->state, WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE);
    // a ping and a request, masked
    const char frames[] = {(char)0x89, (char)0x80, 1, 2, 3, 4, (char)0x81, (char)0x82, 0, 0, 0, 0, '{', '}'};
    // 14 bytes: a ping of 6 with no payload and a text frame of 8. Their number is what Unread has
    // to find on the server's side.
    ASSERT_EQ(::send(fd, frames, sizeof frames, 0), (ssize_t)sizeof frames);
    ASSERT_TRUE(Pump([&] { return Unread(srv) == (int)sizeof frames; })) << Unread(srv);
    for (int i = 0; i < 50; i++) kWS_service(ctx, 0);
    // The 14 bytes must still lie in the system's buffer after 50 rounds. Had the server read the
    // ping now, its pong would compete with the rest that is being sent.
    EXPECT_EQ(Unread(srv), (int)sizeof frames);
    // The whole text frame, then the close frame (1005 goes out as 1001).
    std::string got;
    // 10 bytes of header with the 64-bit length, 500000 of payload and 4 of close frame. The exact
    // size also proves that neither a pong nor a reply slipped in between.
    const size_t want = 10 + n + 4;
    ASSERT_TRUE(Pump([&] { return ReadSome(fd, &got) < 0 || got.size() >= want; }));
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.substr(0, 2), std::string("\x81\x7f", 2));
    EXPECT_TRUE(got.compare(10, n, std::string((char*)&buf[18], n)) == 0);
    EXPECT_EQ(got.substr(10 + n), std::string("\x88\x02\x03\xe9", 4));
    // Looked up again because the service rounds in between could have freed the record.
    k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->state, WSI_STATE_CLOSE_SENT);
    // A minute is longer than Pump waits, so the time-out can't be what ends the connection below.
    k->timeoutDeadlineMs = SysTimeGetMs() + 60000;  // only the answer ends it here
    // the peer's answer ends it
    const char answer[] = {(char)0x88, (char)0x82, 0, 0, 0, 0, 0x03, (char)0xe9};
    ::send(fd, answer, sizeof answer, 0);
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    EXPECT_EQ(kwstest::Events().back().reason, kWS_STATE_CLOSED);
    ::close(fd);
}

// A close frame that the full socket did not take goes out while its answer is awaited.
TEST_F(Loop, CloseFrameKeptAsRestIsSent) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp, 4096);
    kWS_SOCKET* k = OnlyConnection();
    ASSERT_NE(k, nullptr);
    std::vector<unsigned char> fill(65536, 'x');
    int r;
    // Raw bytes without frame headers, sent until the socket takes no more. kWS_send keeps no
    // rest, unlike kWS_write, so the socket is full while unsentLen is still 0.
    while ((r = kWS_send(k, fill.data(), (int)fill.size())) > 0) {
    }
    ASSERT_EQ(r, -2);  // the socket is full, nothing is pending in the record
    ASSERT_EQ(k->unsentLen, 0u);
    kWS_close_and_free_session(ctx, &k, kWS_CLOSE_SILENT);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->state, WSI_STATE_CLOSE_SENT);
    // With no rest pending, the close goes straight to CLOSE_SENT and not through the flushing
    // state. The four bytes kept are the close frame itself.
    EXPECT_EQ(k->unsentLen, 4u);
    std::string got;
    const std::string closeFrame("\x88\x02\x03\xe9", 4);
    ASSERT_TRUE(Pump([&] {
        return ReadSome(fd, &got) < 0 || (got.size() >= 4 && got.compare(got.size() - 4, 4, closeFrame) == 0);
    }));
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(got.size() - 4), closeFrame);
    // The first byte that is not 'x' is the start of the close frame, so it arrived whole and
    // behind all the filler.
    EXPECT_EQ(got.find_first_not_of('x'), got.size() - 4);
    const char answer[] = {(char)0x88, (char)0x82, 0, 0, 0, 0, 0x03, (char)0xe9};
    ::send(fd, answer, sizeof answer, 0);
    EXPECT_TRUE(Pump([&] { return OnlyConnection() == nullptr; }));
    ::close(fd);
}

}  // namespace

TEST_F(Loop, OneWritableCallbackPerService) {
    Start();
    std::string resp;
    int fd = Upgrade("KorvelWS", &resp);
    ASSERT_NE(OnlyConnection(), nullptr);
    for (int cycle = 0; cycle < 5; cycle++) {
        kwstest::Events().clear();
        // A request is good for one callback. Five rounds, each with a fresh request and a cleared
        // list, show that none is lost and none is left over to add a second callback to the next
        // service.
        kWS_callback_on_writable_all_protocol(&rows[1]);
        kWS_service(ctx, 0);
        int writable = 0;
        for (const kwstest::Event& e : kwstest::Events()) writable += e.reason == kWS_STATE_WRITABLE;
        EXPECT_EQ(writable, 1) << "service " << cycle;
    }
    ::close(fd);
}
