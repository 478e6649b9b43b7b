// A cancel that lands after the name lookup answered but before the connect
// reached the kernel. The window is a few microseconds wide, so the test
// opens it on purpose: the lookup of "cancel-race.test" resolves to loopback,
// and when that lookup's thread next wakes a network worker (handing it the
// connect), the request is cancelled right there.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "os/os_http.h"

namespace {

std::atomic<HttpRequest *> g_armed{nullptr};
std::atomic<int> g_cancels{0};
thread_local bool t_cancel_at_next_wake = false;

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (node && strcmp(node, "cancel-race.test") == 0) {
        while (!g_armed.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        t_cancel_at_next_wake = true;
        return real("127.0.0.1", service, hints, res);
    }
    return real(node, service, hints, res);
}

// Only the lookup thread armed above does anything but write.
extern "C" ssize_t write(int fd, const void *data, size_t size) {
    if (t_cancel_at_next_wake && size == 8) {
        t_cancel_at_next_wake = false;
        os_http_cancel(g_armed.load());
        g_cancels++;
    }
    return syscall(SYS_write, fd, data, size);
}

TEST(HttpClient, ACancelAfterTheLookupAnsweredNeverConnects) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(fd, 64), 0);
    getsockname(fd, (sockaddr *)&sa, &len);
    std::string url = "http://cancel-race.test:" + std::to_string(ntohs(sa.sin_port)) + "/";
    int reached = 0;
    for (int round = 0; round < 5; round++) {
        g_cancels = 0;
        HttpRequest *r = os_http_get(url.c_str());
        ASSERT_NE(r, nullptr);
        g_armed = r;
        for (int i = 0; i < 2000 && g_cancels.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(g_cancels.load(), 1) << "the lookup never handed over its connect";
        EXPECT_EQ(os_http_poll(r), HTTP_STATE_FAILED);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_armed = nullptr;
        os_http_release(r);
        for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; reached++) close(c);
    }
    EXPECT_EQ(reached, 0);
    close(fd);
}
