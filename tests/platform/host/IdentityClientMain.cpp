// A client for the identity tests, copied to paths of their choosing: reads
// one command a line on stdin, answers "ok [port]" or "error ..." on stdout.
//   socket [reuseaddr] [reuseport] [range=PORT] [bind=ADDR:PORT]   a new current socket
//   connect ADDR:PORT | disconnect | sendto ADDR:PORT | send | close
//   rename NAME          prctl(PR_SET_NAME)
//   leader-exit          the main thread ends, a second one goes on reading
//   fork-exit            this process ends at once, a child it forks goes on
//   exec PATH            runs PATH in this process, keeping the socket
//   give | take          the socket over the unix socket at descriptor 3
// Prints "ready" when it starts (again after an exec).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

namespace {

int current = -1;
const char* self = nullptr;

bool parse(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

std::string localPort() {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(current, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "0";
  return std::to_string(ntohs(local.sin_port));
}

// A DNS query for "identity.example" A.
const unsigned char kQuery[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, 'i', 'd', 'e', 'n', 't', 'i',
                                't', 'y', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

std::string run(const std::string& line) {
  std::istringstream words(line);
  std::string command, argument;
  words >> command;
  sockaddr_in to{};
  if (command == "socket") {
    if (current >= 0) close(current);
    current = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    while (words >> argument) {
      if (argument == "reuseaddr" && setsockopt(current, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return "error reuseaddr";
      if (argument == "reuseport" && setsockopt(current, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return "error reuseport";
      if (argument.starts_with("range=")) {
        const uint32_t port = static_cast<uint32_t>(std::stoul(argument.substr(6)));
        const uint32_t range = port | port << 16;
        if (setsockopt(current, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) return "error range";
      }
      if (argument.starts_with("bind=")) {
        if (!parse(argument.substr(5), to)) return "error address";
        if (bind(current, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
          return std::string("error bind ") + std::strerror(errno);
      }
    }
    return "ok " + localPort();
  }
  if (command == "connect" || command == "sendto") {
    if (!(words >> argument) || !parse(argument, to)) return "error address";
    const bool ok = command == "connect"
                        ? connect(current, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0
                        : sendto(current, kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    return ok ? "ok " + localPort() : std::string("error ") + std::strerror(errno);
  }
  if (command == "disconnect") {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    connect(current, &unspec, sizeof unspec);
    return "ok " + localPort();
  }
  if (command == "send") return send(current, kQuery, sizeof kQuery, 0) > 0 ? "ok " + localPort() : "error send";
  if (command == "close") {
    close(current);
    current = -1;
    return "ok";
  }
  if (command == "fork-exit") {
    if (fork() != 0) _exit(0);
    return "ok";
  }
  if (command == "rename") {
    words >> argument;
    return prctl(PR_SET_NAME, argument.c_str()) == 0 ? "ok" : "error rename";
  }
  if (command == "exec") {
    words >> argument;
    const std::string fd = std::to_string(current);
    execl(argument.c_str(), argument.c_str(), fd.c_str(), nullptr);
    return "error exec";
  }
  if (command == "give" || command == "take") {
    char byte = 'f';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (command == "give") {
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &current, sizeof current);
      if (sendmsg(3, &message, 0) != 1) return "error give";
      close(current);
      current = -1;
      return "ok";
    }
    if (recvmsg(3, &message, 0) != 1) return "error take";
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return "error take";
    if (current >= 0) close(current);
    std::memcpy(&current, CMSG_DATA(header), sizeof current);
    return "ok " + localPort();
  }
  return "error unknown command";
}

void serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "leader-exit") {
      std::cout << "ok" << std::endl;
      std::thread(serve).detach();
      pthread_exit(nullptr);  // the group goes on with the other thread
    }
    std::cout << run(line) << std::endl;
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  if (argc > 1) current = std::atoi(argv[1]);  // the socket kept across an exec
  std::cout << "ready" << std::endl;
  serve();
}
