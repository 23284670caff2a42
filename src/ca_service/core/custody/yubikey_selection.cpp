/*
 * Decides which token and slot the CA signs with at start-up, and prepares the watchdog for the
 * result. With an allowed-key list, every candidate slot of the attached tokens may be read and
 * the key is matched by fingerprint; otherwise a configured serial, or the single attached token,
 * is used and the first usable slot wins. Each way of failing has its own exception type or flags,
 * which boot_failure_flags turns into booleans for the caller. Only public keys are read here; the
 * PIN is handed to the CA or the watchdog unchecked.
 */
#include "ca_service/core/custody/yubikey_selection.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ca_service/base/logging.h"
#include "ca_service/base/quoted.h"

namespace ca_service::core {
namespace {

std::shared_ptr<spdlog::logger> yubikey_selection_log() { return get_logger("ca_service.core.yubikey_selection"); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> serial_texts(const std::vector<std::uint32_t>& serials) {
  std::vector<std::string> out;
  for (auto s : serials) out.push_back(std::to_string(s));
  return out;
}

// ['9c', '9a']: the candidate list as the operator sees it in the log.
std::string literal_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(quote(item));
  return "[" + join(quoted, ", ") + "]";
}

// One usable key found during the scan. The fingerprint is computed once, as it is compared
// several times.
struct Noted {
  std::uint32_t serial;
  std::string slot;
  SlotPublicKey key;
  std::string fingerprint;
};

// The outer loop runs over the allowed list, so the operator's order decides and not the scan
// order. With allowed A, B and a scan that met B first and A second, A is returned. If two slots
// hold the same key, the one scanned first wins.
std::optional<ResolvedKey> best_allowed(const std::vector<std::string>& allowed,
                                        const std::vector<Noted>& noted) {
  for (const auto& fp : allowed) {
    for (const auto& n : noted) {
      if (n.fingerprint == fp) return ResolvedKey{n.serial, n.slot, n.key.key_type, n.key.raw, n.fingerprint};
    }
  }
  return std::nullopt;
}

}  // namespace

// The flags can overlap: a YubiKeyNotAllowed sets its own flag and may also set the empty or
// occupied one. An unrelated error matches no cast and sets none of them.
BootFailureFlags boot_failure_flags(const std::exception& error) {
  BootFailureFlags flags;
  const auto* not_allowed = dynamic_cast<const YubiKeyNotAllowed*>(&error);
  flags.yubikey_choice_required = dynamic_cast<const YubiKeySelectionRequired*>(&error) != nullptr;
  flags.yubikey_slots_empty = dynamic_cast<const NoCaKeyInSlots*>(&error) != nullptr ||
                              (not_allowed != nullptr && not_allowed->slots_empty());
  flags.yubikey_slot_occupied = dynamic_cast<const SlotOccupied*>(&error) != nullptr ||
                                (not_allowed != nullptr && not_allowed->slot_occupied());
  flags.yubikey_not_allowed = not_allowed != nullptr;
  if (not_allowed != nullptr) flags.yubikey_refused_serials = not_allowed->serials();
  return flags;
}

std::string short_fingerprint(std::string_view fingerprint) {
  // substr stops at the end of a shorter text, so that is kept whole, but the ellipsis is added in
  // either case.
  return std::string(fingerprint.substr(0, 19)) + "…";
}

// Finds the most preferred allowed key among the attached tokens, or throws the error that best
// tells the operator what to do. Configuration errors come first, then a missing smart-card
// service, then what the slots contained.
ResolvedKey resolve_allowed_key(const YubiKeySelectionConfig& config, const YubiKeyClient& client) {
  // Stays empty when the list could not be read. That case is refused below with its own message,
  // before the test for an empty list.
  const std::vector<std::string> allowed =
      config.yubikey_keys && config.yubikey_keys_error.empty() ? *config.yubikey_keys
                                                               : std::vector<std::string>{};
  std::vector<YubiKeyDeviceInfo> devices;
  // The failure is held back so that a configuration error is reported first, even when the card
  // service is down.
  bool unavailable = false;
  try {
    devices = client.list_devices();
  } catch (const SmartCardUnavailable&) {
    unavailable = true;
  } catch (const std::exception& e) {
    // Any other listing failure counts as no token attached and ends in the "No allowed YubiKey is
    // attached" error.
    yubikey_selection_log()->debug("YubiKey enumeration failed ({})", e.what());
  }
  std::vector<std::uint32_t> serials;
  for (const auto& d : devices) {
    if (d.serial != 0) serials.push_back(d.serial);
  }

  if (!config.yubikey_keys_error.empty()) {
    throw YubiKeyNotAllowed(config.yubikey_keys_error + ". This CA signs nothing until it is fixed.", serials);
  }
  if (allowed.empty()) {
    throw YubiKeyNotAllowed("This CA has no allowed YubiKey keys. Allow one in Settings -> YubiKey.", serials);
  }
  if (unavailable) throw SmartCardUnavailable();

  std::vector<Noted> noted;
  // Per token in scan order: each slot's state ("empty", "unusable" or "error").
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::string, std::string>>>> states;
  for (const auto& device : devices) {
    // Serial 0 would make read_public_key open the first listed token, which may be a different
    // one, so such tokens cannot be scanned.
    if (device.serial == 0) continue;
    // The reference is used only within this pass: the next emplace_back may move the vector's
    // elements.
    auto& token_states = states.emplace_back(device.serial, std::vector<std::pair<std::string, std::string>>{}).second;
    for (const auto& slot : config.slot_candidates) {
      try {
        SlotPublicKey key = client.read_public_key(device.serial, slot);
        std::string fp = key_fingerprint(key.key_type, key.raw);
        noted.push_back({device.serial, slot, std::move(key), std::move(fp)});
      } catch (const SmartCardUnavailable&) {
        // When the card service fails in the middle of the scan, an allowed key already found is
        // still used; the error counts only if there is none.
        if (auto best = best_allowed(allowed, noted)) return *best;
        throw;
      } catch (const std::exception& e) {
        yubikey_selection_log()->info("YubiKey #{} slot {}: no usable CA key ({})", device.serial, slot, e.what());
        // SlotUnusable derives from SlotEmpty, so it must be tested first or an occupied slot
        // would be reported as empty.
        const char* state = dynamic_cast<const SlotUnusable*>(&e) ? "unusable"
                            : dynamic_cast<const SlotEmpty*>(&e)  ? "empty"
                                                                  : "error";
        token_states.emplace_back(slot, state);
      }
    }
    // The most preferred key ends the search: later tokens are not read.
    const bool preferred_found = std::any_of(noted.begin(), noted.end(),
                                             [&](const Noted& n) { return n.fingerprint == allowed.front(); });
    // This dereference cannot fail: the list's first fingerprint was just found in noted. All
    // candidate slots of the current token have been read by then.
    if (preferred_found) return *best_allowed(allowed, noted);
  }
  // A less preferred key is accepted only here, once no token turned out to hold the first choice.
  if (auto best = best_allowed(allowed, noted)) return *best;

  std::vector<std::string> wanted;
  for (const auto& fp : allowed) wanted.push_back(short_fingerprint(fp));
  // No slot gave a usable key, so the slot states choose the message. Otherwise keys were found
  // but none is on the list, and the last error names them.
  if (noted.empty()) {
    for (const auto& [serial, slots] : states) {
      const bool any_error = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.second == "error"; });
      std::vector<std::string> empty;
      for (const auto& [slot, state] : slots) {
        if (state == "empty") empty.push_back(slot);
      }
      // A token with a read error is passed over, since its slots are not fully known. With 9a
      // empty and 9c unusable, the message names only 9a as free.
      if (!any_error && !empty.empty()) {
        throw YubiKeyNotAllowed(fmt::format("YubiKey #{} has no CA key in slot {}. Create one with the setup guide, then allow it.",
                                            serial, join(empty, ", ")),
                                serials, /*slots_empty=*/true);
      }
    }
    // A second pass, so that an empty slot on any token is reported before a fully occupied token,
    // whatever order they were scanned in.
    for (const auto& [serial, slots] : states) {
      // The emptiness test is needed because all_of is true for an empty range, which occurs when
      // no slot candidates are configured.
      const bool all_unusable = !slots.empty() && std::all_of(slots.begin(), slots.end(),
                                                              [](const auto& s) { return s.second == "unusable"; });
      if (all_unusable) {
        std::vector<std::string> names;
        for (const auto& s : slots) names.push_back(s.first);
        throw YubiKeyNotAllowed(fmt::format("Slot {} of YubiKey #{} already holds another key or certificate this CA cannot use.",
                                            join(names, ", "), serial),
                                serials, false, /*slot_occupied=*/true);
      }
    }
    // Reached with no tokens, with tokens that report no serial, or when read errors left the slot
    // states unclear.
    throw YubiKeyNotAllowed(fmt::format("No allowed YubiKey is attached. Allowed keys: {}.", join(wanted, ", ")), serials);
  }
  std::vector<std::string> plugged;
  for (const auto& n : noted) plugged.push_back(fmt::format("#{} slot {} {}", n.serial, n.slot, short_fingerprint(n.fingerprint)));
  throw YubiKeyNotAllowed(fmt::format("The attached YubiKey key is not allowed ({}). Allowed keys: {}. Allow it in "
                                      "Settings -> YubiKey, or plug an allowed key.",
                                      join(plugged, "; "), join(wanted, ", ")),
                          serials);
}

// Builds the CA in one of two modes. Constructing it does not touch the token, so a wrong PIN
// shows only at the first signature.
YubiKeySelection select_yubikey_ca(const YubiKeySelectionConfig& config,
                                   std::shared_ptr<const YubiKeyClient> client,
                                   const std::optional<SecretString>& pin,
                                   const std::function<bool(std::uint32_t)>& purge) {
  // An empty PIN is treated as none, so the CA starts locked.
  std::optional<SecretString> usable_pin;
  if (pin && !pin->empty()) usable_pin = pin;
  YubiKeySelection result;

  // A list that is present but empty, or that could not be read, also takes this branch. It then
  // throws in resolve_allowed_key and does not fall back to the configured serial.
  if (config.yubikey_keys || !config.yubikey_keys_error.empty()) {
    const ResolvedKey key = resolve_allowed_key(config, *client);
    // Called only once a key has been resolved, so a refused configuration throws before it. The
    // result is not used.
    purge(key.serial);
    result.ca = std::make_unique<YubiKeyCertAuthority>(client, key.serial, key.slot, usable_pin, key.key_type, key.raw);
    yubikey_selection_log()->info("Loaded YubiKey CA by allowed key: serial={} slot={} type={}", key.serial, key.slot,
                   key_type_text(key.key_type));
    return result;
  }

  // Legacy serial pin.
  std::uint32_t serial = config.yubikey_serial;
  if (serial == 0) {
    std::vector<YubiKeyDeviceInfo> devices;
    try {
      devices = client->list_devices();
    } catch (const SmartCardUnavailable&) {
      // Rethrown before the general catch, which would otherwise log it and carry on.
      throw;
    } catch (const std::exception& e) {
      // The device list stays empty and the serial stays 0, so the slot loop below opens "any"
      // token and its error becomes the reported one.
      yubikey_selection_log()->debug("YubiKey enumeration failed ({}); letting read_public_key report it", e.what());
    }
    // With several tokens the choice is left to the operator, and the exception carries the
    // serials to choose from.
    if (devices.size() >= 2) {
      std::vector<std::uint32_t> serials;
      for (const auto& d : devices) serials.push_back(d.serial);
      throw YubiKeySelectionRequired(
          fmt::format("{} YubiKeys attached (serials {}) - select one in Settings -> YubiKey and Save",
                      devices.size(), join(serial_texts(serials), ", ")),
          serials);
    }
    if (devices.size() == 1) {
      serial = devices[0].serial;
      // Serial 0 already means "not chosen", so it cannot identify this token in later calls.
      if (serial == 0) {
        throw std::runtime_error("YubiKey reports serial 0 - cannot pin it; plug a key that reports a serial");
      }
    }
  }
  purge(serial);
  // Only for the log line at the end; it records where the PIN came from, not its value.
  const std::string pin_source = usable_pin ? "env" : "locked (operator must unlock)";

  std::optional<std::pair<std::string, SlotPublicKey>> found;
  std::string last_error;
  std::size_t empty = 0;
  std::size_t unusable = 0;
  // Candidates are tried in configured order and the first usable key ends the loop, so later
  // slots are not read.
  for (const auto& slot : config.slot_candidates) {
    try {
      found.emplace(slot, client->read_public_key(serial, slot));
      break;
    } catch (const SmartCardUnavailable&) {
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
      // The derived type is tested first again. Errors of other kinds raise neither counter, which
      // is how the code below notices them.
      if (dynamic_cast<const SlotUnusable*>(&e)) {
        ++unusable;
      } else if (dynamic_cast<const SlotEmpty*>(&e)) {
        ++empty;
      }
      yubikey_selection_log()->info("YubiKey slot {}: no usable CA key ({}); trying next", slot, e.what());
    }
  }
  if (!found) {
    const std::string slots = join(config.slot_candidates, ", ");
    const std::size_t n = config.slot_candidates.size();
    // With two candidates, two unusable slots give SlotOccupied, and one empty plus one unusable
    // give NoCaKeyInSlots as 1 + 1 = 2. One empty plus one read error give 1, so the general error
    // is thrown. Without n > 0, an empty candidate list would match as 0 = 0.
    if (n > 0 && unusable == n) {
      throw SlotOccupied(fmt::format("Slot(s) [{}] of YubiKey #{} already hold another key or certificate this CA "
                                     "cannot use. Last error: {}",
                                     slots, serial, last_error));
    }
    const std::string message = fmt::format(
        "No usable CA key (ed25519/P256) in YubiKey slot(s) [{}] for serial={}. Last error: {}", slots, serial, last_error);
    if (n > 0 && empty + unusable == n) throw NoCaKeyInSlots(message);
    throw std::runtime_error(message);
  }

  const auto& [slot, key] = *found;
  result.ca = std::make_unique<YubiKeyCertAuthority>(client, serial, slot, usable_pin, key.key_type, key.raw);
  yubikey_selection_log()->info("Loaded YubiKey CA: serial={} slot={} type={} pin_source={} (probed {})", serial, slot,
                 key_type_text(key.key_type), pin_source, literal_list(config.slot_candidates));
  // A serial found automatically from 0 is never written.
  if (config.yubikey_serial != 0) result.migrate_fingerprint = result.ca->fingerprint();
  return result;
}

// Prepares the presence watchdog for a CA, choosing which serial it looks for and how it lists
// tokens.
std::unique_ptr<YubiKeyWatchdog> build_yubikey_watchdog(std::shared_ptr<CertAuthority> ca, bool allowed_list_mode,
                                                        std::uint32_t configured_serial,
                                                        const std::optional<SecretString>& auto_unlock_pin,
                                                        std::shared_ptr<const YubiKeyClient> client) {
  YubiKeyWatchdogOptions options;
  // The CA's own serial comes first. If that is 0, list mode uses 0, because the configured serial
  // plays no part in that mode; otherwise the configured one is used.
  options.serial = ca->serial() != 0 ? ca->serial() : (allowed_list_mode ? 0 : configured_serial);
  if (auto lockable = std::dynamic_pointer_cast<LockableCertAuthority>(ca)) {
    // The CA holds its card exclusively: ask it rather than competing for the reader.
    options.lister = [lockable] { return lockable->probe_devices(); };
  } else {
    options.lister = [client] { return client->list_devices(); };
  }
  // An empty PIN is left out, so it does not count as an unlock PIN.
  if (auto_unlock_pin && !auto_unlock_pin->empty()) options.auto_unlock_pin = auto_unlock_pin;
  // ca is moved only here, after its serial was read and the lister took its own reference.
  return std::make_unique<YubiKeyWatchdog>(std::move(ca), std::move(options));
}

}  // namespace ca_service::core
