// ca_permroot: the deployment root's tool for a development or test deployment. It keeps the
// root's P-256 key in a PEM file, builds and signs the root's control objects and commands, and
// sends them to a CA through the development gateway's relay (its admin endpoint on 127.0.0.1):
//
//   keygen  --out root.pem
//   genesis --root root.pem --deployment D --active-id A --active-pub HEX --active-ssh-fp FP
//           --standby-id B --standby-pub HEX --standby-ssh-fp FP [--control-id ID]
//           [--relay http://127.0.0.1:APORT --to A]
//   command --root root.pem --deployment D --relay URL --to CA --action ACTION
//           [--field name=value ...] [--cmd-id ID] [--base-seq N --base-hash H] [--ts T]
//   query   --root root.pem --deployment D --relay URL --to CA --purpose P [--lookup-id ID]
//   activate | replace-begin | replace-prepare | replace-commit | replace-abort
//           --root root.pem --deployment D [--relay URL --to CA] [--field name=value ...]
//           [--attach ready|cack=canonical_b64,sig_b64] [--also-to CA] [--control-id ID]
//
// activate, replace-begin and replace-prepare first ask --to the matching query (activate_floor,
// begin_check, prepare_floor) and take from its answer the nonce, the head, the profile hash and,
// for a prepare, the manifest and pending command; fields the answer cannot know (keys, SSH
// fingerprints, generation and epoch) are given with --field. Each control reply prints the
// CA's object in base64 (reply_canonical, reply_sig) so that a later step can --attach it.
//
// With --state FILE the tool keeps the deployment as the root knows it (the pair profile it last
// had stored and the replacement under way) and fills every field it can from it, so that a
// failover or a replacement is one command per step:
//
//   activate        --state F --to STANDBY
//   replace-begin   --state F --to SURVIVOR [--field replacement_id=ID]
//   replace-prepare --state F --to SURVIVOR --also-to NEW
//                   --field new_ca_id=NEW --field new_record_pub=HEX --field new_ssh_fp=FP
//   replace-commit  --state F --to SURVIVOR --also-to NEW   (then resends to SURVIVOR with cack)
//
// and each prints, as "next", what the operator does after it.
//
// Without --relay, genesis and command print the request they would send. Every command prints
// "key: value" lines, or one JSON object with --json. Exit status: 0 when the CA stored,
// accepted or answered; 1 when it answered otherwise; 2 for a local or transport error.

#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "command.h"
#include "control.h"
#include "failover.h"
#include "permroot.h"
#include "query.h"

int main(int argc, char** argv) {
  using namespace ca_service::permroot;

  CLI::App app{"ca_permroot: the deployment root's key, control objects and commands"};
  app.require_subcommand(1);
  bool json = false;
  app.add_flag("--json", json, "print one JSON object");

  std::string out_path;
  CLI::App* keygen = app.add_subcommand("keygen", "create the root's P-256 key (never overwrites)");
  keygen->add_option("--out", out_path, "PEM file to create (mode 0600)")->required();

  std::string root_path, deployment, relay_url, to, state_path;
  int timeout_seconds = 40;
  const auto common = [&](CLI::App* sub, bool needs_relay) {
    sub->add_option("--root", root_path, "the root's PEM key")->required();
    sub->add_option("--deployment", deployment, "deployment id")->required();
    auto* relay = sub->add_option("--relay", relay_url, "relay admin endpoint, http://127.0.0.1:PORT");
    auto* target = sub->add_option("--to", to, "the ca_id to send to");
    if (needs_relay) {
      relay->required();
      target->required();
    }
    relay->needs(target);
    sub->add_option("--state", state_path,
                    "the deployment file: the profile and replacement this tool last had stored");
    sub->add_option("--timeout", timeout_seconds, "seconds to wait for the relay's answer")
        ->capture_default_str();
    sub->add_option("--asker-generation", g_asker.generation, "queries: the root's generation")
        ->capture_default_str();
    sub->add_option("--asker-epoch", g_asker.epoch, "queries: the root's epoch")->capture_default_str();
    sub->add_option("--asker-seq", g_asker.seq, "queries: the root's head seq")->capture_default_str();
    sub->add_option("--asker-hash", g_asker.hash, "queries: the root's head hash");
  };

  GenesisOptions g;
  CLI::App* genesis = app.add_subcommand("genesis", "the first pair of the deployment");
  common(genesis, false);
  genesis->add_option("--control-id", g.control_id, "control id (default: random)");
  genesis->add_option("--active-id", g.active_id)->required();
  genesis->add_option("--active-pub", g.active_pub, "record public key, hex")->required();
  genesis->add_option("--active-ssh-fp", g.active_ssh_fp)->required();
  genesis->add_option("--standby-id", g.standby_id)->required();
  genesis->add_option("--standby-pub", g.standby_pub, "record public key, hex")->required();
  genesis->add_option("--standby-ssh-fp", g.standby_ssh_fp)->required();

  CommandOptions c;
  CLI::App* command = app.add_subcommand("command", "a root-signed permv1 command");
  common(command, false);
  command->add_option("--action", c.action, "phone.import, group.create, ...")->required();
  command->add_option("--field", c.fields, "name=value of the action's fields (repeatable)");
  command->add_option("--cmd-id", c.cmd_id, "command id (default: random)");
  command->add_option("--base-seq", c.base_seq, "default: the CA's head");
  command->add_option("--base-hash", c.base_hash, "default: the CA's head");
  command->add_option("--ts", c.ts, "command time (default: now)");

  QueryOptions q;
  CLI::App* query = app.add_subcommand("query", "ask a CA a signed control query");
  common(query, true);
  query->add_option("--purpose", q.purpose, "head, activate_floor, begin_check, ...")->required();
  query->add_option("--lookup-id", q.lookup_id);

  ControlOptions ctl;
  std::map<std::string, CLI::App*> control_apps;
  for (const auto& [name, step] : kControlSteps) {
    CLI::App* sub = app.add_subcommand(
        name, "a root-signed " + step.kind +
                  (step.purpose.empty() ? std::string()
                                        : " (nonce, head and profile hash from a " +
                                              step.purpose + " query to --to)"));
    common(sub, false);
    sub->add_option("--control-id", ctl.control_id, "control id (default: random)");
    sub->add_option("--field", ctl.fields, "name=value of the object's fields (repeatable)");
    sub->add_option("--attach", ctl.attachments,
                    "name=canonical_b64,sig_b64: attach another CA's object (ready, cack)");
    sub->add_option("--also-to", ctl.also_to,
                    "then send the same object to this CA (the new CA of a replacement)");
    control_apps[name] = sub;
  }

  CLI11_PARSE(app, argc, argv);

  try {
    if (keygen->parsed()) return cmd_keygen(out_path, json);
    const Root root = load_root(root_path);
    std::optional<RelayClient> relay;
    if (!relay_url.empty()) relay.emplace(relay_url, timeout_seconds);
    std::optional<DeploymentFile> file;
    if (!state_path.empty()) file.emplace(state_path);
    DeploymentFile* const state = file ? &*file : nullptr;
    if (genesis->parsed()) return cmd_genesis(root, deployment, g, relay, to, json, state);
    if (command->parsed()) return cmd_command(root, deployment, c, relay, to, json);
    if (query->parsed()) return cmd_query(root, deployment, *relay, to, q, json);
    for (const auto& [name, sub] : control_apps) {
      if (sub->parsed()) {
        return cmd_control(root, deployment, kControlSteps.at(name), ctl, relay, to, json, state);
      }
    }
    return kExitError;
  } catch (const std::exception& e) {
    std::cerr << "ca_permroot: " << e.what() << "\n";
    return kExitError;
  }
}
