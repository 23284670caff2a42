// Feeds hostile snapshot bundles to the new CA's verification against one fixed, valid
// root-signed prepare (from a small real replacement built once per process).
//
// Input: JSON text of a wire bundle (first byte 0x10 or above), or a structured change of the
// valid bundle (first byte below 0x10): byte 0 picks the part, byte 1 the entry, the rest is
// the raw replacement bytes, so mutations reach the checks behind the wire decoding.
//
// Any error must be a std::exception; a bundle that verifies must be the survivor's chain
// itself (same records, commands, ACKs, manifest and replayed table), since the prepare pins
// it. Anything else aborts.
//
// With CA_FUZZ_SEED_DIR set, start-up also writes the seed corpus (the valid wire bundle and a
// few damaged ones) into that directory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ca_service/base/json_text.h"
#include "ca_service/chain/snapshot/snapshot.h"
#include "support/chain/replacement_world.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "snapshot_bundle_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

fs::path scratch_dir() {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "snapshot_bundle_fuzz_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
  SnapshotBundle bundle;
  testing::Signed prepare;
  std::string state_hash;
};

Fixture build_fixture() {
  const fs::path dir = scratch_dir();
  Fixture f;
  {
    testing::ReplacementWorld world(dir, 7);  // every command kind of the source at least once
    const testing::Replacement r = world.start("r1");
    f.bundle = world.survivor().export_snapshot(r.id);
    f.prepare = r.prepare;
    f.state_hash = world.survivor().state_hash();
  }
  fs::remove_all(dir);
  return f;
}

const Fixture& fixture() {
  static const Fixture f = build_fixture();
  return f;
}

void write_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  const Json valid = encode_bundle(fixture().bundle);
  write_file(dir / "valid", valid.dump());
  Json short_chain = valid;
  for (const char* list : {"records", "commands", "acks"}) short_chain[list].erase(short_chain[list].size() - 1);
  write_file(dir / "short_chain", short_chain.dump());
  Json swapped = valid;
  std::swap(swapped["records"][1], swapped["records"][2]);
  write_file(dir / "swapped_records", swapped.dump());
  Json no_log = valid;
  no_log["control_log"] = Json::array();
  write_file(dir / "no_control_log", no_log.dump());
  Json with_pending = valid;
  with_pending["pending"] = valid["commands"][1];
  with_pending["pending"]["cmd_hash"] = std::string(64, 'a');
  with_pending["pending"]["received_at"] = "2025-01-02T00:00:00Z";
  write_file(dir / "stray_pending", with_pending.dump());
  // Structured: each part replaced by its own valid bytes, so mutation starts from a valid object.
  const SnapshotBundle& b = fixture().bundle;
  const auto structured = [&](std::uint8_t part, std::uint8_t index, const Bytes& bytes) {
    std::string s = {static_cast<char>(part), static_cast<char>(index)};
    s.append(bytes.begin(), bytes.end());
    write_file(dir / ("part" + std::to_string(part) + "_" + std::to_string(index)), s);
  };
  structured(0, 0, b.manifest);
  structured(1, 2, b.records[2].canonical());
  structured(2, 2, b.records[2].sig);
  structured(3, 3, b.commands[3].canonical());
  structured(4, 4, b.acks[4].canonical());
  structured(5, 0, b.control_log.front().canonical);
  structured(6, 0, b.profiles.front().canonical);
  structured(7, 1, {});
}

// The valid bundle with one part replaced by `bytes` (or, for part 7, one record dropped);
// absent when the bytes do not decode as an object.
std::optional<SnapshotBundle> structured_change(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  SnapshotBundle b = fixture().bundle;
  const std::uint8_t part = data[0] % 8;
  const std::size_t i = data[1];
  const Bytes bytes(data + 2, data + size);
  const auto object = [&]() { return chain::decode(bytes); };
  switch (part) {
    case 0: b.manifest = bytes; break;
    case 1: b.records[i % b.records.size()].object = object(); break;
    case 2: b.records[i % b.records.size()].sig = bytes; break;
    case 3: b.commands[i % b.commands.size()].object = object(); break;
    case 4: b.acks[i % b.acks.size()].object = object(); break;
    case 5: b.control_log[i % b.control_log.size()].canonical = bytes; break;
    case 6: b.profiles[i % b.profiles.size()].canonical = bytes; break;
    default: {
      const std::size_t at = i % b.records.size();
      b.records.erase(b.records.begin() + static_cast<std::ptrdiff_t>(at));
      if (!bytes.empty()) b.commands.erase(b.commands.begin() + static_cast<std::ptrdiff_t>(at));
      if (bytes.size() > 1) b.acks.erase(b.acks.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return b;
}

void check_accepted(const SnapshotBundle& got, const VerifiedSnapshot& verified) {
  const SnapshotBundle& want = fixture().bundle;
  if (got.manifest != want.manifest) fail("verified another manifest");
  if (got.records.size() != want.records.size() || got.commands.size() != want.commands.size() ||
      got.acks.size() != want.acks.size()) {
    fail("verified a chain of another length");
  }
  for (std::size_t i = 0; i < want.records.size(); ++i) {
    if (got.records[i].canonical() != want.records[i].canonical()) fail("verified another record");
    if (got.commands[i].canonical() != want.commands[i].canonical()) fail("verified another command");
    if (got.acks[i].canonical() != want.acks[i].canonical()) fail("verified another ACK");
  }
  if (verified.table.state_hash() != fixture().state_hash) fail("replayed another table");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The valid bundle must verify through its wire form, or the deep paths are never reached.
  const Fixture& f = fixture();
  const std::string wire = encode_bundle(f.bundle).dump();
  try {
    const SnapshotBundle decoded = decode_bundle(parse_json(wire));
    check_accepted(decoded, verify_snapshot(decoded, f.prepare.object, f.prepare.sig,
                                            testing::pair_keys().root.fp,
                                            testing::pair_keys().other.pub));
  } catch (const std::exception& e) {
    fail("the valid bundle does not verify:", e.what());
  }
  if (const char* dir = std::getenv("CA_FUZZ_SEED_DIR")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const testing::PairKeys& keys = testing::pair_keys();
  const Fixture& f = fixture();
  try {
    std::optional<SnapshotBundle> bundle;
    if (data[0] < 0x10) {
      bundle = structured_change(data, size);
    } else {
      bundle = decode_bundle(parse_json(std::string_view(reinterpret_cast<const char*>(data), size)));
    }
    if (!bundle) return 0;
    const VerifiedSnapshot verified =
        verify_snapshot(*bundle, f.prepare.object, f.prepare.sig, keys.root.fp, keys.other.pub);
    check_accepted(*bundle, verified);
  } catch (const std::exception&) {
    // ChainError, SnapshotWireError, FormatError and the other documented refusals; any
    // non-std exception escapes and libFuzzer reports it.
  }
  return 0;
}
