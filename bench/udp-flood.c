// A non-DNS UDP sender and its receiver in one process: sends COUNT
// datagrams of 64 bytes with sendto to ADDR:PORT (unconnected, so the
// sendmsg hooks run on every one) while a thread receives them with
// recvfrom on a socket bound there. Prints datagrams sent per second,
// datagrams received, and the process's CPU microseconds per datagram sent.
// Usage: udp-flood ADDR PORT COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int sink = -1;
static volatile long received = 0;
static volatile int done = 0;

static void* receive(void* unused) {
  (void)unused;
  char buffer[256];
  struct sockaddr_in from;
  while (!done) {
    socklen_t length = sizeof from;
    if (recvfrom(sink, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &length) > 0) received++;
  }
  return NULL;
}

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: udp-flood ADDR PORT COUNT\n");
    return 2;
  }
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  long count = atol(argv[3]);
  sink = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct timeval wait = {0, 100000};
  setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (bind(sink, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("bind");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, receive, NULL);
  char payload[64];
  memset(payload, 'x', sizeof payload);
  double start = seconds(), startCpu = cpu();
  for (long i = 0; i < count; ++i) sendto(fd, payload, sizeof payload, 0, (struct sockaddr*)&to, sizeof to);
  double elapsed = seconds() - start;
  usleep(200000);
  done = 1;
  pthread_join(thread, NULL);
  double used = cpu() - startCpu;
  printf("%.0f %ld %.3f\n", count / elapsed, received, used * 1e6 / count);
  return 0;
}
