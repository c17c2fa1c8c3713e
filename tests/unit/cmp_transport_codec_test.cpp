// SHA-1, Base64, close codes and the frame parser of the transport.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmp_transport_util.h"
#include "kWS.h"

namespace {

// Writes the high half of a byte before the low one, so 0xDA becomes "da" and a digest reads as
// the published ones do.
std::string Hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string Sha1Hex(const std::string& in) {
    unsigned char dg[20];
    kWS_SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), dg);
    return Hex(dg, 20);
}

// The 56-byte text leaves no room for the padding in its block: 56 bytes, the 0x80 byte and the
// 8-byte length make 65, one over 64. The million letters fill exactly 15625 blocks, so there the
// padding takes a block of its own.
TEST(TransportSha1, KnownDigests) {
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The Accept computation of RFC 6455 by hand: the client's key, still in Base64, is joined with
// the protocol's fixed GUID, hashed, and the raw digest encoded. Its 20 bytes are six full groups
// and one of two bytes, hence 28 characters with a single '=' at the end.
TEST(TransportSha1, AcceptKeyOfTheSampleKey) {
    std::string text = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char dg[20];
    kWS_SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), dg);
    char out[64];
    ASSERT_EQ(b64_encode_string2(dg, 20, out, sizeof out), 28);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// 20 bytes encode to 28 characters, 29 bytes with the terminator. The encoder is expected to
// refuse a room of 29 and to accept 30, so a caller must allow one byte more than the string
// takes.
TEST(TransportBase64, Encoder2Room) {
    unsigned char in[20] = {0};
    char out[64];
    EXPECT_EQ(b64_encode_string2(in, 20, out, 29), -1);
    EXPECT_EQ(b64_encode_string2(in, 20, out, 30), 28);
    // The buffer still holds the previous result, so the empty string below shows that the
    // terminator is written for empty input too.
    EXPECT_EQ(b64_encode_string2(in, 0, out, 30), 0);
    EXPECT_STREQ(out, "");
    // One, two and three input bytes cover both paddings and none. FF FE splits into the six-bit
    // values 63, 63 and 56, which are '/', '/' and '4'; a sign-extended byte would spoil them.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (auto& c : cases) {
        ASSERT_GT(b64_encode_string2(reinterpret_cast<const unsigned char*>(c.in), (int)strlen(c.in), out, 64), 0);
        EXPECT_STREQ(out, c.out);
    }
}

// Unlike b64_encode_string2, this encoder cuts its output instead of refusing it: 30 bytes would
// need 40 characters, and 22 are kept. Its result is 0 in both calls, so it tells neither the
// length nor that the text was cut.
TEST(TransportBase64, Encoder1StopsAtTheCount) {
    unsigned char in[30];
    for (int i = 0; i < 30; i++) in[i] = (unsigned char)(i * 37);
    char out[128];
    // With the buffer full of 'x', a length of 22 proves that a terminator was written at out[22].
    // The buffer must therefore hold one byte more than the count passed.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(b64_encode_string1(in, 30, out, 22), 0);
    EXPECT_EQ(strlen(out), 22u);
    EXPECT_EQ(b64_encode_string1(reinterpret_cast<const unsigned char*>("foo"), 3, out, 22), 0);
    EXPECT_STREQ(out, "Zm9v");
}

// 1005, 1006 and 1015 are reserved by RFC 6455 and may not appear in a close frame. 1005 is sent
// as 1001, the other two as 1011, like the numbers outside 1000 to 4999. The ends of the range
// 3000 to 4999 pass unchanged.
TEST(TransportClose, WireCodes) {
    const struct {
        unsigned in, out;
    } cases[] = {{1000, 1000}, {1002, 1002}, {1005, 1001}, {10000, 1011}, {1006, 1011},
                 {1015, 1011}, {999, 1011},  {3000, 3000}, {4999, 4999},  {5000, 1011}};
    for (auto& c : cases) EXPECT_EQ(kWS_wire_close_status(c.in), c.out) << c.in;
}

// A record in the open state on a recording row, without a socket: the frames it writes are recorded
// among the row's events, with the reason kWritten + the write code.
const int kWritten = 100;
// Reporting the full length makes the writer believe that the bytes have left, so nothing is kept
// as an unsent rest. The recorded data is the payload without a frame header, as the pong tests
// rely on.
int RecordingSink(kWS_SOCKET*, void* buf, int len, int code) {
    kwstest::Events().push_back({kWritten + code, std::string(static_cast<char*>(buf), len)});
    return len;
}

// Feeds bytes straight into the frame parser and reads the outcome from three places: the return
// value, the fields of the record and the shared event list. The record lives through a whole
// test, so a frame may be spread over several calls of Feed.
struct Parser : ::testing::Test {
    kWS_PROTOCOL row[2] = {{"KorvelWS", kwstest::RecordingCallback, 0, 1, 0, nullptr, 0}, {}};
    std::unique_ptr<kWS_SOCKET> kws{new kWS_SOCKET()};
    void SetUp() override {
        kwstest::BindRuntime();
        // The event list is shared by the fixtures, so what an earlier test left in it has to go
        // before counts are checked.
        kwstest::Events().clear();
        // From here on the record is put by hand into the condition of an upgraded connection,
        // because no handshake runs in these tests.
        kws->protocol = &row[0];
        kws->state = WSI_STATE_OPEN;
        kws->mode = kWS_MODE_WEBSOCKET;
        kws->hSocket = RTS_INVALID_HANDLE;
        kws->pollPos = -1;
        kws->writeSink = RecordingSink;
    }
    void TearDown() override {
        // The payload buffer comes from the runtime's heap and is released there under the same
        // component name. This runs before the unique_ptr deletes the record that points to it.
        if (kws->ping_payload_buf) SysMemFreeData("CmpBrisa", kws->ping_payload_buf);
    }
    // Builds a frame with the shortest length form that fits. Frame(1, "ok") gives 81 82, the key
    // 11 22 33 44, then 7E 49: 'o' is 6F and 6F ^ 11 = 7E, 'k' is 6B and 6B ^ 22 = 49.
    static std::string Frame(int opcode, const std::string& payload, bool mask = true, bool fin = true) {
        std::string f;
        f += (char)((fin ? 0x80 : 0) | opcode);
        size_t n = payload.size();
        char m = mask ? (char)0x80 : 0;
        if (n < 126) {
            f += (char)(m | n);
        } else if (n < 65536) {
            // 126 in the seven length bits announces a 16-bit length, high byte first. A payload
            // of 126 bytes is thus the first to need it and is written as 00 7E.
            f += (char)(m | 126);
            f += (char)(n >> 8);
            f += (char)n;
        } else {
            f += (char)(m | 127);
            // 127 announces eight length bytes, highest first: 65536 becomes 00 00 00 00 00 01 00
            // 00. The cast keeps the shift by 56 defined where size_t has 32 bits.
            for (int i = 7; i >= 0; i--) f += (char)((uint64_t)n >> (8 * i));
        }
        const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
        if (mask) f.append(reinterpret_cast<const char*>(key), 4);
        // The key position counts from the start of the payload in each frame. As the four key
        // bytes differ, a parser that loses its position at a split delivers other text.
        for (size_t i = 0; i < n; i++) f += mask ? (char)(payload[i] ^ key[i & 3]) : payload[i];
        return f;
    }
    // Returns 0 when the bytes were taken, even if a frame is still incomplete, and -1 when the
    // connection has to fail; the reason is then in rxCloseStatus.
    int Feed(const std::string& bytes) {
        return kWS_process_ws_packet(kws.get(), (unsigned char*)bytes.data(), (RTS_UI32)bytes.size());
    }
};

// The sizes stand on both sides of each change of length form: 125 and 126, 65535 and 65536. The
// frame "next" behind the payload shows that the parser stops at the exact end of the first one.
TEST_F(Parser, FramesOfEachHeaderSizeSplitAnywhere) {
    const size_t sizes[] = {1, 125, 126, 65535, 65536};
    for (size_t n : sizes) {
        kwstest::Events().clear();
        std::string payload(n, 'a');
        for (size_t i = 0; i < n; i++) payload[i] = (char)('a' + i % 26);
        std::string f = Frame(1, payload) + Frame(1, "next");
        // three pieces: inside the header, inside the payload, the rest
        size_t cut1 = 1, cut2 = f.size() / 2;
        // With one byte of payload the two frames take 7 and 10 bytes, so the second cut, at 8,
        // falls into the header of "next". For the larger sizes it falls into the first payload.
        ASSERT_EQ(Feed(f.substr(0, cut1)), 0);
        ASSERT_EQ(Feed(f.substr(cut1, cut2 - cut1)), 0);
        ASSERT_EQ(Feed(f.substr(cut2)), 0);
        ASSERT_EQ(kwstest::Events().size(), 2u) << n;
        EXPECT_EQ(kwstest::Events()[0].reason, kWS_STATE_RECEIVE);
        EXPECT_EQ(kwstest::Events()[0].data, payload) << n;
        EXPECT_EQ(kwstest::Events()[1].data, "next");
    }
}

// A single frame may be longer than what is delivered at once: 70000 bytes arrive as 65536 and
// 4464, two events for one frame. A callback can't take each event for a whole message.
TEST_F(Parser, LongFrameIsDeliveredInParts) {
    std::string payload(70000, 'z');
    ASSERT_EQ(Feed(Frame(2, payload)), 0);
    ASSERT_EQ(kwstest::Events().size(), 2u);
    EXPECT_EQ(kwstest::Events()[0].data.size(), 65536u);
    EXPECT_EQ(kwstest::Events()[1].data.size(), 4464u);
}

TEST_F(Parser, FragmentsUnmaskedAndEmptyFrames) {
    // fragments are joined; a pong between them does not touch the message
    ASSERT_EQ(Feed(Frame(1, "ab", true, false) + Frame(10, "zz") + Frame(0, "cd", true, false) + Frame(0, "e") +
                   Frame(1, "") + Frame(1, "plain", false)),
              0);
    // The pong comes first because it is reported while the fragmented message is still open. The
    // empty text frame causes no event, which leaves three.
    ASSERT_EQ(kwstest::Events().size(), 3u);
    EXPECT_EQ(kwstest::Events()[0].reason, kWS_STATE_PONG);
    EXPECT_EQ(kwstest::Events()[1].data, "abcde");
    EXPECT_EQ(kwstest::Events()[2].data, "plain");
    // unmasked 16-bit and 64-bit forms of length 0 complete at once
    ASSERT_EQ(Feed(std::string("\x81\x7e\x00\x00", 4) + std::string("\x81\x7f\0\0\0\0\0\0\0\0", 10) +
                   Frame(1, "x", false)),
              0);
    // One event more than before: it belongs to "x", the two frames of length 0 add none. A parser
    // waiting for payload after them would have swallowed the header of "x".
    EXPECT_EQ(kwstest::Events().size(), 4u);
    EXPECT_EQ(kws->rxState, (RTS_UI32)kWS_RX_HEADER);
}

TEST_F(Parser, FragmentedMessageOverTheBufferFailsAsTooBig) {
    std::string part(40000, 'q');
    // Each fragment would fit alone, but joined they make 80000 bytes, over the 65536 that are
    // held. Unlike a long single frame, the message is not handed over in parts, and nothing of it
    // reaches the callback.
    EXPECT_EQ(Feed(Frame(1, part, true, false) + Frame(0, part)), -1);
    EXPECT_EQ(kws->rxCloseStatus, 1009u);
    EXPECT_TRUE(kwstest::Events().empty());
}

TEST_F(Parser, PingsAreAnsweredAtOnceAndTheLatestWaitsBehindUnsentBytes) {
    // each ping of up to 125 bytes gets its pong at once
    for (size_t n : {0u, 124u, 125u}) {
        kwstest::Events().clear();
        std::string payload(n, 'p');
        ASSERT_EQ(Feed(Frame(9, payload)), 0);
        ASSERT_EQ(kwstest::Events().size(), 1u) << n;
        EXPECT_EQ(kwstest::Events()[0].reason, kWritten + kWS_WRITE_PONG);
        EXPECT_EQ(kwstest::Events()[0].data, payload);
        EXPECT_EQ(kws->pongPending, 0);
    }
    // behind unsent bytes one pong waits, with the latest ping's payload; it leaves before the reply to
    // the next message
    kwstest::Events().clear();
    // Pretends that part of an earlier frame is still waiting. A pong written now would land
    // inside that frame, so it has to be kept instead.
    kws->unsentLen = 1;
    ASSERT_EQ(Feed(Frame(9, "first") + Frame(9, "latest")), 0);
    EXPECT_TRUE(kwstest::Events().empty());
    ASSERT_EQ(kws->pongPending, 1);
    ASSERT_EQ(Feed(Frame(1, "ab", true, false) + Frame(0, "c")), 0);
    ASSERT_EQ(kwstest::Events().size(), 2u);
    EXPECT_EQ(kwstest::Events()[0].reason, kWritten + kWS_WRITE_PONG);
    EXPECT_EQ(kwstest::Events()[0].data, "latest");
    EXPECT_EQ(kwstest::Events()[1].reason, kWS_STATE_RECEIVE);
    EXPECT_EQ(kwstest::Events()[1].data, "abc");
    EXPECT_EQ(kws->pongPending, 0);
    kws->unsentLen = 0;
}

// The payload "abc" is dropped on purpose of the check: the callback learns that a pong came, not
// what it carried.
TEST_F(Parser, PongReachesTheCallbackWithoutPayload) {
    ASSERT_EQ(Feed(Frame(10, "abc")), 0);
    ASSERT_EQ(kwstest::Events().size(), 1u);
    EXPECT_EQ(kwstest::Events()[0].reason, kWS_STATE_PONG);
    EXPECT_EQ(kwstest::Events()[0].data, "");
}

TEST_F(Parser, BadFramesFailWithTheirStatus) {
    // 1002 stands for a protocol error, 1007 for text that is not UTF-8, 1009 for too much data.
    // The lengths 2^32 + 5 and 2^56 + 5 would look like a harmless 5 if they were cut to 32 bits.
    // The split E0 80 needs the text check to carry its state from one fragment to the next.
    const struct {
        std::string bytes;
        RTS_UI32 status;
    } fixed[] = {
        {std::string("\x88\xfe\x00\x7e", 4), 1002},                // close with 16-bit length
        {std::string("\x89\xff", 2), 1002},                          // ping with 64-bit length
        {std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), 1002},       // top bit of the 64-bit length
        {std::string("\x81\x7f\0\0\0\x01\0\0\0\x05", 10), 1009},     // 2^32 + 5
        {std::string("\x81\x7f\x01\0\0\0\0\0\0\x05", 10), 1009},     // 2^56 + 5
        {std::string("\x80\x01x", 3), 1002},                        // continuation of nothing
        {std::string("\x01\x01x\x81\x01y", 6), 1002},               // new message inside a fragmented one
        {std::string("\xc1\x01x", 3), 1002},                        // RSV1, RSV2, RSV3, all of them
        {std::string("\xa1\x01x", 3), 1002},
        {std::string("\x91\x01x", 3), 1002},
        {std::string("\xf2\x01x", 3), 1002},
        {std::string("\xc9\x00", 2), 1002},                         // RSV on a ping
        {std::string("\x09\x00\x80\x00", 4), 1002},                 // fragmented ping
        {std::string("\x81\x02\xc0\xaf", 4), 1007},                 // overlong "/"
        {std::string("\x81\x03\xed\xa0\x80", 5), 1007},             // surrogate U+D800
        {std::string("\x81\x04\xf4\x90\x80\x80", 6), 1007},         // U+110000
        {std::string("\x81\x02\xe2\x82", 4), 1007},                 // the message ends inside a character
        {std::string("\x01\x02\xf0\x90\x80\x00", 6), 1007},         // ... in an empty last fragment
        {std::string("\x01\x01\xe0\x80\x01\x80", 6), 1007},         // E0 80 split over two fragments
        {std::string("\x01\x01\xff", 3), 1007},                     // at once, before the message ends
        {std::string("\x81\x10\xc0", 3), 1007},                     // at once, before the frame ends
    };
    std::vector<std::pair<std::string, RTS_UI32>> cases;
    for (const auto& c : fixed) cases.push_back({c.bytes, c.status});
    // These are the opcodes RFC 6455 reserves. The good frame behind each must not be delivered
    // any more once the first has failed.
    for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) cases.push_back({Frame(op, "x") + Frame(1, "ok"), 1002});
    int k = 0;
    for (const auto& c : cases) {
        // All cases share one record, and a failed one leaves the parser in the middle of a frame
        // or message. Without this reset the next case would be judged as its continuation.
        kws->rxState = kWS_RX_HEADER;
        kws->rxInMessage = 0;
        kws->rxCloseStatus = 0;
        EXPECT_EQ(Feed(c.first), -1) << k;
        EXPECT_EQ(kws->rxCloseStatus, c.second) << k;
        k++;
    }
    EXPECT_TRUE(kwstest::Events().empty());
}

TEST_F(Parser, TextSplitAnywhereAndBinaryOfAnyBytesAreDelivered) {
    // U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF, one fragment per byte
    const std::string text = "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
                             "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    // The 24 bytes of text become 24 frames: opcode 1 without FIN, then continuations, with FIN on
    // the last alone. They must arrive as one event.
    std::string frames = Frame(1, text.substr(0, 1), true, false);
    for (size_t i = 1; i < text.size(); i++) frames += Frame(0, text.substr(i, 1), true, i + 1 == text.size());
    // As text these bytes would fail with 1007; in a binary message they are not checked. The text
    // frame sent after it shows that they leave no trace in the check's state.
    const std::string binary = "\xff\xc0\xaf\xed\xa0\x80";
    ASSERT_EQ(Feed(frames + Frame(2, binary) + Frame(1, "\xce\xba")), 0);
    ASSERT_EQ(kwstest::Events().size(), 3u);
    EXPECT_EQ(kwstest::Events()[0].data, text);
    EXPECT_EQ(kwstest::Events()[1].data, binary);
    EXPECT_EQ(kwstest::Events()[2].data, "\xce\xba");
}

}  // namespace

namespace {

// Time-outs compare the 32-bit clock safely across its wrap.
TEST(TransportTimeout, DeadlinesAcrossTheWrap) {
    kwstest::BindRuntime();
    // The results agree with the sign of the 32-bit difference now - deadline. From 0xFFFFFF00 to
    // 0x10 it is 0x110, 272 ms late, though the plain number is smaller; the reverse gives -272. A
    // difference of 0 is not yet expired.
    const struct {
        RTS_UI32 deadline, now;
        bool expired;
    } cases[] = {{1000, 1000, false},       {1000, 1001, true},          {0xFFFFFF00u, 0x10u, true},
                 {0x10u, 0xFFFFFF00u, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false}, {0x7FFFFFFFu, 0x80000000u, true}};
    for (auto& c : cases) {
        kWS_SOCKET* kws = MemAllocateWSSocket();
        ASSERT_NE(kws, nullptr);
        kws->timeoutReason = kWS_TIMEOUT_HANDSHAKE;
        kws->timeoutDeadlineMs = c.deadline;
        // The record is passed by address because an expired one is freed and the pointer set to
        // null. Only a survivor is left for the test to free.
        EXPECT_EQ(kWS_service_timeout_check(nullptr, &kws, c.now), c.expired ? 1 : 0) << c.deadline << " " << c.now;
        EXPECT_EQ(kws == nullptr, c.expired);
        if (kws) MemFreeWSSocket(kws);
    }
}

}  // namespace

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

namespace {

// The local-client test over the configured list and the controller's own addresses.
struct LocalClient : ::testing::Test {
    kWS_PROTOCOL rows[2] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0}, {}};
    kWS_CONTEXT* ctx = nullptr;
    void SetUp() override {
        kwstest::BindRuntime();
        kWS_SERVER_SETTINGS s{};
        // With port -1 the context is created without a listener, so these tests need no free
        // port.
        s.PortNr = -1;
        s.protocols = rows;
        inet_pton(AF_INET, "192.168.1.10", &s.LocalClients[0]);
        inet_pton(AF_INET, "10.9.8.7", &s.LocalClients[1]);
        ctx = kWS_context_create(&s);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->hListenSocket, 0);
        EXPECT_EQ(ctx->iCountOfSockets, 0);
    }
    void TearDown() override {
        kWS_context_destroy(ctx);
        // The hook is global. Putting it back here, and not at the end of the test that clears it,
        // also covers a test that stops early.
        pfSysSockGetHostName = &SysSockGetHostName;
    }
};

TEST_F(LocalClient, LoopbackListAndOwnAddress) {
    const struct {
        const char* peer;
        int local;
    } cases[] = {{"127.0.0.1", 1}, {"127.5.5.5", 1}, {"192.168.1.10", 1}, {"10.9.8.7", 1},
                 {"192.168.1.11", 0}, {"not an address", 0}};
    for (auto& c : cases) EXPECT_EQ(IsLocalClient(c.peer, nullptr), c.local) << c.peer;
    // the controller's own IPv4 address, as the system resolves its host name
    char name[256] = {0};
    // The last byte stays out of reach and is zero, so the name is terminated even if it was cut.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    // On a machine whose host name has no IPv4 address this part is skipped and does not fail.
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN];
        sockaddr_in in;
        memcpy(&in, res->ai_addr, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        EXPECT_EQ(IsLocalClient(text, nullptr), 1) << text;
        freeaddrinfo(res);
    }
}

// Without the hook a listed address is no longer local, while loopback still is: loopback does not
// depend on the host name.
TEST_F(LocalClient, WithoutHostNameTheListIsNotConsulted) {
    pfSysSockGetHostName = nullptr;
    EXPECT_EQ(IsLocalClient("192.168.1.10", nullptr), 0);
    EXPECT_EQ(IsLocalClient("127.0.0.1", nullptr), 1);
}

}  // namespace
