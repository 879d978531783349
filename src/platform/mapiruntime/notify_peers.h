// The notification engine's link to the other processes of the same user. Each process that
// has subscribed listens on a socket of its own (SOCK_SEQPACKET, mode 0600) in the folder
// "arvolin-notify" of the user's runtime folder ($XDG_RUNTIME_DIR, else /tmp/arvolin-<uid>),
// which only the user may enter; a packet goes to every other socket there, over a connection
// of its own. Both ends take only a peer that runs as the same user (SO_PEERCRED). A socket
// whose process has ended is removed by the first sender that finds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mapirt {

class PeerLink {
 public:
  using Receiver = std::function<void(std::string_view packet)>;

  PeerLink();
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // Starts listening (the first call only); the receiver is called on the link's own thread,
  // one packet at a time. False, with why, when there is no private folder or no socket can
  // be made.
  bool Listen(Receiver receiver, std::string* why = nullptr);
  // Hands the packet to every other listening process; returns how many took it, or -1 with
  // why when the sockets' folder cannot be reached. Waits at most about a second for a process
  // that does not accept.
  int Send(std::string_view packet, std::string* why = nullptr);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace mapirt
