// Sockets: helpers, and the socket interface of the socket class instances.
// All addresses and ports in the records are in network byte order.
#ifndef RTS_SYSSOCK_H
#define RTS_SYSSOCK_H

#include "rts_types.h"
#include "rts_cm.h"

#define SOCKET_AF_INET 2
#define SOCKET_SOL 0xFFFF
#define SOCKET_SO_REUSEADDR 4
#define SOCKET_SO_KEEPALIVE 8
#define SOCKET_SO_SNDBUF 0x1001
#define SOCKET_SO_ERROR 0x1007
#define SOCKET_FIONBIO 2
#define SOCKET_SHUT_RDWR 2
#define SOCKET_FD_SETSIZE 64

// SOCKET_SO_KEEPALIVE with a 28-byte block: {1, retry, reserved, time, 0, interval, 0}.
// The runtime writes ERR_NOT_SUPPORTED into word 2 when the retry count cannot be set.
#define SOCKET_KEEPALIVE_BLOCK_WORDS 7

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SOCKADDRESS {
    RTS_UI16 sin_family;
    RTS_UI16 sin_port;
    RTS_UI32 sin_addr;
    RTS_UI8 sin_zero[8];
} SOCKADDRESS;

typedef struct SOCKET_FD_SET {
    RTS_UI32 fd_count;
    RTS_HANDLE fd_array[SOCKET_FD_SETSIZE];
} SOCKET_FD_SET;

typedef struct SOCKET_TIMEOUT {
    RTS_I32 tv_sec;
    RTS_I32 tv_usec;
} SOCKET_TIMEOUT;

typedef struct SOCK_HOSTENT {
    RTS_UI32 count;
    RTS_UI32 addr[8];
} SOCK_HOSTENT;

// Creation blocks: plain {1 (IPv4), 2 (stream), 1 (TCP), 0}; TLS {2, context handle}.
typedef struct SOCKET_CREATE_PLAIN {
    RTS_UI32 family;
    RTS_UI32 type;
    RTS_UI32 protocol;
    RTS_UI32 reserved;
} SOCKET_CREATE_PLAIN;

typedef struct SOCKET_CREATE_TLS {
    RTS_UI32 mode;
    RTS_HANDLE hTlsContext;
} SOCKET_CREATE_TLS;

// The interface (id 0x130) of a socket instance. Every operation but create and accept
// takes the instance's OS handle first. Results: 0 ok, ERR_WOULD_BLOCK (518) try again,
// ERR_TIMEOUT (522) select found nothing ready. recv: an orderly close by the peer is
// 0 bytes with a non-zero result other than 518; recv and send never give 0 bytes with 0.
typedef struct ISysSocket2 ISysSocket2;
struct ISysSocket2 {
    RTS_INSTANCE* pObject;
    RTS_HANDLE (*create)(RTS_INSTANCE* pObject, RTS_UI32 classId, const void* pCreateBlock, RTS_RESULT* pResult);
    RTS_RESULT (*close)(RTS_HANDLE hOs);
    RTS_RESULT (*setOption)(RTS_HANDLE hOs, RTS_I32 level, RTS_I32 option, const void* pValue, RTS_I32 len);
    RTS_RESULT (*getOption)(RTS_HANDLE hOs, RTS_I32 level, RTS_I32 option, void* pValue, RTS_I32* pLen);
    RTS_RESULT (*bind)(RTS_HANDLE hOs, const SOCKADDRESS* pAddr, RTS_I32 addrLen);
    RTS_RESULT (*listen)(RTS_HANDLE hOs, RTS_I32 backlog);
    RTS_HANDLE (*accept)(ISysSocket2* pListener, RTS_UI32 classId, RTS_HANDLE hOsListener, SOCKADDRESS* pAddr,
                         RTS_I32* pAddrLen, RTS_RESULT* pResult);
    void* pfUnused;
    // Each set keeps only its ready handles; 0 something ready, 522 nothing ready.
    RTS_RESULT (*select)(RTS_HANDLE hOs, RTS_I32 nfds, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite,
                         SOCKET_FD_SET* pError, const SOCKET_TIMEOUT* pTimeout, RTS_I32* pReady);
    RTS_RESULT (*shutdown)(RTS_HANDLE hOs, RTS_I32 how);
    RTS_RESULT (*ioctl)(RTS_HANDLE hOs, RTS_I32 command, RTS_I32* pParam);
    RTS_I32 (*fdIsSet)(RTS_HANDLE hOs, SOCKET_FD_SET* pSet);
    RTS_RESULT (*fdAdd)(RTS_HANDLE hOs, SOCKET_FD_SET* pSet);
    RTS_I32 (*recv)(RTS_HANDLE hOs, void* pBuffer, RTS_I32 len, RTS_I32 flags, RTS_RESULT* pResult);
    RTS_I32 (*send)(RTS_HANDLE hOs, const void* pBuffer, RTS_I32 len, RTS_I32 flags, RTS_RESULT* pResult);
};

RTS_UI16 SysSockHtons(RTS_UI16 value);
RTS_UI16 SysSockNtohs(RTS_UI16 value);
// Dotted quad only; non-zero for anything else.
RTS_RESULT SysSockInetAddr(const char* pszAddress, RTS_UI32* pInAddr);
// Non-zero when the text does not fit.
RTS_RESULT SysSockInetNtoa(const RTS_UI32* pInAddr, char* pszAddress, RTS_I32 addressSize);
RTS_RESULT SysSockGetHostName(char* pszHostName, RTS_I32 nameLen);
RTS_RESULT SysSockGetHostByName(const char* pszHostName, SOCK_HOSTENT* pHost);
RTS_RESULT SysSockFdZero(SOCKET_FD_SET* pSet);

#ifdef __cplusplus
}
#endif

#endif
