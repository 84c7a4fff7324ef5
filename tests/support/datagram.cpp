/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "datagram.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tbtest {

// Gives tests a receiving end for datagrams: a bound Unix socket that stores messages with their
// senders' pids, plus a free UDP port number and a splitter for syslog records. The DatagramSocket
// constructor starts a thread whose read_loop polls the socket and appends to received_. The query
// methods drain the queue themselves before answering, under the same mutex as the thread. The
// destructor wakes the thread through an eventfd and joins it before closing anything.
int unused_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
  // Saved at once, because close may overwrite errno before the message is built.
  const int error = errno;
  if (fd >= 0)
    close(fd);
  if (!bound) {
    ADD_FAILURE() << "no UDP port to be had: " << std::strerror(error);
    return 0;
  }
  return ntohs(address.sin_port);
}

DatagramSocket::DatagramSocket(std::string path) : path_(std::move(path)) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly smaller, to leave room for the terminating NUL; a path that does not fit is not
  // copied at all.
  const bool fits = path_.size() < sizeof addr.sun_path;
  std::memcpy(addr.sun_path, path_.c_str(), fits ? path_.size() + 1 : 0);
  if (fd < 0 || !fits || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a datagram socket at " << path_ << ": "
                  << (fits ? std::strerror(errno) : "path too long");
    if (fd >= 0)
      close(fd);
    return;
  }
  (void)chmod(path_.c_str(), 0666);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  /* Room for bursts of log lines. */
  const int size = 1 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Both descriptors must be in place before the thread starts, since read_loop uses them without
  // a lock. After a failed bind fd_ stays -1 and no thread exists.
  fd_ = fd;
  stop_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { read_loop(); });
}

DatagramSocket::~DatagramSocket() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    reader_.join();
  }
  for (int fd : {fd_, stop_})
    if (fd >= 0)
      close(fd);
  // Only a socket file this object has bound is removed.
  if (fd_ >= 0)
    (void)unlink(path_.c_str());
}

int receive_datagram(int fd, std::string &data, int level, int type, void *value, size_t size,
                     int flags) {
  // One buffer per thread, as the reader and the querying threads may receive at the same time.
  // Longer datagrams are cut to its size.
  static thread_local char buffer[65536];
  alignas(cmsghdr) char control[256];
  iovec vector{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do
    n = recvmsg(fd, &message, flags);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -1;
  data.assign(buffer, static_cast<size_t>(n));
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == level && c->cmsg_type == type) {
      // cmsg_len includes the header, so CMSG_LEN(0) is taken off. A payload shorter than size
      // leaves the rest of value untouched.
      std::memcpy(value, CMSG_DATA(c), std::min(size, static_cast<size_t>(c->cmsg_len - CMSG_LEN(0))));
      return 1;
    }
  return 0;
}

void DatagramSocket::read_queued() {
  std::string text;
  ucred credentials{};
  // Runs until the queue is empty; the caller holds mutex_. credentials keeps its old content
  // between rounds, hence the 0 when none came.
  for (int got; (got = receive_datagram(fd_, text, SOL_SOCKET, SCM_CREDENTIALS, &credentials,
                                        sizeof credentials, MSG_DONTWAIT)) >= 0;)
    received_.push_back({got ? credentials.pid : 0, text});
}

void DatagramSocket::read_loop() {
  for (;;) {
    // Polling happens outside the lock, so queries are not held up while the socket is quiet.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    read_queued();
  }
}

std::vector<Datagram> DatagramSocket::datagrams() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0)
    read_queued();
  return received_;
}

std::vector<std::string> DatagramSocket::messages() {
  std::vector<std::string> out;
  // Moves from the copy datagrams returned; received_ keeps its texts.
  for (Datagram &d : datagrams())
    out.push_back(std::move(d.text));
  return out;
}

int DatagramSocket::count(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0)
    read_queued();
  int n = 0;
  for (const Datagram &d : received_)
    n += d.text.find(text) != std::string::npos;
  return n;
}

SyslogRecord parse_syslog_record(const std::string &raw) {
  SyslogRecord r;
  r.raw = raw;
  if (raw.size() < 3 || raw[0] != '<')
    return r;
  const size_t close = raw.find('>');
  if (close == std::string::npos)
    return r;
  // The low three bits are the severity: "<30>" gives facility 3 and severity 6.
  const int pri = std::atoi(raw.substr(1, close - 1).c_str());
  r.facility = pri >> 3;
  r.severity = pri & 7;
  /* The timestamp "Mmm dd hh:mm:ss " has a fixed width and no ": ". */
  const size_t ident = close + 1 + 16;
  // In "<14>Jan 12 03:04:05 app: hi" the '>' is at 3, so ident starts at 20 and the colon found is
  // at 23.
  const size_t colon = raw.find(": ", ident);
  if (ident > raw.size() || colon == std::string::npos) {
    r.text = raw.substr(std::min(raw.size(), close + 1));
    return r;
  }
  r.ident = raw.substr(ident, colon - ident);
  r.text = raw.substr(colon + 2);
  return r;
}

} // namespace tbtest
