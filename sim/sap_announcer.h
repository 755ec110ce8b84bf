#pragma once
// Announces the senders of simulated devices by the Session Announcement Protocol
// (SAP): each sender's SDP (the text its "/sdps" resource serves) from its device's
// address, soon after the sender appears, again every interval, and a deletion packet
// when the sender goes, its SDP changes (then announced anew) or the announcer stops.
// With `replace`, a changed SDP is announced with a higher version in its "o=" line and
// no deletion first, so that the new announcement alone replaces the old one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_device.h"

namespace morvek_sim {

struct SapDestination {
  std::string address = "239.255.255.255";
  int port = 9875;
};

// Reads "ADDRESS[:PORT]" (IPv4); false with a message.
bool parse_sap_destination(const std::string& text, SapDestination& destination, std::string& error);

// One SAP datagram (version 1, IPv4 origin, no authentication, payload type
// "application/sdp").
std::string sap_datagram(bool deletion, std::uint16_t msg_id_hash, const std::string& origin,
                         const std::string& payload);

class SapAnnouncer {
 public:
  struct Options {
    SapDestination destination;
    std::chrono::milliseconds interval{30000};  // every session again after this
    std::chrono::milliseconds poll{250};        // how soon a new or removed sender is seen
    bool replace = false;  // a changed SDP: a raised version and no deletion
  };
  explicit SapAnnouncer(Options options);
  ~SapAnnouncer();  // stops, with deletions
  SapAnnouncer(const SapAnnouncer&) = delete;
  SapAnnouncer& operator=(const SapAnnouncer&) = delete;

  // Adds a device; its packets leave from `address` (bound, so that is their source)
  // and name it as their origin. False with a message when the address cannot be used.
  bool add_device(const std::string& address, std::shared_ptr<SimDevice> device, std::string& error);
  void start();
  // Sends a deletion for every announced session and stops the thread.
  void stop();

 private:
  struct Session {
    std::uint16_t hash = 0;
    std::string sdp;   // as the device serves it
    std::string text;  // as announced: the SDP with its version raised by `raised`
    unsigned raised = 0;
  };
  struct Device {
    std::string address;
    std::shared_ptr<SimDevice> model;
    int socket = -1;
    std::map<std::string, Session> announced;  // by stream UUID
    bool reported_failure = false;
  };
  void run();
  // One look at every device: announces new and changed senders, deletes gone ones,
  // and with `all` announces every session again.
  void cycle(bool all);
  void send(Device& device, bool deletion, const Session& session);

  Options options_;
  std::vector<Device> devices_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace morvek_sim
