#pragma once

// A virtual YubiKey for tests: a card that speaks the PIV APDUs (with the YubiKey extensions)
// and signs with real keys, so that the client, yubico-piv-tool and pcscd can all talk to it.
// It plugs into a reader of a real pcscd through the vpcd driver (VpcdCardLink), or straight
// into an in-process stack (InProcessCardStack) for fast tests of logic above the protocol.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/core/custody/piv/card_connection.h"
#include "ca_service/core/custody/piv/piv_session.h"

namespace ca_service::testing {

namespace piv = ca_service::core::piv;

enum class SlotKeyKind { P256, ED25519, RSA2048, P384 };
ossl::EvpPkey make_slot_key(SlotKeyKind kind);
// A self-signed DER certificate for `key` (as stored in a slot's certificate object).
Bytes self_signed_certificate(EVP_PKEY* key);

inline constexpr std::string_view DEFAULT_PIN = "123456";
// The factory management key (both the triple-DES and the AES-192 default).
Bytes default_management_key();

// Thread-safe: every call takes the card's lock.
class VirtualPivCard {
 public:
  explicit VirtualPivCard(std::uint32_t serial = 12345678, piv::Version version = {5, 7, 1});

  // Configuration.
  void set_pin(std::string pin, int retries = 3);
  void set_pin_attempts_remaining(int remaining);
  void set_management_key(piv::Algorithm algorithm, Bytes key);
  // Puts a private key into a slot ("9a", "9c", "9d", "9e"); returns the CA form of its public
  // key for P-256 (65-byte point) and Ed25519 (32 bytes), empty for other kinds.
  Bytes put_key(std::string_view slot, SlotKeyKind kind,
                piv::PinPolicy pin_policy = piv::PinPolicy::ONCE,
                piv::TouchPolicy touch_policy = piv::TouchPolicy::NEVER);
  void put_certificate(std::string_view slot, ByteView der);
  // Without metadata the card behaves like firmware before 5.3 (GET METADATA unsupported).
  void set_metadata_supported(bool supported);

  // Observation.
  std::uint32_t serial() const { return serial_; }
  int pin_attempts_remaining() const;
  int pin_verifications() const;  // VERIFY commands that carried a PIN
  int signatures() const;
  int slot_reads() const;  // GET METADATA and GET DATA commands
  bool pin_verified() const;
  std::optional<Bytes> slot_public_key(std::string_view slot) const;  // card TLV form

  // Protocol.
  Bytes atr() const;
  // One command APDU in, the whole response (status word included) out.
  Bytes process(ByteView apdu);
  // A power cycle or warm reset: the session state (selection, verified PIN, authenticated
  // management key, pending chains) is gone.
  void reset();

 private:
  struct Slot {
    ossl::EvpPkey key;
    piv::Algorithm algorithm = piv::Algorithm::ECCP256;
    piv::PinPolicy pin_policy = piv::PinPolicy::ONCE;
    piv::TouchPolicy touch_policy = piv::TouchPolicy::NEVER;
  };
  struct Answer {
    Bytes data;
    std::uint16_t sw;
  };

  Answer dispatch(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data);
  Answer do_select(const Bytes& data);
  Answer do_verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
  Answer do_metadata(std::uint8_t p2);
  Answer do_get_data(const Bytes& data);
  Answer do_put_data(const Bytes& data);
  Answer do_authenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
  Answer do_generate(std::uint8_t p2, const Bytes& data);
  void reset_locked();
  Bytes public_tlvs(const Slot& slot) const;

  mutable std::mutex mutex_;
  const std::uint32_t serial_;
  const piv::Version version_;
  bool metadata_supported_ = true;
  std::string pin_ = std::string(DEFAULT_PIN);
  int pin_retries_ = 3;
  int pin_remaining_ = 3;
  piv::Algorithm management_algorithm_;
  Bytes management_key_;
  std::map<std::uint8_t, Slot> slots_;
  std::map<std::uint32_t, Bytes> objects_;
  int verifications_ = 0;
  int signatures_ = 0;
  int slot_reads_ = 0;

  // Session state, gone on reset.
  bool selected_ = false;
  bool pin_verified_ = false;
  bool management_authenticated_ = false;
  std::optional<Bytes> witness_;
  std::optional<std::uint8_t> chain_ins_;
  Bytes chain_data_;
  Bytes pending_;
};

// Puts a virtual card into one reader of a real pcscd: the card is a TCP client of the vpcd
// driver's port (2-byte big-endian length, then an APDU or a one-byte control message).
// Inserting connects; pulling closes the connection, which pcscd sees as the card leaving.
class VpcdCardLink {
 public:
  VpcdCardLink(std::shared_ptr<VirtualPivCard> card, int port);
  ~VpcdCardLink();
  VpcdCardLink(const VpcdCardLink&) = delete;
  VpcdCardLink& operator=(const VpcdCardLink&) = delete;

  void insert();
  void pull();
  bool inserted() const { return fd_ >= 0; }
  const std::shared_ptr<VirtualPivCard>& card() const { return card_; }

 private:
  void serve(int fd);

  std::shared_ptr<VirtualPivCard> card_;
  int port_;
  int fd_ = -1;
  std::thread thread_;
};

// A private pcscd for this test process, with two vpcd readers whose names start
// "Yubico YubiKey". Started on first use (throws when pcscd or the vpcd driver is missing, so
// tests fail loudly), listening on its own socket path, which this process's PC/SC clients
// (and the programs it starts) find through PCSCLITE_CSOCK_NAME. Stopped at process exit.
class PcscdFixture {
 public:
  static PcscdFixture& instance();
  ~PcscdFixture();

  int reader_count() const { return static_cast<int>(readers_.size()); }
  const std::string& reader_name(int index) const { return readers_.at(index).first; }
  int port(int index) const { return readers_.at(index).second; }
  // Waits until pcscd reports the reader with (or without) a card; false on time-out.
  bool wait_for_card(int index, bool present, int timeout_ms = 5000) const;
  std::string log() const;

 private:
  PcscdFixture();
  std::string dir_;
  int pid_ = -1;
  std::vector<std::pair<std::string, int>> readers_;
};

// A virtual token in reader `index` of the shared pcscd. Inserted on construction (once pcscd
// sees it), pulled on destruction.
class VirtualToken {
 public:
  VirtualToken(int reader_index, std::shared_ptr<VirtualPivCard> card);
  ~VirtualToken();
  // Both wait until pcscd has noticed.
  void pull();
  void insert();
  VirtualPivCard& card() { return *link_.card(); }
  const std::string& reader() const;

 private:
  int index_;
  VpcdCardLink link_;
};

// An in-process smart-card stack holding virtual cards in named readers: the PIV protocol
// without pcscd, for fast tests of the logic above it. Connections see CardAbsent once their
// card is pulled; exclusive connections exclude all others, as with PC/SC.
class InProcessCardStack final : public piv::SmartCardStack {
 public:
  void insert(const std::string& reader, std::shared_ptr<VirtualPivCard> card);
  void pull(const std::string& reader);
  // Every further call of list_readers or connect throws CardServiceUnavailable.
  void set_service_down(bool down);
  int connects() const;

  std::vector<std::string> list_readers() override;
  std::unique_ptr<piv::CardConnection> connect(const std::string& reader, piv::ShareMode mode) override;

 private:
  struct Reader;
  class Connection;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Reader>> readers_;
  bool service_down_ = false;
  int connects_ = 0;
};

}  // namespace ca_service::testing
