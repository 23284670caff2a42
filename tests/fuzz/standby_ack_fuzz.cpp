// Feeds mutated chain records, commands and signatures to the standby's ack over an in-memory
// store. After every input the standby's head either stays where it was, or advances by exactly
// one record that is the one offered and whose ACK verifies; any other outcome, and any error
// but the standby's own refusal, aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "ca_service/chain/standby/ack.h"
#include "ca_service/chain/control/genesis.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/command_check.h"
#include "support/chain/chain_pair.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;
using chain::DecodedObject;

// The four arguments of one ack call. The record is held decoded, so a mutated one must pass the
// decoder first, while the command stays raw bytes and can reach the standby undecodable.
struct Offer {
  DecodedObject record;
  Bytes record_sig;
  Bytes command;
  Signatures sigs;
};

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "standby_ack_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Applies (op, position, value) triples: set, insert or erase one byte.
Bytes mutate(Bytes bytes, const std::uint8_t* data, std::size_t size) {
  // One or two trailing bytes are ignored: 7 bytes give two operations and drop the last byte.
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    // The modulus is one more than the length, so the position can be the end: with 10 bytes, 21
    // gives 21 % 11 = 10. An insert there appends, while set and erase do nothing.
    const std::size_t pos = bytes.empty() ? 0 : data[i + 1] % (bytes.size() + 1);
    switch (data[i] % 3) {
      case 0:
        if (pos < bytes.size()) bytes[pos] = data[i + 2];
        break;
      case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos), data[i + 2]); break;
      default:
        if (pos < bytes.size()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }
  return bytes;
}

// Holds one standby whose chain grows from input to input. Between runs next_ is the valid offer
// for the current head; run alters a copy of it, and offer checks the outcome and renews next_
// after an advance.
class Harness {
 public:
  Harness() { reset(); }

  void run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t mode = data[0] % 7;
    const std::uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    Offer o = *next_;
    switch (mode) {
      case 0: break;  // the valid offer itself
      case 1: {
        try {
          o.record = chain::decode(mutate(o.record.canonical(), rest, n));
        } catch (const std::exception&) {
          return;  // the decoder has a fuzz target of its own
        }
        break;
      }
      case 2: o.command = mutate(o.command, rest, n); break;
      case 3: o.record_sig = mutate(o.record_sig, rest, n); break;
      case 4: {
        // The first byte is read below and the number of signatures is a divisor, so neither may
        // be zero.
        if (n > 0 && !o.sigs.empty()) {
          auto it = o.sigs.begin();
          std::advance(it, rest[0] % o.sigs.size());
          if (rest[0] & 0x80) {
            // The high bit chooses renaming over mutation. With two signatures, 0x81 picks the
            // second (129 % 2 = 1) and appends character 0x01 to its name, leaving its bytes
            // intact.
            const std::string name = it->first + std::string(1, static_cast<char>(rest[0] & 0x7f));
            o.sigs.emplace(name, it->second);
            o.sigs.erase(it);
          } else {
            it->second = mutate(it->second, rest + 1, n - 1);
          }
        }
        break;
      }
      case 5: {  // an earlier record, the head's included, with its own command
        const std::int64_t head = static_cast<std::int64_t>(store_->head().seq);
        // Maps the byte into 1 to head: with head 5, byte 7 gives 1 + 7 % 5 = 3. The head must be
        // above zero here, so reset puts the genesis record in first.
        const std::int64_t seq = n > 0 ? 1 + rest[0] % head : head;
        const StoredRecord rec = store_->record(seq);
        const StoredCommand cmd = store_->command(seq);
        o = Offer{rec.object, rec.sig, cmd.canonical(), cmd.signatures};
        if (n > 1) o.record_sig = mutate(o.record_sig, rest + 1, n - 1);
        break;
      }
      default: {  // raw bytes as the record and the command
        try {
          o.record = chain::decode(ByteView(rest, n));
        } catch (const std::exception&) {
          return;
        }
        // The same bytes serve as record and command, while both kinds of signature stay those of
        // the valid offer.
        o.command = Bytes(rest, rest + n);
        break;
      }
    }
    // Only the untouched offer must advance. The other modes may still be accepted, because a
    // mutation can leave the bytes as they were.
    offer(o, mode == 0);
  }

 private:
  void reset() {
    // The store comes first because the standby is built on it. The command source restarts too,
    // so that its commands match the fresh chain.
    store_ = std::make_unique<PermStore>(":memory:");
    standby_ = std::make_unique<StandbyCA>(*store_, standby_signer_, chain::testing::pair_keys().root.fp);
    source_ = chain::testing::CommandSource();
    const DecodedObject ctl1 = chain::testing::genesis_ctl1();
    const GenesisResult g = build_genesis(ctl1, chain::testing::root_sign(ctl1), active_signer_,
                                          chain::testing::RECEIVED,
                                          chain::testing::pair_keys().root.fp);
    standby_->ack(g.record, g.record_sig, ctl1.canonical(), {{"sig", g.ctl1_sig}});
    advances_ = 0;
    prepare_next();
  }

  // The valid offer on top of the current head, kept until the standby takes it, so the
  // generator never runs ahead of the table.
  void prepare_next() {
    const chain::Head head = store_->head();
    const chain::Command command = source_.next(head);
    // The check runs against the standby's own table, and the table it returns is what the new
    // record is built from.
    const chain::CheckResult checked =
        chain::check_command(store_->table(), command, head, chain::testing::RECEIVED);
    if (!checked.accepted()) fail("generator made a refused command:", checked.refusal);
    const DecodedObject record =
        chain::testing::make_record(store_->profile(), head, command, *checked.table);
    next_ = Offer{record, active_signer_.sign(record.canonical()), command.canonical(),
                  command.signatures()};
  }

  // Allows three outcomes: a refusal with the head unmoved, a repeat of the head's record answered
  // with the stored ACK, or an advance by one record.
  void offer(const Offer& o, bool must_advance) {
    const chain::Head before = store_->head();
    std::optional<AckObject> ack;
    try {
      ack = standby_->ack(o.record, o.record_sig, o.command, o.sigs);
    } catch (const StandbyRefusal& e) {
      if (must_advance) fail("valid offer refused:", e.what());
      if (store_->head().seq != before.seq || store_->head().hash != before.hash) {
        fail("a refusal moved the head");
      }
      return;
    } catch (const std::exception& e) {
      fail("unexpected error:", e.what());
    }
    const chain::Head after = store_->head();
    if (after.seq == before.seq) {
      // Success without movement is allowed only for the head's own record. An ACK for an earlier
      // one, which mode 5 can offer, fails here on the hash.
      if (after.hash != before.hash || o.record.hash() != after.hash) fail("ACK without advance");
      if (ack->canonical() != store_->ack(static_cast<std::int64_t>(after.seq))->canonical()) {
        fail("repeated record got another ACK");
      }
      return;
    }
    if (after.seq != before.seq + 1) fail("head moved by more than one record");
    const StoredRecord stored = store_->record(static_cast<std::int64_t>(after.seq));
    if (stored.canonical() != o.record.canonical()) fail("stored another record than offered");
    const DecodedObject profile = store_->profile();
    // A true result means the signature did not verify. The key comes from the stored profile, not
    // from the harness's signer.
    if (chain::verify_with_identity(hex_decode(profile.get("active_record_pub")),
                                        o.record.canonical(), o.record_sig,
                                        profile_key_fp(profile, "active_record_pub"))) {
      fail("stored a record the active key did not sign");
    }
    try {
      verify_ack(profile, o.record, chain::decode(o.command), *ack);
    } catch (const std::exception& e) {
      fail("ACK does not verify:", e.what());
    }
    // Starting over after 300 advances bounds the in-memory chain. Both branches leave a new valid
    // offer, as reset ends in prepare_next.
    if (++advances_ >= 300) {
      reset();
    } else {
      prepare_next();
    }
  }

  SoftwareRecordSigner active_signer_ = chain::testing::signer_of(chain::testing::pair_keys().active);
  SoftwareRecordSigner standby_signer_ = chain::testing::signer_of(chain::testing::pair_keys().standby);
  // Members are destroyed in reverse order, so the standby goes before the store and the signers
  // it was given.
  std::unique_ptr<PermStore> store_;
  std::unique_ptr<StandbyCA> standby_;
  chain::testing::CommandSource source_;
  std::optional<Offer> next_;
  int advances_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the whole process, so the head an input meets depends on
  // the inputs before it.
  static Harness harness;
  harness.run(data, size);
  return 0;
}
