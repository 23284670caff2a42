// Writes the seed corpora and the dictionary of the permission-chain fuzz targets:
//   permchain_fuzz_seeds <dir>  ->  <dir>/decode/*, <dir>/check/*, <dir>/permchain.dict
// The check seeds are valid commands against the fuzz fixture (one per action and command
// tag), so mutations start from inputs that reach the deep rules.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "support/chain/chain_world.h"
#include "support/chain/samples.h"
#include "ca_service/chain/objects/codec.h"

namespace pc = ca_service::chain;
namespace fs = std::filesystem;
using pc::testing::CA_X;
using pc::testing::CA_Y;
using pc::testing::T1;

namespace {

// Binary mode keeps the bytes exact, since a canonical encoding changed by one byte would be
// another input. A file of the same name is overwritten.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: permchain_fuzz_seeds <dir>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  // An output stream does not create directories, so both must exist before the first write.
  // Existing ones are accepted, so the tool can run again over the same tree.
  fs::create_directories(dir / "decode");
  fs::create_directories(dir / "check");

  pc::testing::World w;
  const auto& spare = pc::testing::spare_keys();
  const std::string day1 = "2025-01-01T00:00:00Z";
  const std::string day8 = "2025-01-08T00:00:00Z";
  const std::string nonce(64, '9');
  // The position in this list becomes the file name: 20 commands give cmd0 to cmd19, so an entry
  // inserted in the middle renumbers the seeds after it.
  const std::vector<pc::Command> commands = {
      w.perm(w.root, "group.create", {"g9", w.d.fp}),
      w.perm(w.root, "group.delete", {"gt"}),
      w.perm(w.root, "group.set_super_admin", {"g1", w.d.fp}),
      w.perm(w.b, "member.set_role", {"g1", w.d.fp, "user"}),
      w.perm(w.a, "member.remove", {"g1", w.c.fp}),
      w.perm(w.a, "server.add", {"g1", "s9", "new.example", "", "", "", "", ""}),
      w.perm(w.root, "server.add", {"g1", "s9", "old.example", "s2", "old.example", day1, "off", nonce}),
      w.perm(w.a, "server.move", {"s1", "g1", "g2"}),
      w.perm(w.a, "server.set_bound", {"s1", "1"}),
      w.perm(w.root, "server.decommission", {"s1"}),
      w.perm(w.root, "server.trust_attest", {"s1", CA_X, CA_X, "2025-01-01T12:00:00Z", day8, "1"}),
      w.perm(w.root, "server.trust_revoke", {"s1", CA_X, T1, "1"}),
      w.perm(w.root, "chain.transition_done", {day1, "2025-01-03T00:00:00Z", CA_X, CA_Y}),
      w.perm(w.root, "device.set_owner", {w.dev.fp, w.d.fp}),
      w.perm(w.root, "phone.import", {spare[0].pub}),
      w.perm(w.root, "phone.remove", {w.c.fp}),
      w.devenroll(w.b, spare[1], nonce),
      w.devenroll(w.c, spare[3], nonce),
      w.phonenroll(w.b, spare[2], "g1", "user", day1, day8, nonce),
      w.phonenroll(w.root, spare[0], "g2", "admin", day1, day8, nonce),
  };
  int n = 0;
  for (const pc::Command& cmd : commands) {
    const std::string bytes = ca_service::to_string(cmd.canonical());
    write(dir / "decode" / ("cmd" + std::to_string(n)), bytes);
    // The check target reads its first byte as control bits. Zero selects entry 0 of its intake
    // times and leaves the signatures unspoiled; the decode target takes the canonical bytes
    // alone.
    write(dir / "check" / ("cmd" + std::to_string(n)), std::string(1, '\0') + bytes);
    ++n;
  }
  for (const auto& [tag, kind] : pc::testing::all_tag_kinds()) {
    for (const bool minimal : {false, true}) {
      const auto values = pc::testing::sample_values(tag, kind, minimal);
      // The counter runs on from the commands, so the first kind gives obj20 with minimal false
      // and obj21 with minimal true.
      write(dir / "decode" / ("obj" + std::to_string(n++)), pc::encode_str(tag, values));
    }
  }

  std::set<std::string> words = {"g1", "g2", "gt", "s1", "s2", "s3", "h1.example", "old.example",
                                 "2025-01-01T00:00:00Z", "2025-01-01T06:00:00Z", "2025-01-02T00:00:00Z",
                                 "old-cmd", CA_X, CA_Y, T1, pc::testing::N_USED, pc::testing::I_USED,
                                 pc::testing::E_USED, pc::testing::HEAD_HASH, "|64:", "|0:", "|20:", "|130:"};
  // The check target finds its signing key by the fingerprint in the command, so splicing one of
  // these in gets a signature by that key instead of the stranger's.
  for (const pc::testing::Key* k : {&w.root, &w.a, &w.b, &w.c, &w.d, &w.stranger, &w.dev}) {
    words.insert(k->fp);
  }
  for (const pc::testing::Key& k : spare) {
    words.insert(k.fp);
    // Enrollment commands carry a public key from which the check target derives the signer's
    // fingerprint, so spare keys are useful in both forms.
    words.insert(k.pub);
  }
  for (const auto& [action, fields] : pc::PERMV1_ACTIONS) words.insert(std::string(action));
  std::ofstream dict(dir / "permchain.dict");
  // Words are written between the quotes unescaped, so a word added above must contain no quote or
  // backslash.
  for (const std::string& word : words) dict << '"' << word << "\"\n";
  std::cout << "wrote " << n << " seeds and " << words.size() << " dictionary words to " << dir << "\n";
  return 0;
}
