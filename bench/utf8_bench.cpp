// Micro-benchmark of the UTF-8 check of text messages: its throughput over a 32 KB text against memchr
// over the same bytes, and the frame parser's over a masked 32 KB frame as text (checked) and as binary.
//
//     build/release/bin/utf8_bench [seconds per row, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kWS.h"

namespace {

const size_t kSize = 32 * 1024;

// A request of JSON text: ASCII only.
std::string AsciiText() {
    std::string s =
        "{\"uuid\":\"8\",\"set\":{\"path\":\"PLC_PRG.text\",\"authtoken\":\"NWU0NDI5Y2NjYzg4YzdlND\",\"value\":\"";
    while (s.size() < kSize - 3) s += "The quick brown fox jumps over the lazy dog. ";
    s.resize(kSize - 3);
    return s + "\"}}";
}

// The same with a character of two, three or four bytes in every word.
std::string MixedText() {
    std::string s = "{\"uuid\":\"8\",\"set\":{\"path\":\"PLC_PRG.text\",\"value\":\"";
    while (s.size() < kSize - 8)
        s += "Gr\xc3\xbc\xc3\x9f" "e \xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 5\xe2\x82\xac \xf0\x9f\x98\x80 ";
    while (s.size() < kSize - 3) s += ' ';
    return s + "\"}}";
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs f over and over for about the time; returns MB/s of kSize bytes per call.
template <class F>
double Rate(double seconds, F f) {
    for (int i = 0; i < 100; i++) f();
    long calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    double t = 0;
    do {
        for (int i = 0; i < 200; i++) {
            f();
            asm volatile("" ::: "memory");  // each call runs: none is hoisted out of the loop
        }
        calls += 200;
        t = Seconds(t0);
    } while (t < seconds);
    return (double)calls * kSize / t / 1e6;
}

volatile size_t g_sink;

int Deliver(kWS_CONTEXT*, kWS_SOCKET**, int reason, SessionData*, void*, int len) {
    if (reason == kWS_STATE_RECEIVE) g_sink += (size_t)len;
    return 0;
}

std::string MaskedFrame(int opcode, const std::string& payload) {
    std::string f;
    f += (char)(0x80 | opcode);
    f += (char)(0x80 | 126);
    f += (char)(payload.size() >> 8);
    f += (char)payload.size();
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += (char)(payload[i] ^ key[i & 3]);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    kWS_PROTOCOL row[2] = {{"KorvelWS", Deliver, 0, 1, 0, nullptr, 0}, {}};
    std::unique_ptr<kWS_SOCKET> kws(new kWS_SOCKET());
    kws->protocol = &row[0];
    kws->state = WSI_STATE_OPEN;
    kws->mode = kWS_MODE_WEBSOCKET;
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->pollPos = -1;
    printf("%-8s %14s %14s %10s %20s %20s\n", "text", "memchr MB/s", "check MB/s", "check %", "parser text MB/s",
           "parser binary MB/s");
    const struct {
        const char* name;
        std::string text;
    } texts[] = {{"ASCII", AsciiText()}, {"mixed", MixedText()}};
    for (const auto& t : texts) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(t.text.data());
        RTS_UI8 state = 0;
        if (kWS_utf8_check(&state, p, (RTS_UI32)t.text.size()) != 0 || state != 0) {
            fprintf(stderr, "%s: not UTF-8\n", t.name);
            return 1;
        }
        double mem = Rate(seconds, [&] { g_sink += (size_t)(memchr(p, 0x01, kSize) != nullptr); });
        double check = Rate(seconds, [&] {
            RTS_UI8 st = 0;
            g_sink += (size_t)kWS_utf8_check(&st, p, (RTS_UI32)kSize);
        });
        std::string text = MaskedFrame(1, t.text), binary = MaskedFrame(2, t.text);
        double parseText = Rate(seconds, [&] {
            kWS_process_ws_packet(kws.get(), (unsigned char*)text.data(), (RTS_UI32)text.size());
        });
        double parseBinary = Rate(seconds, [&] {
            kWS_process_ws_packet(kws.get(), (unsigned char*)binary.data(), (RTS_UI32)binary.size());
        });
        printf("%-8s %14.0f %14.0f %9.0f%% %20.0f %20.0f\n", t.name, mem, check, 100.0 * check / mem, parseText,
               parseBinary);
    }
    return 0;
}
