// The open connections of one HTTP server against its caps: how many are open, in all and per
// peer address, and which of them is closed to make room for a new one. Every connection holds
// a ConnectionSlot from its accept until it closes; while no handler works on it and no reply is
// written to it, it is evictable. Room is made by evicting, of those, first one that has not
// completed a request head yet (it sent nothing, or a byte and stalled, or is still in its TLS
// handshake), then one whose requests carried no valid credentials, then the rest, each time the
// one that has waited there longest.
//
// A peer is one IPv4 address, or one IPv6 /64 (a single host is commonly handed a whole /64, so
// counting its addresses apart would let it take every slot).
//
// Not thread-safe: the server's I/O thread alone uses it (and the thread that destroys the
// server, once that thread is gone).
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace luma {

class ConnectionSlot;

class ConnectionSlots {
 public:
  // What holds a slot: told to close when room must be made for a new connection.
  class Occupant {
   public:
    // Closes the connection; its slot is released before this returns.
    virtual void evict() = 0;

   protected:
    ~Occupant() = default;
  };

  // `cap`: the connection cap in force (effectiveConnectionCap); `maxPerPeer`: the connections one
  // peer may hold (0: as many as `cap`, never more). `wanted`: the cap asked for (0: none); when
  // the cap in force is lower (the open-file limit), the peer keeps the same share of it, so
  // that a peer allowed half of the wanted cap holds half of the one in force.
  ConnectionSlots(size_t cap, size_t maxPerPeer, size_t wanted = 0);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  size_t cap() const { return cap_; }
  size_t perPeerCap() const { return perPeerCap_; }
  // Connections holding a slot now.
  size_t open() const { return open_; }

  // The peer that `address` (an IP address without its port) counts against: IPv4 addresses
  // (and text that is no IPv6 address) as they are, IPv6 addresses by their /64 ("2001:db8::/64").
  static std::string peerOf(const std::string& address);

  // Makes room for a new connection from `peerAddress` (without its port): at that address's cap
  // one of its evictable connections is evicted, then at the server's cap one of all. False when
  // a cap is reached with nothing there to evict: the new connection is to be refused.
  bool makeRoom(const std::string& peerAddress);
  // Whether a refused connection is still answered ("503 Service Unavailable"): while no more
  // than a few connections are open beyond the cap (each for about a second).
  bool mayAnswerRefusal() const;

 private:
  friend class ConnectionSlot;
  // The lower the rank, the sooner the connection is evicted.
  enum Rank : size_t { kNoRequestHead, kUnauthenticated, kAuthenticated, kRanks };
  using Queue = std::list<ConnectionSlot*>;
  // The evictable connections per rank, longest there first.
  struct EvictionQueues {
    std::array<Queue, kRanks> byRank;
    ConnectionSlot* first() const;
  };
  // The connections of one peer address; an entry lives while its address has an open one.
  struct Peer {
    size_t open = 0;
    EvictionQueues evictable;
  };

  const size_t cap_;
  const size_t perPeerCap_;
  size_t open_ = 0;
  EvictionQueues evictable_;
  std::unordered_map<std::string, Peer> peers_;
};

// One connection's place among the slots of its server, from its construction (the accept)
// until release() or destruction. The connection starts at the lowest rank and not evictable.
class ConnectionSlot {
 public:
  // `peerAddress`: the client's address without its port; the connection counts against its
  // peer's cap (ConnectionSlots::peerOf) from here.
  ConnectionSlot(ConnectionSlots& slots, std::string peerAddress, ConnectionSlots::Occupant& occupant);
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The connection waits (for a request, or for the client's first bytes): it may be evicted.
  // Called again, it goes to the end of its rank's queues, as after a change of rank.
  void becomeEvictable();
  // A handler works on the connection or a reply is written to it: it is not evicted.
  void leaveEvictable();
  // A request head has arrived whole. The first time, the connection leaves the lowest rank and
  // queues again, at the end, as evictable.
  void completeHead();
  // Whether a request on the connection carried valid credentials; once set, it stays.
  bool authenticated() const { return authenticated_; }
  void markAuthenticated() { authenticated_ = true; }
  // The connection is closed: it counts against no cap from here. Later calls do nothing.
  void release();
  bool released() const { return released_; }

 private:
  ConnectionSlots::Rank rank() const;

  ConnectionSlots& slots_;
  ConnectionSlots::Occupant& occupant_;
  const std::string peerAddress_;
  ConnectionSlots::Peer* peer_;  // the map's node outlives every slot of its address
  bool released_ = false;
  bool completedHead_ = false;
  bool authenticated_ = false;
  // The rank whose queues hold the connection (kRanks: none), and where in them.
  ConnectionSlots::Rank evictableRank_ = ConnectionSlots::kRanks;
  std::pair<ConnectionSlots::Queue::iterator, ConnectionSlots::Queue::iterator> evictableAt_;

  friend class ConnectionSlots;
};

}  // namespace luma
