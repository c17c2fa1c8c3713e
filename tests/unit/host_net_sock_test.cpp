// Socket class instances over real loopback sockets: result codes, select sets, close detection,
// throttling and failure injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_net_test_util.h"

using namespace nettest;

namespace {

// Drives the host's socket function table from one thread, with plain POSIX sockets on loopback as
// the peers. SetUp opens a listener, Accept pairs a client descriptor with a server-side instance,
// and each test then acts on one end and checks the result codes at the other. accept, recv and
// send return a handle or a byte count and put the code in a separate result, while the other
// calls return the code itself. Accepted instances and client descriptors are also kept in lists,
// so a test that releases one itself must take it out before TearDown walks them.
class SockTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::net::ResetFaults();
        listener = PlainListener();
        ASSERT_NE(listener.inst, nullptr);
        // The listener is bound to port 0, so the system picks the port and it has to be read back
        // before a client can connect.
        port = host::net::LocalPort(listener.h);
        ASSERT_NE(port, 0);
    }
    // The counters are checked last, after everything the fixture knows of has been released, so a
    // socket or instance a test left behind makes that test fail.
    void TearDown() override {
        for (Socket& s : accepted) Close(s);
        Close(listener);
        for (int fd : clients) ::close(fd);
        host::net::ResetFaults();
        EXPECT_EQ(host::net::OpenSocketCount(), 0u);
        EXPECT_EQ(host::net::InstanceCount(), 0u);
    }
    // Connects a client and accepts it as the component does.
    Socket Accept(int* pClient, SOCKADDRESS* pAddr = nullptr, RTS_UI32 classId = CLASSID_CSysSocket2) {
        // The connection completes in the listen queue before accept is called, which lets a
        // single thread play both ends.
        int fd = Connect(port);
        clients.push_back(fd);
        *pClient = fd;
        // accept does not block, so without this wait it could answer ERR_WOULD_BLOCK before the
        // connection is queued.
        EXPECT_TRUE(WaitReadable(listener, listener.h));
        Socket s;
        s.inst = static_cast<RTS_INSTANCE*>(host::SockCreateInstance(classId, nullptr));
        s.inst->classId = classId;
        s.itf = Itf(s.inst);
        SOCKADDRESS a{};
        RTS_I32 len = sizeof a;
        // Starts at a failure value, so a 0 afterwards proves that accept wrote the result.
        RTS_RESULT res = 1;
        s.h = listener.itf->accept(listener.itf, classId, listener.h, &a, &len, &res);
        s.inst->hOs = s.h;
        EXPECT_EQ(res, 0);
        EXPECT_EQ(len, 16);
        if (pAddr) *pAddr = a;
        // The list holds a copy. A test that closes the returned Socket must change this entry
        // too.
        accepted.push_back(s);
        return s;
    }
    RTS_I32 Recv(const Socket& s, char* buf, RTS_I32 len, RTS_RESULT* pRes) {
        return s.itf->recv(s.h, buf, len, 0, pRes);
    }

    Socket listener;
    uint16_t port = 0;
    std::vector<Socket> accepted;
    std::vector<int> clients;
};

TEST_F(SockTest, InstanceGivesTheSameInterfaceAndOnlyForItsId) {
    RTS_INSTANCE* inst = listener.inst;
    EXPECT_EQ(Itf(inst), Itf(inst));
    EXPECT_EQ(Itf(inst)->pObject, inst);
    RTS_RESULT res = 0;
    // An interface id the instance does not answer gives null and an error code.
    EXPECT_EQ(inst->QueryInterface(inst, 0x131, &res), nullptr);
    EXPECT_NE(res, 0);
    EXPECT_EQ(host::SockCreateInstance(4711, nullptr), nullptr);
    // The address of a local variable is not an instance, and the call has to answer with an
    // error.
    EXPECT_NE(host::SockDeleteInstance(CLASSID_CSysSocket2, &res), 0);
}

TEST_F(SockTest, CreateRefusesBadBlocks) {
    // Differs from the block of PlainListener only in the second word, 1 instead of 2, and that is
    // enough for create to refuse it.
    SOCKET_CREATE_PLAIN udp = {1, 1, 1, 0};
    // No context was created, so this handle value refers to nothing.
    SOCKET_CREATE_TLS noCtx = {2, 0x12345};
    struct Case {
        RTS_UI32 classId;
        const void* block;
    } cases[] = {{CLASSID_CSysSocket2, &udp}, {CLASSID_CCmpTls, &noCtx}, {CLASSID_CCmpTls, nullptr}};
    for (const Case& c : cases) {
        RTS_RESULT res = 0;
        Socket s = Create(c.classId, c.block, &res);
        EXPECT_EQ(s.h, RTS_INVALID_HANDLE);
        EXPECT_NE(res, 0);
        // A refused create still leaves an instance behind. Close skips the invalid handle and
        // deletes the instance.
        Close(s);
    }
}

TEST_F(SockTest, AcceptRecvSendAndOrderlyClose) {
    RTS_RESULT res = 0;
    SOCKADDRESS a{};
    RTS_I32 len = sizeof a;
    EXPECT_EQ(listener.itf->accept(listener.itf, CLASSID_CSysSocket2, listener.h, &a, &len, &res),
              RTS_INVALID_HANDLE);
    EXPECT_EQ(res, ERR_WOULD_BLOCK);
    RTS_I32 ready = -1;
    // A zero time-out makes select poll once. The ready count must be written even then, so it
    // starts at -1 and has to become 0.
    EXPECT_EQ(SelectOne(listener, listener.h, 0, 0, &ready), ERR_TIMEOUT);
    EXPECT_EQ(ready, 0);

    int client;
    Socket s = Accept(&client, &a);
    ASSERT_TRUE(RTS_HANDLE_VALID(s.h));
    EXPECT_EQ(a.sin_family, SOCKET_AF_INET);
    EXPECT_EQ(a.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.sin_port), LocalPortOfFd(client));

    char buf[64];
    // recv returns 0 both for "nothing yet" and for a closed peer, and only the result code tells
    // them apart.
    EXPECT_EQ(Recv(s, buf, sizeof buf, &res), 0);
    EXPECT_EQ(res, ERR_WOULD_BLOCK);
    EXPECT_EQ(SelectOne(s, s.h, 0, 0), ERR_TIMEOUT);
    // Nothing has been sent yet, so the send buffer has room and the socket is writable at once.
    EXPECT_EQ(SelectOne(s, s.h, 1, 0), 0);

    ASSERT_TRUE(SendAll(client, "abc"));
    ASSERT_TRUE(WaitReadable(s, s.h));
    EXPECT_EQ(Recv(s, buf, sizeof buf, &res), 3);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(s.itf->send(s.h, "xyz", 3, 0, &res), 3);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(ReadUntil(client, "xyz"), "xyz");

    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(WaitReadable(s, s.h));
    // Cleared so that the code seen below must come from this recv. The end of the stream has to
    // be an error other than ERR_WOULD_BLOCK, or a caller would go on polling a finished
    // connection.
    res = 0;
    EXPECT_EQ(Recv(s, buf, sizeof buf, &res), 0);
    EXPECT_NE(res, 0);
    EXPECT_NE(res, ERR_WOULD_BLOCK);
}

TEST_F(SockTest, ResetAndSendToAGonePeerAreErrors) {
    int client;
    Socket s = Accept(&client);
    // Linger on with zero seconds makes close send a reset instead of the normal end of stream.
    linger l = {1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    // The descriptor is already closed. If it stayed listed, TearDown would close that number
    // again, by then perhaps another file.
    clients.clear();
    ASSERT_TRUE(WaitReadable(s, s.h));
    char buf[16];
    RTS_RESULT res = 0;
    EXPECT_EQ(Recv(s, buf, sizeof buf, &res), 0);
    EXPECT_NE(res, 0);
    EXPECT_NE(res, ERR_WOULD_BLOCK);
    // No SIGPIPE: the process survives, and the send is an error, never "0 bytes, no error".
    std::vector<char> data(4096, 'x');
    RTS_I32 n = 1;
    // Some sends may still succeed before the error shows, so the loop runs until the first one
    // that takes nothing, at most 100 times.
    for (int i = 0; i < 100 && n > 0; ++i) n = s.itf->send(s.h, data.data(), 4096, 0, &res);
    EXPECT_EQ(n, 0);
    EXPECT_NE(res, 0);
    EXPECT_NE(res, ERR_WOULD_BLOCK);
}

TEST_F(SockTest, SelectKeepsOnlyReadyHandles) {
    int c1, c2;
    Socket s1 = Accept(&c1);
    Socket s2 = Accept(&c2);
    ASSERT_TRUE(SendAll(c2, "ping"));
    ASSERT_TRUE(WaitReadable(s2, s2.h));
    SOCKET_FD_SET rd{}, er{};
    // The listener is idle here because both clients have been accepted, so s2 is the only handle
    // with something to read.
    for (RTS_HANDLE h : {s1.h, s2.h, listener.h}) {
        EXPECT_EQ(s1.itf->fdAdd(h, &rd), 0);
        EXPECT_EQ(s1.itf->fdAdd(h, &er), 0);
    }
    EXPECT_EQ(s1.itf->fdAdd(s1.h, &rd), 0);  // already there
    EXPECT_EQ(rd.fd_count, 3u);
    SOCKET_TIMEOUT zero = {0, 0};
    RTS_I32 ready = 0;
    // select rewrites the sets in place. Of the three read handles only s2 stays, moved to slot 0,
    // and the error set is emptied, so the ready count is 1 + 0 = 1.
    EXPECT_EQ(s1.itf->select(s1.h, 64, &rd, nullptr, &er, &zero, &ready), 0);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(rd.fd_count, 1u);
    EXPECT_EQ(rd.fd_array[0], s2.h);
    EXPECT_EQ(er.fd_count, 0u);
    EXPECT_TRUE(s1.itf->fdIsSet(s2.h, &rd));
    EXPECT_FALSE(s1.itf->fdIsSet(s1.h, &rd));

    SOCKET_FD_SET full{};
    // fdAdd takes these made-up numbers without looking for a socket behind them. Once the array
    // is full, a further handle is refused.
    for (RTS_I32 i = 0; i < SOCKET_FD_SETSIZE; ++i) EXPECT_EQ(s1.itf->fdAdd(1000 + i, &full), 0);
    EXPECT_NE(s1.itf->fdAdd(s1.h, &full), 0);
}

TEST_F(SockTest, StaleHandlesAreRefused) {
    int client;
    Socket s = Accept(&client);
    RTS_HANDLE old = s.h;
    EXPECT_EQ(s.itf->close(old), 0);
    s.h = RTS_INVALID_HANDLE;
    // The fixture's copy is cleared as well, before the next Accept adds an entry and back() means
    // another socket.
    accepted.back().h = RTS_INVALID_HANDLE;
    char buf[4];
    RTS_RESULT res = 0;
    EXPECT_EQ(s.itf->recv(old, buf, 4, 0, &res), 0);
    EXPECT_EQ(res, ERR_PARAMETER);
    EXPECT_NE(s.itf->close(old), 0);
    EXPECT_NE(SelectOne(s, old, 0, 0), 0);
    int c2;
    Socket s2 = Accept(&c2);
    // The new socket must not get the old number, or a late call with the stale handle would reach
    // the wrong connection.
    EXPECT_NE(s2.h, old);
    EXPECT_EQ(s2.itf->send(old, "x", 1, 0, &res), 0);
    EXPECT_EQ(res, ERR_PARAMETER);
    for (RTS_HANDLE bad : {RTS_HANDLE(0), RTS_INVALID_HANDLE}) EXPECT_NE(s.itf->close(bad), 0);
}

TEST_F(SockTest, SendCapAndWouldBlockThrottle) {
    int client;
    Socket s = Accept(&client);
    std::string data(100, 'd');
    RTS_RESULT res = 1;
    ASSERT_TRUE(host::net::SetSendCap(s.h, 10));
    // With the cap at 10, a send of 100 bytes is a short write: it returns 10 with result 0, and
    // the caller must send the other 90 later.
    EXPECT_EQ(s.itf->send(s.h, data.data(), 100, 0, &res), 10);
    EXPECT_EQ(res, 0);
    // The next two sends take nothing. The third works again and is still capped, so the client
    // receives 10 + 10 = 20 bytes.
    ASSERT_TRUE(host::net::BlockSends(s.h, 2));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.itf->send(s.h, data.data(), 100, 0, &res), 0);
        EXPECT_EQ(res, ERR_WOULD_BLOCK);
    }
    EXPECT_EQ(s.itf->send(s.h, data.data() + 10, 90, 0, &res), 10);
    EXPECT_EQ(ReadUntil(client, std::string(20, 'd')), std::string(20, 'd'));

    // A peer that does not read: the socket fills up and send reports 518, never 0 with 0.
    host::net::SetSendCap(s.h, 0);
    RTS_I32 small = 4096;
    // A small send buffer makes the socket fill up sooner.
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_SNDBUF, &small, 4), 0);
    std::vector<char> big(65536, 'b');
    RTS_I32 n = 1;
    for (int i = 0; i < 10000 && n > 0; ++i) n = s.itf->send(s.h, big.data(), 65536, 0, &res);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(res, ERR_WOULD_BLOCK);
    // select must agree with send: a full socket is not reported as writable.
    EXPECT_EQ(SelectOne(s, s.h, 1, 0), ERR_TIMEOUT);
}

TEST_F(SockTest, OptionsAndIoctl) {
    int client;
    Socket s = Accept(&client);
    RTS_I32 one = 1, v = 0, len = 4;
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &one, 4), 0);
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &one, 4), 0);
    RTS_UI32 block[SOCKET_KEEPALIVE_BLOCK_WORDS] = {1, 3, 0, 10000, 0, 5000, 0};
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, block, sizeof block), 0);
    EXPECT_EQ(block[2], 0u);
    EXPECT_EQ(s.itf->getOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &v, &len), 0);
    EXPECT_EQ(v, 1);
    len = 4;
    EXPECT_EQ(s.itf->getOption(s.h, SOCKET_SOL, SOCKET_SO_ERROR, &v, &len), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(len, 4);
    RTS_I32 want = 65558, before = 0, after = 0;
    // The length is passed by pointer and is set again before each query.
    len = 4;
    EXPECT_EQ(s.itf->getOption(s.h, SOCKET_SOL, SOCKET_SO_SNDBUF, &before, &len), 0);
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_SNDBUF, &want, 4), 0);
    len = 4;
    EXPECT_EQ(s.itf->getOption(s.h, SOCKET_SOL, SOCKET_SO_SNDBUF, &after, &len), 0);
    // At least, not equal: Linux reserves more than the size asked for and reports the larger
    // value.
    EXPECT_GE(after, want);
    // 12 bytes is neither the single 4-byte flag nor the whole block, so the size is refused.
    EXPECT_NE(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, block, 12), 0);
    EXPECT_NE(s.itf->setOption(s.h, 6, SOCKET_SO_REUSEADDR, &one, 4), 0);
    EXPECT_EQ(s.itf->ioctl(s.h, SOCKET_FIONBIO, &one), 0);
    RTS_I32 zero = 0;
    EXPECT_NE(s.itf->ioctl(s.h, SOCKET_FIONBIO, &zero), 0);  // stays non-blocking
    EXPECT_EQ(s.itf->shutdown(s.h, SOCKET_SHUT_RDWR), 0);
    // The text is not sent by anyone, so ReadUntil stops without data once the shutdown reaches
    // the client.
    EXPECT_EQ(ReadUntil(client, "never"), "");
}

TEST_F(SockTest, InjectedFailures) {
    int client;
    Socket s = Accept(&client);
    ASSERT_TRUE(SendAll(client, "data"));
    ASSERT_TRUE(WaitReadable(s, s.h));
    RTS_I32 one = 1;
    RTS_UI32 block[SOCKET_KEEPALIVE_BLOCK_WORDS] = {1, 3, 0, 10, 0, 5, 0};
    SOCKADDRESS a{};
    a.sin_family = SOCKET_AF_INET;
    char buf[8];
    RTS_RESULT res = 0;
    RTS_I32 len = 16;
    // Each fault has its own number, so the code that comes back shows which fault answered.
    host::net::Faults f;
    f.failBind = 7;
    f.failListen = 8;
    f.failSelect = 9;
    f.failKeepAlive = 10;
    f.failSendBuffer = 11;
    f.failRecv = 12;
    host::net::SetFaults(f);
    EXPECT_EQ(s.itf->bind(s.h, &a, 16), 7);
    EXPECT_EQ(s.itf->listen(s.h, 128), 8);
    EXPECT_EQ(SelectOne(s, s.h, 0, 0), 9);
    // The same fault has to cover both forms of the option, the plain flag and the block.
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &one, 4), 10);
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, block, sizeof block), 10);
    EXPECT_EQ(s.itf->setOption(s.h, SOCKET_SOL, SOCKET_SO_SNDBUF, &one, 4), 11);
    EXPECT_EQ(s.itf->recv(s.h, buf, sizeof buf, 0, &res), 0);
    EXPECT_EQ(res, 12);

    host::net::ResetFaults();
    // This fault belongs to one handle and is used up by one recv. Neither failed recv takes bytes
    // from the socket, so the next one still gets all 4 of "data".
    ASSERT_TRUE(host::net::FailNextRecv(s.h, 13));
    EXPECT_EQ(s.itf->recv(s.h, buf, sizeof buf, 0, &res), 0);
    EXPECT_EQ(res, 13);
    EXPECT_EQ(s.itf->recv(s.h, buf, sizeof buf, 0, &res), 4);  // the data was kept

    // The injected code must come through unchanged, whether it means "try again" or a real error,
    // even with a client connecting.
    for (RTS_RESULT r : {ERR_WOULD_BLOCK, RTS_RESULT(14)}) {
        f = host::net::Faults{};
        f.failAccept = r;
        host::net::SetFaults(f);
        int c2 = Connect(port);
        clients.push_back(c2);
        EXPECT_EQ(listener.itf->accept(listener.itf, CLASSID_CSysSocket2, listener.h, &a, &len, &res),
                  RTS_INVALID_HANDLE);
        EXPECT_EQ(res, r);
    }
    f = host::net::Faults{};
    f.peerAddress = "10.1.2.3";
    host::net::SetFaults(f);
    SOCKADDRESS peer{};
    // Connections from the loop above may still be queued, so the one accepted here need not be
    // the newest client. Only the reported address is checked.
    Accept(&client, &peer);
    EXPECT_EQ(peer.sin_addr, inet_addr("10.1.2.3"));
}

TEST_F(SockTest, BindToAPortInUseFails) {
    SOCKET_CREATE_PLAIN b = {1, 2, 1, 0};
    RTS_RESULT res = 1;
    Socket other = Create(CLASSID_CSysSocket2, &b, &res);
    SOCKADDRESS a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = htonl(INADDR_LOOPBACK);
    // The fixture's listener holds this address and port, so a second bind must fail.
    EXPECT_NE(other.itf->bind(other.h, &a, sizeof a), 0);
    Close(other);
}

TEST_F(SockTest, DeleteAndCloseAllReleaseLeftOverSockets) {
    int client;
    Socket s = Accept(&client);
    // The instance is deleted directly below, so the fixture must not close it a second time.
    accepted.clear();
    // Deleting an instance whose socket is still open closes it (the peer sees the close).
    EXPECT_EQ(host::SockDeleteInstance(CLASSID_CSysSocket2, s.inst), 0);
    EXPECT_EQ(ReadUntil(client, "never"), "");
    Socket s2 = Accept(&client);
    accepted.clear();
    // SockCloseAll takes over the release. Close does nothing on an emptied Socket, and TearDown
    // still expects both counters at zero, so instances have to go as well as sockets.
    listener = Socket{};
    host::SockCloseAll();
    EXPECT_EQ(ReadUntil(client, "never"), "");
    EXPECT_EQ(Connect(port, 1000), -1);  // the listener is gone too
    (void)s2;
}

}  // namespace
