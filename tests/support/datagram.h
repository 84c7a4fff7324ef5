/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A datagram socket the test binds where a service expects systemd's
 * notification socket (NOTIFY_SOCKET) or the system logger (/dev/log, see
 * ChildOptions::dev_log). A thread of its own reads it all the time, as
 * systemd and a syslog daemon do: a full queue would block the sender. */
#ifndef TAMBERLO_TESTS_SUPPORT_DATAGRAM_H
#define TAMBERLO_TESTS_SUPPORT_DATAGRAM_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbtest {

struct Datagram {
  pid_t sender; /* from the kernel's credentials; 0 when none came */
  std::string text;
};

class DatagramSocket {
public:
  /* Binds path (mode 0666, so that a service of another user reaches it). */
  explicit DatagramSocket(std::string path);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket &) = delete;
  DatagramSocket &operator=(const DatagramSocket &) = delete;

  bool bound() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }

  /* Everything received so far; reads what is queued first, so that after
   * the sender ended nothing it sent is missing. */
  std::vector<Datagram> datagrams();
  std::vector<std::string> messages();
  /* The datagrams holding text. */
  int count(const std::string &text);

private:
  void read_loop();
  void read_queued();

  std::string path_;
  int fd_ = -1;
  int stop_ = -1; /* eventfd that ends the thread */
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Datagram> received_;
};

/* What systemd's notification socket receives: "READY=1", "WATCHDOG=1". */
using NotifySocket = DatagramSocket;

/* Reads one datagram from fd into data, with the value of one control
 * message (level, type: SOL_SOCKET/SCM_CREDENTIALS, IPPROTO_IP/IP_TOS)
 * copied into value, at most size bytes. -1 when nothing was read, 0 when
 * the datagram came without that control message, 1 with it. */
int receive_datagram(int fd, std::string &data, int level, int type, void *value, size_t size,
                     int flags = 0);

struct SyslogRecord {
  int facility = -1; /* LOG_FAC of the priority: 1 is LOG_USER */
  int severity = -1; /* LOG_PRI: 3 LOG_ERR ... 7 LOG_DEBUG */
  std::string ident; /* program name, with [pid] when LOG_PID was asked for */
  std::string text;  /* the message itself */
  std::string raw;
};

/* A UDP port that nothing on this machine uses at the moment (the
 * kernel's choice for a socket bound to port 0 on every address, then
 * closed), for a service that must be told the port it is to serve. Fails
 * the test and gives 0 when no socket could be bound. */
int unused_udp_port();

/* Splits "<PRI>Mmm dd hh:mm:ss IDENT: TEXT" as the C library sends it. */
SyslogRecord parse_syslog_record(const std::string &raw);

} // namespace tbtest

#endif
