/* The benchmark's reference relay: what one thread can move with 1024-byte copy buffers.
 * Minimal SOCKS5 (no authentication, CONNECT to an IPv4 address), epoll, non-blocking sockets,
 * level-triggered; a direction whose write would block parks its bytes and stops reading.
 *
 *     cc -O2 -o ref_relay bench/ref_relay.c && ./ref_relay PORT
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUF = 1024 };

struct end;
struct conn { struct end *a, *b; int alive; };
struct end {
    int fd; struct end *peer; struct conn *c;
    char buf[BUF]; int len, off; /* bytes read from this fd, not yet written to the peer */
    int eof, handshake;          /* handshake: 0 done, 1 wants greeting, 2 wants request */
    uint32_t watched;            /* the events epoll has for fd */
};

static int ep;

static void watch(struct end *e, int op) {
    struct epoll_event ev = {0};
    ev.data.ptr = e;
    /* Read while nothing is parked; otherwise wait for the peer to take it. */
    if (e->len == e->off && !e->eof) ev.events |= EPOLLIN;
    if (e->peer && e->peer->len > e->peer->off) ev.events |= EPOLLOUT;
    if (op == EPOLL_CTL_MOD && ev.events == e->watched) return;
    e->watched = ev.events;
    epoll_ctl(ep, op, e->fd, &ev);
}

static void close_conn(struct conn *c) {
    if (!c->alive) return;
    c->alive = 0;
    close(c->a->fd);
    if (c->b) close(c->b->fd);
}

static void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

/* Moves parked bytes of `from` into its peer; -1 on a failure. */
static int drain(struct end *from) {
    while (from->len > from->off) {
        ssize_t w = write(from->peer->fd, from->buf + from->off, from->len - from->off);
        if (w < 0) return errno == EAGAIN ? 0 : -1;
        from->off += w;
    }
    from->len = from->off = 0;
    if (from->eof) shutdown(from->peer->fd, SHUT_WR);
    return 0;
}

static int handshake(struct end *e) {
    unsigned char m[10];
    ssize_t n = read(e->fd, m, sizeof m);
    if (n <= 0) return n < 0 && errno == EAGAIN ? 0 : -1;
    if (e->handshake == 1) {
        if (m[0] != 5) return -1;
        write(e->fd, "\x05\x00", 2);
        e->handshake = 2;
        return 0;
    }
    if (n < 10 || m[1] != 1 || m[3] != 1) return -1;
    struct sockaddr_in to = {.sin_family = AF_INET};
    memcpy(&to.sin_addr, m + 4, 4);
    memcpy(&to.sin_port, m + 8, 2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr *)&to, sizeof to) < 0) { close(fd); return -1; }
    nonblock(fd);
    write(e->fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    struct end *b = calloc(1, sizeof *b);
    b->fd = fd; b->c = e->c; b->peer = e; e->peer = b; e->c->b = b; e->handshake = 0;
    watch(b, EPOLL_CTL_ADD);
    watch(e, EPOLL_CTL_MOD);
    return 0;
}

static int step(struct end *e, uint32_t events) {
    if (e->handshake) return handshake(e);
    if ((events & EPOLLOUT) && drain(e->peer) < 0) return -1;
    /* Reads on while the peer takes everything at once, as long as the socket has more. */
    for (int turn = 0; turn < 64 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && e->len == e->off && !e->eof;
         ++turn) {
        ssize_t n = read(e->fd, e->buf, BUF);
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) return -1;
        if (n == 0) e->eof = 1;
        if (n > 0) e->len = n, e->off = 0;
        if (drain(e) < 0) return -1;
    }
    if (e->eof && e->peer->eof && e->len == e->off && e->peer->len == e->peer->off) return -1;
    watch(e, EPOLL_CTL_MOD);
    watch(e->peer, EPOLL_CTL_MOD);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) { fprintf(stderr, "usage: ref_relay PORT\n"); return 2; }
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&at, sizeof at) < 0 || listen(ls, 1024) < 0) { perror("listen"); return 1; }
    nonblock(ls);
    ep = epoll_create1(0);
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &lev);
    struct epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            struct end *e = evs[i].data.ptr;
            if (!e) {
                int fd;
                while ((fd = accept(ls, NULL, NULL)) >= 0) {
                    nonblock(fd);
                    struct conn *c = calloc(1, sizeof *c);
                    struct end *a = calloc(1, sizeof *a);
                    a->fd = fd; a->c = c; a->handshake = 1; c->a = a; c->alive = 1;
                    a->watched = EPOLLIN;
                    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = a};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            if (!e->c->alive) continue;
            if (step(e, evs[i].events) < 0) close_conn(e->c);
        }
        /* Closed connections are leaked on purpose: a bench run is short. */
    }
}
