// The control API's allowed-key actions (allow, remove, prefer) and the running CA's unlock and
// lock. Token reads happen before TRUST_LOCK is taken; what was read is checked again under it,
// so no removal can land between an action's read of the list and its write, nor between an
// unlock's refusal check and the unlock.

#include <algorithm>
#include <set>

#include "ca_service/base/errors.h"
#include "ca_service/control/control_context.h"
#include "ca_service/core/signing/allowed_keys.h"
#include "ca_service/core/signing/cert_authority.h"
#include "ca_service/core/signing/trust_lock.h"

namespace ca_service::control {
namespace {

constexpr const char* NOT_ON_LIST = "That key is not on the allowed list";

// The separator goes in only once out holds text, so an empty list gives an empty string and two
// items "a" and "b" give "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string lower_trimmed(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  // Text that is all whitespace has no first kept character, so it becomes empty here instead of
  // reaching substr with npos. " 9C\n" ends up as "9c".
  text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A configuration with no list and one with an empty list both answer "keys": []. Each caller
// decides what reload_required means for its own action.
Reply keys_answer(const CAConfig& c, bool reload_required) {
  return {200, Json{{"ok", true},
                    {"keys", c.yubikey_keys ? Json(*c.yubikey_keys) : Json::array()},
                    {"reload_required", reload_required}}};
}

// The running CA is a YubiKey CA with this fingerprint.
bool is_running_key(const core::CertAuthority& ca, const std::string& fingerprint) {
  return core::ca_is_yubikey(ca) && ca.fingerprint() == fingerprint;
}

}  // namespace

// Works in two phases: the request is checked against the token without TRUST_LOCK, then the
// configuration is read afresh under the lock and changed. The snapshot in before serves only the
// slot check and must not be used for the write.
Reply yubikey_keys_allow(ControlContext& ctx, const Json& body) {
  require_object(body);
  const CAConfig before = ctx.service.config->get();
  std::int64_t serial = 0;
  try {
    // An absent serial is passed on as null, so it fails in the conversion and gets the same 400
    // as text that is not a number.
    serial = json_to_integer(body.contains("serial") ? body.at("serial") : Json());
  } catch (const std::exception&) {
    throw bad_request("serial must be a number");
  }
  const std::string slot = lower_trimmed(text_member(body, "slot"));
  const std::vector<std::string> candidates = before.slot_candidates();
  if (std::find(candidates.begin(), candidates.end(), slot) == candidates.end()) {
    throw bad_request("slot " + (slot.empty() ? std::string("?") : slot) + " is not one this CA reads (" +
                      join(candidates, ", ") + ")");
  }
  const Json& posted = body.contains("fingerprint") ? body.at("fingerprint") : Json();
  if (!posted.is_string() || !core::is_key_fingerprint(posted.get<std::string>())) {
    throw bad_request("fingerprint is missing: name the key you were shown");
  }
  const std::string fingerprint = posted.get<std::string>();

  // What is trusted is what the token holds now; the posted fingerprint only confirms it.
  const std::string serial_text = std::to_string(serial);
  std::optional<std::string> found;
  std::string listing_error;
  // The range check must come before the cast: 4294967296 would wrap to 0 and ask about a
  // different token. A serial out of range skips the token read and ends in the "no usable CA key"
  // refusal below.
  if (serial >= 0 && serial <= UINT32_MAX) {
    auto [keys, error] = token_keys(ctx, static_cast<std::uint32_t>(serial));
    listing_error = error;
    for (const auto& [key_slot, key_fp] : keys) {
      if (key_slot == slot) found = key_fp;
    }
  }
  if (!found) {
    // The listing error is reported only when the slot was not found; a key found in a listing
    // that stopped early is still accepted.
    throw bad_request(!listing_error.empty() ? listing_error
                                             : "YubiKey #" + serial_text + " has no usable CA key in slot " + slot);
  }
  if (*found != fingerprint) {
    throw bad_request("The key in slot " + slot + " of YubiKey #" + serial_text +
                      " is not the one you were shown. Refresh and look again.");
  }

  std::lock_guard trust(core::TRUST_LOCK);
  const CAConfig c = ctx.service.config->get();
  const core::CertAuthority& ca = *ctx.service.ca;
  if (!c.yubikey_keys || !c.yubikey_keys_error.empty()) {
    // Turning list mode on keeps the running key trusted.
    std::vector<std::string> keys;
    // Only a missing list brings the running key along. With key A running and B posted, a missing
    // list becomes [A, B], while a list marked damaged is replaced by [B] alone. Posting A itself
    // gives [A], because of the duplicate check on the next line.
    if (!c.yubikey_keys && core::ca_is_yubikey(ca)) keys.push_back(ca.fingerprint());
    if (std::find(keys.begin(), keys.end(), fingerprint) == keys.end()) keys.push_back(fingerprint);
    write_allowed_keys(ctx, std::move(keys));
  } else if (std::find(c.yubikey_keys->begin(), c.yubikey_keys->end(), fingerprint) ==
             c.yubikey_keys->end()) {
    std::vector<std::string> keys = *c.yubikey_keys;
    // Added at the end, so the preferred key at the front keeps its place. A key already listed
    // causes no write and still answers ok.
    keys.push_back(fingerprint);
    write_allowed_keys(ctx, std::move(keys));
  }
  return keys_answer(ctx.service.config->get(), !core::ca_is_yubikey(ca));
}

Reply yubikey_keys_remove(ControlContext& ctx, const Json& body) {
  const std::string fingerprint = text_member(require_object(body), "fingerprint");
  std::lock_guard trust(core::TRUST_LOCK);
  const CAConfig c = ctx.service.config->get();
  if (!c.yubikey_keys) throw bad_request("This CA has no allowed-key list yet: allow a key first");
  std::vector<std::string> keys = *c.yubikey_keys;
  const auto it = std::find(keys.begin(), keys.end(), fingerprint);
  // The match is exact, with no trimming or case folding; an absent fingerprint reads as empty
  // text and is refused here unless the list holds an empty entry.
  if (it == keys.end()) throw bad_request(NOT_ON_LIST);
  keys.erase(it);
  // Removing the last key stores an empty list, which is not the same as having no list. If the
  // write is refused, the exception leaves before lock_ca, so the running CA keeps its state along
  // with the old list.
  write_allowed_keys(ctx, std::move(keys));
  // The running key is no longer trusted: stop signing at once; unlock refuses from now on.
  const bool running = is_running_key(*ctx.service.ca, fingerprint);
  if (running) lock_ca(ctx);
  return keys_answer(ctx.service.config->get(), running);
}

Reply yubikey_keys_prefer(ControlContext& ctx, const Json& body) {
  const std::string fingerprint = text_member(require_object(body), "fingerprint");
  std::set<std::string> attached;
  for (const DeviceRow& device : yubikey_devices(ctx)) {
    if (device.serial == 0) continue;
    // The listing's error text is dropped, so a key the listing did not return counts as not
    // plugged in.
    for (const auto& key : token_keys(ctx, device.serial).first) attached.insert(key.second);
  }

  std::lock_guard trust(core::TRUST_LOCK);
  const CAConfig c = ctx.service.config->get();
  const bool listed = c.yubikey_keys && std::find(c.yubikey_keys->begin(), c.yubikey_keys->end(),
                                                  fingerprint) != c.yubikey_keys->end();
  // Tested only for listed keys, so an unlisted key gets the NOT_ON_LIST answer whether or not its
  // token is attached.
  if (listed && !attached.contains(fingerprint)) {
    throw bad_request("That key is not plugged in. Plug its YubiKey in to use it.");
  }
  if (!listed) throw bad_request(NOT_ON_LIST);
  std::vector<std::string> keys = *c.yubikey_keys;
  // front() is valid because listed proves the list has at least one entry. Preferring C in [A, B,
  // C] gives [C, A, B]; the other keys keep their order, and a key already in front needs no
  // write.
  if (keys.front() != fingerprint) {
    keys.erase(std::find(keys.begin(), keys.end(), fingerprint));
    keys.insert(keys.begin(), fingerprint);
    write_allowed_keys(ctx, std::move(keys));
  }
  // Preferring changes only the stored order and leaves the running CA as it is, so a reload is
  // reported unless that CA already uses this key.
  return keys_answer(ctx.service.config->get(), !is_running_key(*ctx.service.ca, fingerprint));
}

Reply yubikey_unlock(ControlContext& ctx, const Json& body) {
  const SecretString pin(text_member(require_object(body), "pin"));
  // Held until the unlock is done. A removal that arrives meanwhile waits, then locks the CA again
  // if it removes the running key.
  std::lock_guard trust(core::TRUST_LOCK);
  const std::string refusal =
      core::removed_key_refusal(ctx.service.config->get().yubikey_keys, *ctx.service.ca);
  if (!refusal.empty()) throw bad_request(refusal);
  unlock_ca(ctx, pin);
  // The state is asked of the CA again rather than assumed, so pin_unlocked can be false even
  // though ok is true.
  return {200, Json{{"ok", true}, {"pin_unlocked", pin_unlocked(ctx)}}};
}

// Needs no PIN and does not take TRUST_LOCK itself, since it neither reads nor writes the list. A
// CA without a lock operation still answers ok.
Reply yubikey_lock(ControlContext& ctx, const Json& body) {
  require_object(body);
  lock_ca(ctx);
  return {200, Json{{"ok", true}, {"pin_unlocked", pin_unlocked(ctx)}}};
}

}  // namespace ca_service::control
