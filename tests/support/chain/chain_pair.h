#pragma once

// An active CA and its standby over two real store files, with the keys, the root-signed
// genesis and a generator of valid commands of several kinds. The active side follows the
// intake's order: check, sign the record, write it ahead, ask the standby, verify the ACK,
// sign the receipt, commit.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/objects/record_signer.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "support/chain/chain_world.h"

namespace ca_service::chain::testing {

using chain::DecodedObject;
using chain::testing::Key;

inline constexpr const char* DEPLOYMENT = "dep1";
inline constexpr const char* RECEIVED = "2025-01-02T00:00:00Z";

// Seeded keys: the same on every run.
struct PairKeys {
  Key root = chain::testing::p256_key_from_seed("pair-root");
  Key active = chain::testing::p256_key_from_seed("pair-active");
  Key standby = chain::testing::p256_key_from_seed("pair-standby");
  Key other = chain::testing::p256_key_from_seed("pair-other");
};
const PairKeys& pair_keys();

// An object with these fields, through the codec and back, as a peer would receive it.
DecodedObject encode_decode(std::string_view tag, const std::vector<std::string>& values);

SoftwareRecordSigner signer_of(const Key& key);

// A genesis ctl1 naming pair_keys() as root, active and standby; `root_fp` may name another
// root than the key that signs (see genesis_sig).
DecodedObject genesis_ctl1(std::string control_id = "genesis-1", const Key* root = nullptr,
                           const Key* active = nullptr);
Bytes root_sign(const DecodedObject& object, const Key* root = nullptr);

// A record (permrec1) for `command` on top of `head`, as the active CA builds it.
DecodedObject make_record(const DecodedObject& profile, const chain::Head& head,
                          const chain::Command& command, const chain::Table& next,
                          std::string_view received_at = RECEIVED);
// The receipt (permrcpt1) the active CA issues for `record`.
DecodedObject make_receipt(const StoreState& state, const DecodedObject& record);

// Valid commands of several kinds, each built on the head it is given; cycles through phone
// import, group creation, server add, device enrolment, phone enrolment and server binding.
class CommandSource {
 public:
  // The window of the phone invitations it makes; the default lies in the fixtures' past, which
  // a CA on the real clock refuses as expired.
  struct InviteWindow {
    std::string issued = "2025-01-01T00:00:00Z";
    std::string expires = "2025-01-03T00:00:00Z";
  };
  CommandSource() = default;
  explicit CommandSource(InviteWindow window) : window_(std::move(window)) {}
  // An invitation window around the real clock's now (issued an hour ago, expiring in a day).
  static InviteWindow current_invites();

  chain::Command next(const chain::Head& head);
  // Which kind the last command was ("permv1:phone.import", "devenroll1", ...).
  const std::string& last_kind() const { return last_kind_; }

 private:
  InviteWindow window_;
  int step_ = 0;
  std::vector<Key> phones_;
  std::vector<std::string> groups_;
  std::vector<std::string> servers_;
  std::string last_kind_;
};

// A root-signed `server.set_bound` of the server the command source's first cycle adds (s3),
// on `head`: bound for even `n`, unbound for odd, under the command id "bound-<n>". It adds to
// the table only the row that remembers its command id, so that a chain of thousands of records
// builds in seconds.
chain::Command set_bound(const chain::Head& head, int n);

// Two stores in `dir` (active.db, standby.db) and the two roles over them.
class ChainPair {
 public:
  explicit ChainPair(const std::filesystem::path& dir);

  // The genesis through the standby role; throws whatever initialize_genesis throws.
  void genesis();
  // One command through write-ahead, the standby's ACK and the command commit.
  StoredReceipt commit(const chain::Command& command);
  // After genesis: commits until the chain holds `records` records, the first commands from
  // `source`'s first cycle (up to six), the rest set_bound.
  void grow_lean(CommandSource& source, std::int64_t records);

  PermStore& active() { return *active_; }
  PermStore& standby_store() { return *standby_store_; }
  StandbyCA& standby() { return *standby_; }
  const SoftwareRecordSigner& active_signer() const { return active_signer_; }
  const SoftwareRecordSigner& standby_signer() const { return standby_signer_; }

 private:
  std::unique_ptr<PermStore> active_;
  std::unique_ptr<PermStore> standby_store_;
  SoftwareRecordSigner active_signer_;
  SoftwareRecordSigner standby_signer_;
  std::unique_ptr<StandbyCA> standby_;
};

}  // namespace ca_service::chain::testing
