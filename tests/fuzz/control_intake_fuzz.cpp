// Feeds mutated control objects and permission commands to the control channel and the command
// intake of CAs in every state a control object can meet: a standby, a READY active CA, a
// surviving CA with a replacement begun or prepared, a new CA with an empty store (whose
// prepare fetches a real snapshot from a survivor), an uninitialised pair receiving its genesis,
// and the command intake of a READY active CA with a live standby.
//
// Input: byte 0 picks the target (below), the rest is the canonical bytes (text, never 0xFF),
// then any number of signatures, each 0xFF <name> 0xFE <length byte> <signature bytes>. A name
// that starts with '@' is an attachment instead: 0xFF @<name> 0xFE <2-byte big-endian length>
// <canonical> <length byte> <sig>. Lengths past the end of the input are cut short.
//
// After every answer that is not "stored" (rejected, not_accepting, Refused, NotAccepting) the
// targeted stores must be exactly as before: state row, head, control log, nonces, inflight and
// pending. A rejection must carry a ctlr1 signed by the CA and may answer only an object the
// root signed; not_accepting carries nothing. Stores that took an input are restored from
// their templates before the next one. Anything else, and any exception out of an operation
// documented not to throw, aborts.
//
// With CA_FUZZ_SEED_DIR set, start-up also writes valid inputs of every kind there.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ca_service/base/ossl.h"
#include "ca_service/chain/control/control_intake.h"
#include "ca_service/chain/intake/perm_intake.h"
#include "ca_service/chain/store/perm_store.h"
#include "ca_service/chain/query/query.h"
#include "ca_service/chain/snapshot/snapshot_responder.h"
#include "ca_service/chain/standby/standby_ca.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "support/chain/chain_pair.h"
#include "support/chain/control_root.h"

namespace {

using namespace ca_service;
using namespace ca_service::chain;
using chain::DecodedObject;
using testing::pair_keys;
namespace fs = std::filesystem;

enum Target : std::uint8_t {
  STANDBY = 0,     // activate
  READY = 1,       // replace.begin
  BEGUN = 2,       // replace.prepare, replace.abort
  PREPARED = 3,    // replace.commit with the new CA's ready, replace.abort
  NEW_CA = 4,      // the new CA's replace.prepare (snapshot fetch from a prepared survivor)
  UNBORN = 5,      // genesis on an empty store with an empty standby
  SUBMIT = 6,      // PermIntake::submit on a READY active CA with its standby
  TARGETS = 7,
};

constexpr const char* RID = "r1";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "control_intake_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string fixed_nonce(std::string_view purpose) { return ossl::sha256_hex(as_bytes(purpose)); }

// Under CA_FUZZ_SCRATCH when set (libFuzzer ends the process without running destructors, so
// the runner removes that directory), else a memory file system or the temporary directory.
fs::path scratch_dir() {
  const char* chosen = std::getenv("CA_FUZZ_SCRATCH");
  const fs::path base = chosen ? fs::path(chosen)
                        : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "control_intake_fuzz_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Copies a store file and its write-ahead log; the source is open but idle.
void copy_store(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal"}) {
    const fs::path src = from.string() + suffix;
    const fs::path dst = to.string() + suffix;
    fs::remove(dst);
    if (fs::exists(src)) fs::copy_file(src, dst);
  }
  fs::remove(to.string() + "-shm");
}

// Everything about a store a refused input must leave alone.
std::string fingerprint(PermStore& store) {
  std::string out;
  const auto part = [&](const std::function<std::string()>& read) {
    try {
      out += read() + '|';
    } catch (const std::exception& e) {  // an empty store has no head, profile or log yet
      out += std::string("error ") + e.what() + '|';
    }
  };
  part([&] {
    const std::optional<StoreState> s = store.state();
    if (!s) return std::string("no state");
    return s->deployment_id + ' ' + s->ca_id + ' ' + s->ca_record_fp + ' ' + s->pair_generation +
           ' ' + s->epoch + ' ' + std::to_string(s->head_seq) + ' ' + s->head_hash + ' ' +
           s->state_hash + ' ' + s->ca_state + ' ' + (s->restart_lock ? "L" : "-") +
           (s->genesis_done ? "G" : "-") + ' ' + s->profile_hash;
  });
  part([&] {
    const chain::Head head = store.head();
    return std::to_string(head.seq) + ' ' + head.hash;
  });
  part([&] { return store.control_log_hash(); });
  part([&] { return std::to_string(store.entries().size()); });
  part([&] { return store.inflight() ? std::string("inflight") : std::string(); });
  part([&] {
    const auto pending = store.pending();
    return pending ? "pending " + pending->cmd_hash : std::string();
  });
  part([&] { return store.latest_replacement_id().value_or(""); });
  return out;
}

struct Input {
  Bytes canonical;
  Signatures sigs;
  ControlAttachments attachments;
};

// Reads `n` bytes (fewer at the end of the input).
Bytes take(const std::uint8_t* data, std::size_t size, std::size_t& i, std::size_t n) {
  const std::size_t end = std::min(size, i + n);
  Bytes out(data + i, data + end);
  i = end;
  return out;
}

Input split(const std::uint8_t* data, std::size_t size) {
  Input in;
  std::size_t i = 0;
  while (i < size && data[i] != 0xFF) in.canonical.push_back(data[i++]);
  while (i < size) {  // at a 0xFF
    ++i;
    std::string name;
    while (i < size && data[i] != 0xFE && data[i] != 0xFF) name.push_back(static_cast<char>(data[i++]));
    if (i >= size || data[i] != 0xFE) continue;
    ++i;
    if (!name.empty() && name[0] == '@') {
      ControlAttachment a;
      std::size_t n = i + 1 < size ? (std::size_t{data[i]} << 8) | data[i + 1] : 0;
      i = std::min(size, i + 2);
      a.canonical = take(data, size, i, n);
      n = i < size ? data[i++] : 0;
      a.sig = take(data, size, i, n);
      in.attachments[name.substr(1)] = std::move(a);
    } else {
      const std::size_t n = i < size ? data[i++] : 0;
      in.sigs[name] = take(data, size, i, n);
    }
    while (i < size && data[i] != 0xFF) ++i;
  }
  return in;
}

std::string join(Target target, const Bytes& canonical, const Signatures& sigs,
                 const ControlAttachments& attachments = {}) {
  std::string s(1, static_cast<char>(target));
  s.append(canonical.begin(), canonical.end());
  for (const auto& [name, sig] : sigs) {
    if (sig.size() > 0xFF) fail("signature too long for the framing");
    s += '\xFF' + name + '\xFE' + static_cast<char>(sig.size());
    s.append(sig.begin(), sig.end());
  }
  for (const auto& [name, a] : attachments) {
    if (a.canonical.size() > 0xFFFF || a.sig.size() > 0xFF) fail("attachment too long for the framing");
    s += "\xFF@" + name + '\xFE' + static_cast<char>(a.canonical.size() >> 8) +
         static_cast<char>(a.canonical.size() & 0xFF);
    s.append(a.canonical.begin(), a.canonical.end());
    s += static_cast<char>(a.sig.size());
    s.append(a.sig.begin(), a.sig.end());
  }
  return s;
}

// A store opened on a private copy of a template file.
class Slot {
 public:
  Slot(fs::path template_path, fs::path work) : template_(std::move(template_path)), work_(std::move(work)) {}
  PermStore& open() {
    store_.reset();
    copy_store(template_, work_);
    store_ = std::make_unique<PermStore>(work_);
    return *store_;
  }
  PermStore& store() { return *store_; }

 private:
  fs::path template_;
  fs::path work_;
  std::unique_ptr<PermStore> store_;
};

const SoftwareRecordSigner& signer(const testing::Key& key) {
  static std::map<std::string, std::unique_ptr<SoftwareRecordSigner>> signers;
  auto& s = signers[key.fp];
  if (!s) s = std::make_unique<SoftwareRecordSigner>(testing::signer_of(key));
  return *s;
}

class Harness {
 public:
  Harness() : dir_(scratch_dir()) { build_templates(); }
  ~Harness() {
    for (auto& t : targets_) t.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Valid inputs, and whether each must be taken ("stored", a receipt or pending): 1 taken,
  // 0 refused, -1 either.
  const std::vector<std::pair<std::string, int>>& seeds() const { return seeds_; }

  // Runs every seed on fresh stores and aborts unless each is taken or refused as expected, so
  // mutations are known to start from the deep paths.
  void check_seeds() {
    for (const auto& [seed, expected] : seeds_) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(seed.data());
      instance(static_cast<Target>(bytes[0] % TARGETS), /*rebuild=*/true);
      const bool took = run(bytes, seed.size());
      if (expected >= 0 && took != (expected == 1)) {
        fail(expected == 1 ? "a valid seed was refused, target" : "a seed was taken, target",
             std::to_string(bytes[0]) + ": " + last_answer_);
      }
    }
  }

  // Returns whether the input was taken.
  bool run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return false;
    const Target target = static_cast<Target>(data[0] % TARGETS);
    Instance& t = instance(target);
    const Input in = split(data + 1, size - 1);
    std::vector<std::string> before;
    for (PermStore* s : t.stores) before.push_back(fingerprint(*s));

    bool took = false;
    if (target == SUBMIT) {
      IntakeResult result = NotAccepting{};
      try {
        result = t.intake->submit(in.canonical, in.sigs);
      } catch (const std::exception& e) {
        fail("submit threw:", e.what());
      }
      took = std::holds_alternative<StoredReceipt>(result) || std::holds_alternative<Pending>(result);
      last_answer_ = took ? "taken" : "not_accepting";
      if (const auto* refused = std::get_if<Refused>(&result)) {
        last_answer_ = "refused " + refused->code;
        if (!signed_by(pair_keys().active, refused->canonical(), refused->sig)) {
          fail("a refusal the CA did not sign");
        }
      }
    } else {
      const ControlResult result = t.node->control.handle(in.canonical, in.sigs, in.attachments);
      took = result.status() == ControlResult::STORED;
      last_answer_ = result.status();
      if (result.object() && result.object()->tag() == "ctlr1") last_answer_ += " " + result.object()->get("code");
      if (result.status() == ControlResult::NOT_ACCEPTING && (result.object() || result.sig())) {
        fail("not_accepting carries an object");
      }
      if (result.status() == ControlResult::REJECTED) {
        if (!result.object() || !result.sig()) fail("a rejection without its signed reply");
        if (result.object()->tag() != "ctlr1") fail("a rejection that is no ctlr1");
        if (!signed_by(*t.key, result.object()->canonical(), *result.sig())) {
          fail("a rejection the CA did not sign");
        }
        const auto root_sig = in.sigs.find("sig");
        if (root_sig == in.sigs.end() || !signed_by(pair_keys().root, in.canonical, root_sig->second)) {
          fail("a signed rejection of an object the root did not sign");
        }
      }
    }
    if (took) {
      instance(target, /*rebuild=*/true);
      return true;
    }
    for (std::size_t i = 0; i < t.stores.size(); ++i) {
      const std::string after = fingerprint(*t.stores[i]);
      if (after != before[i]) fail("a refused input changed a store:", before[i] + " -> " + after);
    }
    return false;
  }

 private:
  struct Instance {
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<PermStore*> stores;  // what a refusal must leave alone
    const testing::Key* key = nullptr;
    std::unique_ptr<SnapshotResponder> responder;
    std::unique_ptr<LocalSnapshotPort> port;
    std::unique_ptr<StandbyCA> standby;
    std::unique_ptr<testing::ControlNode> node;
    IntakeLock lock;
    std::unique_ptr<PermIntake> intake;
  };

  static bool signed_by(const testing::Key& key, ByteView data, ByteView sig) {
    return chain::verify_p256(hex_decode(key.pub), data, sig);
  }

  // The working copy of `target`, rebuilt from its templates when asked or first needed.
  Instance& instance(Target target, bool rebuild = false) {
    std::unique_ptr<Instance>& t = targets_[target];
    if (t && !rebuild) return *t;
    t.reset();
    t = std::make_unique<Instance>();
    const auto slot = [&](const char* name) -> PermStore& {
      const std::string work = "work-" + std::to_string(target) + "-" +
                               std::to_string(t->slots.size()) + "-" + name + ".db";
      t->slots.push_back(std::make_unique<Slot>(dir_ / (std::string(name) + ".db"), dir_ / work));
      PermStore& store = t->slots.back()->open();
      t->stores.push_back(&store);
      return store;
    };
    const PairKeys& k = pair_keys();
    switch (target) {
      case STANDBY:
        t->key = &k.standby;
        t->node = std::make_unique<testing::ControlNode>(slot("standby"), signer(k.standby));
        break;
      case READY:
      case BEGUN:
      case PREPARED:
        t->key = &k.active;
        t->node = std::make_unique<testing::ControlNode>(
            slot(target == READY ? "ready" : target == BEGUN ? "begun" : "prepared"), signer(k.active));
        break;
      case NEW_CA: {
        PermStore& survivor = slot("prepared");
        t->responder = std::make_unique<SnapshotResponder>(survivor);
        t->port = std::make_unique<LocalSnapshotPort>(*t->responder);
        t->key = &k.other;
        t->node = std::make_unique<testing::ControlNode>(slot("empty"), signer(k.other), t->port.get());
        break;
      }
      case UNBORN: {
        PermStore& standby = slot("empty");
        t->standby = std::make_unique<StandbyCA>(standby, signer(k.standby), k.root.fp);
        t->key = &k.active;
        t->node = std::make_unique<testing::ControlNode>(slot("empty"), signer(k.active));
        t->node->peer.connect(t->standby.get());
        break;
      }
      default: {
        PermStore& active = slot("ready");
        t->standby = std::make_unique<StandbyCA>(slot("standby"), signer(k.standby), k.root.fp);
        t->key = &k.active;
        t->intake = std::make_unique<PermIntake>(
            active, signer(k.active), *t->standby, [] { return std::string(testing::RECEIVED); },
            [] { return 1000.0; }, t->lock, 1);
      }
    }
    if (t->node) {
      t->node->floor_nonces->add(fixed_nonce("activate"));
      t->node->begin_nonces->add(fixed_nonce("begin"));
      t->node->prepare_nonces->add(fixed_nonce("prepare"));
    }
    return *t;
  }

  using PairKeys = testing::PairKeys;

  // Templates: empty.db, standby.db and ready.db (a pair after genesis and three commands),
  // begun.db (ready after replace.begin) and prepared.db (after replace.prepare). The seeds are
  // the valid objects that made them, plus the ones that would take the next step.
  void build_templates() {
    const PairKeys& k = pair_keys();
    const fs::path build = dir_ / "build";
    fs::create_directories(build);
    { PermStore empty(dir_ / "empty.db"); }

    testing::ChainPair pair(build);
    seeds_.emplace_back(join(UNBORN, testing::genesis_ctl1().canonical(),
                             {{"sig", testing::root_sign(testing::genesis_ctl1())}}),
                        1);
    pair.genesis();
    testing::CommandSource source;
    for (int i = 0; i < 3; ++i) pair.commit(source.next(pair.active().head()));
    // Commands the READY active CA would take next: one of each kind the source makes.
    {
      testing::CommandSource next = source;
      for (int i = 0; i < 6; ++i) {
        const chain::Command cmd = next.next(pair.active().head());
        // Only the first extends the head the stored chain has; the rest start mutations.
        seeds_.emplace_back(join(SUBMIT, cmd.canonical(), cmd.signatures()), i == 0 ? 1 : -1);
      }
    }
    copy_store(build / "standby.db", dir_ / "standby.db");
    copy_store(build / "active.db", dir_ / "ready.db");

    const DecodedObject activate =
        testing::make_ctl1("activate", testing::activate_fields(pair.standby_store(), fixed_nonce("activate")));
    seeds_.emplace_back(join(STANDBY, activate.canonical(), testing::root_sigs(activate)), 1);

    testing::ControlNode s(pair.active(), signer(k.active));
    s.begin_nonces->add(fixed_nonce("begin"));
    s.prepare_nonces->add(fixed_nonce("prepare"));
    const DecodedObject begin =
        testing::make_ctl1("replace.begin", testing::begin_fields(s.store, RID, fixed_nonce("begin")));
    seeds_.emplace_back(join(READY, begin.canonical(), testing::root_sigs(begin)), 1);
    seeds_.emplace_back(join(READY, activate.canonical(), testing::root_sigs(activate)), 0);
    expect_stored(s.send(begin), "begin");
    copy_store(build / "active.db", dir_ / "begun.db");

    const DecodedObject prepare = testing::make_ctl1(
        "replace.prepare",
        testing::prepare_fields(s.store, RID, fixed_nonce("prepare"), k.other, "ca-new"));
    const DecodedObject abort = testing::make_ctl1("replace.abort", testing::abort_fields(s.store, RID));
    seeds_.emplace_back(join(BEGUN, prepare.canonical(), testing::root_sigs(prepare)), 1);
    seeds_.emplace_back(join(BEGUN, abort.canonical(), testing::root_sigs(abort)), 1);
    expect_stored(s.send(prepare), "prepare");
    copy_store(build / "active.db", dir_ / "prepared.db");

    // The new CA answers the prepare with its ready, which the survivor's commit needs.
    SnapshotResponder responder(pair.active());
    LocalSnapshotPort port(responder);
    PermStore fresh(build / "new.db");
    testing::ControlNode n(fresh, signer(k.other), &port);
    seeds_.emplace_back(join(NEW_CA, prepare.canonical(), testing::root_sigs(prepare)), 1);
    const ControlResult ready = n.send(prepare);
    expect_stored(ready, "new CA prepare");
    const DecodedObject commit = testing::make_ctl1(
        "replace.commit", testing::commit_fields(s.store, RID, ready.object()->hash()));
    seeds_.emplace_back(join(PREPARED, commit.canonical(), testing::root_sigs(commit),
                             {{"ready", {ready.object()->canonical(), *ready.sig()}}}),
                        1);
    seeds_.emplace_back(join(PREPARED, abort.canonical(), testing::root_sigs(abort)), 1);
    seeds_.emplace_back(join(PREPARED, prepare.canonical(), testing::root_sigs(prepare)), 1);
  }

  static void expect_stored(const ControlResult& result, const char* step) {
    if (result.status() != ControlResult::STORED) fail("template step not stored:", step);
  }

  fs::path dir_;
  std::vector<std::pair<std::string, int>> seeds_;
  std::string last_answer_;  // for the seed check's message
  std::unique_ptr<Instance> targets_[TARGETS];
};

Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Harness& h = harness();
  h.check_seeds();
  if (const char* dir = std::getenv("CA_FUZZ_SEED_DIR")) {
    fs::create_directories(dir);
    int n = 0;
    for (const auto& [seed, expected] : h.seeds()) {
      std::ofstream out(fs::path(dir) / ("seed" + std::to_string(n++)), std::ios::binary);
      out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness().run(data, size);
  return 0;
}
