// Throughput of the permission chain's pure core: decoding a chain record, and the command
// check against tables of growing size. The check works on a copy-on-write copy of the table,
// so its cost should stay nearly flat as the table grows; BM_TableCopy and BM_StateHash show the
// two parts that depend on the table's size.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ca_service/base/bytes.h"
#include "ca_service/base/ossl.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/chain/objects/codec.h"
#include "ca_service/chain/objects/command.h"
#include "ca_service/chain/objects/command_check.h"
#include "ca_service/chain/objects/table.h"

namespace pc = ca_service::chain;
namespace ossl = ca_service::ossl;
using ca_service::Bytes;

namespace {

std::string hex64(std::size_t i, char salt) {
  return ossl::sha256_hex(ca_service::as_bytes(std::string(1, salt) + std::to_string(i)));
}

struct Signer {
  ossl::EvpPkey key;
  std::string pub;
  std::string fp;
};

Signer new_signer() {
  Signer s{ossl::generate_p256(), {}, {}};
  const Bytes raw = ossl::p256_uncompressed_point(s.key.get());
  s.pub = ca_service::hex_encode(raw);
  s.fp = pc::fingerprint_raw(raw);
  return s;
}

// A table of about `rows` rows in realistic proportions: per 10 rows one phone, three members,
// three servers, one device, one trust row and one used nonce; a group per 50 rows.
struct Fixture {
  Signer root = new_signer();
  Signer admin = new_signer();  // super admin of group g0
  pc::Table table;
  pc::Head head{100, std::string(64, 'e')};
  std::vector<std::string> phones;  // enrolled phones that are no super admin

  explicit Fixture(std::size_t rows) {
    std::vector<pc::Row> all;
    const auto add = [&](std::string_view tag, std::vector<std::string> v) {
      all.push_back(pc::Row::make(tag, std::move(v)));
    };
    add("row.root", {root.fp, root.pub});
    add("row.phone", {admin.fp, admin.pub});
    add("row.group", {"g0", "live"});
    add("row.member", {"g0", admin.fp, "super_admin"});
    for (std::size_t i = 0; all.size() < rows; ++i) {
      const std::string group = "g" + std::to_string(i / 5);
      if (i % 5 == 0) add("row.group", {group, "live"});
      const Signer phone = new_signer();
      add("row.phone", {phone.fp, phone.pub});
      phones.push_back(phone.fp);
      for (int m = 0; m < 3; ++m) {
        add("row.member", {"g" + std::to_string((i + m) / 5), m == 0 ? phone.fp : hex64(i * 3 + m, 'm'), "user"});
        add("row.server", {"s" + std::to_string(i * 3 + m), group, "h" + std::to_string(i * 3 + m) + ".example",
                           "0", "live", ""});
      }
      add("row.device", {hex64(i, 'd'), "p256", phone.fp});
      add("row.trust", {"s" + std::to_string(i * 3), hex64(i, 'c'), hex64(i, 't'), "2025-01-01T00:00:00Z",
                        "2025-01-05T00:00:00Z"});
      add("row.used", {"enroll_nonce", hex64(i, 'n')});
    }
    table = pc::Table(all);
  }

  pc::Command command(std::size_t n, const std::string& action, std::vector<std::string> extra,
                      const pc::Head& base) const {
    const Signer& signer = action == "server.add" ? admin : root;
    std::vector<std::string> v = {"dep1", "bench-" + std::to_string(n), signer.fp, action,
                                  std::to_string(base.seq), base.hash, "2025-01-01T00:00:00Z"};
    v.insert(v.end(), extra.begin(), extra.end());
    return pc::make_command("permv1", v, {{"sig", signer.key.get()}});
  }
};

Fixture& fixture(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> cache;
  auto& f = cache[rows];
  if (!f) f = std::make_unique<Fixture>(rows);
  return *f;
}

void BM_DecodeRevalidatePermrec1(benchmark::State& state) {
  const std::vector<std::string> values = {
      "dep1", "1", "1", "4711", hex64(1, 'p'), "cmd-4711", "permv1", hex64(2, 'c'), hex64(3, 's'),
      "2025-01-01T00:00:00Z", "ca-active", hex64(4, 'r')};
  const Bytes bytes = pc::encode("permrec1", values);
  for (auto _ : state) {
    const pc::DecodedObject obj = pc::decode(bytes);
    obj.revalidate();
    benchmark::DoNotOptimize(obj.values().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRevalidatePermrec1);

// One command checked again and again against the same table (the table is never adopted).
void check_loop(benchmark::State& state, const std::string& action, std::vector<std::string> extra) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  const pc::Command cmd = f.command(0, action, std::move(extra), f.head);
  for (auto _ : state) {
    pc::CheckResult r = pc::check_command(f.table, cmd, f.head, "2025-01-02T00:00:00Z");
    if (!r.accepted()) state.SkipWithError(("refused: " + r.refusal).c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(f.table.size());
}

// Lookups only: the root sets a member's role.
void BM_CheckMemberSetRole(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  check_loop(state, "member.set_role", {"g0", f.phones.back(), "admin"});
}
// Scans every server for the hostname: the costliest common command.
void BM_CheckServerAdd(benchmark::State& state) {
  check_loop(state, "server.add", {"g0", "s-new", "new.example", "", "", "", "", ""});
}
BENCHMARK(BM_CheckMemberSetRole)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CheckServerAdd)->Arg(100)->Arg(1000)->Arg(10000);

// The steady state of an active CA: check, adopt the new table, compute its state hash.
void BM_CheckAdoptAndHash(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t BATCH = 512;
  std::vector<pc::Command> cmds;
  pc::Head head = f.head;
  for (std::size_t i = 0; i < BATCH; ++i) {
    cmds.push_back(f.command(i, "member.set_role",
                             {"g0", f.phones[i % f.phones.size()], i % 2 ? "user" : "admin"}, head));
    head = pc::Head{head.seq + 1, hex64(head.seq + 1, 'h')};
  }
  pc::Table table = f.table;
  head = f.head;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == BATCH) {
      state.PauseTiming();
      table = f.table;
      head = f.head;
      next = 0;
      state.ResumeTiming();
    }
    pc::CheckResult r = pc::check_command(table, cmds[next++], head, "2025-01-02T00:00:00Z");
    if (!r.accepted()) {
      state.SkipWithError(("refused: " + r.refusal).c_str());
      break;
    }
    table = std::move(*r.table);
    benchmark::DoNotOptimize(table.state_hash());
    head = pc::Head{head.seq + 1, hex64(head.seq + 1, 'h')};
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAdoptAndHash)->Arg(100)->Arg(1000)->Arg(10000);

void BM_TableCopy(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pc::Table copy = f.table.copy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TableCopy)->Arg(100)->Arg(1000)->Arg(10000);

void BM_StateHash(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.table.state_hash());
}
BENCHMARK(BM_StateHash)->Arg(100)->Arg(1000)->Arg(10000);

// For scale: the signature check that every command pays once.
void BM_VerifyP256(benchmark::State& state) {
  const Signer s = new_signer();
  const Bytes data = ca_service::to_bytes("permv1|4:dep1");
  const Bytes sig = pc::sign_with_key(s.key.get(), data);
  const Bytes raw = ca_service::hex_decode(s.pub);
  for (auto _ : state) benchmark::DoNotOptimize(pc::verify_p256(raw, data, sig));
}
BENCHMARK(BM_VerifyP256);

}  // namespace

BENCHMARK_MAIN();
