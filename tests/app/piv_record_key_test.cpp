// The record key in a PIV slot of the CA's own YubiKey ("yubikey:<slot>"), through our PIV
// client, a real pcscd and a virtual card that signs with real keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/base/errors.h"
#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "ca_service/core/signing/file_ca.h"
#include "ca_service/chain/objects/chain_crypto.h"
#include "ca_service/app/piv_record_signer.h"
#include "ca_service/app/record_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/virtual_piv_card.h"

namespace ca_service {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using namespace ca_service::testing;

constexpr std::uint32_t SERIAL = 60606060;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A token with the CA key in 9c and a P-256 record key in 9d, in reader 0 of the private pcscd,
// and the YubiKey CA over it, unlocked.
class TokenRecordKey : public ::testing::Test {
 protected:
  TokenRecordKey() {
    PcscdFixture::instance();
    card_ = std::make_shared<VirtualPivCard>(SERIAL);
    const Bytes ca_raw = card_->put_key("9c", SlotKeyKind::P256);
    record_raw_ = card_->put_key("9d", SlotKeyKind::P256);
    token_ = std::make_unique<VirtualToken>(0, card_);
    ca_ = std::make_shared<core::YubiKeyCertAuthority>(
        std::make_shared<core::YubiKeyClient>(core::piv::pcsc_stack()), SERIAL, "9c",
        SecretString(DEFAULT_PIN), core::CAKeyType::P256, ca_raw);
  }

  static CAConfig config(std::string setting, std::string key_source = "yubikey") {
    CAConfig c;
    c.key_source = std::move(key_source);
    c.permchain_record_key = std::move(setting);
    return c;
  }

  std::shared_ptr<VirtualPivCard> card_;
  Bytes record_raw_;
  std::unique_ptr<VirtualToken> token_;
  std::shared_ptr<core::YubiKeyCertAuthority> ca_;
};

TEST_F(TokenRecordKey, SignsWithTheSlotKeyThroughTheCasOwnSession) {
  const auto signer = load_record_signer(config("yubikey:9D"), ca_);
  ASSERT_EQ(signer->public_key_raw(), record_raw_);
  const std::string fp = chain::signer_fingerprint(*signer);

  const Bytes canonical = text("permrec1|dep1|seq 1|canonical bytes");
  const Bytes sig = signer->sign(canonical);
  EXPECT_EQ(chain::verify_with_identity(signer->public_key_raw(), canonical, sig, fp),
            std::nullopt);
  EXPECT_EQ(chain::verify_with_identity(signer->public_key_raw(), text("other"), sig, fp),
            "bad_signature");

  // The CA key and the record key take turns on one session: one PIN check for both.
  TempDir dir;
  const UserKey user = make_user_key(dir.path());
  EXPECT_FALSE(ca_->sign_cert(user.public_blob, "req-1", {"alice"}, 60).empty());
  signer->sign(canonical);
  EXPECT_EQ(card_->signatures(), 3);
  EXPECT_EQ(card_->pin_verifications(), 1);
}

TEST_F(TokenRecordKey, RefusesUnusableSettingsAtStartUpNamingTheReason) {
  card_->put_key("9a", SlotKeyKind::RSA2048);
  card_->put_key("9e", SlotKeyKind::P384);
  // A second token whose CA key is in 9a, with 9d empty and an Ed25519 key in 9e.
  auto second = std::make_shared<VirtualPivCard>(SERIAL + 1);
  const Bytes second_raw = second->put_key("9a", SlotKeyKind::P256);
  second->put_key("9e", SlotKeyKind::ED25519);
  VirtualToken second_token(1, second);
  const std::shared_ptr<core::CertAuthority> second_ca = std::make_shared<core::YubiKeyCertAuthority>(
      std::make_shared<core::YubiKeyClient>(core::piv::pcsc_stack()), SERIAL + 1, "9a",
      SecretString(DEFAULT_PIN), core::CAKeyType::P256, second_raw);
  const std::shared_ptr<core::CertAuthority> first_ca = ca_;
  const std::shared_ptr<core::CertAuthority> file_ca =
      std::make_shared<core::FileCertAuthority>(core::FileCertAuthority::generate());
  const std::shared_ptr<core::CertAuthority> no_ca;

  struct Case {
    std::string setting;
    std::string key_source;
    const std::shared_ptr<core::CertAuthority>& ca;
    std::string reason;
  };
  const Case cases[] = {
      {"yubikey:9d", "file", first_ca, "needs key_source = \"yubikey\" (it is \"file\")"},
      {"yubikey:9d", "aws_kms", first_ca, "needs key_source = \"yubikey\""},
      {"yubikey:82", "yubikey", first_ca, "unknown slot: 82 (the PIV slots are 9a, 9c, 9d, 9e)"},
      {"yubikey:", "yubikey", first_ca, "unknown slot"},
      {"yubikey:9d", "yubikey", no_ca, "the YubiKey CA did not start"},
      {"yubikey:9d", "yubikey", file_ca, "the YubiKey CA did not start"},
      {"yubikey:9C", "yubikey", first_ca, "PIV slot 9c holds the CA key"},
      {"yubikey:9a", "yubikey", first_ca, "must be P-256: PIV slot 9a holds a key this CA cannot use"},
      {"yubikey:9e", "yubikey", first_ca, "must be P-256: PIV slot 9e holds a key this CA cannot use"},
      {"yubikey:9e", "yubikey", second_ca, "must be P-256: PIV slot 9e holds an Ed25519 key"},
      {"yubikey:9d", "yubikey", second_ca, "PIV slot 9d holds no key"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { load_record_signer(config(c.setting, c.key_source), c.ca); },
                ThrowsMessage<ValueError>(AllOf(HasSubstr("permchain_record_key = \"" + c.setting + "\""),
                                                HasSubstr(c.reason))))
        << c.setting << " with " << c.key_source;
  }
  EXPECT_EQ(card_->signatures() + second->signatures(), 0);
}

TEST_F(TokenRecordKey, ARemovedOrLockedTokenMakesTheSignerUnavailable) {
  const auto signer = load_record_signer(config("yubikey:9d"), ca_);
  const Bytes canonical = text("ctlr1|stored");
  signer->sign(canonical);
  ASSERT_TRUE(ca_->has_session());

  token_->pull();
  EXPECT_THAT([&] { signer->sign(canonical); },
              ThrowsMessage<chain::SignerUnavailable>(
                  AllOf(HasSubstr("PIV slot 9d cannot sign"), HasSubstr("no YubiKey found"))));
  // The key read at start-up stays the signer's identity while the token is away.
  EXPECT_EQ(signer->public_key_raw(), record_raw_);

  token_->insert();
  EXPECT_FALSE(signer->sign(canonical).empty());
  ca_->lock();  // as the presence watchdog does when the token leaves
  EXPECT_THAT([&] { signer->sign(canonical); },
              ThrowsMessage<chain::SignerUnavailable>(HasSubstr(core::YUBIKEY_LOCKED_MESSAGE)));
  EXPECT_EQ(card_->signatures(), 2);
}

TEST_F(TokenRecordKey, NeverReturnsASignatureFromAKeyReplacedAfterStartUp) {
  const auto signer = load_record_signer(config("yubikey:9d"), ca_);
  card_->put_key("9d", SlotKeyKind::P256);
  EXPECT_THAT([&] { signer->sign(text("permack1")); },
              ThrowsMessage<chain::SignerUnavailable>(HasSubstr("does not verify")));
}

}  // namespace
}  // namespace ca_service
