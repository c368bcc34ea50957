// A lean RUZ Ethernet peer for the scale benchmark: one UDP socket per master on port 1999 of the
// addresses given, answering every ISDU read (code 0x02) at once with the master's own address as
// the parameter value, so that the benchmark's figures are the host's and a misrouted answer shows.
// Other telegrams are answered with the master error "unknown command". Built and run by
// bench_ruz_udp.py inside its network namespace; it ends when its standard input closes.
//
//   ruz_udp_responder 127.0.1.1 127.0.1.2 ...   (prints "ready" once every socket is bound)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int ep = epoll_create1(0);
  std::vector<std::string> names(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1999);
    if (inet_pton(AF_INET, argv[i], &a.sin_addr) != 1 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror(argv[i]);
      return 1;
    }
    names[static_cast<size_t>(i)] = argv[i];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<uint64_t>(i) << 32) | static_cast<uint32_t>(s);
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  }
  epoll_event in{};
  in.events = EPOLLIN | EPOLLHUP;
  in.data.u64 = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in);
  std::printf("ready\n");
  std::fflush(stdout);
  epoll_event evs[64];
  unsigned char buf[2048], out[300];
  for (;;) {
    const int n = epoll_wait(ep, evs, 64, -1);
    for (int k = 0; k < n; ++k) {
      if (evs[k].data.u64 == 0) return 0;  // stdin closed: the benchmark is done
      const int s = static_cast<int>(evs[k].data.u64 & 0xffffffffu);
      const std::string& name = names[evs[k].data.u64 >> 32];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t got = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) break;
        if (got < 5 || buf[2] != 2) continue;
        size_t len;
        const unsigned char port = buf[4];
        if (buf[3] == 0x02) {
          out[3] = 0x09;
          out[5] = static_cast<unsigned char>(name.size());
          std::memcpy(out + 6, name.data(), name.size());
          len = 6 + name.size();
        } else {
          out[3] = 0x02;
          out[5] = 0x01;
          len = 6;
        }
        out[0] = static_cast<unsigned char>(len);
        out[1] = 0;
        out[2] = 2;
        out[4] = port;
        sendto(s, out, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
}
