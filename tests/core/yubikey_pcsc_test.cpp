// The YubiKey CA through the stack a real token uses: our PC/SC client, a real pcscd, the vpcd
// reader driver and a virtual card that signs with real keys. Certificates are checked by a
// real sshd; yubico-piv-tool checks that the virtual card speaks the real protocol.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ca_service/core/custody/piv/pcsc_stack.h"
#include "ca_service/core/custody/yubikey_ca.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/virtual_piv_card.h"

namespace ca_service::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using namespace ca_service::testing;

std::shared_ptr<const YubiKeyClient> pcsc_client() {
  PcscdFixture::instance();  // points this process's PC/SC clients at the private pcscd
  return std::make_shared<YubiKeyClient>(piv::pcsc_stack());
}

std::optional<SecretString> pin(std::string_view text = DEFAULT_PIN) { return SecretString(text); }

struct KeyCase {
  const char* name;
  SlotKeyKind kind;
  CAKeyType type;
};

class YubiKeyThroughPcscd : public ::testing::TestWithParam<KeyCase> {};

TEST_P(YubiKeyThroughPcscd, CertificateSignedByTheTokenIsAcceptedBySshd) {
  const auto client = pcsc_client();
  auto card = std::make_shared<VirtualPivCard>(31337001);
  const Bytes raw = card->put_key("9c", GetParam().kind);
  VirtualToken token(0, card);

  const SlotPublicKey key = client->read_public_key(31337001, "9c");
  ASSERT_EQ(key.key_type, GetParam().type);
  ASSERT_EQ(key.raw, raw);

  YubiKeyCertAuthority ca(client, 31337001, "9c", pin(), key.key_type, key.raw);
  TempDir dir;
  const UserKey user = make_user_key(dir.path());
  SshdFixture sshd(ca.public_key_bytes());
  const std::string me = current_user();
  for (const char* id : {"req-1", "req-2"}) {
    const auto login = sshd.login(user, ca.sign_cert(user.public_blob, id, {me}, 60), me);
    EXPECT_EQ(login.exit_code, 0) << login.output << sshd.log();
  }
  // The PIN was checked once, when the session opened; the second signature reused it.
  EXPECT_EQ(card->pin_verifications(), 1);
  EXPECT_EQ(card->signatures(), 2);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, YubiKeyThroughPcscd,
                         ::testing::Values(KeyCase{"P256", SlotKeyKind::P256, CAKeyType::P256},
                                           KeyCase{"Ed25519", SlotKeyKind::ED25519, CAKeyType::ED25519}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YubiKeyPcsc, ListsTokensInReaderOrderAndSkipsEmptyReaders) {
  const auto client = pcsc_client();
  VirtualToken token(1, std::make_shared<VirtualPivCard>(111, piv::Version{5, 4, 3}));
  auto devices = client->list_devices();
  ASSERT_EQ(devices.size(), 1u);  // reader 0 is empty
  EXPECT_EQ(devices[0].serial, 111u);
  EXPECT_EQ(devices[0].version, "5.4.3");
  EXPECT_EQ(devices[0].reader, token.reader());

  VirtualToken other(0, std::make_shared<VirtualPivCard>(222, piv::Version{5, 7, 1}));
  devices = client->list_devices();
  const auto readers = piv::pcsc_stack()->list_readers();
  ASSERT_EQ(devices.size(), 2u);
  const bool zero_first = readers[0] == other.reader();
  EXPECT_EQ(devices[zero_first ? 0 : 1].serial, 222u);
  EXPECT_EQ(devices[zero_first ? 1 : 0].serial, 111u);
}

TEST(YubiKeyPcsc, WrongPinCostsOneAttemptAndReportsTheAttemptsLeft) {
  const auto client = pcsc_client();
  auto card = std::make_shared<VirtualPivCard>(4242);
  VirtualToken token(0, card);

  EXPECT_THAT([&] { client->verify_pin(4242, SecretString("000000")); },
              ThrowsMessage<InvalidYubiKeyPin>(
                  "Invalid YubiKey PIN. (2 attempt(s) left before the YubiKey blocks the PIN)"));
  EXPECT_EQ(card->pin_attempts_remaining(), 2);
  EXPECT_THAT([&] { client->verify_pin(4242, SecretString("")); },
              ThrowsMessage<InvalidYubiKeyPin>("Invalid YubiKey PIN. (empty PIN)"));
  EXPECT_EQ(card->pin_verifications(), 1);  // the empty PIN never reached the token

  client->verify_pin(4242, SecretString(DEFAULT_PIN));
  EXPECT_EQ(card->pin_attempts_remaining(), 3);
  EXPECT_FALSE(card->pin_verified()) << "closing the connection must reset the card";
}

TEST(YubiKeyPcsc, SessionFaultIsSurvivedByTheSingleReopen) {
  const auto client = pcsc_client();
  auto card = std::make_shared<VirtualPivCard>(5150);
  const Bytes raw = card->put_key("9a", SlotKeyKind::P256);
  VirtualToken token(0, card);
  YubiKeyCertAuthority ca(client, 5150, "9a", pin(), CAKeyType::P256, raw);
  TempDir dir;
  const UserKey user = make_user_key(dir.path());

  ca.sign_cert(user.public_blob, "before", {"alice"});
  ASSERT_TRUE(ca.has_session());
  token.pull();  // the held connection now points at a card that left
  token.insert();
  const Bytes cert = ca.sign_cert(user.public_blob, "after", {"alice"});
  EXPECT_FALSE(cert.empty());
  EXPECT_TRUE(ca.is_unlocked());
  EXPECT_EQ(card->pin_verifications(), 2);
  EXPECT_EQ(card->signatures(), 2);
}

TEST(YubiKeyPcsc, LockEndsTheSessionAndTheTokensVerifiedState) {
  const auto client = pcsc_client();
  auto card = std::make_shared<VirtualPivCard>(777);
  const Bytes raw = card->put_key("9c", SlotKeyKind::ED25519);
  VirtualToken token(0, card);
  YubiKeyCertAuthority ca(client, 777, "9c", pin(), CAKeyType::ED25519, raw);
  TempDir dir;
  const UserKey user = make_user_key(dir.path());

  ca.sign_cert(user.public_blob, "one", {"alice"});
  EXPECT_TRUE(card->pin_verified());
  EXPECT_THAT(ca.probe_devices(), ElementsAre(::testing::Field(&YubiKeyDeviceInfo::serial, 777u)));
  ca.lock();
  EXPECT_FALSE(ca.has_session());
  EXPECT_FALSE(card->pin_verified());
  EXPECT_THAT([&] { ca.sign_cert(user.public_blob, "two", {"alice"}); },
              ThrowsMessage<std::runtime_error>(YUBIKEY_LOCKED_MESSAGE));
  EXPECT_EQ(card->signatures(), 1);
}

// yubico-piv-tool (libykpiv) reads the card and generates a key in it: our card speaks the
// protocol real clients speak. The tool finds the private pcscd through PCSCLITE_CSOCK_NAME.
TEST(VirtualPivCard, YubicoPivToolReadsStatusAndGeneratesAKey) {
  const auto client = pcsc_client();
  auto card = std::make_shared<VirtualPivCard>(9876543, piv::Version{5, 4, 3});
  card->put_key("9a", SlotKeyKind::P256);
  VirtualToken token(0, card);

  const auto status = run_command({"yubico-piv-tool", "-r", token.reader(), "-a", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.output << PcscdFixture::instance().log();
  EXPECT_THAT(status.output, HasSubstr("Version:\t5.4.3"));
  EXPECT_THAT(status.output, HasSubstr("Serial Number:\t9876543"));
  EXPECT_THAT(status.output, HasSubstr("PIN tries left:\t3"));

  const auto generated = run_command({"yubico-piv-tool", "-r", token.reader(), "-a", "generate", "-s", "9c",
                                      "-A", "ECCP256", "--key=010203040506070801020304050607080102030405060708"});
  ASSERT_EQ(generated.exit_code, 0) << generated.output;
  EXPECT_THAT(generated.output, HasSubstr("-----BEGIN PUBLIC KEY-----"));

  // The key the tool generated is the key our client reads back.
  const SlotPublicKey key = client->read_public_key(9876543, "9c");
  EXPECT_EQ(key.key_type, CAKeyType::P256);
  const auto tlvs = card->slot_public_key("9c");
  ASSERT_TRUE(tlvs.has_value());
  EXPECT_EQ(piv::parse_public_key(piv::Algorithm::ECCP256, *tlvs).point, key.raw);
}

}  // namespace
}  // namespace ca_service::core
