// libFuzzer target: the command check on decoded commands. The first input byte chooses the
// intake time and whether a signature is spoiled; the rest is a canonical command, which this
// harness signs with the fixture's keys (found by the fingerprints the command names), so that
// mutated commands get past the signature step and exercise every later rule.
//
// Findings are crashes, unexpected exceptions, and broken invariants: the input table never
// changes; the same command on the same rows inserted in another order gives the same answer
// and state hash; an accepted command leaves a row.cmd at head + 1 and cannot be replayed; the
// copy-on-write table agrees with a table rebuilt from its rows.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/format_error.h"
#include "support/chain/chain_world.h"

namespace pc = ca_service::chain;
namespace ossl = ca_service::ossl;
using ca_service::Bytes;

namespace {

struct Harness {
  pc::testing::World world;
  pc::Table reversed = world.reversed_table();
  std::string hash = world.table.state_hash();
  std::map<std::string, const pc::testing::Key*> by_fp;

  Harness() {
    // Filler rows push the fixture past the size at which a table folds its changes into a
    // shared snapshot, so the checks read the snapshot and its field indexes, and their
    // changes land in the copy's overlay.
    for (int i = 0; i < 64; ++i) {
      const pc::Row filler = pc::Row::make(
          "row.used", {"reuse_nonce", ossl::sha256_hex(ca_service::as_bytes(std::to_string(i)))});
      world.table.put_row(filler);
      reversed.put_row(filler);
    }
    hash = world.table.state_hash();
    for (const pc::testing::Key* k : {&world.root, &world.a, &world.b, &world.c, &world.d,
                                      &world.stranger, &world.dev}) {
      by_fp[k->fp] = k;
    }
    for (const pc::testing::Key& k : pc::testing::spare_keys()) by_fp[k.fp] = &k;
  }

  // A signature by the key named `fp` when the fixture holds it, else by the stranger.
  Bytes sign_as(const std::string& fp, const Bytes& data) const {
    const auto it = by_fp.find(fp);
    const pc::testing::Key& k = it != by_fp.end() ? *it->second : world.stranger;
    return pc::sign_with_key(k.pkey.get(), data);
  }
};

const Harness& harness() {
  static const Harness h;
  return h;
}

constexpr std::array<const char*, 4> TIMES = {"2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z",
                                              "2025-01-01T06:00:00Z", "9999-12-31T23:59:00Z"};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Harness& h = harness();
  const std::uint8_t control = data[0];
  const ca_service::ByteView canonical(data + 1, size - 1);

  std::optional<pc::DecodedObject> obj;
  try {
    obj = pc::decode(canonical);
  } catch (const pc::FormatError&) {
    return 0;
  }
  const std::string& tag = obj->tag();
  if (!pc::SIGNATURE_NAMES.contains(tag)) return 0;

  std::map<std::string, pc::SignatureInput, std::less<>> sigs;
  const Bytes& bytes = obj->canonical();
  if (tag == "permv1") {
    sigs["sig"] = h.sign_as(obj->get("signer_fp"), bytes);
  } else if (tag == "devenroll1") {
    sigs["owner_sig"] = h.sign_as(obj->get("owner_fp"), bytes);
    sigs["device_sig"] = h.sign_as(pc::fingerprint_hex(obj->get("device_pubkey_hex")), bytes);
  } else {
    sigs["sig"] = h.sign_as(pc::fingerprint_hex(obj->get("phone_pubkey_hex")), bytes);
    sigs["phoneinv1_sig"] = h.sign_as(obj->get("inviter_fp"), pc::phoneinv1_bytes(*obj));
  }
  if (control & 0x80) std::get<Bytes>(sigs.begin()->second).back() ^= 1;

  const pc::Command cmd = pc::parse_command(canonical, sigs);
  const std::string received = TIMES[control & 0x03];
  const pc::Head& head = h.world.head;

  const pc::CheckResult one = pc::check_command(h.world.table, cmd, head, received);
  const pc::CheckResult two = pc::check_command(h.reversed, cmd, head, received);
  require(h.world.table.state_hash() == h.hash);
  require(h.reversed.state_hash() == h.hash);
  require(one.accepted() == two.accepted() && one.refusal == two.refusal);
  if (!one.accepted()) return 0;

  const pc::Table& next = *one.table;
  require(next.state_hash() == two.table->state_hash());
  require(pc::Table(next.iter_rows()).state_hash() == next.state_hash());
  require(next.cmd(cmd.cmd_id())->get("seq") == "6");
  require(next.cmd_hash(cmd.cmd_id()) == cmd.hash());
  const pc::CheckResult replay = pc::check_command(next, cmd, pc::Head{6, head.hash}, received);
  require(replay.refusal == "cmd_id_reused");
  return 0;
}
