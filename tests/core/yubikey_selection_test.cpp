// Start-up's choice of token and slot. The cases run against virtual cards in an in-process
// stack (the real PIV protocol, no pcscd); one case runs through pcscd with two tokens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_selection.h"
#include "support/virtual_piv_card.h"

namespace ca_service::core {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ca_service::testing;

// Each test gets a new fixture, so every case starts with an empty stack, no recorded serials and
// reader number 0. Within one test, all select() calls share the same stack and client, and
// purged_ keeps growing, so a later assertion on it sees the serials of the earlier calls too.
class Selection : public ::testing::Test {
 protected:
  // A token in the next reader; returns the card for setting up its slots.
  std::shared_ptr<VirtualPivCard> plug(std::uint32_t serial) {
    // The card is shared between the stack and the test, so a key put into a slot after the
    // insertion is still seen by the next selection.
    auto card = std::make_shared<VirtualPivCard>(serial);
    // The counter keeps reader names distinct: the first plug gives "... 00 00", the second "...
    // 01 00". Plug order is therefore reader order, which the preference test relies on.
    stack_->insert("Yubico YubiKey OTP+FIDO+CCID 0" + std::to_string(readers_++) + " 00", card);
    return card;
  }
  // The fingerprint of the CA key a card holds in a slot.
  static std::string fp(CAKeyType type, const Bytes& raw) { return key_fingerprint(type, raw); }

  // Runs the selection under test with the fixture's client. Without a PIN argument the chosen CA
  // stays locked, as the serial pin test checks.
  YubiKeySelection select(const YubiKeySelectionConfig& config, std::optional<SecretString> pin = std::nullopt) {
    // The callback only records the serial it was given and answers false, the same answer
    // purge_pin gives when there is no secret store. Tests read purged_ to learn which tokens it
    // was called for.
    return select_yubikey_ca(config, client_, pin, [this](std::uint32_t s) {
      purged_.push_back(s);
      return false;
    });
  }
  // Runs a selection that has to fail and hands the exception back by value, so one test can check
  // both its text and the boot flags derived from it. An exception that is not an E passes through
  // and fails the test by itself.
  template <class E>
  E failure(const YubiKeySelectionConfig& config) {
    try {
      select(config);
    } catch (const E& e) {
      return e;
    }
    // Reached only when the selection succeeded. The failure is recorded first, then the throw
    // leaves the function, because there is no E to return.
    ADD_FAILURE() << "no " << typeid(E).name();
    throw std::logic_error("unreachable");
  }

  // Declared before client_, whose initializer uses it: members are initialized in declaration
  // order, so swapping the two would build the client on a null stack.
  std::shared_ptr<InProcessCardStack> stack_ = std::make_shared<InProcessCardStack>();
  std::shared_ptr<const YubiKeyClient> client_ = std::make_shared<YubiKeyClient>(stack_);
  // Serials passed to the selection's callback, in call order and over all select() calls of one
  // test.
  std::vector<std::uint32_t> purged_;
  int readers_ = 0;
};

// The two tokens hold one allowed key each, in the same slot, so only the order of the list can
// decide between them.
TEST_F(Selection, ListOrderIsThePreferenceAndThePreferredKeyEndsTheScan) {
  auto first = plug(1001);
  auto second = plug(1002);
  const std::string b = fp(CAKeyType::P256, first->put_key("9c", SlotKeyKind::P256));
  const std::string a = fp(CAKeyType::ED25519, second->put_key("9c", SlotKeyKind::ED25519));

  // Key a sits on the second reader and b on the first. With the list {a, b} the result is 1002,
  // so reader order does not win over list order.
  auto chosen = select({.yubikey_keys = std::vector{a, b}, .slot_candidates = {"9c"}});
  EXPECT_EQ(chosen.ca->serial(), 1002u);
  EXPECT_EQ(chosen.ca->fingerprint(), a);
  EXPECT_FALSE(chosen.migrate_fingerprint) << "the list is already the authority";
  // Token 1001 was attached and holds an allowed key as well, yet the callback ran for the chosen
  // token alone.
  EXPECT_THAT(purged_, ElementsAre(1002u));

  // With the preferred key on the first token, the second token's slots are never read.
  const int reads_before = second->slot_reads();
  // Reversing the list makes b, on token 1001, the preferred key. The read counter taken just
  // before has to stay the same for 1002, which shows the scan stopped early and did not merely
  // discard a later match.
  chosen = select({.yubikey_keys = std::vector{b, a}, .slot_candidates = {"9c"}});
  EXPECT_EQ(chosen.ca->serial(), 1001u);
  EXPECT_EQ(second->slot_reads(), reads_before);
}

// An RSA key in the first candidate slot must not end the search: 9c is passed over and the
// allowed P256 key in 9d is taken.
TEST_F(Selection, TheSlotHoldingTheAllowedKeyIsChosenPastAnUnusableOne) {
  auto card = plug(2001);
  card->put_key("9c", SlotKeyKind::RSA2048);
  const std::string a = fp(CAKeyType::P256, card->put_key("9d", SlotKeyKind::P256));
  const auto chosen = select({.yubikey_keys = std::vector{a}, .slot_candidates = {"9c", "9d"}},
                             SecretString(DEFAULT_PIN));
  EXPECT_EQ(chosen.ca->slot(), "9d");
  EXPECT_TRUE(chosen.ca->is_unlocked()) << "a PIN from the environment unlocks";
}

// One token with a usable but unlisted key in 9a is refused for four different reasons. Each case
// varies only the configuration, then checks the message and the flags that boot_failure_flags
// derives from the exception.
TEST_F(Selection, AllowedListRefusalsCarryTheirFlagsAndTheAttachedSerials) {
  auto card = plug(3001);
  const std::string attached = fp(CAKeyType::P256, card->put_key("9a", SlotKeyKind::P256));
  // The fingerprint of a newly generated key that no card holds, so a list made of it can never
  // match.
  const std::string other = fp(CAKeyType::P256, ossl::p256_uncompressed_point(ossl::generate_p256().get()));

  // One refusal: the configuration that causes it, the exact message, and the two flags that
  // differ between causes. The flags that are equal in all cases are checked directly in the loop.
  struct Case {
    const char* name;
    YubiKeySelectionConfig config;
    std::string message;
    bool slots_empty;
    bool slot_occupied;
  };
  // The last two cases differ in one slot. With 9c and 9e both candidates are empty, although the
  // token has a key in 9a, so slots_empty is set. With 9c and 9a the key in 9a is found and named
  // in the message, so the empty 9c no longer sets that flag. In the damaged list case the serial
  // pin matches the attached token and still does not rescue the start.
  const Case cases[] = {
      {"empty list", {.yubikey_keys = std::vector<std::string>{}, .slot_candidates = {"9a"}},
       "This CA has no allowed YubiKey keys. Allow one in Settings -> YubiKey.", false, false},
      {"damaged list (serial pin ignored)",
       {.yubikey_keys = std::vector<std::string>{}, .yubikey_keys_error = "yubikey_keys[0] is not a key fingerprint",
        .yubikey_serial = 3001, .slot_candidates = {"9a"}},
       "yubikey_keys[0] is not a key fingerprint. This CA signs nothing until it is fixed.", false, false},
      {"empty slots", {.yubikey_keys = std::vector{other}, .slot_candidates = {"9c", "9e"}},
       "YubiKey #3001 has no CA key in slot 9c, 9e. Create one with the setup guide, then allow it.", true, false},
      {"key not allowed", {.yubikey_keys = std::vector{other}, .slot_candidates = {"9c", "9a"}},
       "The attached YubiKey key is not allowed (#3001 slot 9a " + short_fingerprint(attached) +
           "). Allowed keys: " + short_fingerprint(other) +
           ". Allow it in Settings -> YubiKey, or plug an allowed key.",
       false, false},
  };
  for (const auto& c : cases) {
    // Asking for this type in every case also checks that no cause is reported as another kind of
    // error.
    const auto error = failure<YubiKeyNotAllowed>(c.config);
    EXPECT_EQ(error.what(), c.message) << c.name;
    const BootFailureFlags flags = boot_failure_flags(error);
    EXPECT_TRUE(flags.yubikey_not_allowed) << c.name;
    EXPECT_EQ(flags.yubikey_slots_empty, c.slots_empty) << c.name;
    EXPECT_EQ(flags.yubikey_slot_occupied, c.slot_occupied) << c.name;
    // The attached serial is reported even for the empty and the damaged list, where no key could
    // have matched.
    EXPECT_THAT(flags.yubikey_refused_serials, ElementsAre(3001u)) << c.name;
    EXPECT_FALSE(flags.yubikey_choice_required) << c.name;
  }
}

// Here every candidate slot holds something, but nothing the CA can sign with, so the refusal
// reports occupied slots and not empty ones.
TEST_F(Selection, AllowedListWithOnlyUnusableSlotsSaysTheSlotIsTaken) {
  auto card = plug(3101);
  card->put_key("9c", SlotKeyKind::RSA2048);
  // No key is put in 9a, only a certificate for a P384 key. That alone is enough for the slot to
  // count as taken.
  card->put_certificate("9a", self_signed_certificate(make_slot_key(SlotKeyKind::P384).get()));
  const std::string other = fp(CAKeyType::P256, ossl::p256_uncompressed_point(ossl::generate_p256().get()));
  const auto error = failure<YubiKeyNotAllowed>({.yubikey_keys = std::vector{other}, .slot_candidates = {"9c", "9a"}});
  EXPECT_STREQ(error.what(),
               "Slot 9c, 9a of YubiKey #3101 already holds another key or certificate this CA cannot use.");
  EXPECT_TRUE(boot_failure_flags(error).yubikey_slot_occupied);
  EXPECT_FALSE(boot_failure_flags(error).yubikey_slots_empty);

  // The client rejects 9f as an unknown slot, so this token yields neither an empty nor an
  // occupied slot. The message falls back to saying that no allowed token is attached.
  const auto none = failure<YubiKeyNotAllowed>({.yubikey_keys = std::vector{other}, .slot_candidates = {"9f"}});
  EXPECT_EQ(std::string(none.what()), "No allowed YubiKey is attached. Allowed keys: " + short_fingerprint(other) + ".");
}

// With no key list and no serial configured, two tokens leave the choice open. The selection has
// to stop there and not take the first one.
TEST_F(Selection, SerialZeroWithTwoTokensAsksTheOperatorToChoose) {
  plug(41);
  plug(42);
  const auto error = failure<YubiKeySelectionRequired>({.slot_candidates = {"9c"}});
  EXPECT_STREQ(error.what(), "2 YubiKeys attached (serials 41, 42) - select one in Settings -> YubiKey and Save");
  const BootFailureFlags flags = boot_failure_flags(error);
  EXPECT_TRUE(flags.yubikey_choice_required);
  EXPECT_FALSE(flags.yubikey_not_allowed);
  // Needing a choice is not a refusal, so no serial is listed as refused.
  EXPECT_TRUE(flags.yubikey_refused_serials.empty());
}

// The same token is selected twice, first by discovery and then by its configured serial. Only the
// second run may offer a fingerprint to carry over into the key list.
TEST_F(Selection, SerialPinIsMigratedOnlyWhenItWasConfigured) {
  auto card = plug(5005);
  const Bytes raw = card->put_key("9a", SlotKeyKind::P256);

  // Slot 9c is empty, so the scan goes on to 9a.
  const auto found = select({.yubikey_serial = 0, .slot_candidates = {"9c", "9a"}});
  EXPECT_EQ(found.ca->serial(), 5005u);
  EXPECT_EQ(found.ca->slot(), "9a");
  EXPECT_FALSE(found.ca->is_unlocked());
  EXPECT_FALSE(found.migrate_fingerprint) << "a serial found from 0 is never written";

  const auto pinned = select({.yubikey_serial = 5005, .slot_candidates = {"9c", "9a"}});
  EXPECT_EQ(pinned.migrate_fingerprint, fp(CAKeyType::P256, raw));
  // The callback ran once for each successful selection, whether the serial was found or pinned.
  EXPECT_THAT(purged_, ElementsAre(5005u, 5005u));
}

// The same token gives different errors depending on the candidates, since one empty slot among
// them is enough for the "empty" answer.
TEST_F(Selection, SerialPinWithoutAUsableSlotTellsEmptyFromOccupied) {
  auto card = plug(6006);
  card->put_key("9a", SlotKeyKind::RSA2048);
  card->put_key("9d", SlotKeyKind::RSA2048);

  // 9c is empty and 9a holds an RSA key. The result is NoCaKeyInSlots with the empty flag, while
  // the text still quotes the problem met in 9a as the last error.
  const auto empty = failure<NoCaKeyInSlots>({.yubikey_serial = 6006, .slot_candidates = {"9c", "9a"}});
  EXPECT_THAT(empty.what(), StartsWith("No usable CA key (ed25519/P256) in YubiKey slot(s) [9c, 9a] for serial=6006. "
                                       "Last error: PIV slot 9a holds a key this CA cannot use (unsupported YubiKey "
                                       "public key: RSAPublicKey)"));
  EXPECT_TRUE(boot_failure_flags(empty).yubikey_slots_empty);

  // Both candidates hold RSA keys, so no slot is free and the error type changes to SlotOccupied.
  const auto taken = failure<SlotOccupied>({.yubikey_serial = 6006, .slot_candidates = {"9a", "9d"}});
  EXPECT_THAT(taken.what(), StartsWith("Slot(s) [9a, 9d] of YubiKey #6006 already hold another key or certificate "
                                       "this CA cannot use. Last error: "));
  EXPECT_TRUE(boot_failure_flags(taken).yubikey_slot_occupied);

  // A missing token is neither: a plain error naming why.
  const auto gone = failure<std::runtime_error>({.yubikey_serial = 7777, .slot_candidates = {"9c"}});
  EXPECT_THAT(gone.what(), EndsWith("Last error: YubiKey with serial 7777 not found"));
  EXPECT_FALSE(boot_failure_flags(gone).yubikey_slots_empty);
}

TEST_F(Selection, CertificateStandsInForMetadataOnOlderFirmware) {
  // Built by hand because plug() offers no way to set the firmware version. Slot metadata is not
  // available at this version, so the public key has to come from the certificate.
  auto card = std::make_shared<VirtualPivCard>(808, piv::Version{4, 3, 7});
  auto key = make_slot_key(SlotKeyKind::P256);
  card->put_certificate("9c", self_signed_certificate(key.get()));
  stack_->insert("Yubico YubiKey CCID 00 00", card);
  // The slot is given in upper case and still finds the certificate stored under "9c". Serial 0
  // names no particular token, and the only one attached answers.
  const SlotPublicKey read = client_->read_public_key(0, "9C");
  EXPECT_EQ(read.raw, ossl::p256_uncompressed_point(key.get()));
  EXPECT_THAT([&] { client_->read_public_key(0, "9a"); },
              ::testing::ThrowsMessage<SlotEmpty>("PIV slot 9a holds no key"));
  // A slot name outside the known set is a caller's mistake and gets its own error type, distinct
  // from an empty slot.
  EXPECT_THAT([&] { client_->read_public_key(0, "9f"); },
              ::testing::ThrowsMessage<ValueError>("unknown slot: 9f"));
}

// The "SHA256:" prefix takes 7 of the 19 characters, which leaves 12 digits of the hash. The
// ellipsis is added after them.
TEST(ShortFingerprint, KeepsNineteenCharactersAndAnEllipsis) {
  const std::string fp = "SHA256:" + std::string(64, 'a');
  EXPECT_EQ(short_fingerprint(fp), "SHA256:aaaaaaaaaaaa…");
}

// The watched serial comes from the CA that was really built if there is one, and otherwise
// depends on the configuration.
TEST_F(Selection, WatchdogWatchesWhatTheBuildChose) {
  auto card = plug(9090);
  card->put_key("9c", SlotKeyKind::P256);
  std::shared_ptr<CertAuthority> chosen = select({.yubikey_serial = 0, .slot_candidates = {"9c"}}).ca;
  // The configured serial is 0, yet the watchdog watches 9090, the token the selection settled on.
  auto watchdog = build_yubikey_watchdog(chosen, false, 0, std::nullopt, client_);
  EXPECT_EQ(watchdog->serial(), 9090u);

  // A CA without a token behind it. With the flag true the configured serial 1234 is dropped and 0
  // is watched; with the flag false 1234 is kept.
  auto failed = std::make_shared<NullCertAuthority>("no key");
  EXPECT_EQ(build_yubikey_watchdog(failed, true, 1234, std::nullopt, client_)->serial(), 0u);
  auto legacy = build_yubikey_watchdog(failed, false, 1234, std::nullopt, client_);
  EXPECT_EQ(legacy->serial(), 1234u);
  // Plugged after the watchdog was built, so the poll has to list the tokens anew to see it.
  plug(1234);
  EXPECT_EQ(legacy->poll_once(), true) << "a fail-closed CA is watched through plain listing";
}

// Through pcscd: the allowed key sits on the second token.
TEST(SelectionThroughPcscd, AllowedKeyOnTheSecondTokenIsFound) {
  // Comes before the tokens and the client are created, since both depend on a running pcscd.
  PcscdFixture::instance();
  auto one = std::make_shared<VirtualPivCard>(111);
  auto two = std::make_shared<VirtualPivCard>(222);
  one->put_key("9c", SlotKeyKind::P256);
  const Bytes raw = two->put_key("9c", SlotKeyKind::ED25519);
  // The tokens are local objects and stay in scope until the assertions are done, so both are
  // attached during the selection.
  VirtualToken t1(0, one);
  VirtualToken t2(1, two);
  auto client = std::make_shared<YubiKeyClient>(piv::pcsc_stack());
  const auto chosen = select_yubikey_ca(
      {.yubikey_keys = std::vector{key_fingerprint(CAKeyType::ED25519, raw)}, .slot_candidates = {"9c"}}, client,
      std::nullopt, [](std::uint32_t) { return false; });
  EXPECT_EQ(chosen.ca->serial(), 222u);
  EXPECT_EQ(chosen.ca->key_type(), CAKeyType::ED25519);
}

}  // namespace
}  // namespace ca_service::core
