/*
 * Builds keys and a filled permission table, and makes signed commands to check against it. Seven
 * keys are derived from fixed seeds once per process, and each World refers to them while holding
 * its own table, head and command counter. The command helpers first put the values together from
 * that state and then sign them, with the signer open to choice so that mismatched signatures can
 * be made too. check() tests a command against the World without changing it.
 */
#include "chain_world.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <stdexcept>

#include "ca_service/chain/objects/chain_crypto.h"

namespace ca_service::chain::testing {
namespace {

// Takes over the key: release() hands the pointer to the shared_ptr, which frees it with
// EVP_PKEY_free when the last copy of the Key goes. The public part must be read before that,
// while `key` still holds the pointer. The hex text and the fingerprint come from the same raw
// bytes.
Key from(ossl::EvpPkey key) {
  auto [type, raw] = private_key_public(key.get());
  Key k{type, std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), hex_encode(raw), fingerprint_raw(raw)};
  return k;
}

// The World constructor picks these by position, so the order of the seeds must match its indexes.
// The vector never changes after it is built, which keeps the references in each World valid.
const std::vector<Key>& keys() {
  static const std::vector<Key> k = [] {
    std::vector<Key> out;
    for (const char* seed : {"root", "a", "b", "c", "d", "stranger", "dev"}) {
      out.push_back(p256_key_from_seed(seed));
    }
    return out;
  }();
  return k;
}

// Reads only the keys of `w`, so it can run before the table exists. The rows refer to each other
// by fingerprint or name; a changed group or server must be changed in its member, trust and
// revoked rows as well. The "old-cmd" row has sequence number 4, just below the World's head at 5.
std::vector<Row> world_rows(const World& w) {
  const auto row = [](std::string_view tag, std::vector<std::string> v) { return Row::make(tag, std::move(v)); };
  return {
      row("row.root", {w.root.fp, w.root.pub}),
      row("row.cmd", {"genesis", std::string(64, '0'), "1"}),
      row("row.phone", {w.a.fp, w.a.pub}),
      row("row.phone", {w.b.fp, w.b.pub}),
      row("row.phone", {w.c.fp, w.c.pub}),
      row("row.phone", {w.d.fp, w.d.pub}),
      row("row.group", {"g1", "live"}),
      row("row.group", {"g2", "live"}),
      row("row.group", {"gt", "tomb"}),
      row("row.member", {"g1", w.a.fp, "super_admin"}),
      row("row.member", {"g1", w.b.fp, "admin"}),
      row("row.member", {"g1", w.c.fp, "user"}),
      row("row.member", {"g2", w.a.fp, "super_admin"}),
      row("row.server", {"s1", "g1", "h1.example", "1", "live", ""}),
      row("row.server", {"s2", "g1", "old.example", "0", "tomb", "2025-01-01T00:05:00Z"}),
      row("row.server", {"s3", "g2", "h3.example", "0", "live", ""}),
      row("row.trust", {"s1", CA_X, T1, "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"}),
      row("row.revoked", {"s1", CA_Y, "2025-01-01T12:00:00Z"}),
      row("row.device", {w.dev.fp, "p256", w.a.fp}),
      row("row.transition", {"2025-01-01T06:00:00Z", std::string(64, '7')}),
      row("row.used", {"reuse_nonce", N_USED}),
      row("row.used", {"invite_id", I_USED}),
      row("row.used", {"enroll_nonce", E_USED}),
      row("row.cmd", {"old-cmd", std::string(64, '8'), "4"}),
  };
}

}  // namespace

Key p256_key() { return from(ossl::generate_p256()); }
Key ed25519_key() { return from(ossl::generate_ed25519()); }

Key p256_key_from_seed(std::string_view seed) {
  // The scalar is SHA-256 of the seed; below the group order for every seed used here.
  const Bytes scalar = ossl::sha256(as_bytes(seed));
  // The smart pointers free the OpenSSL objects on each way out, including the throws below.
  const ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const ossl::Bignum priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  const ossl::EcPoint pub(EC_POINT_new(group.get()));
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
  Bytes point(65);
  // The null tests stand first, so the calls after them run only with valid objects. With no
  // second point given, EC_POINT_mul multiplies the curve's generator by the scalar, which is the
  // public key. EC_POINT_point2oct returns the length it wrote, hence the comparison with 65.
  if (!group || !priv || !pub ||
      EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), nullptr) != 65) {
    throw std::runtime_error("cannot derive a P-256 key");
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                     OSSL_PARAM_BLD_free);
  // The builder refers to the values pushed here until OSSL_PARAM_BLD_to_param copies them, so
  // `priv` and `point` must live at least until then.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  // The public point goes in beside the scalar, so the key holds both halves when from() asks for
  // the public one.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  const ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Filled by EVP_PKEY_fromdata on success; the EvpPkey in the return statement then owns it.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    throw std::runtime_error("cannot build a P-256 key");
  }
  return from(ossl::EvpPkey(key));
}

Key ed25519_key_from_seed(std::string_view seed) {
  // An Ed25519 private key is any 32 bytes, which is just what SHA-256 gives. No range limit
  // applies, unlike the P-256 scalar.
  const Bytes raw = ossl::sha256(as_bytes(seed));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) throw std::runtime_error("cannot build an Ed25519 key");
  return from(ossl::EvpPkey(key));
}

const std::vector<Key>& spare_keys() {
  static const std::vector<Key> keys = {p256_key_from_seed("spare0"), p256_key_from_seed("spare1"),
                                        p256_key_from_seed("spare2"), ed25519_key_from_seed("spare-ed")};
  return keys;
}

// The indexes follow the seed order in keys(). The table is filled in the body because its rows
// need the key references, which are bound by then.
World::World()
    : root(keys()[0]), a(keys()[1]), b(keys()[2]), c(keys()[3]), d(keys()[4]),
      stranger(keys()[5]), dev(keys()[6]) {
  table = Table(world_rows(*this));
}

Table World::reversed_table() const {
  std::vector<Row> rows = world_rows(*this);
  std::reverse(rows.begin(), rows.end());
  return Table(rows);
}

// Names `named` as the signer but signs nothing, so a caller can alter the values or sign them
// with another key. The counter goes up first: a fresh World gives "cmd-1" with base sequence "5"
// and the hash of its head, followed by `extra`.
std::vector<std::string> World::perm_values(const Key& named, const std::string& action,
                                            std::vector<std::string> extra) {
  std::vector<std::string> v = {"dep1", "cmd-" + std::to_string(++serial), named.fp, action,
                                std::to_string(head.seq), head.hash, "2025-01-01T00:00:00Z"};
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// Leaves the counter alone, so the same values, command id included, can be signed again by
// another key.
Command World::sign_perm(const Key& signer, const std::vector<std::string>& values) const {
  return make_command("permv1", values, {{"sig", signer.pkey.get()}});
}

Command World::perm(const Key& signer, const std::string& action, std::vector<std::string> extra) {
  return sign_perm(signer, perm_values(signer, action, std::move(extra)));
}

// `device_signer` replaces only the key behind device_sig. The values still name `device`, so
// another key there gives a signature that does not match the device's public key. `nonce` is used
// as given, which lets a caller repeat one that the table lists as used.
Command World::devenroll(const Key& owner, const Key& device, const std::string& nonce,
                         const Key* device_signer) {
  const std::vector<std::string> v = {"dep1", "cmd-" + std::to_string(++serial), owner.fp, device.type,
                                      device.pub, nonce, std::to_string(head.seq), head.hash,
                                      "2025-01-01T00:00:00Z"};
  return make_command("devenroll1", v,
                      {{"owner_sig", owner.pkey.get()},
                       {"device_sig", (device_signer ? *device_signer : device).pkey.get()}});
}

// `phone_signer` replaces only the key behind the command's own signature; the invitation is
// always signed by `inviter`. Role, dates and invitation id go in unchecked, so expired or already
// used invitations can be made as well.
Command World::phonenroll(const Key& inviter, const Key& phone, const std::string& group,
                          const std::string& role, const std::string& issued,
                          const std::string& expires, const std::string& invite_id,
                          const Key* phone_signer) {
  const std::vector<std::string> v = {"dep1", "cmd-" + std::to_string(++serial), invite_id, inviter.fp,
                                      group, role, issued, expires, phone.pub,
                                      std::to_string(head.seq), head.hash, "2025-01-01T00:00:00Z"};
  return make_command("phonenroll1", v,
                      {{"sig", (phone_signer ? *phone_signer : phone).pkey.get()},
                       {"phoneinv1_sig", inviter.pkey.get()}});
}

// Uses the table, head and receipt time as they are now, so a caller can change them first. An
// accepted command's new table is only in the result: the World stays as it was, and the next
// check starts from the same rows.
CheckResult World::check(const Command& cmd) const {
  return check_command(table, cmd, head, received);
}

}  // namespace ca_service::chain::testing
